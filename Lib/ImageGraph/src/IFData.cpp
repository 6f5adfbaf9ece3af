// The value base, the descriptor, the number kinds and the factories of every kind.
#include "ImageGraph/IFData.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Bytes.h"
#include "Convert.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/IFString.h"

namespace {

// Implements the common base of the graph's values, its number kinds and the factories. Each
// number kind converts from another value with Copy, writes itself with Save, loads itself with
// Read and prints itself. The base owns a heap copy of the kind's name and supplies defaults that
// hold no content. Save and Read form a pair: a number's bytes are its whole content, read from
// position 0. The factories build default values for callers that know only the kind.
wchar_t* DuplicateName(const wchar_t* name) {
  // A null name stays null, and a failed malloc also yields null, so a live value can have no
  // name. The buffer comes from malloc because the destructor releases it with free.
  if (!name) return nullptr;
  const size_t n = std::wcslen(name) + 1;
  auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (copy) std::wmemcpy(copy, name, n);
  return copy;
}

// Reads a value of type T from position 0 when the block holds it.
template <class T>
void ReadFirst(MemBlockDesc* block, T& member) {
  if (!block) return;
  // Reading always starts at 0, so a value stored inside a larger block needs a view that begins
  // at its own bytes, as IFList::Read sets up.
  int64_t position = 0;
  member = block->Read(position, member);
}

// The nothrow form turns a lack of memory into a null result, which callers such as IFList::Add
// test for.
template <class T>
IFData* Make() {
  return new (std::nothrow) T();
}

}  // namespace

// --- IFData --------------------------------------------------------------------------------

IFData::IFData() : kind(DataType::None), name(nullptr) {}
// Takes over neither kind nor name, so two values never own the same name buffer and free it
// twice. Content is transferred with Copy instead.
IFData::IFData(const IFData&) : kind(DataType::None), name(nullptr) {}
IFData::IFData(IFData*) : kind(DataType::None), name(nullptr) {}
IFData::IFData(uint32_t k, const wchar_t* n) : kind(k), name(DuplicateName(n)) {}

IFData::~IFData() {
  std::free(name);
  name = nullptr;
}

// A kind that does not override this refuses every source, so IFList::Add fails for it.
bool IFData::Copy(IFData*) { return false; }
void IFData::Save(MemBlockDesc*) {}
void IFData::Read(MemBlockDesc*) {}

// Dumps the bytes that the kind's own Save writes, so the output follows the stored layout. A kind
// that saves nothing prints just the heading and a line end.
void IFData::PrintOut() {
  imagegraph::Out("IFData Dump:\n");
  MemBlockDesc bytes;
  Save(&bytes);
  // Up to 102399 bytes are dumped; from 102400 on, only the size is printed.
  if (bytes.m_Size > 102399) {
    imagegraph::Out("Output too large ! (%" PRId64 " Bytes)", bytes.m_Size);
  } else {
    // The data pointer is used only between EnterAccess and LeaveAccess, so keep every use of
    // m_pData inside this pair.
    bytes.EnterAccess();
    for (int64_t i = 0; i < bytes.m_Size; ++i) {
      // Starts a new row before bytes 16, 32 and so on; the test for i > 0 avoids an empty first
      // row.
      if (i > 0 && i % 16 == 0) imagegraph::Out("\n");
      imagegraph::Out("%02X ", bytes.m_pData[i]);
    }
    bytes.LeaveAccess();
  }
  imagegraph::Out("\n");
}

// --- Numbers -------------------------------------------------------------------------------

