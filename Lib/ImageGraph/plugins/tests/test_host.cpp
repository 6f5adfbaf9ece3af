// The host helper and the three modules as a program uses them: the exported names (nm), the
// version check, registration under each node's kind (a second one refused), construction by
// kind, the panorama library's sequence contrast -> keypoints, and the redirection of
// standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <random>
#include <set>

#include "ImageGraph/InitPictureProcess.h"
#include "ImageGraph/PluginHost.h"
#include "KeypointModule/PictureProcessFAST.h"
#include "Platform/Folders.h"
#include "Platform/Module.h"
#include "Platform/Numbers.h"
#include "PluginTest.h"

using namespace plugintest;

namespace {

struct ModuleCase {
  const wchar_t* file;
  const char* so;
  uint32_t kind;
  const char* kindText;  // as the documents write it
  const wchar_t* name;
};
const ModuleCase kModules[] = {
    {L"ContrastModule.dll", "ContrastModule.so", 0x80000001u, "0x80000001", L"ContrastEnhance"},
    {L"KeypointModule.dll", "KeypointModule.so", 0xFFFFF001u, "0xFFFFF001", L"FAST"},
    {L"ScaleSpaceModule.so", "ScaleSpaceModule.so", 0xFFFFF000u, "0xFFFFF000", L"ScaleSpace (SIFT)"},
};

class HostTest : public ::testing::Test {
 protected:
  // The built-in kinds, then the three modules, once per process: a host's start-up.
  static void SetUpTestSuite() {
    InitPictureProcess();
    static bool loaded = [] {
      for (const ModuleCase& m : kModules) {
        uint32_t kind = 0;
        std::string error;
        if (!LoadPictureProcessPlugin(m.file, &kind, &error)) ADD_FAILURE() << error;
        EXPECT_EQ(kind, m.kind);
      }
      return true;
    }();
    (void)loaded;
  }
};

}  // namespace

TEST_F(HostTest, ExportsExactlyTheThreeEntries) {
  for (const ModuleCase& m : kModules) {
    bool ok = false;
    std::string out = RunTool("nm -D --defined-only '" + platform::ProgramFolderUtf8() + "/" + m.so + "'", &ok);
    ASSERT_TRUE(ok) << m.so;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Constructor", "PluginInterfaceVersion", "RedirectStdout"})) << m.so;
  }
}

TEST_F(HostTest, RegisteredKindsBuildNodes) {
  for (const ModuleCase& m : kModules) {
    SCOPED_TRACE(m.so);
    EXPECT_NE(PictureProcessMaster::SearchProcess(m.kind), 0xFFFFFFFFu);
    PictureProcess* a = PictureProcessMaster::ConstructProcess(m.kind);
    PictureProcess* b = PictureProcessMaster::ConstructProcess(m.kind);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->GetID(), m.kind);
    EXPECT_STREQ(a->GetName(), m.name);
    EXPECT_STREQ(a->GetVersion(), L"1.00.00.00");
    EXPECT_EQ(a->m_Master, nullptr);
    delete a;  // the other stays usable
    EXPECT_EQ(b->GetID(), m.kind);
    EXPECT_GT(b->GetInputInterfaceCnt(), 0u);
    delete b;
    // A second registration is refused; the first factory stays in force.
    uint32_t kind = 0;
    std::string error;
    EXPECT_FALSE(LoadPictureProcessPlugin(m.file, &kind, &error));
    EXPECT_EQ(kind, m.kind);
    EXPECT_NE(error.find(std::string("node kind ") + m.kindText + " is registered already"), std::string::npos)
        << error;
    PictureProcess* c = PictureProcessMaster::ConstructProcess(m.kind);
    ASSERT_TRUE(c);
    delete c;
  }
}

TEST_F(HostTest, RefusedModules) {
  struct Case {
    const wchar_t* file;
    const char* why;
  } cases[] = {
      {L"NoSuchModule.dll", "module file missing"},
      {L"../bin/ContrastModule.so", "refused module name"},
      {L"sub/ContrastModule.so", "refused module name"},
      {L"PluginFixtureOldVersion.so", "interface version 255"},
      {L"PluginFixtureTwoEntries.so", "symbol missing: RedirectStdout"},
      {L"libImageGraph.so", "symbol missing: PluginInterfaceVersion"},
  };
  for (const Case& c : cases) {
    std::string error;
    uint32_t kind = 1;
    EXPECT_FALSE(LoadPictureProcessPlugin(c.file, &kind, &error)) << c.why;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(kind, 1u);
  }
  EXPECT_EQ(PictureProcessMaster::SearchProcess(0x7FFE7001u), 0xFFFFFFFFu);
  EXPECT_FALSE(LoadPictureProcessPlugin(L"NoSuchModule.dll"));
}

