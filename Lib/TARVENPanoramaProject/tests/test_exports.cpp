// Stitcher project files: golden files of a two-tile project, fields of view, angles and
// focal lengths, thumbnails (checked by ImageMagick), the papywizard XML (checked by
// xmllint) and the hugin project as hugin-tools reads it and as nona renders it against the
// library's own rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "PlanSupport.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "RenderSupport.h"

using namespace plantest;

namespace {

constexpr const char* kXmllint = "/usr/bin/xmllint";
constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kIdentify = "/usr/bin/identify";
constexpr const char* kCheckpto = "/usr/bin/checkpto";
constexpr const char* kPanoTrafo = "/usr/bin/pano_trafo";
constexpr const char* kNona = "/usr/bin/nona";

// Tiles, brackets, images and path from project file text; the records set here.
void LoadTiles(TARVENPanoramaProject& p, const std::string& body) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TARVEN_PANORAMA_PROJECT rev=\"1\">" + body +
                          "</TARVEN_PANORAMA_PROJECT>";
  MemBlockDesc block;
  ASSERT_TRUE(block.Create(xml.data(), int64_t(xml.size())));
  ASSERT_TRUE(p.Load(&block));
  UseSensor(p, 0);
  p.description.Set(L"Test panorama");
}

std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text)
    out += c == '&'    ? std::string("&amp;")
           : c == '"'  ? std::string("&quot;")
           : c == '\n' ? std::string("&#10;")
           : c == '\r' ? std::string("&#13;")
                       : std::string(1, c);
  return out;
}

std::string Image(const std::string& name, int width = 0, int height = 0, int orientation = 0) {
  std::string out = "<IMAGE filename=\"" + XmlText(name) + "\" orientation=\"" + std::to_string(orientation) + "\"";
  if (width) out += " width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\"";
  return out + "/>";
}

// The project of the golden files: a tile at pan 270 with a 4000 x 3000 file turned a quarter
// (stored as 3000 x 4000; the file is not there, so its stored size tells the turn), a tile
// at pan 30 whose chosen second bracket holds a 2000 x 4000 image and one without size; the
// path visits the second tile first.
void GoldenProject(TARVENPanoramaProject& p) {
  LoadTiles(p, "<TILE pos_x=\"270\" pos_y=\"10\"><BRACKETING images=\"1\">" +
                   Image("C:\\shots\\img_0001.jpg", 3000, 4000, 1) +
                   "</BRACKETING></TILE><TILE pos_x=\"30\" pos_y=\"-20\" variant=\"1\"><BRACKETING images=\"1\">" +
                   Image("x.jpg", 10, 10) + "</BRACKETING><BRACKETING images=\"2\">" + Image("b.jpg", 2000, 4000) +
                   Image("a.jpg") + "</BRACKETING></TILE><PATH><PATH_NODE tile_nr=\"1\"/><PATH_NODE tile_nr=\"0\"/></PATH>");
}

std::string Golden(const std::string& name) {
  return panotest::ReadFile(std::string(TARVEN_TEST_DATA_DIR) + "/exports/" + name);
}

TEST(PanoExports, GoldenFiles) {
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  GoldenProject(p);
  ASSERT_TRUE(p.ExportPTgui(dir.WFile("p.pts").c_str(), false));
  ASSERT_TRUE(p.ExportHugin(dir.WFile("p.pto").c_str(), false));
  ASSERT_TRUE(p.ExportAutopano(dir.WFile("p.pano").c_str(), false));
  ASSERT_TRUE(p.ExportPapywizard(dir.WFile("p.xml").c_str()));
  EXPECT_EQ(panotest::ReadFile(dir.File("p.pts")), Golden("two_tiles.pts"));
  EXPECT_EQ(panotest::ReadFile(dir.File("p.pto")), Golden("two_tiles.pto"));
  EXPECT_EQ(panotest::ReadFile(dir.File("p.pano")), Golden("two_tiles.pano"));
  EXPECT_EQ(panotest::ReadFile(dir.File("p.xml")), Golden("two_tiles.xml"));
}

