// The project document's defaults, its records, the factories and Base64 decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "Platform/Time.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace {

using panotest::TempDir;

TEST(PanoRecords, NewProjectHasTheDefaults) {
  TARVENPanoramaProject p;
  // Only year, month and day are compared with this reading, so clock ticks between construction
  // and this call do not matter.
  const platform::LocalTime now = platform::GetLocalTime();
  EXPECT_EQ(p.GetItemCnt(), 0u);
  EXPECT_EQ(p.path.GetItemCnt(), 0u);
  EXPECT_EQ(p.fov.begin_theta, 0.0);
  EXPECT_EQ(p.fov.end_theta, 360.0);
  EXPECT_EQ(p.fov.begin_phi, -90.0);
  EXPECT_EQ(p.fov.end_phi, 90.0);
  EXPECT_EQ(p.fov.GetMap(), nullptr);
  EXPECT_FALSE(p.hdri.enabled);
  EXPECT_EQ(p.hdri.count, 3u);
  EXPECT_EQ(p.hdri.step, 3u);
  EXPECT_EQ(p.hdri.order, 1);
  EXPECT_EQ(p.hdri.shutter, 1);
  EXPECT_FALSE(p.options.multirow_optimization);
  EXPECT_FALSE(p.options.legacy_arrangement);
  EXPECT_EQ(p.options.overlap, 0.1);
  EXPECT_EQ(p.options.path, 0u);
  EXPECT_STREQ(p.description.Get(), L"TARVENmodular Panorama Project");
  EXPECT_EQ(p.project_path.Get(), nullptr);
  EXPECT_EQ(p.lens.focal_length, 0.0);
  EXPECT_EQ(p.lens.manufacturer.Get(), nullptr);
  EXPECT_EQ(p.camera.orientation, 0u);
  EXPECT_EQ(p.sensor.dimension_x, 0.0);
  EXPECT_EQ(p.sensor.resolution_y, 0);
  EXPECT_FALSE(p.tuned);
  EXPECT_EQ(p.lens_model, nullptr);
  EXPECT_EQ(p.tile_lock, nullptr);
  for (const auto* d : {&p.capture_time, &p.modification_time}) {
    EXPECT_EQ(d->year, now.wYear);
    EXPECT_EQ(d->month, now.wMonth);
    EXPECT_EQ(d->day, now.wDay);  // (a test run across midnight would differ here)
  }
}

// The count picks the form of allocation: 0 gives null, 1 gives a single object to release with
// delete, and a larger count gives an array to release with delete[]. Mixing the two forms is
// undefined behaviour.
TEST(PanoRecords, FactoriesFollowTheCountRule) {
  EXPECT_EQ(new_TARVENPanoramaProject(0), nullptr);
  TARVENPanoramaProject* one = new_TARVENPanoramaProject(1);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->description.Get(), L"TARVENmodular Panorama Project");
  delete one;

  TARVENPanoramaProject* three = new_TARVENPanoramaProject(3);
  ASSERT_NE(three, nullptr);
  // The element count heads the block (the run time's array cookie of this ABI).
  EXPECT_EQ(reinterpret_cast<const size_t*>(three)[-1], 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(three[i].description.Get(), L"TARVENmodular Panorama Project");
    three[i].project_path.Set(L"/owned/text");  // freed by the array's destruction
  }
  delete[] three;

  // A block beyond 32-bit sizes fails like exhausted memory.
  EXPECT_EQ(new_TARVENPanoramaProject(0xFFFFFFFFu), nullptr);
  // The byte size is the count times the element size, so half the count range is enough: at only
  // 3 bytes each, 0x7FFFFFFF elements need 0x17FFFFFFD bytes, more than 32 bits hold.
  EXPECT_EQ(new_TARVENPanoramaTile(0x7FFFFFFFu), nullptr);

  // Deleting null does nothing, so these four lines exercise construction and matching release
  // without checking the returned pointer.
  delete new_TARVENPanoramaTile(1);
  delete[] new_TARVENPanoramaBracketing(2);
  delete[] new_TARVENPanoramaPath(2);
  delete[] new_TARVENPanoramaPathNode(5);
  TARVENPanoramaImage* image = new_TARVENPanoramaImage(1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetType(), TARVENPanoramaImage::camera_image);
  delete image;
  TARVENPanoramaSphericalImage* sphere = new_TARVENPanoramaSphericalImage(2);
  ASSERT_NE(sphere, nullptr);
  // Looking at the second element shows that the type is set for the array's later elements too,
  // not just the first.
  EXPECT_EQ(sphere[1].GetType(), TARVENPanoramaImage::spherical_image);
  delete[] sphere;
}

