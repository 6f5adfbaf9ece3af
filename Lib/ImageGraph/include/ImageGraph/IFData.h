#pragma once
// Typed values of the image graph: the base IFData, the pin descriptor IFStruct and the value
// kinds other than text, list and matrix (IFString.h, IFList.h).
//
// Every value that travels between node pins, and every node parameter, is an IFData of one of
// 23 kinds named by a 32-bit DataTypeID. All kinds share Copy (a converting assignment from a
// value of another kind), Save / Read (a little-endian byte layout in a MemBlockDesc, used by
// node dumps and lists) and PrintOut (a listing on standard output, UTF-8).
//
// Ownership: a value owns its display name and the buffers its kind lists as owned and frees
// them in its destructor; IFImage and IFImageList only point at images that their producer
// owns. Values made by a factory are deleted through the virtual destructor. Values are not
// copied with C++ copies (a copy would share owned buffers): make a value of the same kind and
// call Copy. IFString alone has a copy constructor and assignment, which do just that.
//
// Failures: Copy answers false and leaves the destination as it was (except where a kind says
// it empties itself first); Read never fails loudly: bytes the block lacks leave members as
// they were, and counts that the block cannot hold are refused. Factories return null when
// memory runs out.
//
// Threads: values carry no lock; one node writes a value while it runs, others read it after.
//
// The order of the virtual operations and of the data members is part of the interface.
#include <cstdint>

#include "ImageGraph/ImageGraphExport.h"

class MemBlockDesc;
class RasterImage;

// Data kind identifiers (DataTypeID). The high 16 bits group the kinds, the low 16 bits give a
// nominal size. 0 is no kind: a pin of kind 0 carries nothing.
namespace DataType {
inline constexpr uint32_t None = 0x00000000u;
inline constexpr uint32_t Byte = 0x00000001u;
inline constexpr uint32_t Word = 0x00010002u;
inline constexpr uint32_t DWord = 0x00020004u;
inline constexpr uint32_t QWord = 0x00030008u;
inline constexpr uint32_t Float = 0x00040004u;
inline constexpr uint32_t Double = 0x00050008u;
inline constexpr uint32_t String = 0x00060004u;
inline constexpr uint32_t PointInt = 0x00070010u;
inline constexpr uint32_t PointDbl = 0x00080010u;
inline constexpr uint32_t Line = 0x00090020u;
inline constexpr uint32_t Circle = 0x000A0018u;
inline constexpr uint32_t Ellipse = 0x000B0018u;
inline constexpr uint32_t Color8 = 0x01000004u;
inline constexpr uint32_t Color16 = 0x01010008u;
inline constexpr uint32_t Image = 0x01020004u;
inline constexpr uint32_t ColorLD = 0x01030020u;
inline constexpr uint32_t Feature = 0x01080010u;
inline constexpr uint32_t Histogram8 = 0x02000010u;
inline constexpr uint32_t Histogram16 = 0x02010010u;
inline constexpr uint32_t ImageList = 0x02020008u;
inline constexpr uint32_t LUT8 = 0x02030010u;
inline constexpr uint32_t List = 0x02040008u;
inline constexpr uint32_t Matrix = 0x02050010u;
}  // namespace DataType

class IMAGEGRAPH_EXPORT IFData {
 public:
  // A bare value: kind 0, no name.
  IFData();
  // Copies install a bare value too (neither kind nor name is taken over).
  IFData(const IFData& other);
  explicit IFData(IFData* other);
  // Stores kind and an owned copy of name (null stays null).
  IFData(uint32_t kind, const wchar_t* name);
  IFData& operator=(const IFData&) = delete;

  // --- Virtual operations, in table order ------------------------------------------------
  virtual ~IFData();
  // Converting assignment; the base converts nothing and answers false.
  virtual bool Copy(IFData* source);
  // Appends the value's bytes to the block; the base appends nothing.
  virtual void Save(MemBlockDesc* block);
  // Replaces the value by the one whose bytes stand at position 0 of the block.
  virtual void Read(MemBlockDesc* block);
  // Listing on standard output. The base prints the Save bytes in hex.
  virtual void PrintOut();

  uint32_t kind;
  wchar_t* name;  // malloc'd copy of the display name; null for a bare value
};

// Descriptor of one input pin, output pin or parameter; owns nothing.
struct IFStruct {
  uint32_t kind;          // DataTypeID of the pin, 0 for none
  IFData* data;           // value connected to or held by the pin, null when none
  const wchar_t* name;    // the pin's label (constant text of the node)
};

class IMAGEGRAPH_EXPORT IFByte : public IFData {
 public:
  IFByte();
  IFByte(const IFByte&) = delete;
  IFByte& operator=(const IFByte&) = delete;
  ~IFByte() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint8_t value;
};

class IMAGEGRAPH_EXPORT IFWord : public IFData {
 public:
  IFWord();
  IFWord(const IFWord&) = delete;
  IFWord& operator=(const IFWord&) = delete;
  ~IFWord() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint16_t value;
};

