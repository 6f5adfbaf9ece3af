#pragma once
// IFString: the text kind of the typed values ("String", 0x00060004) with the small text
// toolkit of the graph's file and text nodes.
//
// In memory the text is wide (wchar_t), zero-terminated, null when empty; positions and
// lengths count wide characters. Saved it is a u32 count of UTF-16 units followed by the
// units in UTF-16LE, so a character beyond the BMP is stored as a surrogate pair.
// Numbers are formatted in the "C" numeric rules whatever the process locale.
#include <cstdint>

#include "ImageGraph/IFData.h"

class IMAGEGRAPH_EXPORT IFString : public IFData {
 public:
  IFString();
  // Builds an empty string and Copies the source into it.
  IFString(const IFString& source);
  IFString& operator=(const IFString& source);

  // --- Virtual operations, in table order ------------------------------------------------
  ~IFString() override;
  // String: a copy; LUT 8: its listing appended; null: emptied and false; others: false.
  bool Copy(IFData* source) override;
  void Save(MemBlockDesc* block) override;
  void Read(MemBlockDesc* block) override;
  void PrintOut() override;
  // Writes up to `count` characters of source from position `from` at position `at`,
  // growing the text; characters between the old end and `at` become blanks. False when
  // `from` is not below the source's length (or the text cannot grow).
  virtual bool Copy(uint32_t at, const wchar_t* source, uint32_t from, uint32_t count);
  virtual bool Copy(uint32_t at, IFString& source, uint32_t from, uint32_t count);

  // --- Text operations --------------------------------------------------------------------
  // Replaces the text by `count` characters of source (0 or 0xFFFFFFFF: up to its end).
  void Set(const wchar_t* source, uint32_t count);
  // Appends `count` characters of source (0 or 0xFFFFFFFF: up to its end).
  void Append(const wchar_t* source, uint32_t count);
  wchar_t* Get();        // the text, null when empty
  uint32_t GetLength();  // characters
  // Every a becomes b; true when at least one was replaced.
  bool Replace(wchar_t a, wchar_t b);
  // Every occurrence of find becomes replacement; true when at least one was found. False for
  // an empty text, a null argument or an empty find.
  bool Replace(const wchar_t* find, const wchar_t* replacement);
  bool Truncate(uint32_t n);  // keeps the first n characters; true
  // A copy of source, right-aligned with blanks to `width` characters when shorter; true.
  bool String(IFString& source, uint32_t width);
  // Decimal text, zero-padded to `digits` characters (sign included) when digits > 0; true.
  bool Integer(const int64_t& number, uint32_t digits);
  // Fixed notation with six decimals ("3.500000"); true.
  bool Float(const double& number);

  // Searches; -1 when nothing is found. See the .cpp for the exact start rules.
  int32_t FindLeft(wchar_t c, int32_t start);
  int32_t FindLeft(const wchar_t* find, int32_t start);
  int32_t FindRight(wchar_t c, int32_t start);
  int32_t FindRight(const wchar_t* find, int32_t start);
  // The next "{...}" tag at or after start ("{{" is no tag); its position, the tag in `tag`.
  int32_t FindTag(IFString& tag, int32_t start);
  // The next part between two of the delimiters " ' < > [ ]; the position behind it.
  int32_t FindSubString(IFString& part, int32_t start);
  // The text from start on without its delimited parts; the length of `rest`.
  int32_t RemoveSubStrings(IFString& rest, int32_t start);

  wchar_t* text;    // malloc'd, zero-terminated; null when empty
  uint32_t length;  // characters in text
};