// Takes the text by value so that the decoder gets a writable, terminated buffer of its own. The
// decoder hands over a uint8_t array that the caller must release with delete[]. Since null and a
// zero-length result both return an empty string, isNull tells them apart.
std::string Decode(std::string text, bool* isNull = nullptr) {
  // A junk start value, so a decoder that left the length unset would yield a wrong string.
  uint32_t length = 12345;
  void* bytes = TARVENPanoramaProject::DecodeBase64(text.data(), length);
  if (isNull) *isNull = bytes == nullptr;
  if (!bytes) return {};
  std::string out(static_cast<const char*>(bytes), length);
  delete[] static_cast<uint8_t*>(bytes);
  return out;
}

// Each alphabet character carries 6 bits and only whole bytes come out. "QUJD" has the values 16,
// 20, 9, 3, which make 0x41 0x42 0x43, "ABC". Six characters without padding hold 36 bits and give
// 4 bytes; a single one holds 6 bits and gives none, yet the result is not null.
TEST(PanoRecords, DecodeBase64Cases) {
  struct Case {
    const char* text;
    const char* bytes;
    // The length is explicit because the expected bytes may be zeros, where strlen would stop at
    // once.
    size_t length;
    bool null;
  } cases[] = {
      {"QUJD", "ABC", 3, false},
      {"QU JD", "ABC", 3, false},
      {"QU\r\nJD", "ABC", 3, false},
      {"QUI=", "AB", 2, false},
      {"QQ==", "A", 1, false},
      {"QUJDRA", "ABCD", 4, false},
      {"QUJD=garbage", "ABC", 3, false},  // decoding stops at the first "="
      {"....", "\0\0\0", 3, false},       // "." reads as 0
      {"Q", "", 0, false},                // one value gives no byte
      {"", nullptr, 0, true},
      {" \n-*", nullptr, 0, true},        // no alphabet character
      {"=QUJD", nullptr, 0, true},
  };
  for (const Case& c : cases) {
    bool isNull = false;
    const std::string out = Decode(c.text, &isNull);
    EXPECT_EQ(isNull, c.null) << c.text;
    if (!c.null) {
      EXPECT_EQ(out, std::string(c.bytes, c.length)) << c.text;
    }
  }
  uint32_t length = 0;
  EXPECT_EQ(TARVENPanoramaProject::DecodeBase64(nullptr, length), nullptr);
}

TEST(PanoRecords, DecodeBase64AgreesWithCoreutils) {
  if (!panotest::HaveTool("/usr/bin/base64")) GTEST_SKIP() << "coreutils base64 missing";
  TempDir dir;
  // The fixed seed repeats the same data on every run.
  std::mt19937 rng(17);
  // Sizes 1, 2 and 3 end in two, one and no "=". 57 bytes encode to 57 / 3 * 4 = 76 characters,
  // exactly one full line, so 58 is the first size that wraps.
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(57), size_t(58), size_t(59), size_t(1000)}) {
    std::string data(n, '\0');
    for (char& c : data) c = char(rng());
    const std::string raw = dir.File("raw"), encoded = dir.File("b64");
    ASSERT_TRUE(panotest::WriteFile(raw, data));
    // coreutils wraps its lines at 76 characters; those breaks must be skipped.
    int code = 0;
    const std::string text = panotest::Run("/usr/bin/base64 '" + raw + "'", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Decode(text), data) << n;
    // And our result decodes the same as coreutils' decoder does.
    ASSERT_TRUE(panotest::WriteFile(encoded, text));
    EXPECT_EQ(panotest::Run("/usr/bin/base64 -d '" + encoded + "'"), Decode(text)) << n;
  }
}