TEST(PanoExports, WithoutFocalLengthAndYawWrapping) {
  panotest::TempDir dir;
  TARVENPanoramaProject p;
  LoadTiles(p, "<TILE pos_x=\"540\"><BRACKETING images=\"1\">" + Image("a.jpg", 10, 10, 3) +
                   "</BRACKETING></TILE><TILE pos_x=\"-190\"><BRACKETING images=\"1\">" + Image("b.jpg", 10, 10, 2) +
                   "</BRACKETING></TILE><TILE pos_x=\"1000\"><BRACKETING images=\"1\">" + Image("c.jpg", 10, 10) +
                   "</BRACKETING></TILE>");
  p.lens.focal_length = 0;
  ASSERT_TRUE(p.ExportPTgui(dir.WFile("p.pts").c_str(), false));
  ASSERT_TRUE(p.ExportHugin(dir.WFile("p.pto").c_str(), false));
  const std::string pts = panotest::ReadFile(dir.File("p.pts"));
  EXPECT_NE(pts.find("o w1 h1 y0 r0 p0 a0 b0 c0 f0 d0 e0 g0 t0\r\n"), std::string::npos);
  EXPECT_NE(pts.find("o f0 y180.000000 r90.000000 p0.000000 "), std::string::npos);
  EXPECT_NE(pts.find("o f0 y170.000000 r180.000000 p0.000000 "), std::string::npos);
  EXPECT_NE(pts.find("o f0 y-80.000000 r0.000000 p0.000000 "), std::string::npos);
  EXPECT_NE(panotest::ReadFile(dir.File("p.pto")).find("i w10 h10 f0 v0.000000 r90.000000 "), std::string::npos);
}

TEST(PanoExports, NamesThatWouldBreakLinesAreRefused) {
  panotest::TempDir dir;
  for (const std::string bad : {"a\"b.jpg", "a\nb.jpg", "x.jpg\r#-imgfile 1 1 \"evil\""}) {
    TARVENPanoramaProject p;
    LoadTiles(p, "<TILE><BRACKETING images=\"2\">" + Image("good.jpg", 10, 10) + Image(bad, 10, 10) +
                     "</BRACKETING></TILE>");
    ASSERT_TRUE(panotest::WriteFile(dir.File("old.pts"), "old"));
    EXPECT_FALSE(p.ExportPTgui(dir.WFile("old.pts").c_str(), false));
    EXPECT_EQ(panotest::ReadFile(dir.File("old.pts")), "old");
    EXPECT_FALSE(p.ExportHugin(dir.WFile("p.pto").c_str(), true));
    EXPECT_FALSE(p.ExportAutopano(dir.WFile("p.pano").c_str(), false));
    EXPECT_FALSE(panotest::Exists(dir.File("p.pto")));
    EXPECT_FALSE(panotest::Exists(dir.File("p.pano")));
    // The shooting description names no files.
    EXPECT_TRUE(p.ExportPapywizard(dir.WFile("p.xml").c_str()));
  }
  // Such a name without a size is not exported, so it does no harm.
  TARVENPanoramaProject p;
  LoadTiles(p, "<TILE><BRACKETING images=\"1\">" + Image("a\"b.jpg") + "</BRACKETING></TILE>");
  EXPECT_TRUE(p.ExportPTgui(dir.WFile("p.pts").c_str(), false));
  EXPECT_FALSE(p.ExportPTgui(dir.WFile("no/folder/p.pts").c_str(), false));
  EXPECT_FALSE(p.ExportPTgui(nullptr, false));
  EXPECT_FALSE(p.ExportPapywizard(nullptr));
  EXPECT_FALSE(p.ExportPapywizard(dir.WFile("no/folder/p.xml").c_str()));
}

// A JPEG of w x h made by ImageMagick, with its preview beside it (newer than the picture),
// from which the library makes its thumbnails.
void MakePicture(const std::string& path, int w, int h) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  int code = -1;
  panotest::Run(std::string(kConvert) + " -size " + size + " gradient:red-blue 'jpg:" + path + "' 2>&1", &code);
  ASSERT_EQ(code, 0);
  const std::string preview = platform::WideToUtf8(platform::ReplaceExtension(platform::Utf8ToWide(path), L"_lowres.jpg"));
  panotest::Run(std::string(kConvert) + " -size " + std::to_string(w / 4) + "x" + std::to_string(h / 4) +
                    " gradient:red-blue '" + preview + "' 2>&1",
                &code);
  ASSERT_EQ(code, 0);
  uint64_t t = 0;
  ASSERT_TRUE(platform::GetFileWriteTime(platform::Utf8ToWide(path), t));
  ASSERT_TRUE(platform::SetFileWriteTime(platform::Utf8ToWide(preview), t + 10000000));
}

