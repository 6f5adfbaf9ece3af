// The project's records in memory and as XML attributes.
#include "TARVENPanoramaProject/Records.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "Platform/Text.h"
#include "Platform/Time.h"
#include "XmlSupport.h"

namespace tarven_panorama {

namespace {

// Attribute helpers shared by the records below.
bool SaveDouble(void* writer, const char* name, double value) {
  // %lf keeps six digits after the decimal point, so 0.12345678 is stored as 0.123457 and finer
  // detail is gone after a save and load.
  return xml::WriteAttributeF(writer, name, "%lf", value);
}

// The cast gives %lu the unsigned long it expects; that type is wider than uint32_t on some
// platforms, and variadic arguments are not converted to fit the format.
bool SaveUnsigned(void* writer, const char* name, uint32_t value) {
  return xml::WriteAttributeF(writer, name, "%lu", static_cast<unsigned long>(value));
}

// Flags are written as 0 and 1 and read as true only from 1.
bool SaveFlag(void* writer, const char* name, bool value) { return SaveUnsigned(writer, name, value ? 1 : 0); }

// When no number can be had, the flag keeps its earlier value, usually the constructor's default.
// A number other than 1, such as 2, sets it to false.
void LoadFlag(void* reader, const char* name, bool& value) {
  int32_t v;
  if (xml::AttributeLong(reader, name, v)) value = v == 1;
}

// T is deduced from the field, so one helper serves fields of different widths. The value is cast
// without a range test; a caller that needs a range checks it itself, as _CAMERA::Load does.
template <class T>
void LoadInteger(void* reader, const char* name, T& value) {
  int32_t v;
  if (xml::AttributeLong(reader, name, v)) value = static_cast<T>(v);
}

void LoadDouble(void* reader, const char* name, double& value) { xml::AttributeDouble(reader, name, value); }

}  // namespace

// --- _STRING -------------------------------------------------------------------------------

_STRING::_STRING() : text(nullptr) {}

_STRING::~_STRING() { delete[] text; }

// Replaces the text with a private copy of the value; null clears it. If the copy cannot be
// allocated, the text ends up null and the old one is gone.
void _STRING::Set(const wchar_t* value) {
  if (value == text) return;
  wchar_t* copy = nullptr;
  if (value) {
    // One more character than wcslen counts is allocated and copied for the terminator: "abc" has
    // n = 3 and takes 4.
    const size_t n = std::wcslen(value);
    copy = new (std::nothrow) wchar_t[n + 1];
    if (copy) std::wmemcpy(copy, value, n + 1);
  }
  // The old text goes only after the copy is made, so the value may point into the middle of it.
  delete[] text;
  text = copy;
}

// A null text writes no attribute yet counts as success, so the && chains in the records' Save
// methods carry on past an unset string.
bool _STRING::Save(void* writer, const char* name) {
  if (!writer || !name) return false;
  if (!text) return true;
  return xml::WriteAttribute(writer, name, xml::TextForXml(text));
}

// An absent attribute keeps the current text and still returns true; loading into a filled record
// therefore merges rather than resets.
bool _STRING::Load(void* reader, const char* name) {
  if (!reader) return false;
  const std::optional<std::string> value = xml::Attribute(reader, name);
  if (value) Set(platform::Utf8ToWide(*value).c_str());
  return true;
}

// --- _DATE ---------------------------------------------------------------------------------

_DATE::_DATE() : hour(0), minute(0), second(0), day(0), month(0), year(0) {}

_DATE::~_DATE() = default;

// If the conversion fails, the fields keep their earlier values. TARVENPanoramaProject::Save
// ignores the result and then writes those.
bool _DATE::SetCurrentTime() {
  platform::LocalTime now;
  if (!platform::FileTimeToLocalTime(platform::GetFileTimeNow(), now)) return false;
  hour = uint8_t(now.wHour);
  minute = uint8_t(now.wMinute);
  second = uint8_t(now.wSecond);
  day = uint8_t(now.wDay);
  month = uint8_t(now.wMonth);
  year = now.wYear;
  return true;
}

bool _DATE::Save(void* writer) {
  if (!writer) return false;
  // The precision pads with zeros to a least number of digits: month 7 becomes "07" and year 987
  // becomes "0987".
  return xml::WriteAttributeF(writer, "year", "%.04hu", static_cast<unsigned short>(year)) &&
         xml::WriteAttributeF(writer, "month", "%.02hu", static_cast<unsigned short>(month)) &&
         xml::WriteAttributeF(writer, "day", "%.02hu", static_cast<unsigned short>(day)) &&
         xml::WriteAttributeF(writer, "hour", "%.02hu", static_cast<unsigned short>(hour)) &&
         xml::WriteAttributeF(writer, "minute", "%.02hu", static_cast<unsigned short>(minute)) &&
         xml::WriteAttributeF(writer, "second", "%.02hu", static_cast<unsigned short>(second));
}

// Each part is read on its own, and the parts are not checked against each other to form a real
// date.
bool _DATE::Load(void* reader) {
  if (!reader) return false;
  LoadInteger(reader, "year", year);
  LoadInteger(reader, "month", month);
  LoadInteger(reader, "day", day);
  LoadInteger(reader, "hour", hour);
  LoadInteger(reader, "minute", minute);
  LoadInteger(reader, "second", second);
  return true;
}

// --- _LENS ---------------------------------------------------------------------------------

_LENS::_LENS() : focal_length(0.0) {}

_LENS::~_LENS() = default;

bool _LENS::Save(void* writer) {
  if (!writer) return false;
  return manufacturer.Save(writer, "manufacturer") && model.Save(writer, "model") &&
         SaveDouble(writer, "focal_length", focal_length);
}

bool _LENS::Load(void* reader) {
  if (!reader) return false;
  manufacturer.Load(reader, "manufacturer");
  model.Load(reader, "model");
  LoadDouble(reader, "focal_length", focal_length);
  return true;
}

// --- _CAMERA -------------------------------------------------------------------------------

_CAMERA::_CAMERA() : orientation(0) {}

_CAMERA::~_CAMERA() = default;

bool _CAMERA::Save(void* writer) {
  if (!writer) return false;
  if (!manufacturer.Save(writer, "manufacturer") || !model.Save(writer, "model")) return false;
  // Only 0 and 1 are stored, the same values Load accepts. Any other orientation is left out
  // without failing the save, and a new record loaded from that file keeps 0.
  if (orientation > 1) return true;
  return SaveUnsigned(writer, "orientation", orientation);
}

bool _CAMERA::Load(void* reader) {
  if (!reader) return false;
  manufacturer.Load(reader, "manufacturer");
  model.Load(reader, "model");
  int32_t v;
  if (xml::AttributeLong(reader, "orientation", v) && (v == 0 || v == 1)) orientation = uint32_t(v);
  return true;
}

// --- _SENSOR -------------------------------------------------------------------------------

_SENSOR::_SENSOR() : dimension_x(0.0), dimension_y(0.0), resolution_x(0), resolution_y(0) {}

_SENSOR::~_SENSOR() = default;

_SENSOR& _SENSOR::operator=(const _SENSOR& other) {
  if (this == &other) return *this;
  // Set gives this record its own buffers. Copying the pointers instead would make both
  // destructors free the same text.
  manufacturer.Set(other.manufacturer.Get());
  model.Set(other.model.Get());
  dimension_x = other.dimension_x;
  dimension_y = other.dimension_y;
  resolution_x = other.resolution_x;
  resolution_y = other.resolution_y;
  return *this;
}

bool _SENSOR::Save(void* writer) {
  if (!writer) return false;
  return manufacturer.Save(writer, "manufacturer") && model.Save(writer, "model") &&
         type.Save(writer, "type") && SaveDouble(writer, "dimension_x", dimension_x) &&
         SaveDouble(writer, "dimension_y", dimension_y) &&
         xml::WriteAttributeF(writer, "resolution_x", "%d", resolution_x) &&
         xml::WriteAttributeF(writer, "resolution_y", "%d", resolution_y);
}

bool _SENSOR::Load(void* reader) {
  if (!reader) return false;
  manufacturer.Load(reader, "manufacturer");
  model.Load(reader, "model");
  type.Load(reader, "type");
  LoadDouble(reader, "dimension_x", dimension_x);
  LoadDouble(reader, "dimension_y", dimension_y);
  LoadInteger(reader, "resolution_x", resolution_x);
  LoadInteger(reader, "resolution_y", resolution_y);
  return true;
}

bool _SENSOR::IsBuiltIn() {
  // The null test must come first, as a string_view cannot be built from a null pointer. The whole
  // text has to match apart from case: "Built-In" does, "built-in x" does not.
  return type.Get() && platform::CompareNoCase(std::wstring_view(type.Get()), L"built-in") == 0;
}

// --- _HDRI ---------------------------------------------------------------------------------

_HDRI::_HDRI() : enabled(false), count(3), step(3), order(1), shutter(1) {}

_HDRI::~_HDRI() = default;

bool _HDRI::Save(void* writer) {
  if (!writer) return false;
  return SaveFlag(writer, "enabled", enabled) && SaveUnsigned(writer, "count", count) &&
         SaveUnsigned(writer, "step", step) && SaveUnsigned(writer, "order", order) &&
         SaveUnsigned(writer, "shutter", shutter);
}

// In a new record, a missing count or step stays at the constructor's 3, and a missing order or
// shutter at 1.
bool _HDRI::Load(void* reader) {
  if (!reader) return false;
  LoadFlag(reader, "enabled", enabled);
  LoadInteger(reader, "count", count);
  LoadInteger(reader, "step", step);
  LoadInteger(reader, "order", order);
  LoadInteger(reader, "shutter", shutter);
  return true;
}

// --- _OPTIONS ------------------------------------------------------------------------------

_OPTIONS::_OPTIONS() : multirow_optimization(false), legacy_arrangement(false), overlap(0.1), path(0) {}

_OPTIONS::~_OPTIONS() = default;

bool _OPTIONS::Save(void* writer) {
  if (!writer) return false;
  return SaveFlag(writer, "multirow_optimization", multirow_optimization) &&
         SaveFlag(writer, "legacy_arrangement", legacy_arrangement) &&
         SaveDouble(writer, "overlap", overlap) && SaveUnsigned(writer, "path", path);
}

bool _OPTIONS::Load(void* reader) {
  if (!reader) return false;
  LoadFlag(reader, "multirow_optimization", multirow_optimization);
  LoadFlag(reader, "legacy_arrangement", legacy_arrangement);
  LoadDouble(reader, "overlap", overlap);
  LoadInteger(reader, "path", path);
  return true;
}

}  // namespace tarven_panorama

