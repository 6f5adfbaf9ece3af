#pragma once
// Internal helpers of the value, text, file, list and fuse nodes: the busy count of a run,
// text of string values, path text, and output values whose kind follows an input.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ImageGraph/IFData.h"
#include "ImageGraph/IFString.h"
#include "ImageGraph/PictureProcessMaster.h"

namespace imagegraph {

// Raises a node's busy count for the scope, so every way out of Proceed lowers it.
class BusyScope {
 public:
  explicit BusyScope(std::atomic<uint32_t>& busy) : m_Busy(busy) { ++m_Busy; }
  ~BusyScope() { --m_Busy; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<uint32_t>& m_Busy;
};

// The text of a String value; empty for null and for other kinds.
inline std::wstring TextOf(IFData* value) {
  auto* s = dynamic_cast<IFString*>(value);
  return s && s->text ? std::wstring(s->text, s->length) : std::wstring();
}

inline std::wstring TextOf(IFString& value) {
  return value.text ? std::wstring(value.text, value.length) : std::wstring();
}

inline void SetText(IFString& value, std::wstring_view text) {
  if (text.empty() || text.size() >= 0xFFFFFFFFu) {
    value.Set(nullptr, 0);
  } else {
    value.Set(text.data(), static_cast<uint32_t>(text.size()));
  }
}

// Every '\' becomes '/': paths are read with either separator and written with '/'.
inline void ToSlashes(std::wstring& path) {
  for (wchar_t& c : path)
    if (c == L'\\') c = L'/';
}

// Output values whose kind changes with an input. A consumer that was connected to an earlier
// value keeps pointing at it, so no value is freed while the node lives: the node keeps one
// value per kind it has shown (`values`) and hands out that one again when the kind comes
// back. Returns the node's value of `kind`, made through the registry on first use; null when
// the kind is 0 or cannot be made.
inline IFData* ValueOfKind(std::vector<std::unique_ptr<IFData>>& values, uint32_t kind) {
  if (kind == DataType::None) return nullptr;
  for (auto& v : values)
    if (v && v->kind == kind) return v.get();
  IFData* made = PictureProcessMaster::ConstructDataType(kind);
  if (!made) return nullptr;
  values.emplace_back(made);
  return made;
}

}  // namespace imagegraph
