// The kernel table of the scale-space module: the file it writes (python reads it back), the
// loader's refusals, first use, interpolation, and the standard table against the built-in
// values of the keypoint module.
#include "KernelTableFile.h"
#include "ScaleSpaceTest.h"

using namespace plugintest;
using namespace scalespacetest;

TEST_F(ScaleSpaceTest, FirstUseLoadsTheFile) {
  if (scalespace::KernelTablePresent()) GTEST_SKIP() << "the table was loaded by an earlier test of this process";
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    EXPECT_NEAR(KernelTableValue(0.25, 2), igplugin::RoundedRadialLowpass(0.5), 1e-12);
    EXPECT_EQ(capture.Stop(), "Loading sinc3D LUT.done\n");  // 10,001 entries: one dot
  }
  CaptureStdout capture(m_Folder.File("out.txt"));
  EXPECT_TRUE(LoadKernelTable());
  EXPECT_EQ(capture.Stop(), "");
}

TEST_F(ScaleSpaceTest, InterpolationAndRange) {
  ASSERT_TRUE(LoadKernelTable());
  scalespace::KernelTableData seed;
  ASSERT_TRUE(scalespace::ReadKernelTableFile("sinc3d.precalc", seed));
  // The table in use is this seed (or, run after other tests, one of a similar step).
  const double a = KernelTableValue(0.125, 1), b = KernelTableValue(0.126, 1);
  EXPECT_NEAR(KernelTableValue(0.1255, 1), (a + b) / 2, 1e-12);
  EXPECT_EQ(KernelTableValue(-0.37, 2), KernelTableValue(0.37, 2));
  EXPECT_EQ(KernelTableValue(0, 1), 3.141593);
  EXPECT_NEAR(KernelTableValue(0.125, 1), seed.values[125], 1e-4);
  // Beyond the range: computed directly.
  EXPECT_EQ(KernelTableValue(12.5, 1), igplugin::RadialLowpass(12.5));
  EXPECT_NEAR(WindowedKernel(0, 2, 0.3), 3.141593 * 0.3 * 0.3, 1e-15);
  EXPECT_EQ(WindowedKernel(3.4, 2, 0.3), 0);
}

// The file form written by BuildKernelTable, read back by python: CR LF lines, six decimals,
// step and range first, then T(i step) (scipy's Bessel function) for every entry.
TEST_F(ScaleSpaceTest, BuiltFileAgainstScipy) {
  std::string printed;
  {
    CaptureStdout capture(m_Folder.File("out.txt"));
    ASSERT_TRUE(BuildKernelTable(1e-3, 10));
    printed = capture.Stop();
  }
  std::string expected = "Computing Sinc3D LUT\n";
  for (int i = 0; i <= 10000; i += 100) expected += platform::Format("%.02f%%\n", i * 1e-3 * 100 / 10);
  expected += "done\n";
  EXPECT_EQ(printed, expected);
  bool ok = false;
  const std::string out = Python(m_Folder.Dir(), R"(
import re, sys, numpy as np
from scipy.special import j1
d = open(sys.argv[1], 'rb').read()
lines = d.split(b'\r\n')
assert lines[-1] == b'' and b'\n' not in b''.join(lines), 'line ends'
lines = lines[:-1]
assert all(re.fullmatch(rb'-?\d+\.\d{6}', l) for l in lines), 'number form'
v = np.array([float(l) for l in lines])
x = np.arange(len(v) - 2) * v[0]
T = np.where(x == 0, np.pi, j1(2 * np.pi * x) / np.where(x == 0, 1, x))
print(len(lines), lines[0].decode(), lines[1].decode(), '%.3g' % np.abs(v[2:] - T).max())
)",
                                 {m_Folder.File("sinc3d.precalc")}, &ok);
  ASSERT_TRUE(ok) << out;
  const std::vector<double> v = Numbers(out);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 10003);
  EXPECT_EQ(v[1], 0.001);
  EXPECT_EQ(v[2], 10);
  EXPECT_LE(v[3], 5.0000001e-7);
  EXPECT_TRUE(scalespace::KernelTablePresent());
  // A folder where the file cannot be written: the table is still built, in memory.
  std::filesystem::remove("sinc3d.precalc");
  std::filesystem::create_directory("sinc3d.precalc");
  CaptureStdout capture(m_Folder.File("out.txt"));
  EXPECT_TRUE(BuildKernelTable(2e-3, 10));
  EXPECT_TRUE(std::filesystem::is_directory("sinc3d.precalc"));
  EXPECT_NEAR(KernelTableValue(0.5, 1), igplugin::RadialLowpass(0.5), 1e-5);
  EXPECT_FALSE(BuildKernelTable(0, 10));
  EXPECT_FALSE(BuildKernelTable(1e-9, 1e9));
}

