// The search nodes on what the field brings: counter masks checked against a model that tries
// every number (the way the node was designed), the work a mask that matches nothing costs,
// folders that cannot be read, and file names that are not UTF-8.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "NodeTestSupport.h"
#include "nodes/NodeUtil.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"

namespace {

using namespace nodetest;

// The File List node as designed: each counter tries every number from 0 until one finds
// something (at most its digits wide), then every following number until one finds nothing.
// The oracle of the node's results.
class EveryNumberFileList : public PictureProcessGetFileList {
 protected:
  uint32_t AddFilemask(IFString mask) override {
    m_Progress = m_Progress ? 0 : 1000;
    int32_t best = -1, bestPosition = -1, counter = 0, position = 0;
    uint32_t bestLength = 0, bestDigits = 0, length = 0, digits = 0;
    while (FindCntTag(mask, counter, position, length, digits) >= 0) {
      if (best < 0 || counter < best) {
        best = counter;
        bestPosition = position;
        bestLength = length;
        bestDigits = digits;
      }
      ++position;
    }
    if (best < 0) return AddFilename(mask);
    const std::wstring text = Str(mask);
    const std::wstring before = text.substr(0, static_cast<size_t>(bestPosition));
    const std::wstring behind = text.substr(static_cast<size_t>(bestPosition) + bestLength);
    const auto candidate = [&](uint64_t m) {
      IFString c;
      imagegraph::SetText(c, before + platform::FormatWide(L"%0*llu", static_cast<int>(std::min(bestDigits, 64u)),
                                                           static_cast<unsigned long long>(m)) + behind);
      return c;
    };
    const auto setCounter = [best](IFList& list, uint64_t m) {
      if (static_cast<uint32_t>(best) >= list.count) return;
      if (auto* d = dynamic_cast<IFDWord*>(list.items[best])) d->value = static_cast<uint32_t>(m);
    };
    uint64_t m = 0;
    uint32_t found = 0;
    for (;; ++m) {
      if (std::to_string(m).size() > bestDigits) return 0;
      if ((found = AddFilemask(candidate(m))) > 0) break;
    }
    setCounter(m_CounterMin, m);
    uint32_t total = found;
    uint64_t next = m + 1;
    for (;; ++next) {
      found = AddFilemask(candidate(next));
      total += found;
      if (found == 0) break;
    }
    setCounter(m_CounterMax, next);
    return total;
  }
};

// Counts the searches (one per folder search of a mask without counters) and stops a run that
// would go on for hours.
class CountingFileList : public PictureProcessGetFileList {
 public:
  static constexpr uint64_t kGiveUp = 20000;
  uint64_t searches = 0;

 protected:
  uint32_t AddFilename(IFString mask) override {
    if (++searches >= kGiveUp) m_Abort = true;
    return PictureProcessGetFileList::AddFilename(mask);
  }
};

// What a File List run gave: result, status, list, count and counter ranges, as text.
std::string Outcome(PictureProcessGetFileList& node, const std::wstring& mask) {
  auto text = Text(mask);
  EXPECT_EQ(node.SetParameter(0, DataType::String, text.get()), 0u);
  const uint64_t result = node.Proceed();
  std::string out = std::to_string(result) + " " + Utf8(node.m_Status.load()) + " " +
                    std::to_string(node.m_FileCount.value) + "\n";
  for (uint32_t i = 0; i < node.m_FileList.count; ++i) out += Utf8(Str(node.m_FileList.items[i])) + "\n";
  const auto value = [](IFList& list, uint32_t k) {
    auto* d = k < list.count ? dynamic_cast<IFDWord*>(list.items[k]) : nullptr;
    return d ? std::to_string(d->value) : std::string("none");
  };
  for (uint32_t k = 0; k < node.m_CounterMin.count; ++k)
    out += "counter " + std::to_string(k) + ": " + value(node.m_CounterMin, k) + " " + value(node.m_CounterMax, k) + "\n";
  return out;
}

// The value kinds (list items, counters) are made through the registry.
class ListSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { igtest::RegisterKinds(); }
};