TEST(PanoExports, Thumbnails) {
  if (!panotest::HaveTool(kConvert) || !panotest::HaveTool(kIdentify)) GTEST_SKIP() << "ImageMagick is not installed";
  panotest::TempDir dir;
  ASSERT_EQ(system(("mkdir -p '" + dir.File("v1.2") + "'").c_str()), 0);
  const std::string picture = dir.File("v1.2/img_0001.jpg");
  const std::string bare = dir.File("v1.2/IMG");  // no extension; the folder has a dot
  MakePicture(picture, 2048, 1536);
  MakePicture(bare, 600, 800);
  // A folder where the third picture should be: no thumbnail can be made of it, whether or
  // not the converter lies beside the program (it would make a black stand-in of a bad file).
  ASSERT_EQ(system(("mkdir -p '" + dir.File("v1.2/gone.jpg") + "'").c_str()), 0);
  TARVENPanoramaProject p;
  LoadTiles(p, "<TILE pos_x=\"270\"><BRACKETING images=\"3\">" + Image(picture) + Image(bare, 0, 0, 1) +
                   Image(dir.File("v1.2/gone.jpg"), 200, 300, 1) + "</BRACKETING></TILE>");
  ASSERT_TRUE(p.ExportPTgui(dir.WFile("p.pts").c_str(), true));
  const std::string pts = panotest::ReadFile(dir.File("p.pts"));

  const std::string thumb = dir.File("v1.2/img_0001_prev.jpg");
  EXPECT_EQ(panotest::Trim(panotest::Run(std::string(kIdentify) + " -format '%m %w %h' '" + thumb + "'")), "JPEG 1024 768");
  const std::string bareThumb = dir.File("v1.2/IMG_prev.jpg");
  EXPECT_EQ(panotest::Trim(panotest::Run(std::string(kIdentify) + " -format '%m %w %h' '" + bareThumb + "'")), "JPEG 768 1024");
  // The thumbnails stand in for the pictures, upright (roll 0 also for the turned camera);
  // the third one could not be made, so the picture itself is named with the file's own size
  // (its stored 200 x 300 is the turned size of a 300 x 200 file) and its roll.
  EXPECT_NE(pts.find("#-imgfile 1024 768 \"" + thumb + "\"\r\no f0 y-90.000000 r0.000000 "), std::string::npos) << pts;
  EXPECT_NE(pts.find("#-imgfile 768 1024 \"" + bareThumb + "\"\r\no f0 y-90.000000 r0.000000 "), std::string::npos);
  EXPECT_NE(pts.find("#-imgfile 300 200 \"" + dir.File("v1.2/gone.jpg") + "\"\r\no f0 y-90.000000 r-90.000000 "),
            std::string::npos);
  // With thumbnails the field of view is across the sensor's short side (portrait camera).
  EXPECT_NE(pts.find("t0 v67.380135\r\n"), std::string::npos);
  EXPECT_NE(pts.find("p w4000 h2000 f2 v360 n\"TIFF\"\r\n"), std::string::npos);
  EXPECT_EQ(pts.find("#-optviewpoint"), std::string::npos);
  EXPECT_NE(pts.find("#-hdrfileformat tif\r\n#-hdrpsdparameters"), std::string::npos);

  ASSERT_TRUE(p.ExportAutopano(dir.WFile("p.pano").c_str(), true));
  const std::string pano = panotest::ReadFile(dir.File("p.pano"));
  // F of a thumbnail: its width over the angle of the sensor side it shows: 1024 / (2 atan(36
  // / 36)), and for the turned camera 768 / (2 atan(24 / 36)).
  EXPECT_NE(pano.find("<FullFilename> " + thumb + " </FullFilename>"), std::string::npos);
  EXPECT_NE(pano.find("<Roll> 0.000000 </Roll>\r\n\t<F> 651.90 </F>"), std::string::npos) << pano;
  EXPECT_NE(pano.find("<Roll> 0.000000 </Roll>\r\n\t<F> 653.06 </F>"), std::string::npos) << pano;

  // Without the switch no thumbnail is written.
  std::remove(thumb.c_str());
  ASSERT_TRUE(p.ExportHugin(dir.WFile("p.pto").c_str(), false));
  EXPECT_FALSE(panotest::Exists(thumb));
  // A file that cannot be made writes no thumbnail either.
  EXPECT_FALSE(p.ExportHugin(dir.WFile("no/folder/p.pto").c_str(), true));
  EXPECT_FALSE(panotest::Exists(thumb));
}

