#pragma once
// TARVENPanoramaProject: the document of one panorama shoot. Its list items (CMemoryBlock)
// are the tiles in project order; a tile's index is its tile number, which path nodes name.
// It holds the shooting path, the capture records and an optional lens model for the whole
// project, and saves and loads itself as a ".tpp" XML document in a memory block.
//
// Ownership: the project owns its tiles, the path and its nodes, the record texts, the field
// of view map, the lens model (deleted through its virtual destructor) and the tile-list
// lock. Projects are not copied.
//
// Threads: the project takes no lock of its own. Tiles are read under the item locks of the
// list (GetItem(i, true), then the item's Unlock); records are changed from one thread.
//
// Failures are values (bool, null); nothing throws across the interface.
#include <cstdint>
#include <string>

#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "TARVENPanoramaProject/Records.h"
#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"
#include "TARVENPanoramaProject/Tiles.h"

class OpticModel;

class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaProject : public CMemoryBlock {
 public:
  using _STRING = tarven_panorama::_STRING;
  using _DATE = tarven_panorama::_DATE;
  using _LENS = tarven_panorama::_LENS;
  using _CAMERA = tarven_panorama::_CAMERA;
  using _SENSOR = tarven_panorama::_SENSOR;
  using _HDRI = tarven_panorama::_HDRI;
  using _OPTIONS = tarven_panorama::_OPTIONS;

  // The empty document: no tiles, empty path, the record defaults, both times now and the
  // description "TARVENmodular Panorama Project".
  TARVENPanoramaProject();
  TARVENPanoramaProject(const TARVENPanoramaProject&) = delete;
  TARVENPanoramaProject& operator=(const TARVENPanoramaProject&) = delete;
  // Drops the tile-list lock, deletes the lens model, the path, the records and the tiles.
  ~TARVENPanoramaProject() override;

  // A new, empty tile (the list's item kind).
  CMemoryItem* CreateItem() override;

  // --- The project file (.tpp) ---------------------------------------------------------
  // Writes the root element's attributes and children into the open root element.
  virtual bool Save(void* writer);
  // Sets the modification time to now and appends the whole UTF-8 document to `block`.
  // False for a null block or a failing write (nothing is appended then).
  virtual bool Save(MemBlockDesc* block);
  // Parses the document in `block` and adds what it holds: tiles are appended, records take
  // the values present, a lens model replaces the current one. False only for a null block,
  // a block that cannot be parsed at all, or no root element. The parser runs without
  // network access, entity substitution or DTD loading.
  virtual bool Load(MemBlockDesc* block);
  // What a load found wrong with the document. Loading stops at the first XML error and
  // keeps what came before it (true when the root element had begun by then).
  struct LoadReport {
    bool entities = false;   // refused: the document declares entities
    bool truncated = false;  // the data end before the document does (a file cut short)
    bool no_root = false;    // no TARVEN_PANORAMA_PROJECT element
    int line = 0;            // line of the first XML error; 0 when there is none
    std::string error;       // the parser's text of that error, one line; empty when none
  };
  // Load, and what was wrong into `report` (may be null).
  bool Load(MemBlockDesc* block, LoadReport* report);

  // --- Head scripts (Scripts.cpp) -------------------------------------------------------
  // Head scripts are outside input: a script that shoots more than 100,000 times, or at a
  // position that is not a finite number, is refused and the project stays unchanged. The
  // imports replace tiles and path by one tile per shot (each also a path node, tiles of
  // equal position merged); imagesPerTile > 0 gives brackets of that many images, 0 the
  // project's bracketing. Without a usable lens model or sensor description they fail with
  // the project emptied. The tiles' footprints are not computed here: the render, the
  // display warps and GetTileWindow compute a missing one, as for tiles read from a file.
  //
  // From a CTarvenScript (TARVENsettings): pan, tilt, shoot, row, helix and sequence
  // operations; wrap brings pans into 0..360 and (without a sequence) centres them on 180.
  virtual bool ImportTARVENscript(void* script, int32_t imagesPerTile, bool wrap);
  // From a file: a text head script when its first two bytes are text (LF, CR, printable
  // ASCII), else a binary script (TARVENscriptXP, at most 100,000 actions).
  virtual bool ImportTARVENscript(const wchar_t* path, int32_t imagesPerTile);
  // From a TARVENscriptXP: its shots, wrapped and centred.
  virtual bool ImportXPscript(void* script, int32_t imagesPerTile);
  // Writes the path into a CTarvenScript, per node a pan, a tilt, the word -1 (kind 4) and a
  // shot, after the script's operations (append) or in place of them. False for a null
  // script, an empty path, or a node or tile that is missing (the others are written).
  virtual bool ExportTARVENscript(void* script, bool append);
  // The same into a new head-script file (nothing is written when the export fails).
  virtual bool ExportTARVENscript(const wchar_t* path);