void Touch(const std::string& path) {
  platform::CreateFolders(std::string_view(path.substr(0, path.rfind('/'))));
  igtest::WriteFile(path, {'x'});
}

// Random folders of numbered names (padded and not, in either case, across the width of one
// and two digits, in subfolders, with neighbours that must not match), searched with masks of
// every shape a counter can take: the node gives exactly what trying every number gives.
TEST_F(ListSearch, CounterMasksGiveWhatTryingEveryNumberGives) {
  const char* const masks[] = {
      "p{cnt0?}.tif",          "p{cnt0??}.tif",           "P{cnt0?}.TIF",          "p{cnt0?}_{cnt1?}.tif",
      "p{cnt1?}_{cnt0?}.tif",  "p{cnt0??}_{cnt1?}.tif",   "x{cnt0?}{cnt1?}.tif",   "p{cnt0?}*.tif",
      "*{cnt0?}.tif",          "p{cnt0?}?.tif",           "p{cnt0?}_{cnt0?}.tif",  "p{cnt0}.tif",
      "p{a{cnt0?}.tif",        "{cnt0?}.jpg",             "r*/img{cnt0?}.jpg",     "row{cnt0?}/img{cnt1??}.jpg",
      "row{cnt1?}/img{cnt0?}.jpg", "row{cnt0?}\\img{cnt1?}.jpg", "ROW{cnt0?}/img{cnt1?}.jpg", "{cnt0?}/{cnt1?}.jpg",
  };
  std::mt19937 rng(2024);
  const auto number = [&](int width) {
    const unsigned n = rng() % 14;
    char text[8];
    std::snprintf(text, sizeof text, "%0*u", width, n);
    return std::string(text);
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string root = dir.File("");
    for (int i = 0; i < 18; ++i) {
      switch (rng() % 11) {
        case 0: Touch(root + "p" + number(1) + ".tif"); break;
        case 1: Touch(root + "p" + number(2) + ".tif"); break;
        case 2: Touch(root + "P" + number(1) + ".TIF"); break;
        case 3: Touch(root + "p" + number(1 + rng() % 2) + "_" + number(1) + ".tif"); break;
        case 4: Touch(root + "x" + number(1) + number(1) + ".tif"); break;
        case 5: Touch(root + "row" + number(1) + "/img" + number(1 + rng() % 2) + ".jpg"); break;
        case 6: Touch(root + number(1) + ".jpg"); break;
        case 7: Touch(root + number(1) + "/" + number(1) + ".jpg"); break;
        case 8:  // a run of numbers, some across the width of one digit
        case 9:
          for (unsigned n = rng() % 10, end = n + 2 + rng() % 6; n < end; ++n)
            Touch(root + (rng() % 2 ? "p" : "row") + std::to_string(n) + (n % 2 ? ".tif" : "/img0" + std::to_string(n % 10) + ".jpg"));
          break;
        default: Touch(root + "q" + number(1) + "a.tif"); break;
      }
    }
    for (const char* m : masks) {
      SCOPED_TRACE(m);
      const std::wstring mask = W(root + m);
      PictureProcessGetFileList node;
      EveryNumberFileList oracle;
      EXPECT_EQ(Outcome(node, mask), Outcome(oracle, mask));
    }
  }
}