std::string XPath(const std::string& file, const std::string& path) {
  return panotest::Trim(panotest::Run(std::string(kXmllint) + " --xpath '" + path + "' '" + file + "' 2>&1"));
}

TEST(PanoExports, PapywizardByXPath) {
  if (!panotest::HaveTool(kXmllint)) GTEST_SKIP() << "xmllint is not installed";
  panotest::TempDir dir;
  const std::string file = dir.File("p.xml");
  {
    TARVENPanoramaProject p;
    GoldenProject(p);
    p.path.DeleteAllItems();  // without a path: all tiles in their order, then sorted
    p.description.Set(L"Caf\u00e9 <&> \u0001");
    p.camera.orientation = 1;
    p.hdri.enabled = true;
    p.hdri.count = 5;
    ASSERT_TRUE(p.ExportPapywizard(platform::Utf8ToWide(file).c_str()));
    int code = -1;
    panotest::Run(std::string(kXmllint) + " --noout '" + file + "' 2>&1", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(XPath(file, "string(/papywizard/@version)"), "c");
    EXPECT_EQ(XPath(file, "string(//general/title)"), "Caf\u00e9 <&> \uFFFD");
    EXPECT_EQ(XPath(file, "string(//general/comment)"), "TARVEN panorama");
    EXPECT_EQ(XPath(file, "string(//shooting/@mode)"), "preset");
    EXPECT_EQ(XPath(file, "string(//shooting/cameraOrientation)"), "landscape");
    EXPECT_EQ(XPath(file, "string(//camera/bracketing/@nbPicts)"), "5");
    EXPECT_EQ(XPath(file, "count(/papywizard/header/shoot/pict)"), "3");
    // Sorted by name: C:\shots\img_0001.jpg, a.jpg, b.jpg.
    EXPECT_EQ(XPath(file, "string(//pict[1]/position/@yaw)"), "270.000");
    EXPECT_EQ(XPath(file, "string(//pict[2]/@bracket)"), "2");
    EXPECT_EQ(XPath(file, "string(//pict[3]/@id)"), "3");
    EXPECT_EQ(XPath(file, "string(//pict[3]/position/@pitch)"), "-20.000");
  }
  struct Case {
    double w, h;
    const char* coef;
    const char* ratio;
  } cases[] = {{36, 24, "1.000", "3:2"}, {24, 18, "1.442", "4:3"}, {16, 9, "2.357", "16:9"}, {10, 8, "3.379", "5:4"}};
  for (const Case& c : cases) {
    TARVENPanoramaProject p;
    p.sensor.dimension_x = c.w;
    p.sensor.dimension_y = c.h;
    p.camera.orientation = 7;
    ASSERT_TRUE(p.ExportPapywizard(platform::Utf8ToWide(file).c_str()));
    EXPECT_EQ(XPath(file, "string(//sensor/@coef)"), c.coef);
    EXPECT_EQ(XPath(file, "string(//sensor/@ratio)"), c.ratio);
    EXPECT_EQ(XPath(file, "string(//cameraOrientation)"), "custom");
    EXPECT_EQ(XPath(file, "count(//pict)"), "0");
  }
  // A lens model gives the lens's values; a fisheye one its type.
  TARVENPanoramaProject p;
  auto* fisheye = new Equidistant();
  fisheye->SetFocalLength(8);
  fisheye->SetSensorWidth(24);
  fisheye->SetSensorHeight(18);
  p.lens_model = fisheye;
  ASSERT_TRUE(p.ExportPapywizard(platform::Utf8ToWide(file).c_str()));
  EXPECT_EQ(XPath(file, "string(//lens/@type)"), "fisheye");
  EXPECT_EQ(XPath(file, "string(//lens/focal)"), "8.000");
  EXPECT_EQ(XPath(file, "string(//sensor/@ratio)"), "4:3");
  EXPECT_EQ(XPath(file, "string(//cameraOrientation)"), "portrait");
}

// --- hugin-tools ------------------------------------------------------------------------------

class PanoHuginTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kCheckpto, kPanoTrafo, kNona})
      if (!panotest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing: install hugin-tools to run this test";
    if (!panotest::HaveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
  }
};