IFByte::IFByte() : IFData(DataType::Byte, L"Byte"), value(0) {}
IFByte::~IFByte() = default;
bool IFByte::Copy(IFData* source) {
  // The conversion goes into a 64-bit temporary, so value is untouched when the source is refused.
  // IFWord and IFDWord do the same with 16 and 32 bits.
  uint64_t v;
  if (!imagegraph::ToLowBits(source, 8, v)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}
void IFByte::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFByte::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFByte::PrintOut() { imagegraph::Out("IFByte Dump: %02X\n", value); }

IFWord::IFWord() : IFData(DataType::Word, L"Word"), value(0) {}
IFWord::~IFWord() = default;
bool IFWord::Copy(IFData* source) {
  uint64_t v;
  if (!imagegraph::ToLowBits(source, 16, v)) return false;
  value = static_cast<uint16_t>(v);
  return true;
}
void IFWord::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFWord::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFWord::PrintOut() { imagegraph::Out("IFWord Dump: %04X\n", value); }

IFDWord::IFDWord() : IFData(DataType::DWord, L"DWord"), value(0) {}
IFDWord::~IFDWord() = default;
bool IFDWord::Copy(IFData* source) {
  uint64_t v;
  if (!imagegraph::ToLowBits(source, 32, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
void IFDWord::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFDWord::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFDWord::PrintOut() { imagegraph::Out("IFDWord Dump: %08X\n", value); }

IFQWord::IFQWord() : IFData(DataType::QWord, L"QWord"), value(0) {}
IFQWord::~IFQWord() = default;
bool IFQWord::Copy(IFData* source) { return imagegraph::ToQWord(source, value); }
void IFQWord::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFQWord::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFQWord::PrintOut() { imagegraph::Out("IFQWord Dump: %08" PRIX64 "\n", value); }

IFFloat::IFFloat() : IFData(DataType::Float, L"Float"), value(0.0f) {}
IFFloat::~IFFloat() = default;
bool IFFloat::Copy(IFData* source) {
  const imagegraph::NumberView v = imagegraph::ViewNumber(source);
  // Going through double would round large integers twice. For 2^60 + 2^36 + 1, double drops the
  // 1, leaving an exact tie that float rounds down to 2^60; the direct cast sees more than half a
  // step and gives 2^60 + 2^37.
  if (v.form == imagegraph::NumberView::Unsigned) {
    value = static_cast<float>(v.u);  // rounded once, from the integer itself
    return true;
  }
  // Other sources pass through double; a refused one returns before value is changed.
  double d;
  if (!imagegraph::ToDouble(source, d)) return false;
  value = imagegraph::NarrowToFloat(d);
  return true;
}
void IFFloat::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFFloat::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFFloat::PrintOut() { imagegraph::Out("IFFloat Dump: %f\n", static_cast<double>(value)); }

IFDouble::IFDouble() : IFData(DataType::Double, L"Double"), value(0.0) {}
IFDouble::~IFDouble() = default;
bool IFDouble::Copy(IFData* source) { return imagegraph::ToDouble(source, value); }
void IFDouble::Save(MemBlockDesc* block) {
  if (block) block->Add(value);
}
void IFDouble::Read(MemBlockDesc* block) { ReadFirst(block, value); }
void IFDouble::PrintOut() { imagegraph::Out("IFDouble Dump: %f\n", value); }

// --- Factories -----------------------------------------------------------------------------

IFData* new_IFByte() { return Make<IFByte>(); }
// As with the other factories here, the caller owns the result and must expect null.
IFData* new_IFWord() { return Make<IFWord>(); }
IFData* new_IFDWord() { return Make<IFDWord>(); }
IFData* new_IFQWord() { return Make<IFQWord>(); }
IFData* new_IFFloat() { return Make<IFFloat>(); }
IFData* new_IFDouble() { return Make<IFDouble>(); }
IFData* new_IFString() { return Make<IFString>(); }
IFData* new_IFPointInt() { return Make<IFPointInt>(); }
IFData* new_IFPointDbl() { return Make<IFPointDbl>(); }
IFData* new_IFLine() { return Make<IFLine>(); }
IFData* new_IFCircle() { return Make<IFCircle>(); }
IFData* new_IFEllipse() { return Make<IFEllipse>(); }
IFData* new_IFColor8() { return Make<IFColor8>(); }
IFData* new_IFColor16() { return Make<IFColor16>(); }
IFData* new_IFColorLD() { return Make<IFColorLD>(); }
IFData* new_IFImage() { return Make<IFImage>(); }
IFData* new_IFFeature() { return Make<IFFeature>(); }
IFData* new_IFHistogram8() { return Make<IFHistogram8>(); }
IFData* new_IFHistogram16() { return Make<IFHistogram16>(); }
IFData* new_IFImageList() { return Make<IFImageList>(); }
IFData* new_IFLUT8() { return Make<IFLUT8>(); }
IFData* new_IFList() { return Make<IFList>(); }
IFData* new_IFMatrix() { return Make<IFMatrix>(); }

IFStruct* new_IFStruct() { return new (std::nothrow) IFStruct{DataType::None, nullptr, nullptr}; }

IFStruct* new_IFStruct(uint32_t count) {
  // The array comes from new[] and must be released with delete[], unlike the single IFStruct
  // above. A count of 0 still gives a non-null pointer, to an array without elements.
  IFStruct* array = new (std::nothrow) IFStruct[count];
  if (array)
    for (uint32_t i = 0; i < count; ++i) array[i] = IFStruct{DataType::None, nullptr, nullptr};
  return array;
}
