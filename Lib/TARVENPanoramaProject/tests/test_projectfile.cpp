// The project file: the document as written (checked with xmllint, base64 and ImageMagick),
// save and load round trips, the reading rules and hostile documents.
#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <thread>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "BlockStoreMT/MemBlockDesc.h"
#include "OpticModel/OpticModel.h"
#include "RasterImage/RasterImage.h"
#include "Platform/Numbers.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace {

using panotest::TempDir;

// EXPECT_TRUE records a failed save but lets the function go on, since ASSERT cannot be used where
// a value is returned. The text is copied by its stored length, so it stays usable after the block
// is gone.
std::string SaveText(TARVENPanoramaProject& p) {
  MemBlockDesc block;
  EXPECT_TRUE(p.Save(&block));
  return std::string(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_Size));
}

// The length goes along with the data, so cut documents and documents holding a NUL byte reach the
// reader as they are. The result of Load is handed back unchecked because many tests expect it to
// be false.
bool LoadText(TARVENPanoramaProject& p, const std::string& text) {
  MemBlockDesc block;
  block.Create(text.data(), int64_t(text.size()));
  return p.Load(&block);
}

// xmllint's answer to an XPath expression over the file.
std::string XPath(const std::string& file, const std::string& expression) {
  // The expression and the file name stand in single quotes for the shell, so neither may contain
  // one; double quotes are fine. Error output is dropped, so a broken document shows up as missing
  // text in the result and not as a failure here.
  return panotest::Trim(panotest::Run("/usr/bin/xmllint --nonet --xpath '" + expression + "' '" + file + "' 2>/dev/null"));
}

// Cuts from the start of the element through its "/>", the 2 covering those two characters: an
// element starting at 100 whose "/>" stands at 190 loses 92 characters. It relies on the element
// being written in the self-closing form. A text without the element comes back unchanged.
std::string WithoutModificationTime(std::string text) {
  const size_t at = text.find("<modification_time ");
  if (at != std::string::npos) text.erase(at, text.find("/>", at) + 2 - at);
  return text;
}

// A null result means the item has another type. Tests that use the result without checking it
// rely on the order in which the document put the items.
template <class T>
T* Item(CMemoryBlock& list, uint32_t i) {
  return dynamic_cast<T*>(list.GetItem(i));
}

// The precision pads with zeros to a least width, so month 3 becomes "03" and year 2021 stays
// "2021". The casts match the h in the format, whatever integer types the date fields have.
std::string DateAttributes(const TARVENPanoramaProject::_DATE& d) {
  return platform::Format("year=\"%.04hu\" month=\"%.02hu\" day=\"%.02hu\" hour=\"%.02hu\" minute=\"%.02hu\" second=\"%.02hu\"",
                          (unsigned short)d.year, (unsigned short)d.month, (unsigned short)d.day,
                          (unsigned short)d.hour, (unsigned short)d.minute, (unsigned short)d.second);
}

