#pragma once
// Tiles, exposure brackets and the shooting path of a panorama project.
//
// A tile (an item of the project's list) is one aiming direction of the camera head: its pan
// and tilt, its field of view, optionally a lens model of its own, and its brackets; a
// bracket holds the images shot there, one slot per exposure. The path lists the tiles in
// shooting order by tile number.
//
// Ownership: a tile owns its lens model (deleted through the model's virtual destructor),
// its footprint map and its brackets; a bracket owns its images; the path owns its nodes.
// Tiles, brackets and paths are not copied (bracket assignment copies the image settings).
//
// Threads: list items are read under their item locks (CMemoryBlock::GetItem(i, true) and
// the item's Unlock). Image copies take the destination image's write lock. Tiles carry no
// lock of their own.
#include <cstdint>

#include "BlockStoreMT/MemoryBlock.h"
#include "TARVENPanoramaProject/Records.h"
#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

class OpticModel;
class TARVENPanoramaImage;

// One exposure bracket: `image_count` slots, each null or an owned image.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaBracketing : public CMemoryItem {
 public:
  TARVENPanoramaBracketing();
  TARVENPanoramaBracketing(const TARVENPanoramaBracketing&) = delete;
  ~TARVENPanoramaBracketing() override;

  // Save / Load the BRACKETING element's content (the reader on its start tag; Load is false
  // without an "images" count above 0).
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  // Deletes every image and the slots; the count becomes 0.
  void CleanUp();
  // A count other than the current one deletes all images and makes n empty slots.
  void SetImageCnt(uint32_t n);
  uint32_t GetImageCnt() const { return image_count; }
  // The slot's image; an empty slot first receives a new empty image. Null for an index
  // outside the slots.
  TARVENPanoramaImage* GetImage(uint32_t index);
  // Assigns the slot's image (made when empty) from `image`; false for an index outside the
  // slots or a null image.
  bool SetImage(uint32_t index, TARVENPanoramaImage* image);
  void DeleteImage(uint32_t index);
  // The first image in slot order with this exposure value; null when none.
  TARVENPanoramaImage* GetImageEV(int32_t ev);
  // Appends a slot with a new image of this exposure value unless one has it already.
  void Expand(int32_t ev);

  // Same slot count, and slot by slot: both empty, the same image, or images naming the same
  // file (ignoring case). False when either has no slots.
  virtual bool operator==(TARVENPanoramaBracketing& other);
  // Takes the other bracket's slot count and, per slot, the image's file name, size, ev,
  // size flag and orientation (an empty source slot leaves an empty image).
  virtual TARVENPanoramaBracketing& operator=(TARVENPanoramaBracketing& other);

  uint32_t image_count;
  TARVENPanoramaImage** images;  // owned slot array, null when there are no slots
};

// One aiming direction of the camera head.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaTile : public CMemoryItem {
 public:
  TARVENPanoramaTile();
  TARVENPanoramaTile(const TARVENPanoramaTile&) = delete;
  TARVENPanoramaTile& operator=(const TARVENPanoramaTile&) = delete;
  ~TARVENPanoramaTile() override;

  // Save / Load the TILE element's content. A lens model read from the tile gets the tile's
  // direction (pan pos_x, tilt pos_y) and is prepared for mapping.
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);
  // Same position (pos_x and pos_y exactly equal); nothing else is compared.
  virtual bool operator==(const TARVENPanoramaTile& other) const;
  // Appends a copy of each of the other tile's brackets that equals none of this tile's.
  virtual TARVENPanoramaTile& operator+=(TARVENPanoramaTile& other);

  // Euclidean / larger-axis distance of the positions in degrees, without wrap-around.
  static double Distance(const TARVENPanoramaTile& a, const TARVENPanoramaTile& b);
  static double MovingDistance(const TARVENPanoramaTile& a, const TARVENPanoramaTile& b);

  // Recomputes `footprint`: the pan and tilt bounds of the tile and its 100 x 100 coverage
  // map (column c: pan c x 3.6 .. (c + 1) x 3.6; row r: tilt r x 1.8 - 90 ..). With a lens
  // model the model decides (with the direction it has); without, the tile is a rectilinear
  // view of fov_x by fov_y degrees (30 by 40 when 0) centred on its position.
  void ComputeWarpedBoundingBox();

  // --- Members in declared order -------------------------------------------------------
  double pos_x;  // pan of the centre, degrees
  double pos_y;  // tilt of the centre, degrees
  double fov_x;
  double fov_y;
  OpticModel* lens_model;  // owned; null when none
  _FOV footprint;
  // Placement of the tile's thumbnail in a host's layout display; not saved.
  double display_x;
  double display_y;
  double display_left;
  double display_right;
  double display_top;
  double display_bottom;
  double display_reserved;  // unused by the system
  double display_scale;
  double display_size;
  double display_aspect;
  bool display_fixed;
  CMemoryBlock brackets;  // of TARVENPanoramaBracketing
  uint32_t variant;       // index of the chosen bracket
  bool fixed;
};

// A node of the shooting path: the number of a tile in the project's list.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaPathNode : public CMemoryItem {
 public:
  TARVENPanoramaPathNode();
  ~TARVENPanoramaPathNode() override;
  // Save / Load the PATH_NODE element's content ("tile_nr").
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  uint32_t tile_nr;
};

// The shooting path: path nodes in shooting order.
class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaPath : public CMemoryBlock {
 public:
  TARVENPanoramaPath();
  ~TARVENPanoramaPath() override;
  CMemoryItem* CreateItem() override;  // a new path node
  // Save / Load the PATH element's content (its PATH_NODE children).
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);
};

// Factories: see new_TARVENPanoramaProject.
extern "C" {
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaTile* new_TARVENPanoramaTile(uint32_t count);
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaBracketing* new_TARVENPanoramaBracketing(uint32_t count);
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaPath* new_TARVENPanoramaPath(uint32_t count);
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaPathNode* new_TARVENPanoramaPathNode(uint32_t count);
}