// A mask that matches nothing costs a folder listing, not a search for every number of every
// counter: nine digits in an empty folder used to take half an hour, four nested counters
// of two digits minutes. A run is still stopped by its abort flag.
TEST_F(ListSearch, MasksThatMatchNothingCostOneListing) {
  TempDir dir;
  Touch(dir.File("full/s01_02_03_04.tif"));
  Touch(dir.File("full/s01_02_03_05.tif"));
  platform::CreateFolders(std::string_view(dir.File("empty")));
  const struct {
    std::string mask;
    uint64_t searches;  // at most
    const char* status;
    uint32_t files;
  } cases[] = {
      {dir.File("empty/p{cnt0?????????}.tif"), 0, "nothing found", 0},
      {dir.File("full/a{cnt0??}b{cnt1??}c{cnt2??}d{cnt3??}.tif"), 0, "nothing found", 0},
      {dir.File("full/s{cnt0??}_{cnt1??}_{cnt2??}_{cnt3??}.tif"), 4, "successful", 2},
      {dir.File("missing{cnt0?????}/p{cnt1?????}.tif"), 0, "nothing found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    CountingFileList node;
    auto mask = Text(W(c.mask));
    ASSERT_EQ(node.SetParameter(0, DataType::String, mask.get()), 0u);
    node.Proceed();
    EXPECT_LE(node.searches, c.searches);
    EXPECT_STREQ(node.m_Status.load(), W(c.status).c_str());
    EXPECT_EQ(node.m_FileCount.value, c.files);
  }
  // The ranges of the file found.
  CountingFileList node;
  const std::string out = Outcome(node, W(dir.File("full/s{cnt0??}_{cnt1??}_{cnt2??}_{cnt3??}.tif")));
  EXPECT_NE(out.find("counter 3: 4 6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("counter 0: 1 2\n"), std::string::npos) << out;
}

// Runs `job` in a child process that cannot read what its permission bits forbid (as the user
// nobody when the test runs as root, whom no permission stops) and returns its text.
std::string Unprivileged(const std::function<std::string()>& job) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      out = "could not drop privileges";
    else
      out = job();
    const char* p = out.data();
    for (size_t left = out.size(); left > 0;) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// A folder that exists but cannot be read is said to be so; one that does not exist is still an
// empty result. A folder that can be passed but not listed still leads to the files below it.
TEST_F(ListSearch, AFolderThatCannotBeReadIsNotAnEmptyOne) {
  TempDir dir;
  const std::string root = dir.File("");
  Touch(root + "locked/p1.tif");
  Touch(root + "locked/sub/x.tif");
  Touch(root + "passable/row1/img1.jpg");
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root + "locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((root + "passable").c_str(), 0711), 0);
  const std::string out = Unprivileged([&] {
    std::string text;
    const auto line = [&](const std::string& what, uint64_t result, const wchar_t* status, uint32_t count) {
      text += what + ": " + std::to_string(result) + " " + Utf8(status) + " " + std::to_string(count) + "\n";
    };
    auto locked = Text(W(root + "locked"));
    PictureProcessGetFileCount count;
    count.SetParameter(0, DataType::String, locked.get());
    uint64_t result = count.Proceed();
    line("count", result, count.m_Status.load(), count.m_FileCount.value);
    PictureProcessGetFile get;
    auto one = DWord(1);
    get.SetParameter(0, DataType::String, locked.get());
    get.SetInputInterface(1, Pin(one.get()));
    result = get.Proceed();
    line("get", result, get.m_Status.load(), get.m_FileName.length);
    PictureProcessGetDirList dirs;
    dirs.SetParameter(0, DataType::String, locked.get());
    result = dirs.Proceed();
    line("dirs", result, dirs.m_Status.load(), dirs.m_DirCount.value);
    for (const char* mask : {"locked/*.tif", "locked/p{cnt0?}.tif", "passable/row{cnt0?}/img{cnt1?}.jpg", "missing/*.tif"}) {
      PictureProcessGetFileList list;
      auto m = Text(W(root + mask));
      list.SetParameter(0, DataType::String, m.get());
      result = list.Proceed();
      line(mask, result, list.m_Status.load(), list.m_FileCount.value);
    }
    return text;
  });
  const std::string notRead = std::to_string(RasterImageResult::FileNotOpened) + " could not read folder";
  EXPECT_EQ(out, "count: " + notRead + " 0\n"
                 "get: " + notRead + " 0\n"
                 "dirs: " + notRead + " 0\n"
                 "locked/*.tif: " + notRead + " " + root + "locked/ 0\n"
                 "locked/p{cnt0?}.tif: " + notRead + " " + root + "locked/ 0\n"
                 "passable/row{cnt0?}/img{cnt1?}.jpg: 0 successful 1\n"
                 "missing/*.tif: 0 nothing found 0\n");
  chmod((root + "locked").c_str(), 0755);  // so that the folder can be removed
}

// Linux names are bytes: a file whose name is not UTF-8 (Latin-1 "bad\xFF.tif", as media from
// other systems bring) is listed by File List and Get File under a name that opens.
TEST_F(ListSearch, NamesThatAreNotUtf8AreListedSoThatTheyOpen) {
  TempDir dir;
  const std::string folder = dir.File("latin1");
  platform::CreateFolders(std::string_view(folder));
  auto picture = Pattern(6, 4, 0x51);
  WriteTiff(*picture, folder + "/plain.tif");
  ASSERT_EQ(rename((folder + "/plain.tif").c_str(), (folder + "/bad\xFF.tif").c_str()), 0);

  PictureProcessGetFileList list;
  auto mask = Text(W(folder + "/*.tif"));
  ASSERT_EQ(list.SetParameter(0, DataType::String, mask.get()), 0u);
  list.Proceed();
  ASSERT_EQ(list.m_FileList.count, 1u);
  const std::wstring listed = Str(list.m_FileList.items[0]);
  EXPECT_EQ(platform::PathToUtf8(listed), folder + "/bad\xFF.tif");
  PictureProcessLoad load;  // the listed path as folder and name
  auto folderPart = Text(platform::FolderOf(listed)), namePart = Text(platform::FileNameOf(listed));
  ASSERT_EQ(load.SetParameter(0, DataType::String, folderPart.get()), 0u);
  ASSERT_EQ(load.SetParameter(1, DataType::String, namePart.get()), 0u);
  EXPECT_EQ(load.Proceed(), 0u);
  EXPECT_EQ(load.m_Image.GetWidth(), 6u);

  PictureProcessGetFile get;
  auto where = Text(W(folder));
  auto one = DWord(1);
  ASSERT_EQ(get.SetParameter(0, DataType::String, where.get()), 0u);
  ASSERT_EQ(get.SetInputInterface(1, Pin(one.get())), 0u);
  get.Proceed();
  PictureProcessLoad byName;
  ASSERT_EQ(byName.SetParameter(0, DataType::String, where.get()), 0u);
  ASSERT_EQ(byName.SetParameter(1, DataType::String, &get.m_FileName), 0u);
  EXPECT_EQ(byName.Proceed(), 0u);
  EXPECT_EQ(byName.m_Image.GetHeight(), 4u);
  // Shown as text, the byte is a replacement character.
  EXPECT_EQ(Utf8(Str(get.m_FileName)), "bad\xEF\xBF\xBD.tif");
}

// A name that File List found and that is not UTF-8 reaches /bin/sh through the shell node
// byte for byte: the command finds the file (it used to get U+FFFD in the byte's place, a name
// that does not exist).
TEST_F(ListSearch, NamesThatAreNotUtf8ReachTheShellIntact) {
  TempDir dir;
  const std::string folder = dir.File("latin1");
  platform::CreateFolders(std::string_view(folder));
  { std::ofstream(folder + "/caf\xE9.txt", std::ios::binary) << "found\n"; }
  PictureProcessGetFileList list;
  auto mask = Text(W(folder + "/*.txt"));
  ASSERT_EQ(list.SetParameter(0, DataType::String, mask.get()), 0u);
  list.Proceed();
  ASSERT_EQ(list.m_FileList.count, 1u);
  auto name = Text(Str(list.m_FileList.items[0]));
  const std::string content = dir.File("content.txt"), arrived = dir.File("arrived.txt");
  PictureProcessShell shell;
  auto format = Text(L"cat {str} > '" + W(content) + L"'; printf '%s' {str} > '" + W(arrived) + L"'");
  ASSERT_EQ(shell.SetParameter(0, DataType::String, format.get()), 0u);
  ASSERT_EQ(shell.SetInputInterface(1, Pin(name.get())), 0u);
  ASSERT_EQ(shell.SetInputInterface(2, Pin(name.get())), 0u);
  shell.Proceed();
  EXPECT_EQ(shell.m_Progress.load(), 1000u);
  const std::vector<uint8_t> sent = igtest::ReadFile(arrived), read = igtest::ReadFile(content);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), folder + "/caf\xE9.txt");
  EXPECT_EQ(std::string(read.begin(), read.end()), "found\n");
}

}  // namespace