// Pins the exact bytes of a project that was given nothing but a capture time: attribute order,
// defaults and number formats. The expected text is put together after the save, because it quotes
// the modification time the project holds by then.
TEST(PanoProjectFile, DefaultProjectDocument) {
  TARVENPanoramaProject p;
  p.capture_time.year = 2021;
  p.capture_time.month = 3;
  p.capture_time.day = 4;
  p.capture_time.hour = 5;
  p.capture_time.minute = 6;
  p.capture_time.second = 7;
  const std::string text = SaveText(p);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TARVEN_PANORAMA_PROJECT rev=\"1\"><META description=\"TARVENmodular Panorama Project\" tuned=\"0\">"
      "<capture_time year=\"2021\" month=\"03\" day=\"04\" hour=\"05\" minute=\"06\" second=\"07\"/>"
      "<modification_time " + DateAttributes(p.modification_time) + "/>"
      "<lens focal_length=\"0.000000\"/><camera orientation=\"0\"/>"
      "<sensor dimension_x=\"0.000000\" dimension_y=\"0.000000\" resolution_x=\"0\" resolution_y=\"0\"/>"
      "<fov begin_theta=\"0.000000\" end_theta=\"360.000000\" begin_phi=\"-90.000000\" end_phi=\"90.000000\"/>"
      "<hdri enabled=\"0\" count=\"3\" step=\"3\" order=\"1\" shutter=\"1\"/>"
      "<options multirow_optimization=\"0\" legacy_arrangement=\"0\" overlap=\"0.100000\" path=\"0\"/>"
      "</META><PATH/></TARVEN_PANORAMA_PROJECT>\n";
  // Any new attribute, changed default or different number of decimals fails here. The comparison
  // stands before the skip below, so it also runs on machines without xmllint.
  EXPECT_EQ(text, expected);

  if (!panotest::HaveTool("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint missing";
  TempDir dir;
  const std::string file = dir.File("default.tpp");
  ASSERT_TRUE(panotest::WriteFile(file, text));
  // Starts at -1 so that an exit code that was never filled in cannot pass for success.
  int code = -1;
  panotest::Run("/usr/bin/xmllint --noout --nonet '" + file + "' 2>&1", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(XPath(file, "string(/TARVEN_PANORAMA_PROJECT/@rev)"), "1");
  // The two children are META and PATH: the path element is written even when it has no nodes,
  // while a missing lens model leaves no element at all.
  EXPECT_EQ(XPath(file, "count(/TARVEN_PANORAMA_PROJECT/*)"), "2");
  EXPECT_EQ(XPath(file, "count(//OPTIC_MODEL | //TILE | //PATH/*)"), "0");
  EXPECT_EQ(XPath(file, "string(//fov/@end_theta)"), "360.000000");
}

// A project with every kind of content; image files that exist give their size.
struct Sample {
  // Declared before the project, so it is built first and destroyed last: the pictures can be
  // written before the project names them, and the directory outlives the project.
  TempDir dir;
  TARVENPanoramaProject p;

  Sample() {
    // One landscape and one portrait picture, both used below with orientation 1. The first must
    // come back turned, 40 by 30 as 30 by 40, and the second unturned as 20 by 50.
    panotest::WritePicture(dir.File("a.png"), panotest::Pattern(40, 30));
    panotest::WritePicture(dir.File("b.jpg"), panotest::Pattern(20, 50), "image/jpeg");
    // Holds characters outside ASCII and those that XML must escape inside an attribute: the
    // ampersand, the angle brackets and the double quote.
    p.description.Set(L"Stra\u00dfe & <Caf\u00e9> \"quoted\"");
    p.project_path.Set(platform::Utf8ToWide(dir.path).c_str());
    p.capture_time.year = 2020;
    p.capture_time.month = 12;
    p.capture_time.day = 31;
    // The fractions used for these settings, such as 8.5, 10.25 and 0.25, are exact both in binary
    // and in six decimals. That is why the round trip can compare them with EXPECT_EQ.
    p.lens.focal_length = 8.5;
    p.lens.manufacturer.Set(L"Lensmaker");
    p.lens.model.Set(L"F8");
    p.camera.model.Set(L"Cam");
    p.camera.orientation = 1;
    p.sensor.type.Set(L"Built-In");
    p.sensor.dimension_x = 36;
    p.sensor.dimension_y = 24;
    p.sensor.resolution_x = 6000;
    // A negative value shows that the resolution is written and read as a signed number.
    p.sensor.resolution_y = -4;
    p.fov.begin_theta = 10.25;
    p.fov.end_theta = 350;
    p.fov.begin_phi = -45;
    p.fov.end_phi = 60.5;
    p.hdri.enabled = true;
    p.hdri.count = 5;
    p.hdri.step = 2;
    p.hdri.order = 3;
    p.hdri.shutter = 0;
    p.options.multirow_optimization = true;
    p.options.overlap = 0.25;
    p.options.path = 8;
    p.tuned = true;
    auto* model = new Rectilinear();
    model->SetFocalLength(8.5);
    model->SetSensorSize(36, 24);
    p.lens_model = model;

    auto* t0 = new TARVENPanoramaTile();
    // Nine decimals, more than the six that the META numbers are written with. If tile positions
    // used that format too, the value would come back as 12.345679 and the exact comparison would
    // fail.
    t0->pos_x = 12.345678912;
    t0->pos_y = -7.5;
    t0->fov_x = 30;
    t0->fov_y = 20;
    t0->fixed = true;
    // Each bracket gets three slots of different kinds: an existing picture with a thumbnail, a
    // file that does not exist, and one that is never filled. The two exposure values, -3 and 3,
    // tell the filled slots apart.
    for (int k = 0; k < 2; ++k) {
      auto* b = new TARVENPanoramaBracketing();
      b->SetImageCnt(3);
      TARVENPanoramaImage* im = b->GetImage(0);
      im->orientation = 1;
      im->SetFilename(platform::Utf8ToWide(dir.File(k ? "b.jpg" : "a.png")).c_str());
      im->ev = -3;
      im->AddThumb(new platform::Bitmap(panotest::Pattern(64, 48)));
      b->GetImage(1)->SetFilename(L"/missing/IMG_0002.CR2");
      b->GetImage(1)->ev = 3;
      t0->brackets.AddItem(b, uint32_t(k), false);  // slot 2 stays empty
    }
    // The last valid index for two brackets. Being different from 0, it also shows that the value
    // really travels through the file.
    t0->variant = 1;
    p.AddItem(t0, 0, false);

    auto* t1 = new TARVENPanoramaTile();
    // Beyond 180 on purpose: after loading, the tile's own model must hold the wrapped direction,
    // 200 - 360 = -160.
    t1->pos_x = 200;
    t1->pos_y = 45;
    auto* tileModel = new Rectilinear();
    tileModel->SetFocalLength(4);
    tileModel->SetSensorSize(6.4, 4.8);
    t1->lens_model = tileModel;
    auto* empty = new TARVENPanoramaBracketing();  // no slots
    t1->brackets.AddItem(empty, 0, false);
    p.AddItem(t1, 1, false);

    // The numbers are out of order, so a reader that sorted the path would be noticed, and 7 names
    // no tile of this project. Inserting at the current count appends each node.
    for (uint32_t n : {1u, 0u, 7u}) {
      auto* node = new TARVENPanoramaPathNode();
      node->tile_nr = n;
      p.path.AddItem(node, p.path.GetItemCnt(), false);
    }
  }
};

// Checks the loaded values one by one first, then the text of a further save. The first part finds
// values that are lost; the second finds anything written differently the next time, including
// what has no check of its own.
TEST(PanoProjectFile, RoundTripKeepsEverything) {
  Sample s;
  const std::string text = SaveText(s.p);
  TARVENPanoramaProject q;
  ASSERT_TRUE(LoadText(q, text));

  EXPECT_STREQ(q.description.Get(), s.p.description.Get());
  EXPECT_STREQ(q.project_path.Get(), s.p.project_path.Get());
  EXPECT_TRUE(q.tuned);  // written as "tuned" and read back from there
  EXPECT_EQ(q.capture_time.year, 2020);
  EXPECT_EQ(q.capture_time.day, 31);
  EXPECT_EQ(q.lens.focal_length, 8.5);
  EXPECT_STREQ(q.lens.manufacturer.Get(), L"Lensmaker");
  // A text that was never set comes back as a null pointer, not as an empty string, so users of
  // these fields must expect null.
  EXPECT_EQ(q.camera.manufacturer.Get(), nullptr);
  EXPECT_EQ(q.camera.orientation, 1u);
  EXPECT_TRUE(q.sensor.IsBuiltIn());
  EXPECT_EQ(q.sensor.resolution_y, -4);
  EXPECT_EQ(q.fov.begin_theta, 10.25);
  EXPECT_EQ(q.fov.end_phi, 60.5);
  EXPECT_TRUE(q.hdri.enabled);
  EXPECT_EQ(q.hdri.count, 5u);
  EXPECT_EQ(q.hdri.order, 3);
  EXPECT_EQ(q.hdri.shutter, 0);
  EXPECT_TRUE(q.options.multirow_optimization);
  EXPECT_EQ(q.options.overlap, 0.25);
  EXPECT_EQ(q.options.path, 8u);
  ASSERT_NE(q.lens_model, nullptr);
  EXPECT_STREQ(q.lens_model->GetTypeName(), "rectilinear");
  EXPECT_DOUBLE_EQ(q.lens_model->GetFocalLength(), 8.5);

  ASSERT_EQ(q.GetItemCnt(), 2u);
  auto* t0 = Item<TARVENPanoramaTile>(q, 0);
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->pos_x, 12.345678912);
  EXPECT_EQ(t0->fov_y, 20.0);
  EXPECT_TRUE(t0->fixed);
  EXPECT_EQ(t0->variant, 1u);
  ASSERT_EQ(t0->brackets.GetItemCnt(), 2u);
  auto* b1 = Item<TARVENPanoramaBracketing>(t0->brackets, 1);
  ASSERT_EQ(b1->GetImageCnt(), 3u);
  ASSERT_NE(b1->images[2], nullptr);  // an IMAGE element without attributes: an empty image
  EXPECT_EQ(b1->images[2]->GetFilename(), nullptr);
  TARVENPanoramaImage* im = b1->GetImage(0);
  EXPECT_EQ(im->ev, -3);
  EXPECT_EQ(im->orientation, 1);
  EXPECT_EQ(im->GetWidth(), 20u);  // portrait picture: orientation 1 does not turn it
  EXPECT_EQ(im->GetHeight(), 50u);
  EXPECT_EQ(im->GetThumbnailCount(), 1u);
  EXPECT_EQ(im->GetThumb(64, 48).width, 64u);
  auto* im0 = Item<TARVENPanoramaBracketing>(t0->brackets, 0)->GetImage(0);
  EXPECT_EQ(im0->GetWidth(), 30u);  // landscape picture turned by orientation 1
  EXPECT_EQ(im0->GetHeight(), 40u);
  EXPECT_STREQ(b1->GetImage(1)->GetFilename(), L"/missing/IMG_0002.CR2");

  auto* t1 = Item<TARVENPanoramaTile>(q, 1);
  ASSERT_NE(t1->lens_model, nullptr);
  EXPECT_DOUBLE_EQ(t1->lens_model->GetPan(), -160.0);  // the tile's direction, wrapped
  EXPECT_DOUBLE_EQ(t1->lens_model->GetTilt(), 45.0);
  ASSERT_EQ(t1->brackets.GetItemCnt(), 1u);
  // A bracket without slots still counts as an item of its tile, but holds no image array. Its
  // count must be looked at before the array is used.
  EXPECT_EQ(Item<TARVENPanoramaBracketing>(t1->brackets, 0)->images, nullptr);

  ASSERT_EQ(q.path.GetItemCnt(), 3u);
  EXPECT_EQ(Item<TARVENPanoramaPathNode>(q.path, 2)->tile_nr, 7u);

  // From the first reload on, saving and loading changes nothing but the modification time
  // (loading gave the empty slot an empty image and the tile's model the tile's direction).
  const std::string again = SaveText(q);
  TARVENPanoramaProject r;
  ASSERT_TRUE(LoadText(r, again));
  // The time is cut from both texts because the two saves may fall into different seconds.
  EXPECT_EQ(WithoutModificationTime(SaveText(r)), WithoutModificationTime(again));
}

// A round trip alone would also pass if writer and reader shared the same misunderstanding of the
// format. Here separate tools read the file, so the document itself is tested.
TEST(PanoProjectFile, DocumentCheckedByOutsideTools) {
  if (!panotest::HaveTool("/usr/bin/xmllint") || !panotest::HaveTool("/usr/bin/identify"))
    GTEST_SKIP() << "xmllint or ImageMagick missing";
  Sample s;
  const std::string file = s.dir.File("sample.tpp");
  ASSERT_TRUE(panotest::WriteFile(file, SaveText(s.p)));
  int code = -1;
  panotest::Run("/usr/bin/xmllint --noout --nonet '" + file + "' 2>&1", &code);
  // Stops the test on a malformed document, since all the queries below would then fail for the
  // same reason.
  ASSERT_EQ(code, 0);
  const std::string root = "/TARVEN_PANORAMA_PROJECT";
  EXPECT_EQ(XPath(file, "string(" + root + "/META/@tuned)"), "1");
  // The literal is split after \x9f because the following e is a hexadecimal digit and would
  // otherwise become part of the escape.
  EXPECT_EQ(XPath(file, "string(" + root + "/META/@description)"), "Stra\xc3\x9f" "e & <Caf\xc3\xa9> \"quoted\"");
  // The project's model stands directly behind META and before the tiles. The position is tested
  // as well as the name.
  EXPECT_EQ(XPath(file, "name(" + root + "/*[2])"), "OPTIC_MODEL");
  EXPECT_EQ(XPath(file, "count(" + root + "/TILE)"), "2");
  EXPECT_EQ(XPath(file, "string(" + root + "/TILE[1]/@pos_x)"), "12.345678912");
  EXPECT_EQ(XPath(file, "string(" + root + "/TILE[1]/@variant)"), "1");
  EXPECT_EQ(XPath(file, "count(" + root + "/TILE[2]/@variant)"), "0");  // one bracket: no variant
  EXPECT_EQ(XPath(file, "count(" + root + "/TILE[2]/BRACKETING/@*)"), "0");
  EXPECT_EQ(XPath(file, "name(" + root + "/TILE[2]/*[2])"), "OPTIC_MODEL");
  EXPECT_EQ(XPath(file, "count(" + root + "/TILE[1]/BRACKETING[1]/IMAGE)"), "3");
  // The slot that was never filled is written as an IMAGE without attributes. It holds the place,
  // so the number of IMAGE elements stays equal to the number of slots.
  EXPECT_EQ(XPath(file, "count(" + root + "/TILE[1]/BRACKETING[1]/IMAGE[3]/@*)"), "0");
  EXPECT_EQ(XPath(file, "string(" + root + "/TILE[1]/BRACKETING[1]/IMAGE[2]/@ev)"), "3");
  // The file stores the turned size: a.png is 40 wide and 30 high, and with orientation 1 its
  // width counts as 30.
  EXPECT_EQ(XPath(file, "string(" + root + "/TILE[1]/BRACKETING[1]/IMAGE[1]/@width)"), "30");
  EXPECT_EQ(XPath(file, "string(" + root + "/PATH/PATH_NODE[3]/@tile_nr)"), "7");

  // The THUMB attribute holds the thumbnail as a PNG picture.
  const std::string thumb = s.dir.File("thumb.bin");
  // XML readers turn line breaks inside an attribute value into spaces, and base64 -d does not
  // accept spaces, so tr removes both before decoding.
  panotest::Run("/usr/bin/xmllint --nonet --xpath 'string(" + root +
                "/TILE[1]/BRACKETING[1]/IMAGE[1]/@THUMB)' '" + file + "' | tr -d ' \\r\\n' | /usr/bin/base64 -d > '" +
                thumb + "'");
  EXPECT_EQ(panotest::Run("/usr/bin/identify -format '%m %w %h' '" + thumb + "'"), "PNG 64 48");
}

// Saves a project whose one image has the given thumbnail and returns the THUMB picture's
// format and size as ImageMagick sees it ("" without THUMB).
std::string StoredThumb(const platform::Bitmap& thumbnail) {
  TempDir dir;
  TARVENPanoramaProject p;
  auto* t = new TARVENPanoramaTile();
  auto* b = new TARVENPanoramaBracketing();
  b->SetImageCnt(1);
  // The image gets a copy of its own, so the caller's bitmap stays available for the size
  // comparison further down.
  b->GetImage(0)->AddThumb(new platform::Bitmap(thumbnail));
  t->brackets.AddItem(b, 0, false);
  p.AddItem(t, 0, false);
  const std::string file = dir.File("p.tpp"), bin = dir.File("t.bin");
  panotest::WriteFile(file, SaveText(p));
  // Leaves before the read-back, because without a THUMB attribute there is no stored picture
  // whose size could be compared.
  if (XPath(file, "count(//IMAGE/@THUMB)") != "1") return "";
  panotest::Run("/usr/bin/xmllint --nonet --xpath 'string(//IMAGE/@THUMB)' '" + file +
                "' | tr -d ' \\r\\n' | /usr/bin/base64 -d > '" + bin + "'");
  // And the library reads back a picture of that size.
  TARVENPanoramaProject q;
  LoadText(q, panotest::ReadFile(file));
  auto* image = Item<TARVENPanoramaBracketing>(Item<TARVENPanoramaTile>(q, 0)->brackets, 0)->GetImage(0);
  // Although 1 by 1 is asked for, the stored thumbnail is expected back at its full size, not
  // scaled down. With just one in the image there is nothing else to choose.
  const TARVENPanoramaImage::THUMB back = image->GetThumb(1, 1);
  EXPECT_EQ(back.width, thumbnail.Width());
  EXPECT_EQ(back.height, thumbnail.Height());
  return panotest::Run("/usr/bin/identify -format '%m %w %h' '" + bin + "'");
}

// Covers both limits. A small picture stays PNG, one of exactly 256 by 256 is still stored but
// changes to JPEG when its PNG is too large, and one 300 wide is left out altogether.
TEST(PanoProjectFile, ThumbIsPngJpegWhenLargeAndAbsentAbove256) {
  if (!panotest::HaveTool("/usr/bin/xmllint") || !panotest::HaveTool("/usr/bin/identify"))
    GTEST_SKIP() << "xmllint or ImageMagick missing";
  EXPECT_EQ(StoredThumb(panotest::Pattern(100, 75)), "PNG 100 75");
  // Random pixels hardly compress: 256 * 256 * 3 bytes are 196608, six times the limit. A regular
  // pattern of the same size could stay below it and would not reach the JPEG case.
  platform::Bitmap noise(256, 256, 24);  // far above 32768 bytes as PNG
  // The fixed seed gives the same picture on every run.
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) noise.SetPixel(x, y, rng());
  EXPECT_EQ(StoredThumb(noise), "JPEG 256 256");
  EXPECT_EQ(StoredThumb(panotest::Pattern(300, 200)), "");
}

TEST(PanoProjectFile, ReadingRules) {
  TempDir dir;
  panotest::WritePicture(dir.File("real.png"), panotest::Pattern(33, 22));
  const std::string real = dir.File("real.png");
  // One document holds all the cases: the root sits inside another element, names come in mixed
  // case, unknown elements stand between known ones, and many values are out of range. None of
  // this may make the load fail.
  const std::string doc =
      "<?xml version=\"1.0\"?><!-- before --><wrapper><foreign a=\"1\"><x/></foreign>"
      "<tarven_panorama_project rev=\"99\">"
      "<Meta tuned=\"1\" legacy_arrangement=\"0\"><Capture_Time year=\"1999\" month=\"300\"/>"
      "<camera orientation=\"2\"/><hdri enabled=\"2\" count=\"12abc\" step=\" +7\" order=\"x\"/>"
      "<fov begin_theta=\"5.5\"/><unknown foo=\"1\"/></Meta>"
      "<UNKNOWN><TILE pos_x=\"1\"/></UNKNOWN>"
      "<tile pos_x=\"1\" fixed=\"2\" variant=\"5\"><bracketing images=\"3\"><image ev=\"-2\" orientation=\"7\"/>"
      "<IMAGE filename=\"" + real + "\" width=\"999\" height=\"888\" orientation=\"1\"/>"
      "</bracketing><BRACKETING images=\"1\"/></tile>"
      "<TILE variant=\"-1\"><BRACKETING images=\"0\"><IMAGE/></BRACKETING><BRACKETING/>"
      "<BRACKETING images=\"5000\"/><BRACKETING images=\"2\"><IMAGE width=\"10\" height=\"20\" "
      "filename=\"/no/such/file.jpg\"/><IMAGE/><IMAGE ev=\"4\"/></BRACKETING></TILE>"
      "<TILE fixed=\"0\" variant=\"3\"/>"
      "<path><path_node tile_nr=\"4\"/><PATH_NODE/><other/></path>"
      "</tarven_panorama_project></wrapper>";
  TARVENPanoramaProject p;
  p.fov.end_theta = 123;  // absent attributes keep their value
  p.camera.orientation = 1;
  ASSERT_TRUE(LoadText(p, doc));
  EXPECT_TRUE(p.tuned);
  EXPECT_EQ(p.capture_time.year, 1999);
  // The month is kept in eight bits, so 300 becomes 300 - 256 = 44. The value is stored without a
  // check against the calendar.
  EXPECT_EQ(p.capture_time.month, uint8_t(300));
  // Orientation was set to 1 before the load, and the 2 in the document does not get through.
  EXPECT_EQ(p.camera.orientation, 1u);
  // Flags do not share one rule: "2" gives false for this one, while the same text gives true for
  // a tile's fixed attribute below.
  EXPECT_FALSE(p.hdri.enabled);
  // Numbers are read as far as they go: "12abc" gives 12, " +7" gives 7 despite the space and
  // sign, and "x", which has no digits, gives 0.
  EXPECT_EQ(p.hdri.count, 12u);
  EXPECT_EQ(p.hdri.step, 7u);
  EXPECT_EQ(p.hdri.order, 0);
  EXPECT_EQ(p.fov.begin_theta, 5.5);
  EXPECT_EQ(p.fov.end_theta, 123.0);

  ASSERT_EQ(p.GetItemCnt(), 3u);  // the TILE inside the unknown element is not one
  auto* t0 = Item<TARVENPanoramaTile>(p, 0);
  EXPECT_TRUE(t0->fixed);
  EXPECT_EQ(t0->variant, 1u);  // 5 is beyond the two brackets: the last one
  auto* b0 = Item<TARVENPanoramaBracketing>(t0->brackets, 0);
  ASSERT_EQ(b0->GetImageCnt(), 3u);
  // Three slots are announced but two IMAGE elements follow, so the last slot stays null. This
  // differs from an IMAGE without attributes, which creates an empty image object.
  EXPECT_EQ(b0->images[2], nullptr);
  EXPECT_EQ(b0->images[0]->orientation, 0);  // 7 is no orientation
  EXPECT_EQ(b0->images[0]->ev, -2);
  EXPECT_EQ(b0->images[1]->GetWidth(), 22u);  // from the file (turned), not the attributes
  EXPECT_EQ(b0->images[1]->GetHeight(), 33u);
  EXPECT_EQ(Item<TARVENPanoramaBracketing>(t0->brackets, 1)->GetImageCnt(), 1u);

  auto* t1 = Item<TARVENPanoramaTile>(p, 1);
  ASSERT_EQ(t1->brackets.GetItemCnt(), 4u);  // refused brackets stay, empty
  // The three brackets announce 0 slots, no number, and 5000. None gets any, so the IMAGE inside
  // the first has nowhere to go, but each still counts when the variant index is limited.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Item<TARVENPanoramaBracketing>(t1->brackets, i)->GetImageCnt(), 0u) << i;
  // As an unsigned number -1 is 4294967295, which is then limited to the last of four brackets,
  // index 3.
  EXPECT_EQ(t1->variant, 3u);  // -1 read as unsigned: the last bracket
  auto* b3 = Item<TARVENPanoramaBracketing>(t1->brackets, 3);
  ASSERT_EQ(b3->GetImageCnt(), 2u);
  EXPECT_EQ(b3->images[0]->GetWidth(), 10u);  // the file is missing: the stored size
  EXPECT_EQ(b3->images[0]->GetHeight(), 20u);
  // Looks for the exposure value that just the surplus third IMAGE carried. Null shows that it did
  // not overwrite one of the two slots either.
  EXPECT_EQ(b3->GetImageEV(4), nullptr);  // a third IMAGE of two slots is skipped

  auto* t2 = Item<TARVENPanoramaTile>(p, 2);
  EXPECT_FALSE(t2->fixed);
  // The document says 3, but limiting it to the last bracket has no meaning when there is none, so
  // the result has to be 0.
  EXPECT_EQ(t2->variant, 0u);  // no bracket
  ASSERT_EQ(p.path.GetItemCnt(), 2u);
  EXPECT_EQ(Item<TARVENPanoramaPathNode>(p.path, 0)->tile_nr, 4u);  // not checked against the tiles
  // A node without a number counts as tile 0. The unknown element beside it creates no node, which
  // is why the count is two.
  EXPECT_EQ(Item<TARVENPanoramaPathNode>(p.path, 1)->tile_nr, 0u);
}

TEST(PanoProjectFile, TextsXmlCannotHoldAreReplacedSoTheFileReadsBack) {
  TARVENPanoramaProject p;
  // The literal is split after \x01 because b is a hexadecimal digit. XML 1.0 allows tab, line
  // feed and \x7F but neither \x01 nor U+FFFE; one of those in the file would make it unreadable
  // as a whole.
  p.description.Set(L"a\x01" L"b\tc\nd\x7F\xFFFE");
  auto* t = new TARVENPanoramaTile();
  auto* b = new TARVENPanoramaBracketing();
  b->SetImageCnt(1);
  b->GetImage(0)->SetFilename(L"/x/\x02.jpg");
  t->brackets.AddItem(b, 0, false);
  p.AddItem(t, 0, false);
  TARVENPanoramaProject q;
  ASSERT_TRUE(LoadText(q, SaveText(p)));
  // Each forbidden character becomes one U+FFFD, so the length stays the same. Tab and line feed
  // must survive too, although XML turns them into spaces when they stand unescaped in an
  // attribute.
  EXPECT_STREQ(q.description.Get(), L"a\xFFFD" L"b\tc\nd\x7F\xFFFD");
  ASSERT_EQ(q.GetItemCnt(), 1u);
  EXPECT_STREQ(Item<TARVENPanoramaBracketing>(Item<TARVENPanoramaTile>(q, 0)->brackets, 0)->GetImage(0)->GetFilename(),
               L"/x/\xFFFD.jpg");
}

TEST(PanoProjectFile, TunedComesOnlyFromItsOwnAttribute) {
  // The first two rows start from the opposite of the expected value, so they prove that the
  // attribute is applied: just "1" means true, and "2" clears the flag. In the other rows the flag
  // must keep what it had before.
  struct Case {
    const char* meta;
    bool before, after;
  } cases[] = {{"tuned=\"1\"", false, true},
               {"tuned=\"2\"", true, false},
               {"legacy_arrangement=\"1\"", false, false},
               {"legacy_arrangement=\"0\"", true, true},
               {"", true, true}};
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    p.tuned = c.before;
    ASSERT_TRUE(LoadText(p, std::string("<TARVEN_PANORAMA_PROJECT><META ") + c.meta + "/></TARVEN_PANORAMA_PROJECT>"));
    EXPECT_EQ(p.tuned, c.after) << c.meta;
  }
}