class IMAGEGRAPH_EXPORT IFDWord : public IFData {
 public:
  IFDWord();
  IFDWord(const IFDWord&) = delete;
  IFDWord& operator=(const IFDWord&) = delete;
  ~IFDWord() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint32_t value;
};

class IMAGEGRAPH_EXPORT IFQWord : public IFData {
 public:
  IFQWord();
  IFQWord(const IFQWord&) = delete;
  IFQWord& operator=(const IFQWord&) = delete;
  ~IFQWord() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint64_t value;
};

class IMAGEGRAPH_EXPORT IFFloat : public IFData {
 public:
  IFFloat();
  IFFloat(const IFFloat&) = delete;
  IFFloat& operator=(const IFFloat&) = delete;
  ~IFFloat() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  float value;
};

class IMAGEGRAPH_EXPORT IFDouble : public IFData {
 public:
  IFDouble();
  IFDouble(const IFDouble&) = delete;
  IFDouble& operator=(const IFDouble&) = delete;
  ~IFDouble() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double value;
};

class IMAGEGRAPH_EXPORT IFPointInt : public IFData {
 public:
  IFPointInt();
  IFPointInt(const IFPointInt&) = delete;
  IFPointInt& operator=(const IFPointInt&) = delete;
  ~IFPointInt() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  bool Reset();  // x and y 0; true
  void Set(uint64_t x, uint64_t y);
  uint64_t x;
  uint64_t y;
};

class IMAGEGRAPH_EXPORT IFPointDbl : public IFData {
 public:
  IFPointDbl();
  IFPointDbl(const IFPointDbl&) = delete;
  IFPointDbl& operator=(const IFPointDbl&) = delete;
  ~IFPointDbl() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double x;
  double y;
};

// A segment from (x1, y1) to (x2, y2). Declared x1, x2, y1, y2; saved x1, y1, x2, y2.
class IMAGEGRAPH_EXPORT IFLine : public IFData {
 public:
  IFLine();
  IFLine(const IFLine&) = delete;
  IFLine& operator=(const IFLine&) = delete;
  ~IFLine() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double x1;
  double x2;
  double y1;
  double y2;
};

class IMAGEGRAPH_EXPORT IFCircle : public IFData {
 public:
  IFCircle();
  IFCircle(const IFCircle&) = delete;
  IFCircle& operator=(const IFCircle&) = delete;
  ~IFCircle() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double cx;
  double cy;
  double r;
};

// Foci (m1x, m1y) and (m2x, m2y); r is the sum of a point's distances to both foci.
class IMAGEGRAPH_EXPORT IFEllipse : public IFData {
 public:
  IFEllipse();
  IFEllipse(const IFEllipse&) = delete;
  IFEllipse& operator=(const IFEllipse&) = delete;
  ~IFEllipse() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double m1x;
  double m2x;
  double m1y;
  double m2y;
  double r;
};

// Colours. Declared b, g, r, a; saved a, r, g, b.
class IMAGEGRAPH_EXPORT IFColor8 : public IFData {
 public:
  IFColor8();
  IFColor8(const IFColor8&) = delete;
  IFColor8& operator=(const IFColor8&) = delete;
  ~IFColor8() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint8_t b;
  uint8_t g;
  uint8_t r;
  uint8_t a;
};

class IMAGEGRAPH_EXPORT IFColor16 : public IFData {
 public:
  IFColor16();
  IFColor16(const IFColor16&) = delete;
  IFColor16& operator=(const IFColor16&) = delete;
  ~IFColor16() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  uint16_t b;
  uint16_t g;
  uint16_t r;
  uint16_t a;
};

class IMAGEGRAPH_EXPORT IFColorLD : public IFData {
 public:
  IFColorLD();
  IFColorLD(const IFColorLD&) = delete;
  IFColorLD& operator=(const IFColorLD&) = delete;
  ~IFColorLD() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  double b;
  double g;
  double r;
  double a;
};

// Points at an image that its producer owns; never deletes it. Not serialised.
class IMAGEGRAPH_EXPORT IFImage : public IFData {
 public:
  IFImage();
  IFImage(const IFImage&) = delete;
  IFImage& operator=(const IFImage&) = delete;
  ~IFImage() override;
  bool Copy(IFData* source) override;  // Image: the pointer; null source: cleared, true
  void PrintOut() override;
  RasterImage* image;
};

// A position with an opaque key (malloc'd, owned). Not serialised.
class IMAGEGRAPH_EXPORT IFFeature : public IFData {
 public:
  IFFeature();
  IFFeature(const IFFeature&) = delete;
  IFFeature& operator=(const IFFeature&) = delete;
  ~IFFeature() override;
  bool Copy(IFData* source) override;
  void PrintOut() override;
  // Replaces the key by a copy of count bytes; count <= 0 or null source removes it. True.
  bool SetKey(void* source, int32_t count);
  int32_t GetKeySize();  // 0 without key
  void* GetKey();        // the feature's own bytes, writable; null without key
  bool Reset();          // x, y 0, no key; true
  double x;
  double y;
  int32_t keySize;
  uint8_t* key;
};