// Two pictures at pan 270 tilt 10 and pan 30 tilt -20, exported for hugin: the first a
// landscape 400 x 300 file of the turned camera (orientation 1: the library turns it, hugin
// gets the file's own size and roll -90), the second a landscape 400 x 300 one. hugin-tools
// read the project and map the pictures' points where the directions, the roll and the 90
// degree field of view put them; nona renders both.
TEST_F(PanoHuginTools, ProjectAsHuginReadsIt) {
  panotest::TempDir dir;
  const std::string a = dir.File("a.jpg"), b = dir.File("b.jpg");
  int code = -1;
  panotest::Run(std::string(kConvert) + " -size 400x300 xc:red '" + a + "' && " + kConvert +
                    " -size 400x300 xc:blue '" + b + "'",
                &code);
  ASSERT_EQ(code, 0);
  TARVENPanoramaProject p;
  LoadTiles(p, "<TILE pos_x=\"270\" pos_y=\"10\"><BRACKETING images=\"1\">" + Image(a, 0, 0, 1) +
                   "</BRACKETING></TILE><TILE pos_x=\"30\" pos_y=\"-20\"><BRACKETING images=\"1\">" + Image(b) +
                   "</BRACKETING></TILE>");
  const std::string pto = dir.File("p.pto");
  ASSERT_TRUE(p.ExportHugin(platform::Utf8ToWide(pto).c_str(), false));
  EXPECT_NE(panotest::ReadFile(pto).find("i w400 h300 f0 v90.000000 r-90.000000 p10.000000 y-90.000000 "),
            std::string::npos);

  const std::string check = panotest::Run(std::string(kCheckpto) + " '" + pto + "' 2>&1", &code);
  EXPECT_NE(check.find("2 images"), std::string::npos) << check;
  EXPECT_NE(check.find("1 lenses"), std::string::npos) << check;  // the field of view is shared

  // Panorama pixels of 32000 x 16000: yaw = x / k - 180 and pitch = 90 - y / k with k = 32000
  // / 360. Hugin's image centre is ((w - 1) / 2, (h - 1) / 2); the focal length in pixels is
  // w / 2 / tan(45 degrees), w the image's own width.
  const double k = 32000.0 / 360, deg = 1 / 0.017453292519943295;
  const auto mapped = [&](int image, double x, double y) {
    const std::string out = panotest::Run("printf '" + std::to_string(x) + " " + std::to_string(y) + "\\n' | " +
                                          kPanoTrafo + " '" + pto + "' " + std::to_string(image));
    double px = 0, py = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "%lf %lf", &px, &py), 2) << out;
    return std::pair<double, double>(px / k - 180, 90 - py / k);
  };
  // Image 1: its centre at yaw 30, pitch -20; the middle of its right edge 45 degrees to the
  // side in its own frame (the shared field of view over its own width).
  auto [yaw, pitch] = mapped(1, 199.5, 149.5);
  EXPECT_NEAR(yaw, 30, 0.01);
  EXPECT_NEAR(pitch, -20, 0.01);
  std::tie(yaw, pitch) = mapped(1, 399.5, 149.5);  // 200 pixels right: 45 degrees at f = 200
  const double t = -20 / deg;
  EXPECT_NEAR(yaw, 30 + std::atan2(1.0, std::cos(t)) * deg, 0.05);
  EXPECT_NEAR(pitch, std::asin(std::sin(t) / std::sqrt(2.0)) * deg, 0.05);
  // Image 0, rolled by -90 degrees: its centre at yaw -90, pitch 10; a point 100 pixels to
  // the right of the centre in the file lies 26.57 degrees above or below it (f = 200).
  std::tie(yaw, pitch) = mapped(0, 199.5, 149.5);
  EXPECT_NEAR(yaw, -90, 0.01);
  EXPECT_NEAR(pitch, 10, 0.01);
  std::tie(yaw, pitch) = mapped(0, 299.5, 149.5);
  EXPECT_NEAR(yaw, -90, 0.01);
  EXPECT_NEAR(std::fabs(pitch - 10), std::atan(100.0 / 200) * deg, 0.05);

  // nona renders both pictures (at a smaller panorama size), each where it belongs.
  std::string small = panotest::ReadFile(pto);
  const size_t at = small.find("w32000 h16000");
  ASSERT_NE(at, std::string::npos);
  small.replace(at, 13, "w720 h360");
  ASSERT_TRUE(panotest::WriteFile(dir.File("small.pto"), small));
  const std::string log = panotest::Run("cd '" + dir.path + "' && " + kNona + " -o layer -m TIFF_m small.pto 2>&1", &code);
  ASSERT_EQ(code, 0) << log;
  for (int i = 0; i < 2; ++i) {
    const std::string layer = dir.File("layer000" + std::to_string(i) + ".tif");
    // The layer's offset and width in the 720 x 360 panorama (2 pixels per degree), and the
    // mean colour of what it covers.
    const std::string info = panotest::Trim(panotest::Run(
        std::string(kIdentify) + " -format '%X %w %[fx:mean.r] %[fx:mean.b]' '" + layer + "' 2>&1"));
    double x = 0, w = 0, red = 0, blue = 0;
    ASSERT_EQ(std::sscanf(info.c_str(), "%lf %lf %lf %lf", &x, &w, &red, &blue), 4) << info;
    const double centre = i == 0 ? -90 : 30;
    EXPECT_LT(x / 2 - 180, centre - 30) << info;
    EXPECT_GT((x + w) / 2 - 180, centre + 30) << info;
    EXPECT_LT((x + w) / 2 - 180 - (x / 2 - 180), 140) << info;
    EXPECT_GT(i == 0 ? red : blue, 0.3) << info;
    EXPECT_LT(i == 0 ? blue : red, 0.05) << info;
  }
}