// Tiles pile up with each load, while the lens model is replaced. Whoever wants to see just the
// document must load it into a fresh project.
TEST(PanoProjectFile, LoadingAddsToWhatTheProjectHolds) {
  TARVENPanoramaProject p;
  const std::string doc = "<TARVEN_PANORAMA_PROJECT><TILE pos_x=\"3\"/><OPTIC_MODEL type=\"rectilinear\"/></TARVEN_PANORAMA_PROJECT>";
  ASSERT_TRUE(LoadText(p, doc));
  ASSERT_TRUE(LoadText(p, doc));
  EXPECT_EQ(p.GetItemCnt(), 2u);
  ASSERT_NE(p.lens_model, nullptr);
  ASSERT_TRUE(LoadText(p, "<TARVEN_PANORAMA_PROJECT><OPTIC_MODEL type=\"nonesuch\"><x/></OPTIC_MODEL><TILE/></TARVEN_PANORAMA_PROJECT>"));
  EXPECT_EQ(p.lens_model, nullptr);  // an element that yields no model leaves none
  EXPECT_EQ(p.GetItemCnt(), 3u);
  // A root without any content is a valid project: the load succeeds and changes nothing that is
  // checked here.
  ASSERT_TRUE(LoadText(p, "<TARVEN_PANORAMA_PROJECT/>"));
}