TEST(PanoRecords, FovMap) {
  _FOV fov;
  EXPECT_EQ(fov.GetMapSize(), 0u);
  fov.map_size = 7;  // a size without a map counts for nothing
  EXPECT_EQ(fov.GetMapSize(), 0u);
  uint8_t cells[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The size is the side of a square map: side 3 takes 3 * 3 = 9 cells.
  ASSERT_TRUE(fov.SetMap(cells, 3));
  EXPECT_EQ(fov.GetMapSize(), 3u);
  uint8_t* array = fov.GetMap();
  EXPECT_EQ(std::memcmp(array, cells, 9), 0);
  cells[4] = 42;
  fov.SetMap(cells, 3);
  EXPECT_EQ(fov.GetMap(), array);  // same side: the array is reused
  EXPECT_EQ(fov.GetMap()[4], 42);
  // Side 0 drops the map, and so does a null source with a nonzero side below.
  fov.SetMap(cells, 0);
  EXPECT_EQ(fov.GetMap(), nullptr);
  EXPECT_EQ(fov.GetMapSize(), 0u);
  fov.SetMap(cells, 2);
  fov.SetMap(nullptr, 2);
  EXPECT_EQ(fov.GetMap(), nullptr);
}

TEST(PanoRecords, StringsCopyAndClear) {
  TARVENPanoramaProject::_STRING s;
  EXPECT_EQ(s.Get(), nullptr);
  std::wstring source = L"Stra\u00dfe";
  s.Set(source.c_str());
  // Changing the source afterwards shows that Set made its own copy.
  source[0] = L'X';
  EXPECT_STREQ(s.Get(), L"Stra\u00dfe");
  // Set must not free the old text before copying, as here the source is that same text.
  s.Set(s.Get());  // its own text
  EXPECT_STREQ(s.Get(), L"Stra\u00dfe");
  s.Set(nullptr);
  EXPECT_EQ(s.Get(), nullptr);
  EXPECT_FALSE(s.Save(nullptr, "a"));
  EXPECT_FALSE(s.Load(nullptr, "a"));
}

// Assignment copies the other fields but leaves the target's type alone, so b's "external" must
// not reach a. The built-in check compares the whole text, not a prefix.
TEST(PanoRecords, SensorAssignmentKeepsTheTypeAndBuiltInIgnoresCase) {
  TARVENPanoramaProject::_SENSOR a, b;
  EXPECT_FALSE(a.IsBuiltIn());
  a.type.Set(L"Built-In");
  EXPECT_TRUE(a.IsBuiltIn());
  a.type.Set(L"built-in sensor");
  EXPECT_FALSE(a.IsBuiltIn());
  b.manufacturer.Set(L"M");
  b.model.Set(L"X1");
  b.type.Set(L"external");
  b.dimension_x = 36;
  b.dimension_y = 24;
  b.resolution_x = 6000;
  b.resolution_y = 4000;
  a = b;
  EXPECT_STREQ(a.manufacturer.Get(), L"M");
  // Different addresses prove a deep copy; a shared one would be freed by both sensors.
  EXPECT_NE(a.manufacturer.Get(), b.manufacturer.Get());
  EXPECT_STREQ(a.model.Get(), L"X1");
  EXPECT_STREQ(a.type.Get(), L"built-in sensor");
  EXPECT_EQ(a.dimension_x, 36.0);
  EXPECT_EQ(a.resolution_y, 4000);
}

TEST(PanoRecords, CurrentTimeIsLocalTime) {
  TARVENPanoramaProject::_DATE d;
  EXPECT_EQ(d.year, 0);
  const platform::LocalTime before = platform::GetLocalTime();
  ASSERT_TRUE(d.SetCurrentTime());
  EXPECT_EQ(d.year, before.wYear);
  EXPECT_EQ(d.month, before.wMonth);
  // The hour can roll over between the two clock readings, so just its upper limit is checked.
  EXPECT_LE(d.hour, 23);
}

}  // namespace