// --- _FOV ----------------------------------------------------------------------------------

_FOV::_FOV() : begin_theta(0.0), end_theta(360.0), begin_phi(-90.0), end_phi(90.0), map(nullptr), map_size(0) {}

_FOV::~_FOV() { DeleteMap(); }

// Copies a map of side x side bytes, with null bytes or side 0 meaning no map. A caller passing
// this record's own map must keep the side unchanged, because another side frees the buffer before
// the copy.
bool _FOV::SetMap(const uint8_t* bytes, uint32_t side) {
  if (!bytes || side == 0) {
    DeleteMap();
    return true;
  }
  // Widening before the multiplication matters where size_t has 64 bits: side 70000 needs
  // 4900000000 bytes, more than 32 bits hold.
  const size_t size = size_t(side) * side;
  if (!map || map_size != side) {
    DeleteMap();
    map = new (std::nothrow) uint8_t[size];
    // DeleteMap has already reset pointer and size, so a failed allocation leaves a valid record
    // without a map.
    if (!map) return false;
    map_size = side;
  }
  if (bytes != map) std::memmove(map, bytes, size);
  return true;
}

// Pointer and size are reset together: Lookup in the render jobs tests the size alone before it
// reads a cell.
void _FOV::DeleteMap() {
  delete[] map;
  map = nullptr;
  map_size = 0;
}