TEST(PanoProjectFile, DocumentsWithoutRootFail) {
  TARVENPanoramaProject p;
  EXPECT_FALSE(p.Load(nullptr));
  // The cast gives the null pointer a type, so the call picks the form of Save that writes to a
  // memory block.
  EXPECT_FALSE(p.Save(static_cast<MemBlockDesc*>(nullptr)));
  EXPECT_FALSE(LoadText(p, ""));
  EXPECT_FALSE(LoadText(p, "<OTHER><TILE/></OTHER>"));
  EXPECT_FALSE(LoadText(p, "not xml at all"));
  EXPECT_FALSE(LoadText(p, "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>"));
  // None of the failed loads may leave anything behind, not even the TILE that stood inside a
  // foreign root.
  EXPECT_EQ(p.GetItemCnt(), 0u);
}

TEST(PanoProjectFile, HostileDocuments) {
  Sample s;
  const std::string text = SaveText(s.p);
  // Every truncation loads what it can and never fails badly.
  for (size_t n = 0; n < text.size(); n += 29) {
    // A fresh project for each cut, so that nothing carries over. The result is not checked,
    // because a cut before the root fails and a later one succeeds; what counts is that every load
    // returns.
    TARVENPanoramaProject q;
    LoadText(q, text.substr(0, n));
  }
  // Entities are not expanded from outside and do not multiply.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a0 \"lollollollollol\">";
  // Each entity holds ten references to the one before it, so a9 stands for 10^9 copies of a 15
  // character text. Expanding it would take about 15 GB.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "<!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
            "<TARVEN_PANORAMA_PROJECT><META description=\"&a9;\" project_path=\"&ext;\"/><TILE>&a9;</TILE></TARVEN_PANORAMA_PROJECT>";
  TARVENPanoramaProject q;
  EXPECT_FALSE(LoadText(q, laughs));  // a document that declares entities is refused
  EXPECT_STREQ(q.description.Get(), L"TARVENmodular Panorama Project");  // as it was
  EXPECT_TRUE(q.project_path.Get() == nullptr || *q.project_path.Get() == L'\0');

  // A THUMB that claims a huge picture, or is not a picture at all, adds no thumbnail.
  static const uint8_t kHugePng[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                     0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0, 0, 0, 0, 0};
  const std::string bin = s.dir.File("huge.png"), b64 = s.dir.File("huge.b64");
  panotest::WriteFile(bin, std::string(reinterpret_cast<const char*>(kHugePng), sizeof kHugePng));
  const std::string encoded = panotest::Trim(panotest::Run("/usr/bin/base64 -w0 '" + bin + "'"));
  // Every text is tried in two places, the image's THUMB and the picture of its warped image. The
  // load itself must succeed: a bad picture costs the image that picture and nothing more.
  for (const std::string& thumb : {encoded, std::string("////"), std::string("=")}) {
    TARVENPanoramaProject r;
    ASSERT_TRUE(LoadText(r, "<TARVEN_PANORAMA_PROJECT><TILE><BRACKETING images=\"1\"><IMAGE THUMB=\"" + thumb +
                                "\"><WARPED_IMAGE IMAGE=\"" + thumb + "\"/></IMAGE></BRACKETING></TILE></TARVEN_PANORAMA_PROJECT>"));
    auto* image = Item<TARVENPanoramaBracketing>(Item<TARVENPanoramaTile>(r, 0)->brackets, 0)->GetImage(0);
    EXPECT_EQ(image->GetThumbnailCount(), 0u);
    EXPECT_EQ(image->warped_image.picture, nullptr);
  }
}

