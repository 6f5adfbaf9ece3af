// The command line: option rules, GetNumericOption, StripQuotes, ParseOrientation, dispatch
// of the first command, the banner and "-stitch".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "Platform/Text.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Options.h"
#include "ShotConverter/ShotConverter.h"
#include "TestSupport.h"

using namespace sctest;

namespace {

std::string Narrow(const wchar_t* text) { return text ? platform::WideToUtf8(text) : "<null>"; }

TEST(ShotOptions, SingleAndRepeatedValues) {
  Args a{"-i", "a", "-o", "-i", "b", "-t", "10", "-t", "0", "-t", "40", "-i"};
  EXPECT_EQ(Narrow(GetOptionValue(L"-i", a.List(), a.Count())), "a");
  EXPECT_EQ(Narrow(GetOptionValue(L"-o", a.List(), a.Count())), "-i");  // the next element, whatever it is
  EXPECT_EQ(Narrow(GetOptionValue(L"-x", a.List(), a.Count())), "<null>");
  const std::vector<wchar_t*> inputs = GetOptionValues(L"-i", a.List(), a.Count());
  ASSERT_EQ(inputs.size(), 2u);  // the last "-i" has no element after it
  EXPECT_EQ(Narrow(inputs[0]), "a");
  EXPECT_EQ(Narrow(inputs[1]), "b");
  // The exposure list ends before the first value that reads as 0.
  EXPECT_EQ(GetExposureTimes(a.List(), a.Count()), std::vector<double>({10}));
  Args last{"-tmc"};
  EXPECT_EQ(GetOptionValue(L"-tmc", last.List(), last.Count()), nullptr);
  Args chained{"-i", "-i", "x"};
  EXPECT_EQ(GetOptionValues(L"-i", chained.List(), chained.Count()).size(), 2u);  // "-i" and "x"
}

TEST(ShotOptions, BadExposureTimes) {
  struct Case {
    std::vector<std::string> args;
    const char* bad;
  };
  const Case cases[] = {
      {{"-t", "10", "-t", "20"}, nullptr},
      {{"-t", "10", "-t", "-5"}, "-5"},
      {{"-t", "inf"}, "inf"},
      {{"-t", "nan"}, "nan"},
      {{"-t", "10", "-t", "0", "-t", "-5"}, nullptr},  // after the end of the list
      {{"-t", "abc"}, nullptr},                        // reads as 0: ends the list
  };
  for (const Case& c : cases) {
    Args a(c.args);
    const wchar_t* bad = FindBadExposureTime(a.List(), a.Count());
    EXPECT_EQ(bad ? Narrow(bad) : std::string("none"), c.bad ? c.bad : "none") << c.args.back();
  }
}

TEST(ShotOptions, PositionalFallback) {
  struct Case {
    std::vector<std::string> args;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {{"a", "-small", "x", "y"}, "x", "y"},
      {{"-small", "x"}, "<null>", "<null>"},  // fewer than two elements after the command
      {{"-small", "-i", "x"}, "x", "<null>"},  // x is no target: it would be its own preview
      {{"-small", "x", "-o", "y"}, "x", "y"},
      {{"-small", "x", "y", "-o", "z"}, "x", "z"},  // an explicit "-o" wins
      {{"-i", "q", "-small", "x", "y"}, "q", "y"},
      {{"-small", "-o", "y"}, "<null>", "y"},
      {{"-convert", "x", "y"}, "<null>", "<null>"},  // another command's position counts for nothing
      // Option words and their values are never paths.
      {{"-small", "-orientation90", "x", "y"}, "x", "y"},
      {{"-small", "-v", "x", "y"}, "x", "y"},
      {{"-small", "x", "-v", "y"}, "x", "y"},
      {{"-small", "-orientation45", "x", "y"}, "x", "y"},  // an option word we do not know
      {{"-small", "-tmc", "c.tmc", "x", "y"}, "x", "y"},
      {{"-small", "-win", "1", "2", "3", "4", "x", "y"}, "x", "y"},
      {{"-small", "-orientation90", "x"}, "x", "<null>"},  // no target: nothing is overwritten
      {{"-small", "-v", "-orientation90"}, "<null>", "<null>"},
  };
  for (const Case& c : cases) {
    Args a(c.args);
    wchar_t* input = GetOptionValue(L"-i", a.List(), a.Count());
    wchar_t* output = GetOptionValue(L"-o", a.List(), a.Count());
    ApplyPositionalPaths(L"-small", a.List(), a.Count(), input, &output);
    EXPECT_EQ(Narrow(input), c.input) << a.At(0);
    EXPECT_EQ(Narrow(output), c.output) << a.At(0);
  }
  // The commands of one path ("-target", "-vignette") take a lone element after them too.
  const Case onePath[] = {
      {{"-target", "x"}, "x", "<null>"},
      {{"-target", "x", "y"}, "x", "<null>"},
      {{"-target", "-orientation90", "x"}, "x", "<null>"},
      {{"-target", "-i", "q", "x"}, "q", "<null>"},
      {{"-target", "-o", "r"}, "<null>", "<null>"},
      {{"-target"}, "<null>", "<null>"},
      {{"x", "-target"}, "<null>", "<null>"},
  };
  for (const Case& c : onePath) {
    Args a(c.args);
    wchar_t* input = GetOptionValue(L"-i", a.List(), a.Count());
    ApplyPositionalPaths(L"-target", a.List(), a.Count(), input, nullptr);
    EXPECT_EQ(Narrow(input), c.input) << a.At(0) << " " << c.args.size();
  }
}

TEST(ShotOptions, NumericOption) {
  struct Case {
    std::vector<std::string> args;
    double expected;
  };
  const Case cases[] = {
      {{"-scale", "2.5"}, 2.5},
      {{"-scale"}, 7},             // last element: the fallback
      {{"-scale", "abc"}, 0},      // no number: 0
      {{"-scale", "1e1x"}, 10},    // the leading number
      {{"-x", "-scale", "3", "-scale", "4"}, 3},
      {{"scale", "3"}, 7},
      {{}, 7},
  };
  for (const Case& c : cases) {
    Args a(c.args);
    EXPECT_EQ(GetNumericOption(L"scale", a.List(), a.Count(), 7), c.expected);
  }
}

TEST(ShotOptions, StripQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a b\"", "a b"}, {"\"\"", ""}, {"\"", "\""}, {"a\"b\"", "a\"b\""}, {"\"a\"b\"", "a\"b"},
      {"\"abc", "\"abc"}, {"abc", "abc"},   {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::wstring text = platform::Utf8ToWide(in);
    StripQuotes(text.data());
    EXPECT_EQ(Narrow(text.c_str()), out) << in;
  }
  StripQuotes(nullptr);
}