// Four channels A, R, G, B, each null or an owned array of 256 counters.
class IMAGEGRAPH_EXPORT IFHistogram8 : public IFData {
 public:
  static constexpr uint32_t kBins = 256;
  IFHistogram8();
  IFHistogram8(const IFHistogram8&) = delete;
  IFHistogram8& operator=(const IFHistogram8&) = delete;
  ~IFHistogram8() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  // Frees the four channels and allocates four zeroed ones; false (all null) without memory.
  bool Create();
  // Frees the four channels.
  void Delete();
  uint64_t* binsA;
  uint64_t* binsR;
  uint64_t* binsG;
  uint64_t* binsB;

 protected:
  // One channel of 256 from one of 65536 (bin v/257 rounded up); false when one is null.
  static bool Hist16to8(uint64_t* destination, const uint64_t* source);
};

// Four channels of 65536 counters each.
class IMAGEGRAPH_EXPORT IFHistogram16 : public IFData {
 public:
  static constexpr uint32_t kBins = 65536;
  IFHistogram16();
  IFHistogram16(const IFHistogram16&) = delete;
  IFHistogram16& operator=(const IFHistogram16&) = delete;
  ~IFHistogram16() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  bool Create();
  void Delete();
  uint64_t* binsA;
  uint64_t* binsR;
  uint64_t* binsG;
  uint64_t* binsB;

 protected:
  // Counter i of the source lands on counter i * 257; false when one is null.
  static bool Hist8to16(uint64_t* destination, const uint64_t* source);
};

// An owned array of `count` image pointers (the images are not owned). Not serialised.
class IMAGEGRAPH_EXPORT IFImageList : public IFData {
 public:
  IFImageList();
  IFImageList(const IFImageList&) = delete;
  IFImageList& operator=(const IFImageList&) = delete;
  ~IFImageList() override;
  bool Copy(IFData* source) override;
  void PrintOut() override;
  uint32_t count;
  RasterImage** images;
};

// Four 8-bit tables A, R, G, B; the identity after construction.
class IMAGEGRAPH_EXPORT IFLUT8 : public IFData {
 public:
  IFLUT8();
  IFLUT8(const IFLUT8&) = delete;
  IFLUT8& operator=(const IFLUT8&) = delete;
  ~IFLUT8() override;
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  bool Reset();  // all four tables the identity; true
  uint8_t tableA[256];
  uint8_t tableR[256];
  uint8_t tableG[256];
  uint8_t tableB[256];
};

// Factories: one new default value each, null when memory runs out; delete through the
// virtual destructor.
IMAGEGRAPH_EXPORT IFData* new_IFByte();
IMAGEGRAPH_EXPORT IFData* new_IFWord();
IMAGEGRAPH_EXPORT IFData* new_IFDWord();
IMAGEGRAPH_EXPORT IFData* new_IFQWord();
IMAGEGRAPH_EXPORT IFData* new_IFFloat();
IMAGEGRAPH_EXPORT IFData* new_IFDouble();
IMAGEGRAPH_EXPORT IFData* new_IFString();
IMAGEGRAPH_EXPORT IFData* new_IFPointInt();
IMAGEGRAPH_EXPORT IFData* new_IFPointDbl();
IMAGEGRAPH_EXPORT IFData* new_IFLine();
IMAGEGRAPH_EXPORT IFData* new_IFCircle();
IMAGEGRAPH_EXPORT IFData* new_IFEllipse();
IMAGEGRAPH_EXPORT IFData* new_IFColor8();
IMAGEGRAPH_EXPORT IFData* new_IFColor16();
IMAGEGRAPH_EXPORT IFData* new_IFColorLD();
IMAGEGRAPH_EXPORT IFData* new_IFImage();
IMAGEGRAPH_EXPORT IFData* new_IFFeature();
IMAGEGRAPH_EXPORT IFData* new_IFHistogram8();
IMAGEGRAPH_EXPORT IFData* new_IFHistogram16();
IMAGEGRAPH_EXPORT IFData* new_IFImageList();
IMAGEGRAPH_EXPORT IFData* new_IFLUT8();
IMAGEGRAPH_EXPORT IFData* new_IFList();
IMAGEGRAPH_EXPORT IFData* new_IFMatrix();

// One descriptor {0, null, null} (release with delete), or an array of `count` of them
// (release with delete[], as the node base does with its pin arrays). Null without memory.
IMAGEGRAPH_EXPORT IFStruct* new_IFStruct();
IMAGEGRAPH_EXPORT IFStruct* new_IFStruct(uint32_t count);