  // --- Stitcher project files (Exports.cpp) ----------------------------------------------
  // Per tile the images of its chosen bracket that have a size and a file name, with the
  // tile's direction. thumbnails: a 1024-pixel JPEG "<name>_prev.jpg" is written beside each
  // image and named instead of it. False when the file cannot be made or written, or when an
  // image's name holds a double quote, CR or LF (nothing is written then).
  virtual bool ExportPTgui(const wchar_t* path, bool thumbnails);
  virtual bool ExportHugin(const wchar_t* path, bool thumbnails);
  virtual bool ExportAutopano(const wchar_t* path, bool thumbnails);
  // The shooting description of the path's pictures (all tiles' without a path) as XML.
  virtual bool ExportPapywizard(const wchar_t* path);

  // --- Layout planner (Planner.cpp) -------------------------------------------------------
  // Plans the tiles for the field of view, overlap, lens model or sensor and bracketing
  // (normalising the field of view and the overlap in place). Returns the tile count and sets
  // rowCount and maxColumns (may be null). countOnly: nothing is created or deleted. Else
  // tiles and path are replaced. 0 without a usable lens model or sensor description, for a
  // plan of more than 100,000 tiles, or a bracket of more than 1024 images.
  virtual uint32_t ComputeTiles(bool countOnly, uint32_t* rowCount, uint32_t* maxColumns);
  // Replaces the path by one node per tile in the order kind selects: 0..3 rows (ascending or
  // descending tilt, then pan), 4..7 columns, 8 and 9 rows in alternating directions, others
  // the tile list order. Always true.
  virtual bool ComputePath(uint8_t kind);
  // Merges tiles of equal position into the first of them and renumbers the path. True.
  virtual bool MergeSimilarTiles();

  // --- Display layout and panorama size (Layout.cpp) -----------------------------------
  // Lays the tiles' thumbnails out on a width x height area (margin on every side) in the
  // tiles' display members and returns the bounding box of the laid-out grid. Every position
  // is finite: a zero pan or tilt span of the field of view puts the tiles in the middle, and
  // a single tile gets scale 1. Nothing happens (true) without tiles; false only when the
  // working array cannot be allocated.
  virtual bool UpdateDisplayPositions(double width, double height, double margin, double& left,
                                      double& right, double& top, double& bottom);
  // The footprint bounds of tile `index` (recomputed); false for a missing tile.
  virtual bool GetTileWindow(uint32_t index, double& beginTheta, double& endTheta, double& beginPhi,
                             double& endPhi);
  // The panorama size in pixels: the field of view's pan range (at most 360) and tilt range
  // (at most 180) at GetResolution degrees per pixel. False without tiles (outputs unchanged).
  virtual bool GetDimension(uint32_t& width, uint32_t& height);
  // Degrees per panorama pixel: the coarser axis of the finest image of any tile; 1.0 without
  // tiles or images.
  virtual double GetResolution();
  // Holds every tile locked for the calling thread (in `tile_lock`) until Unlock.
  virtual void Lock();
  virtual void Unlock();

  // Decodes Base64 text into a new byte buffer (free it with delete[] of uint8_t) and stores
  // its length. Decoding stops at the first "=" or the end; characters outside the alphabet
  // are skipped, "." reads as 0. The text is overwritten. Null for null or empty text, text
  // without alphabet characters, or a result longer than 4 GiB - 1.
  static void* DecodeBase64(char* text, uint32_t& length);

  // --- Members in declared order -------------------------------------------------------
  _FOV fov;
  _HDRI hdri;
  _OPTIONS options;
  _STRING description;
  _STRING project_path;
  _DATE capture_time;
  _DATE modification_time;
  _LENS lens;
  _CAMERA camera;
  _SENSOR sensor;
  bool tuned;
  OpticModel* lens_model;       // owned; null when none
  TARVENPanoramaPath path;
  CMemoryBlock_Lock* tile_lock;  // owned; made by Lock, dropped by Unlock

 protected:
  // The META element: writes it whole / reads it (the reader on its start tag; false when
  // the element is not META).
  virtual bool SaveMetaInformation(void* writer);
  virtual bool LoadMetaInformation(void* reader);
};

// Factories of the library's classes. Count 1 makes one object (destroy it with delete,
// through its virtual destructor); a larger count makes an array of default-constructed
// objects in one block, headed by the element count (destroy it with delete[]). Null for
// count 0, a block above 4 GiB - 1 bytes or exhausted memory.
extern "C" {
TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaProject* new_TARVENPanoramaProject(uint32_t count);
}