// One 100 KB entity referenced a thousand times in the description: libxml2 expands entity
// references in attribute values without its amplification guard (a 103 KB project cost 35 s
// and 890 MB in ScanPrep). A document that declares entities is refused before anything of it
// is read; the same project without a DOCTYPE, or with one that declares no entity, loads.
TEST(PanoProjectFile, DocumentsThatDeclareEntitiesAreRefused) {
  // Expanded, 1000 references to an entity of 102400 characters would make a description of about
  // 102 million characters from a document slightly over 100 KB.
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += "&a;";
  const std::string body = "<TARVEN_PANORAMA_PROJECT rev=\"1\"><META description=\"" + refs +
                           "\"/><TILE pos_x=\"10\"/></TARVEN_PANORAMA_PROJECT>";
  TARVENPanoramaProject p;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LoadText(p, "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_PANORAMA_PROJECT [<!ENTITY a \"" +
                               std::string(100 * 1024, 'x') + "\">]>\n" + body));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(p.description.Get(), L"TARVENmodular Panorama Project");  // as it was
  EXPECT_EQ(p.GetItemCnt(), 0u);

  std::string plain = body;
  // The references have to go as well: without a declaration they would name an undefined entity,
  // which is an XML error of its own.
  plain.replace(plain.find(refs), refs.size(), "Plain");
  for (const std::string& prolog : {std::string("<?xml version=\"1.0\"?>\n"),
                                    std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE TARVEN_PANORAMA_PROJECT>\n")}) {
    TARVENPanoramaProject q;
    ASSERT_TRUE(LoadText(q, prolog + plain)) << prolog;
    ASSERT_NE(q.description.Get(), nullptr);
    EXPECT_EQ(std::wstring(q.description.Get()), L"Plain");
    EXPECT_EQ(q.GetItemCnt(), 1u);
  }
}