// A portrait camera shoots a smooth scene: tiles 40 degrees across, their upright pictures
// 300 x 400. Two are landscape files that the library turns a quarter (orientation 1 and 3),
// one is a portrait file that stands upright already (orientation 1, not turned). The
// library renders the project, nona renders its hugin export, and inside each tile the two
// panoramas agree: the export names each file with its own size, the roll that turns it as
// the library does (none for the upright file) and the field of view across its width.
TEST_F(PanoHuginTools, TurnedPicturesRenderAsTheLibraryRendersThem) {
  using rendertest::kRad;
  using rendertest::Rgb;
  panotest::TempDir dir;
  constexpr uint32_t kW = 1440, kH = 720, w = 300, h = 400;
  const double fovX = 40, fovY = 2 * std::atan((h - 1.0) / (w - 1.0) * std::tan(fovX / 2 * kRad)) / kRad;
  const auto scene = [](double pan, double tilt) {
    return Rgb{128 + 100 * std::sin(3 * pan * kRad) * std::cos(2 * tilt * kRad),
               128 + 90 * std::cos(5 * pan * kRad + 3 * tilt * kRad), 128 + 110 * std::sin(4 * tilt * kRad)};
  };
  // What the upright picture of a camera at (pan, tilt) shows at its pixel (x, y).
  const auto upright = [&](double pan, double tilt, double x, double y) {
    const double right = (x / (w - 1.0) - 0.5) * 2 * std::tan(fovX / 2 * kRad);
    const double down = (y / (h - 1.0) - 0.5) * 2 * std::tan(fovY / 2 * kRad);
    const double T = tilt * kRad, fx = std::cos(T) + down * std::sin(T), fz = std::sin(T) - down * std::cos(T);
    return scene(pan + std::atan2(right, fx) / kRad, std::atan2(fz, std::hypot(fx, right)) / kRad);
  };
  struct Shot {
    double pan, tilt;
    uint8_t orientation;
    bool landscapeFile;
  } shots[] = {{20, 5, 1, true}, {80, -5, 3, true}, {140, 0, 1, false}};

  TARVENPanoramaProject p;
  // A sensor and lens whose fields of view across the files' widths are the tiles' (in
  // nona's measure, over w pixels where the library spans w - 1).
  p.lens.focal_length = 1;
  p.sensor.dimension_x = 2 * h / (h - 1.0) * std::tan(fovY / 2 * kRad);
  p.sensor.dimension_y = 2 * w / (w - 1.0) * std::tan(fovX / 2 * kRad);
  p.camera.orientation = 0;
  p.fov.begin_theta = 180.0 / kW;
  p.fov.end_theta = 360.0 + 180.0 / kW;
  p.fov.end_phi = 90.0 - 90.0 / kH;
  p.fov.begin_phi = p.fov.end_phi - 180.0;
  for (size_t i = 0; i < std::size(shots); ++i) {
    const Shot& s = shots[i];
    const std::string file = dir.File("shot" + std::to_string(i) + ".tif");
    // The file as the camera wrote it: a landscape file holds the upright picture turned the
    // other way (the library turns orientation 1 a quarter counter-clockwise, 3 clockwise).
    const bool ok =
        !s.landscapeFile  ? rendertest::WriteTile(file, w, h, [&](uint32_t x, uint32_t y) { return upright(s.pan, s.tilt, x, y); })
        : s.orientation == 1 ? rendertest::WriteTile(file, h, w, [&](uint32_t x, uint32_t y) { return upright(s.pan, s.tilt, y, h - 1.0 - x); })
                             : rendertest::WriteTile(file, h, w, [&](uint32_t x, uint32_t y) { return upright(s.pan, s.tilt, w - 1.0 - y, x); });
    ASSERT_TRUE(ok);
    TARVENPanoramaTile* tile = rendertest::AddTile(p, s.pan, s.tilt, fovX, fovY, "");
    auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0));
    bracket->GetImage(0)->orientation = s.orientation;
    bracket->GetImage(0)->SetFilename(platform::Utf8ToWide(file).c_str());
    ASSERT_EQ(bracket->GetImage(0)->GetWidth(), w);
    ASSERT_EQ(bracket->GetImage(0)->GetHeight(), h);
  }

  InitGlobalThreadPool();
  TARVENPanoramaStitcher stitcher;
  stitcher.project = &p;
  auto* image = static_cast<RasterImage*>(stitcher.RenderImage(kW, kH, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0x51));
  ASSERT_NE(image, nullptr);
  const std::string ours = dir.File("ours.tif");
  EXPECT_EQ(image->Write(ours.c_str(), "tif"), 0u);
  delete_RasterImage(image);

  const std::string pto = dir.File("p.pto");
  ASSERT_TRUE(p.ExportHugin(platform::Utf8ToWide(pto).c_str(), false));
  std::string project = panotest::ReadFile(pto);
  const std::string panoramaLine = "p f2 w32000 h16000 v360 n\"TIFF_m c:LZW r:CROP\"";
  const size_t at = project.find(panoramaLine);
  ASSERT_NE(at, std::string::npos);
  project.replace(at, panoramaLine.size(), "p f2 w" + std::to_string(kW) + " h" + std::to_string(kH) + " v360 n\"TIFF\"");
  ASSERT_TRUE(panotest::WriteFile(dir.File("small.pto"), project));
  int code = -1;
  const std::string log = panotest::Run("cd '" + dir.path + "' && " + kNona + " -o nona small.pto 2>&1", &code);
  ASSERT_EQ(code, 0) << log;

  // nona's yaw is the tile's pan (pixel x + 0.5 - kW / 2 at kW / 360 per degree), the
  // library's pan runs from 0 at the left: the same scene lies kW / 2 further right.
  for (const Shot& s : shots) {
    const int x0 = int(std::lround((s.pan - 14) * kW / 360)), y0 = int(std::lround((90 - s.tilt - 18) * kH / 180));
    const std::string size = std::to_string(int(28 * kW / 360)) + "x" + std::to_string(int(36 * kH / 180));
    panotest::Run(std::string(kConvert) + " '" + ours + "' -alpha off -crop " + size + "+" + std::to_string(x0) + "+" +
                  std::to_string(y0) + " +repage '" + dir.File("a.png") + "'");
    panotest::Run(std::string(kConvert) + " '" + dir.File("nona.tif") + "' -alpha off -crop " + size + "+" +
                  std::to_string(x0 + kW / 2) + "+" + std::to_string(y0) + " +repage '" + dir.File("b.png") + "'");
    const std::string text = panotest::Run("/usr/bin/compare -metric RMSE '" + dir.File("a.png") + "' '" +
                                           dir.File("b.png") + "' null: 2>&1");
    const size_t open = text.find('(');
    const double rmse = open == std::string::npos ? 1.0 : std::strtod(text.c_str() + open + 1, nullptr);
    EXPECT_LT(rmse, 0.01) << "pan " << s.pan << " orientation " << int(s.orientation)
                          << (s.landscapeFile ? " landscape file" : " portrait file") << ": " << text;
  }
}

}  // namespace