// The panorama library's corner detection: both nodes built by kind, parameters given as
// DWords, the contrast node's output 0 feeding both keypoint inputs, output 4 read.
TEST_F(HostTest, ContrastThenKeypoints) {
  const int w = 240, h = 180;
  std::mt19937 rng(21);
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  // Shaded rectangles of random grey on a gradient: corners in dim and bright regions.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[static_cast<size_t>(y) * w + x] = uint8_t(40 + x / 4);
  for (int r = 0; r < 25; ++r) {
    const int x0 = int(rng() % (w - 40)), y0 = int(rng() % (h - 40)), g = int(rng() % 60);
    for (int y = y0; y < y0 + 12 + int(rng() % 20); ++y)
      for (int x = x0; x < x0 + 12 + int(rng() % 20); ++x) v[static_cast<size_t>(y) * w + x] = uint8_t(30 + g + x / 4);
  }
  auto image = Grey8(w, h, v);
  PictureProcess* contrast = PictureProcessMaster::ConstructProcess(0x80000001u);
  PictureProcess* keypoints = PictureProcessMaster::ConstructProcess(0xFFFFF001u);
  ASSERT_TRUE(contrast && keypoints);
  IFDWord radius, amp, arc, sensitivity;
  radius.value = 15;
  amp.value = 5;
  arc.value = 10;
  sensitivity.value = 12;
  contrast->SetParameter(0, DataType::DWord, &radius);
  contrast->SetParameter(1, DataType::DWord, &amp);
  IFImage input;
  input.image = image.get();
  contrast->SetInputInterface(0, IFStruct{DataType::Image, &input, nullptr});
  contrast->Proceed();
  EXPECT_STREQ(contrast->m_Status.load(), L"successful");
  keypoints->SetParameter(0, DataType::DWord, &arc);
  keypoints->SetParameter(1, DataType::DWord, &sensitivity);
  keypoints->SetInputInterface(0, contrast->GetOutputInterface(0));
  keypoints->SetInputInterface(1, contrast->GetOutputInterface(0));
  keypoints->Proceed();
  EXPECT_STREQ(keypoints->m_Status.load(), L"successful");
  const IFStruct out = keypoints->GetOutputInterface(4);
  ASSERT_EQ(out.kind, DataType::List);
  auto* list = dynamic_cast<IFList*>(out.data);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->itemKind, DataType::Feature);
  EXPECT_GT(list->count, 10u);
  for (uint32_t i = 0; i < list->count; ++i) {
    auto* f = dynamic_cast<IFFeature*>(list->items[i]);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->GetKeySize(), 1704);
    const auto* key = static_cast<const PictureProcessFAST::_key*>(f->GetKey());
    EXPECT_EQ(key->valid, 1);
    EXPECT_EQ(key->side, 41);
    // The patch is the enhanced image around the corner.
    const int x = int(f->x), y = int(f->y);
    EXPECT_EQ(key->patch[0], image->GetPixelGREY8(x - 20, y - 20));
    EXPECT_EQ(key->patch[41 * 41 - 1], image->GetPixelGREY8(x + 20, y + 20));
  }
  delete keypoints;
  delete contrast;
}

// The child of the redirection test: a private folder with a coarse kernel table and empty
// band-pass kernels for one division (nothing slow), the redirections, then a run.
[[noreturn]] void RedirectChild(const std::string& folder, const std::string& path, void (*redirect)(int)) {
  if (chdir(folder.c_str()) != 0) _exit(2);
  std::string table = "0.5\r\n10\r\n3.141593\r\n";
  for (int i = 1; i <= 20; ++i) table += "0.0\r\n";
  WriteText("sinc3d.precalc", table);
  for (double s : {1.0, 2.0, 4.0}) {
    const int n = 2 * int(std::ceil(2 * s + 6)) + 1;
    std::string text = platform::Format("%d\r\n", n * n);
    for (int i = 0; i < n * n; ++i) text += "0\r\n";
    WriteText(platform::Format("Lanczos2_Bandpass_%.20Lf_%.20Lf.txt", static_cast<long double>(0.25 / s),
                               static_cast<long double>(0.5 / s)),
              text);
  }
  struct stat before {};
  struct stat after {};
  fstat(1, &before);
  redirect(open("/dev/null", O_RDONLY));
  redirect(4711);
  fstat(1, &after);
  if (before.st_ino != after.st_ino || before.st_dev != after.st_dev) _exit(3);
  redirect(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  PictureProcess* node = PictureProcessMaster::ConstructProcess(0xFFFFF000u);
  IFDWord one;
  one.value = 1;
  node->SetParameter(0, DataType::DWord, &one);
  auto picture = Grey8(16, 16, std::vector<uint8_t>(256, 100));
  IFImage value;
  value.image = picture.get();
  node->SetInputInterface(0, IFStruct{DataType::Image, &value, nullptr});
  node->Proceed();
  _exit(0);  // without flushing anything
}

// After RedirectStdout(h) the scale-space node's lines reach the file behind h at once; a
// descriptor that cannot take output changes nothing.
TEST_F(HostTest, RedirectStdout) {
  TempDir dir;
  platform::Module module;
  ASSERT_TRUE(module.Load(L"ScaleSpaceModule.so")) << module.LastError();
  auto redirect = module.Function<void (*)(int)>("RedirectStdout");
  ASSERT_TRUE(redirect);
  const std::string path = dir.File("out.txt");
  ASSERT_EXIT(RedirectChild(dir.Path(), path, redirect), ::testing::ExitedWithCode(0), "");
  const std::string text = ReadText(path);
  EXPECT_EQ(text.rfind("Generating scalespace by Vorlak-Algorithm...\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nGefundene Punkte:\nmin: 0\nmax: 0\n"), std::string::npos) << text;
}