// A document of 25 tiles, one per line after the two lines of declaration and META.
std::string TwentyFiveTiles() {
  // Tile i stands on line i + 3 and has pos_x = 14 * i, so "70" names tile 5, "140" tile 10 and
  // "336" tile 24. The tests below find their places by these texts, so a change of layout or
  // spacing has to be carried over to them.
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\"><META tuned=\"0\"/>";
  for (int i = 0; i < 25; ++i)
    doc += "\n<TILE pos_x=\"" + std::to_string(i * 14) + "\" pos_y=\"0\" fov_x=\"90\" fov_y=\"70\"><BRACKETING images=\"1\">"
           "<IMAGE filename=\"/none/Stra\u00dfe " + std::to_string(i) + ".tif\" width=\"320\" height=\"240\"/></BRACKETING></TILE>";
  return doc + "\n<PATH/></TARVEN_PANORAMA_PROJECT>\n";
}

// xmllint's first complaint about a document: its line and text ("" when it has none).
std::pair<int, std::string> FirstComplaint(const TempDir& dir, const std::string& text) {
  const std::string file = dir.File("doc.xml");
  panotest::WriteFile(file, text);
  const std::string out = panotest::Run("/usr/bin/xmllint --noout --nonet '" + file + "' 2>&1");
  // A complaint looks like "doc.xml:7: parser error : text". The number is read right behind the
  // file name and its colon, where atoi stops at the next colon; the text runs from behind "error
  // : " to the end of that line.
  const size_t at = out.find(file + ":");
  if (at == std::string::npos) return {0, ""};
  const int line = std::atoi(out.c_str() + at + file.size() + 1);
  const std::string tag = "error : ";
  const size_t m = out.find(tag, at);
  return {line, m == std::string::npos ? "" : out.substr(m + tag.size(), out.find('\n', m) - m - tag.size())};
}