TEST_F(ScaleSpaceTest, UnusableFilesAreRefused) {
  const std::string good = "0.5\r\n1\r\n3.141593\r\n0.000000\r\n-0.212383\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"good", good, true},
      {"LF lines and blanks", "0.5\n 1 \n3.141593\n0\n-0.212383\n", true},
      {"ends early", "0.5\r\n1\r\n3.141593\r\n0.000000\r\n", false},
      {"empty", "", false},
      {"step 0", "0\r\n1\r\n3.1\r\n", false},
      {"negative step", "-0.5\r\n1\r\n3.1\r\n3.1\r\n3.1\r\n", false},
      {"range not a number", "0.5\r\nnan\r\n3.1\r\n", false},
      {"absurd range", "0.000001\r\n1000000000\r\n3.1\r\n", false},
      {"a word", "0.5\r\n1\r\n3.141593\r\nzero\r\n-0.212383\r\n", false},
      {"an infinite entry", "0.5\r\n1\r\n3.141593\r\ninf\r\n-0.212383\r\n", false},
      {"trailing text", "0.5\r\n1\r\n3.141593\r\n0.0 x\r\n-0.212383\r\n", false},
      {"a long line", "0.5\r\n1\r\n3.141593\r\n" + std::string(300, '0') + "\r\n-0.2\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText("table.txt", c.text);
    scalespace::KernelTableData table;
    EXPECT_EQ(scalespace::ReadKernelTableFile("table.txt", table), c.usable);
    if (c.usable) {
      ASSERT_EQ(table.values.size(), 3u);
      EXPECT_EQ(table.values[2], -0.212383);
    } else {
      EXPECT_TRUE(table.values.empty());
    }
  }
  scalespace::KernelTableData none;
  EXPECT_FALSE(scalespace::ReadKernelTableFile("missing.txt", none));
}

// The standard table as numpy writes it (1,000,003 lines) loads with eleven dots, and its
// entries equal the keypoint module's built-in values (the same six-decimal rounding of T).
TEST_F(ScaleSpaceTest, StandardTableFile) {
  bool ok = false;
  const std::string out = Python(m_Folder.Dir(), R"(
import sys, numpy as np
from scipy.special import j1
x = np.arange(1000001) * 1e-5
T = np.where(x == 0, np.pi, j1(2 * np.pi * x) / np.where(x == 0, 1, x))
with open(sys.argv[1], 'wb') as f:
    f.write(b'0.000010\r\n10.000000\r\n')
    f.write(''.join('%.6f\r\n' % v for v in T).encode())
)",
                                 {m_Folder.File("sinc3d.precalc")}, &ok);
  ASSERT_TRUE(ok) << out;
  scalespace::KernelTableData table;
  ASSERT_TRUE(scalespace::ReadKernelTableFile("sinc3d.precalc", table));
  ASSERT_EQ(table.values.size(), 1000001u);
  EXPECT_EQ(table.values[0], 3.141593);
  EXPECT_EQ(table.values[100000], -0.212383);
  EXPECT_EQ(table.values[500000], -0.019894);
  EXPECT_EQ(table.values[1000000], -0.007075);
  // The two Bessel implementations may round a value on an exact half differently.
  int differ = 0;
  for (size_t i = 0; i < table.values.size(); ++i)
    if (table.values[i] != igplugin::RoundedRadialLowpass(double(i) * 1e-5)) {
      ++differ;
      EXPECT_NEAR(table.values[i], igplugin::RoundedRadialLowpass(double(i) * 1e-5), 1.0000001e-6) << i;
    }
  EXPECT_LE(differ, 5);
  if (!scalespace::KernelTablePresent()) {
    CaptureStdout capture(m_Folder.File("out.txt"));
    ASSERT_TRUE(LoadKernelTable());
    EXPECT_EQ(capture.Stop(), "Loading sinc3D LUT...........done\n");
  }
}