TEST(ShotOptions, Orientation) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{}, 0},
      {{"-orientation90"}, 1},
      {{"-orientation90", "x", "-orientation270"}, 3},
      {{"-orientation180", "-orientation0"}, 0},
      {{"-orientation45"}, 0},
      {{"-orientation"}, 0},
      {{"-orientation270", "-orientation91"}, 3},
  };
  for (const Case& c : cases) {
    Args a(c.args);
    EXPECT_EQ(ParseOrientation(a.List(), a.Count()), c.code);
  }
  EXPECT_EQ(ParseOrientation(nullptr, 0), 0);
}

TEST(ShotOptions, Integers) {
  const std::pair<const char*, int> cases[] = {{"100", 100},      {" -7x", -7},        {"abc", 0},
                                               {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadInteger(platform::Utf8ToWide(text).c_str()), value) << text;
}

// The banner, the dispatch of the first command and "-stitch", as a user runs the program.
TEST(ShotProgram, VerboseAloneShowsTheBannerAndEnds) {
  const ProgramRun run = RunConverter({"-v"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "ShotConverter\n\nCopyright (c) VORLAK\nAll rights reserved.\n\n");
}

// A run that cannot do what was asked says so on standard error, with or without "-v", and
// still exits with 0.
TEST(ShotProgram, ErrorsGoToStandardErrorInEveryRun) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "ShotConverter: No command given: one of -small, -convert,"},
      {{"-smal", "a.jpg", "b.jpg"}, "ShotConverter: No command given"},
      {{"-v"}, "ShotConverter: No command given"},
      {{"-small", "-i", dir.File("a.jpg")}, "ShotConverter: -small needs a source and a target"},
      {{"-convert", dir.File("missing.jpg"), dir.File("b.tif")},
       "ShotConverter: Could not read " + dir.File("missing.jpg") + ": it does not exist.\n"},
      {{"-createcrc", "-tmc", dir.File("c.tmc")}, "ShotConverter: No photos given"},
      {{"-stitch"}, "ShotConverter: -stitch lists its inputs"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunConverter(c.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    EXPECT_EQ(Count(run.err, "\n"), 1u) << run.err;
    if (std::find(c.args.begin(), c.args.end(), "-v") == c.args.end()) {
      EXPECT_EQ(run.out, "") << run.out;
    }
  }
}

TEST(ShotProgram, StitchListsItsInputs) {
  const ProgramRun run = RunConverter({"-stitch", "-i", "a b", "-i", "c", "-v"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Input files:\na b\nc\n"), std::string::npos) << run.out;
  const ProgramRun quiet = RunConverter({"-stitch", "-i", "a"});
  EXPECT_EQ(quiet.out, "");  // only verbose messages
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(RunConverter({"-v", "-stitch"}).out.find("Too few images.\n"), std::string::npos);
}

TEST(ShotProgram, TheFirstCommandDecides) {
  TempDir dir;
  ASSERT_TRUE(WriteRgbImage(dir.File("a.tif"), 40, 30, Smooth));
  // "-convert" comes before "-small" in the list: only the TIFF conversion runs.
  const ProgramRun run = RunConverter({"-convert", "-small", "-i", dir.File("a.tif"), "-o", dir.File("b.jpg")});
  EXPECT_EQ(run.exitCode, 0);
  const std::string info = ToolOutput({"/usr/bin/tiffinfo", dir.File("b.jpg")});
  EXPECT_NE(info.find("Image Width: 40 Image Length: 30"), std::string::npos) << info;
  // A list without any command does nothing; "-sampletocrc" is accepted and does nothing.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-i", dir.File("a.tif"), "-o", dir.File("c.jpg")},
                                             {"-sampletocrc", "-i", dir.File("a.tif"), "-o", dir.File("c.jpg")}}) {
    const ProgramRun none = RunConverter(args);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.empty(), args[0] == "-sampletocrc") << none.err;
    EXPECT_FALSE(FileExists(dir.File("c.jpg")));
  }
}

// File names are bytes: a Latin-1 name converts to a name that is not UTF-8 either. A named pipe
// as the source is refused at once (it used to wait for a writer) and nothing is written.
TEST(ShotProgram, FileNamesAreBytesAndPipesAreRefused) {
  TempDir dir;
  const std::string source = dir.File("caf\xe9.tif"), target = dir.File("out\xff.tif");
  ASSERT_TRUE(WriteRgbImage(source, 40, 30, Smooth));
  const ProgramRun run = RunConverter({"-convert", source, target});
  EXPECT_EQ(run.err, "");
  const std::string info = ToolOutput({"/usr/bin/tiffinfo", target});
  EXPECT_NE(info.find("Image Width: 40 Image Length: 30"), std::string::npos) << info;

  const std::string pipe = dir.File("pipe.tif");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const ProgramRun piped = RunConverter({"-convert", pipe, dir.File("piped.tif")});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.err.rfind("ShotConverter: Could not read " + pipe + ": ", 0), 0u) << piped.err;
  EXPECT_FALSE(FileExists(dir.File("piped.tif")));
}

}  // namespace