// Loading keeps what stands before the first XML error and says what the error was, on
// which line, and whether the data ended before the document did. xmllint is the oracle for
// the line and the text of the first error.
TEST(PanoProjectFile, LoadSaysWhatWasWrong) {
  TempDir dir;
  const std::string doc = TwentyFiveTiles();
  // Works on a copy and changes the first match. The searched text must occur in the document, or
  // replace throws for a position past the end.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // The flags are the expected result of Load and of the report. A cut document still loads as
  // long as its root was readable. The cut inside a character keeps the first of the two UTF-8
  // bytes of a letter, and the mismatched tag belongs to tile 9, which is why ten tiles are
  // allowed there.
  struct Case {
    const char* what;
    std::string text;
    bool loads, truncated, entities, noRoot;
    uint32_t maxTiles;  // at most this many tiles are loaded (those before the error)
  } cases[] = {
      {"complete", doc, true, false, false, false, 25},
      {"cut in half", doc.substr(0, doc.size() / 2), true, true, false, false, 13},  // the 13th cut short
      {"cut inside a character", doc.substr(0, doc.find("\u00df", doc.size() / 2) + 1), true, true, false, false, 13},
      {"mismatched closing tag", replaced("</BRACKETING></TILE>\n<TILE pos_x=\"140\"", "</TILE></TILE>\n<TILE pos_x=\"140\""),
       true, false, false, false, 10},
      {"unquoted attribute", replaced("pos_x=\"70\"", "pos_x=70"), true, false, false, false, 5},
      {"unquoted attribute of the root", replaced("rev=\"1\"", "rev=1"), false, false, false, false, 0},
      {"entities", replaced("<TARVEN_PANORAMA_PROJECT", "<!DOCTYPE TARVEN_PANORAMA_PROJECT [<!ENTITY a \"x\">]>\n<TARVEN_PANORAMA_PROJECT"),
       false, false, true, false, 0},
      {"no root", "<?xml version=\"1.0\"?>\n<OTHER><TILE/></OTHER>\n", false, false, false, true, 0},
      {"declaration only", "<?xml version=\"1.0\"?>\n", false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    MemBlockDesc block;
    block.Create(c.text.data(), int64_t(c.text.size()));
    TARVENPanoramaProject::LoadReport report;
    EXPECT_EQ(p.Load(&block, &report), c.loads) << c.what;
    EXPECT_EQ(report.truncated, c.truncated) << c.what;
    EXPECT_EQ(report.entities, c.entities) << c.what;
    EXPECT_EQ(report.no_root, c.noRoot) << c.what;
    // Just an upper limit, since a document cut in the middle of a tile may or may not yield that
    // tile. Exact counts follow in the next test.
    EXPECT_LE(p.GetItemCnt(), c.maxTiles) << c.what;
    if (c.loads && c.maxTiles > 0) {
      EXPECT_GT(p.GetItemCnt(), 0u) << c.what;  // what came before stays
    }
    // Both kinds are well-formed XML, so xmllint has nothing to say about them. They are refused
    // as a whole, and the report names no line.
    if (c.entities || c.noRoot) {
      EXPECT_EQ(report.line, 0) << c.what;
      continue;
    }
    const auto [line, text] = FirstComplaint(dir, c.text);
    EXPECT_EQ(report.line, line) << c.what;
    // For cut documents the line has to agree with xmllint, but the wording is free as long as
    // there is one.
    if (c.truncated) {
      EXPECT_FALSE(report.error.empty()) << c.what;
    } else {
      EXPECT_EQ(report.error, text) << c.what;  // also "" for the complete document
    }
  }

  // Wherever the data end after the root has begun, the report says they end early.
  for (size_t n = doc.find("<TARVEN"); n + 2 < doc.size(); n += 37) {
    // The loop bound keeps the last ">" and the line feed out of even the longest piece, so no
    // piece is a complete document. The first one ends right before the root and holds just the
    // XML declaration.
    TARVENPanoramaProject p;
    MemBlockDesc block;
    block.Create(doc.data(), int64_t(n));
    TARVENPanoramaProject::LoadReport report;
    p.Load(&block, &report);
    EXPECT_TRUE(report.truncated) << n;
    EXPECT_GT(report.line, 0) << n;
  }
}

// The tiles before the first XML error are all loaded: the reader parses ahead of the nodes
// it hands out, and the tiles of the stretch it had parsed when it met the error were lost (a
// whole project followed by a stray byte lost its last tile, an unquoted attribute the tiles
// before it). xmllint is the oracle of the error.
TEST(PanoProjectFile, EveryTileBeforeTheFaultIsLoaded) {
  TempDir dir;
  const std::string doc = TwentyFiveTiles();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // The counts are exact: an error in the start tag of tile 5 leaves tiles 0 to 4, so five, and
  // one behind the root leaves all 25. The position in the table matters, because the last row is
  // used again by its index below.
  const struct {
    const char* what;
    std::string text;
    uint32_t tiles;  // tile 9 keeps its bracket, which its wrong closing tag ends
  } cases[] = {
      {"a stray byte behind the root", doc + "x", 25},
      {"an element behind the root", doc + "<a/>\n", 25},
      {"a second root end", doc + "</TARVEN_PANORAMA_PROJECT>", 25},
      {"a NUL behind the root", doc + std::string(1, '\0'), 25},
      {"an unquoted attribute of tile 5", replaced("pos_x=\"70\"", "pos_x=70"), 5},
      {"an unquoted attribute of tile 24", replaced("pos_x=\"336\"", "pos_x=336"), 24},
      {"a mismatched closing tag in tile 9", replaced("</BRACKETING></TILE>\n<TILE pos_x=\"140\"", "</TILE></TILE>\n<TILE pos_x=\"140\""), 10},
  };
  for (const auto& c : cases) {
    TARVENPanoramaProject p;
    MemBlockDesc block;
    block.Create(c.text.data(), int64_t(c.text.size()));
    TARVENPanoramaProject::LoadReport report;
    // An error behind usable content does not make the load fail. A caller who must know about it
    // has to look at the report, not just at the result.
    EXPECT_TRUE(p.Load(&block, &report)) << c.what;
    EXPECT_EQ(p.GetItemCnt(), c.tiles) << c.what;
    EXPECT_FALSE(report.error.empty()) << c.what;
    if (c.text.find('\0') != std::string::npos) continue;  // xmllint ends its input at a NUL
    const auto [line, text] = FirstComplaint(dir, c.text);
    EXPECT_EQ(report.line, line) << c.what;
    EXPECT_EQ(report.error, text) << c.what;
  }
  // Tile 9 keeps what it held before its wrong closing tag.
  TARVENPanoramaProject p;
  // Index 6 is the mismatched closing tag of tile 9, the last row of the table.
  const std::string mismatch = cases[6].text;
  MemBlockDesc block;
  block.Create(mismatch.data(), int64_t(mismatch.size()));
  ASSERT_TRUE(p.Load(&block));
  ASSERT_EQ(p.GetItemCnt(), 10u);
  auto* tile = Item<TARVENPanoramaTile>(p, 9);
  ASSERT_NE(tile, nullptr);
  // 9 * 14 = 126, so the tenth item really is tile 9 and not one created by the misplaced tag.
  EXPECT_EQ(tile->pos_x, 126.0);
  EXPECT_EQ(tile->brackets.GetItemCnt(), 1u);
}

TEST(PanoProjectFile, ImageNamesOfPipesAreNotOpened) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.jpg");
  // Opening a pipe for reading waits until someone opens it for writing, which nobody does here. A
  // loader that simply opened the file would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string doc = "<TARVEN_PANORAMA_PROJECT><TILE><BRACKETING images=\"1\"><IMAGE filename=\"" + fifo +
                          "\" width=\"64\" height=\"48\"/></BRACKETING></TILE></TARVEN_PANORAMA_PROJECT>";
  // The project and the flag are shared with the thread, and the document is copied into it. If
  // the load hangs, the thread is left running after the test returns and must not touch the
  // test's local variables.
  auto project = std::make_shared<TARVENPanoramaProject>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread loader([project, doc, finished] {
    LoadText(*project, doc);
    *finished = true;
  });
  // Waits at most 500 * 10 ms, which is 5 seconds, and leaves early once the load has ended.
  for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!*finished) {
    // A thread that is still joinable when destroyed ends the whole program, so it is let go
    // before FAIL returns from the test.
    loader.detach();
    FAIL() << "loading blocked on a pipe";
  }
  loader.join();
  auto* image = Item<TARVENPanoramaBracketing>(Item<TARVENPanoramaTile>(*project, 0)->brackets, 0)->GetImage(0);
  EXPECT_EQ(image->GetWidth(), 64u);  // the stored size
  RasterImage* raster = nullptr;
  // Later access to the image must not open the pipe either. These calls run in the test's own
  // thread, so one that blocked would hold up the test without a time limit.
  EXPECT_EQ(image->GetRAWImage(&raster, nullptr, nullptr, false), kPanoramaImageUnavailable);
  EXPECT_FALSE(image->LoadImageW(true));
  EXPECT_FALSE(image->LoadImageW(false));
}