// Only the four limits are stored. The map is not part of the file, and Load leaves any existing
// one untouched.
bool _FOV::Save(void* writer) {
  using namespace tarven_panorama;
  if (!writer) return false;
  return xml::WriteAttributeF(writer, "begin_theta", "%lf", begin_theta) &&
         xml::WriteAttributeF(writer, "end_theta", "%lf", end_theta) &&
         xml::WriteAttributeF(writer, "begin_phi", "%lf", begin_phi) &&
         xml::WriteAttributeF(writer, "end_phi", "%lf", end_phi);
}

// The limits are taken as they stand, neither ordered nor clamped. FrameOf does that for
// rendering: begin_theta 90 with end_theta 30 becomes start 30 and span 60, and phi is cut to -90
// to 90.
bool _FOV::Load(void* reader) {
  using namespace tarven_panorama;
  if (!reader) return false;
  xml::AttributeDouble(reader, "begin_theta", begin_theta);
  xml::AttributeDouble(reader, "end_theta", end_theta);
  xml::AttributeDouble(reader, "begin_phi", begin_phi);
  xml::AttributeDouble(reader, "end_phi", end_phi);
  return true;
}

// --- _POLAR_COORDINATES --------------------------------------------------------------------

_POLAR_COORDINATES::_POLAR_COORDINATES() : theta(0.0), phi(0.0) {}

_POLAR_COORDINATES::~_POLAR_COORDINATES() = default;

// Both angles get six decimals, fewer than the nine a tile uses for its position.
bool _POLAR_COORDINATES::Save(void* writer) {
  using namespace tarven_panorama;
  if (!writer) return false;
  return xml::WriteAttributeF(writer, "theta", "%lf", theta) && xml::WriteAttributeF(writer, "phi", "%lf", phi);
}

bool _POLAR_COORDINATES::Load(void* reader) {
  using namespace tarven_panorama;
  if (!reader) return false;
  xml::AttributeDouble(reader, "theta", theta);
  xml::AttributeDouble(reader, "phi", phi);
  return true;
}