// The element is written on its own through libxml2 and then read as part of a project. The
// elements around it are put in by hand, because the reader takes a warped image from inside an
// IMAGE.
TEST(PanoProjectFile, WarpedImageElement) {
  platform::Bitmap picture = panotest::Pattern(30, 20);
  TARVENPanoramaWarpedImage w;
  w.fov.begin_theta = 12.5;
  w.fov.end_phi = 45;
  w.picture = new platform::Bitmap(picture);
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
  xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
  xmlTextWriterStartElement(writer, BAD_CAST "TARVEN_PANORAMA_PROJECT");
  xmlTextWriterStartElement(writer, BAD_CAST "TILE");
  xmlTextWriterStartElement(writer, BAD_CAST "BRACKETING");
  // Without this number the bracket would have no slot and the IMAGE would be skipped along with
  // its warped image.
  xmlTextWriterWriteAttribute(writer, BAD_CAST "images", BAD_CAST "1");
  xmlTextWriterStartElement(writer, BAD_CAST "IMAGE");
  xmlTextWriterStartElement(writer, BAD_CAST "WARPED_IMAGE");
  EXPECT_TRUE(w.Save(writer));
  // Closes all the elements still open, which is why no end calls stand above.
  xmlTextWriterEndDocument(writer);
  // Freeing the writer hands over whatever it still holds, so the buffer is read after this. The
  // text is then copied out before the buffer is released.
  xmlFreeTextWriter(writer);
  const std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), size_t(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);

  TARVENPanoramaProject p;
  ASSERT_TRUE(LoadText(p, text));
  auto* image = Item<TARVENPanoramaBracketing>(Item<TARVENPanoramaTile>(p, 0)->brackets, 0)->GetImage(0);
  EXPECT_EQ(image->warped_image.fov.begin_theta, 12.5);
  // Never set above, so this is the default that went through the file together with the changed
  // values.
  EXPECT_EQ(image->warped_image.fov.end_theta, 360.0);
  EXPECT_EQ(image->warped_image.fov.end_phi, 45.0);
  ASSERT_NE(image->warped_image.picture, nullptr);
  // Every pixel must be equal, so the picture has to be stored without loss; a JPEG of this size
  // would already differ.
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 30; ++x)
      ASSERT_EQ(image->warped_image.picture->GetPixel(x, y), picture.GetPixel(x, y)) << x << "," << y;
}

}  // namespace
