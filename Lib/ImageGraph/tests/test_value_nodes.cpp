// Value and text nodes: the conversion and arithmetic cases as tables, output values that
// outlive kind changes, the format language with python3's '%0*d' and '%f' as the oracle of
// number renderings, the shell node's quoting, and the String Saver's file.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "NodeTestSupport.h"
#include "Platform/Numbers.h"
#include "Platform/Process.h"

namespace {

using namespace nodetest;

class ValueNodes : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite. Without the registration
  // ConstructProcess would have no kinds to build from the ids.
  static void SetUpTestSuite() { igtest::RegisterKinds(); }
};

template <class T>
T* As(IFData* value) {
  // A value of another type gives null and a recorded failure, but the test goes on, so callers
  // check the pointer before using it.
  auto* p = dynamic_cast<T*>(value);
  EXPECT_NE(p, nullptr);
  return p;
}

TEST_F(ValueNodes, RegisteredUnderTheirIdsAndNames) {
  const struct {
    uint32_t id;
    const wchar_t* name;
  } kinds[] = {{0x7FFF0001u, L"TypeCast"},  {0x7FFF0003u, L"Multiplier"},   {0x7FFF0004u, L"Subtractor"},
               {0x7FFF0006u, L"String"},    {0x7FFF0007u, L"SelectItem"},   {0x7FFF0008u, L"String Saver"},
               {0x7FFF0009u, L"Execute Shell Command"}};
  for (const auto& k : kinds) {
    // The node made for the id is owned by the test and ends with each round.
    std::unique_ptr<PictureProcess> node(PictureProcessMaster::ConstructProcess(k.id));
    ASSERT_NE(node, nullptr) << std::hex << k.id;
    EXPECT_EQ(node->GetID(), k.id);
    EXPECT_STREQ(node->GetName(), k.name);
  }
}

// One input feeds all outputs at once. The text 12.7 is cut to 12 for the integer and kept as a
// fraction in Double and Float. The number 0x12345 keeps its low bits where the target is too
// small: 0x45 in a byte and 0x2345 in a word.
TEST_F(ValueNodes, TypecastConvertsToEveryNumberKind) {
  PictureProcessTypecast cast;
  auto text = Text(L"12.7");
  ASSERT_EQ(cast.SetInputInterface(0, Pin(text.get())), 0u);
  EXPECT_EQ(cast.GetInputInterfaceType(0), DataType::String);
  cast.Proceed();
  EXPECT_EQ(cast.m_DWord.value, 12u);
  EXPECT_DOUBLE_EQ(cast.m_Double.value, 12.7);
  EXPECT_FLOAT_EQ(cast.m_Float.value, 12.7f);

  auto big = DWord(0x12345);
  ASSERT_EQ(cast.SetInputInterface(0, Pin(big.get())), 0u);
  cast.Proceed();
  EXPECT_EQ(cast.m_Byte.value, 0x45);
  EXPECT_EQ(cast.m_Word.value, 0x2345);
  EXPECT_EQ(cast.m_QWord.value, 0x12345u);
  EXPECT_DOUBLE_EQ(cast.m_Double.value, double(0x12345));

  IFMatrix matrix;
  EXPECT_EQ(cast.SetInputInterface(0, Pin(&matrix)), ProcessResultBadType);
  EXPECT_EQ(cast.SetInputInterface(1, Pin(big.get())), ProcessResultBadIndex);
  // Without input the outputs keep their values.
  cast.SetInputInterface(0, IFStruct{0, nullptr, nullptr});
  cast.Proceed();
  EXPECT_EQ(cast.m_Byte.value, 0x45);
}

// One row of the arithmetic table. The operands are functions and not values, so each case makes
// and owns fresh objects.
struct ArithmeticCase {
  const char* what;
  bool subtract;
  std::function<std::unique_ptr<IFData>()> input0;
  std::function<std::unique_ptr<IFData>()> parameter;  // null: none set
  // Decides whether the parameter or the input is set last, which in these cases decides the kind
  // of the output.
  bool parameterFirst;
  uint32_t outputKind;
  double expected;  // the output value as a double (QWord compared exactly below)
  // Compared for the integer kinds alone; the rows with a Double result leave it at 0 or unused.
  uint64_t expectedBits;
};

TEST_F(ValueNodes, ArithmeticCases) {
  // 7 * 2.5 is 17.5, yet 17 is expected in both orders: the product is cut to the integer input's
  // kind even when the output is a Double. 0x8000000000000001 * 4 is 2^65 + 4, of which 64 bits
  // keep 4. 3 - 5 as a DWord wraps to 0xFFFFFFFE.
  const ArithmeticCase cases[] = {
      {"coefficient 1 alone", false, [] { return DWord(7); }, nullptr, false, DataType::DWord, 7, 7},
      {"parameter set last", false, [] { return DWord(7); }, [] { return Double(2.5); }, false, DataType::Double, 17, 0},
      {"DWord connected last", false, [] { return DWord(7); }, [] { return Double(2.5); }, true, DataType::DWord, 17, 17},
      {"QWord product wraps", false, [] { return QWord(0x8000000000000001ull); }, [] { return QWord(4); }, true,
       DataType::QWord, 4, 4},
      {"doubles", false, [] { return Double(1.5); }, [] { return Double(3); }, false, DataType::Double, 4.5, 0},
      {"subtract nothing", true, [] { return Double(5.5); }, nullptr, false, DataType::Double, 5.5, 0},
      {"DWord minus Double wraps", true, [] { return DWord(3); }, [] { return Double(5.0); }, true, DataType::DWord,
       double(0xFFFFFFFEu), 0xFFFFFFFEu},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<PictureProcessArithmetic> node;
    if (c.subtract) node = std::make_unique<PictureProcessSubtractor>();
    else node = std::make_unique<PictureProcessMultiplier>();
    auto a = c.input0();
    auto p = c.parameter ? c.parameter() : nullptr;
    if (p && c.parameterFirst) {
      ASSERT_EQ(node->SetParameter(0, p->kind, p.get()), 0u);
    }
    ASSERT_EQ(node->SetInputInterface(0, Pin(a.get())), 0u);
    if (p && !c.parameterFirst) {
      ASSERT_EQ(node->SetParameter(0, p->kind, p.get()), 0u);
    }
    node->Proceed();
    ASSERT_EQ(node->GetOutputInterfaceType(0), c.outputKind);
    IFData* out = node->GetOutputInterface(0).data;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->kind, c.outputKind);
    IFDouble asDouble;
    // Copy converts whatever kind the output has, so one comparison serves all rows.
    asDouble.Copy(out);
    EXPECT_DOUBLE_EQ(asDouble.value, c.expected);
    if (c.outputKind != DataType::Double) {
      // A double holds integers exactly just up to 2^53, so integer results are compared once more
      // as 64-bit values.
      IFQWord bits;
      bits.Copy(out);
      EXPECT_EQ(bits.value, c.expectedBits);
    }
    // The two nodes differ here: the subtractor reports success, while the multiplier still shows
    // waiting after a run.
    EXPECT_STREQ(node->m_Status.load(), c.subtract ? L"successful" : L"waiting");
  }
}

TEST_F(ValueNodes, ArithmeticRefusals) {
  PictureProcessMultiplier mul;
  PictureProcessSubtractor sub;
  auto text = Text(L"1");
  IFMatrix matrix;
  EXPECT_EQ(mul.SetInputInterface(0, Pin(text.get())), ProcessResultBadType);
  EXPECT_EQ(mul.SetInputInterface(0, Pin(&matrix)), ProcessResultBadType);
  // The matrix refused by the multiplier two lines above is accepted by the subtractor, which also
  // works element by element.
  EXPECT_EQ(sub.SetInputInterface(0, Pin(&matrix)), 0u);
  EXPECT_EQ(mul.SetInputInterface(2, Pin(&matrix)), ProcessResultBadIndex);
  EXPECT_EQ(mul.SetParameter(1, DataType::Double, text.get()), ProcessResultBadIndex);
  IFImage image;
  EXPECT_EQ(mul.SetParameter(0, DataType::Image, &image), ProcessResultBadType);
  EXPECT_EQ(mul.GetParameterType(0), DataType::Double);
  EXPECT_EQ(mul.GetParameter(0).data, &mul.m_Coefficient);
  EXPECT_EQ(mul.GetParameterType(1), 0u);
}

// Cells set in one matrix alone count as 0 in the other: (1, 0) gives 2 - 5 = -3, (1, 1) gives 0 -
// 1 = -1, and (0, 0) stays 1.
TEST_F(ValueNodes, SubtractorTakesMatricesElementByElement) {
  PictureProcessSubtractor sub;
  IFMatrix a, b;
  a.Set(0, 0, 1.0);
  a.Set(1, 0, 2.0);
  b.Set(1, 0, 5.0);
  b.Set(1, 1, 1.0);
  ASSERT_EQ(sub.SetInputInterface(0, Pin(&a)), 0u);
  ASSERT_EQ(sub.SetInputInterface(1, Pin(&b)), 0u);
  sub.Proceed();
  auto* out = As<IFMatrix>(sub.GetOutputInterface(0).data);
  ASSERT_NE(out, nullptr);
  EXPECT_DOUBLE_EQ(out->Get(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(out->Get(1, 0), -3.0);
  EXPECT_DOUBLE_EQ(out->Get(1, 1), -1.0);
  EXPECT_DOUBLE_EQ(out->Get(0, 1), 0.0);

  // Blocks far apart: the work is bounded by the subtrahend's block, not the space between.
  IFMatrix far;
  // A block spanning both matrices would have about 2000000000 * 2000000000 cells, so a loop over
  // it would not end in any useful time.
  far.Set(2000000000, -2000000000, 1.0);
  ASSERT_EQ(sub.SetInputInterface(1, Pin(&far)), 0u);
  sub.Proceed();
  EXPECT_STREQ(sub.m_Status.load(), L"successful");
}

// Connected nodes hold plain pointers to an output value, so a node may not destroy that value
// when its output kind changes. The test switches DWord to QWord and back, and expects the first
// pointer to stay readable and to be handed out again.
TEST_F(ValueNodes, OutputValuesOutliveKindChanges) {
  PictureProcessMultiplier mul;
  auto dw = DWord(6);
  auto qw = QWord(6);
  auto other = DWord(2);
  ASSERT_EQ(mul.SetInputInterface(0, Pin(dw.get())), 0u);
  IFData* consumerView = mul.GetOutputInterface(0).data;  // what a connected node holds
  ASSERT_EQ(mul.SetInputInterface(0, Pin(other.get())), 0u);
  EXPECT_EQ(mul.GetOutputInterface(0).data, consumerView) << "same kind: same value";
  ASSERT_EQ(mul.SetInputInterface(0, Pin(qw.get())), 0u);
  EXPECT_NE(mul.GetOutputInterface(0).data, consumerView);
  mul.Proceed();
  EXPECT_EQ(consumerView->kind, DataType::DWord);  // still alive (ASan checks the read)
  ASSERT_EQ(mul.SetInputInterface(0, Pin(dw.get())), 0u);
  EXPECT_EQ(mul.GetOutputInterface(0).data, consumerView) << "the kind came back";

  PictureProcessSelect select;
  IFList strings, numbers;
  strings.New(DataType::String, 2);
  numbers.New(DataType::DWord, 1);
  ASSERT_EQ(select.SetInputInterface(0, Pin(&strings)), 0u);
  // Taken while the list holds strings and read again after a list of numbers has changed the
  // output kind.
  IFData* item = select.GetOutputInterface(0).data;
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(select.SetInputInterface(0, Pin(&numbers)), 0u);
  EXPECT_EQ(select.GetOutputInterfaceType(0), DataType::DWord);
  EXPECT_EQ(item->kind, DataType::String);
}

TEST_F(ValueNodes, SelectItemStatusAndProgress) {
  PictureProcessSelect select;
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"empty inputs");
  EXPECT_EQ(select.m_Progress.load(), 0u);
  EXPECT_EQ(select.GetOutputInterfaceType(0), 0u);

  IFList list;
  list.New(DataType::String, 0);
  // The temporary text ends with the statement, so the list needs a copy of its own for the later
  // lookup to work.
  for (const wchar_t* s : {L"a", L"b", L"c"}) list.Add(Text(s).get());
  auto index = DWord(1);
  ASSERT_EQ(select.SetInputInterface(0, Pin(&list)), 0u);
  ASSERT_EQ(select.SetInputInterface(1, Pin(index.get())), 0u);
  EXPECT_EQ(select.GetOutputInterfaceType(0), DataType::String);
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"successful");
  EXPECT_EQ(Str(select.GetOutputInterface(0).data), L"b");
  // The pin holds the address of the index, so changing the value in place is seen by the next
  // run. Three items have the indices 0 to 2, which makes 3 the first one out of range; the run
  // still counts as done, with progress 1000.
  index->value = 3;
  select.Proceed();
  EXPECT_STREQ(select.m_Status.load(), L"out of range");
  EXPECT_EQ(select.m_Progress.load(), 1000u);
  select.Reset();
  EXPECT_EQ(Str(select.GetOutputInterface(0).data), L"");
  EXPECT_STREQ(select.m_Status.load(), L"waiting");
}

// --- String node --------------------------------------------------------------------------

std::wstring Build(const std::wstring& format, const std::vector<IFData*>& inputs,
                   PictureProcessString* into = nullptr) {
  // Without `into` a local node is used; callers that want to look at pins or status afterwards
  // pass their own.
  PictureProcessString own;
  PictureProcessString& node = into ? *into : own;
  auto f = Text(format);
  // The format has to be set first, because its tags decide which input pins exist.
  EXPECT_EQ(node.SetParameter(0, DataType::String, f.get()), 0u);
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i]) {
      // Pin 0 is the format itself, so the first tag's value goes to pin 1. A null entry leaves
      // its pin unconnected.
      EXPECT_EQ(node.SetInputInterface(static_cast<uint32_t>(i + 1), Pin(inputs[i])), 0u) << i;
    }
  node.Proceed();
  return Str(node.m_Output);
}

TEST_F(ValueNodes, FormatTable) {
  auto seven = DWord(7);
  auto half = Double(2.5);
  auto value = Text(L"abcdef");
  const struct {
    const wchar_t* format;
    std::vector<IFData*> inputs;
    const wchar_t* expected;
    // One for the format plus one for each tag that takes a value.
    uint32_t pins;
  } cases[] = {
      {L"a{{b}}c", {}, L"a{b}c", 1},
      {L"{int ???}-{flt}", {seven.get(), half.get()}, L"007-2.500000", 3},
      {L"{int ???}-{flt}", {seven.get(), nullptr}, L"007-", 3},
      {L"{str ??x*}", {value.get()}, L"abdef", 2},
      {L"{str <pre>*}", {value.get()}, L"preabcdef", 2},
      {L"{str [XY]*}", {value.get()}, L"XYcdef", 2},
      {L"{str}", {value.get()}, L"abcdef", 2},
      {L"{ str}", {}, L"{ str}", 1},
      {L"a-b-c{\"-\"rpl\"+\"}", {}, L"a+b+c", 1},
      {L"a-b{\"-\"rpl\"+\"}-c", {}, L"a+b-c", 1},
      {L"x{'int'}y", {}, L"x{'int'}y", 1},
      {L"open {str", {}, L"open {str", 1},
      {L"{str}/{int ??}.{str}", {value.get(), seven.get(), nullptr}, L"abcdef/07.", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.format));
    PictureProcessString node;
    EXPECT_EQ(Build(c.format, c.inputs, &node), c.expected);
    EXPECT_EQ(node.GetInputInterfaceCnt(), c.pins);
    // After a run the status line shows the text that was built.
    EXPECT_EQ(std::wstring(node.m_Status.load()), c.expected);
  }
}

TEST_F(ValueNodes, NumberRenderingsMatchPython) {
  TempDir dir;
  const int64_t ints[] = {0, 7, -7, 123456, -123456789012LL, INT64_MIN, INT64_MAX};
  const double floats[] = {0.0, 2.5, -0.5, 3.14159265358979, 1e20, -1234567.8915, 1e-7};
  std::string args;
  std::wstring ours;
  for (int64_t v : ints) {
    for (int digits : {0, 1, 3, 8}) {
      // Negative numbers travel as the bit pattern of an unsigned QWord, and the int tag has to
      // read them as signed again.
      auto q = QWord(static_cast<uint64_t>(v));
      // The number of question marks is the least width, with the sign counted as in Python: -7
      // with three places gives -07. Zero places use the bare tag.
      const std::wstring format = digits ? L"{int " + std::wstring(digits, L'?') + L"}" : L"{int}";
      ours += Build(format, {q.get()}) + L"\n";
      args += "print('%0*d' % (" + std::to_string(digits) + ", " + std::to_string(v) + "))\n";
    }
  }
  for (double v : floats) {
    auto d = Double(v);
    ours += Build(L"{flt}", {d.get()}) + L"\n";
    // 17 significant digits are enough to restore any double exactly, so Python formats the same
    // value and not a rounded neighbour.
    args += "print('%f' % " + platform::Format("%.17g", v) + ")\n";
  }
  // All 28 integer and 7 floating-point lines go through one Python run, and the joined text is
  // compared as a whole.
  EXPECT_EQ(Utf8(ours), Python(dir, args));
}

TEST_F(ValueNodes, PinsFollowTheFormat) {
  PictureProcessString node;
  auto s = Text(L"x");
  auto n = DWord(5);
  auto d = Double(1.0);
  Build(L"{str}{int}", {s.get(), n.get()}, &node);
  EXPECT_EQ(node.GetInputInterfaceType(1), DataType::String);
  EXPECT_EQ(node.GetInputInterfaceType(2), DataType::QWord);
  EXPECT_EQ(node.SetInputInterface(2, Pin(d.get())), 0u) << "a QWord pin takes any number";
  EXPECT_EQ(node.SetInputInterface(1, Pin(n.get())), ProcessResultBadType);
  auto f = Text(L"{str}!");
  ASSERT_EQ(node.SetParameter(0, DataType::String, f.get()), 0u);
  EXPECT_EQ(node.GetInputInterfaceCnt(), 2u);
  EXPECT_EQ(node.GetInputInterface(1).data, s.get()) << "same index and kind: kept";
  // No Proceed comes between the new format and this check: setting the format already rebuilds
  // the output.
  EXPECT_EQ(Str(node.m_Output), L"x!");
  EXPECT_EQ(node.SetInputInterface(2, Pin(n.get())), ProcessResultBadIndex);
  auto g = Text(L"{flt}");
  // Pin 1 is now a number pin, so the text that was connected to it cannot stay.
  ASSERT_EQ(node.SetParameter(0, DataType::String, g.get()), 0u);
  EXPECT_EQ(node.GetInputInterface(1).data, nullptr) << "another kind: dropped";
}

TEST_F(ValueNodes, StatusShowsAtMost255Characters) {
  PictureProcessString node;
  const std::wstring longText(300, L'q');
  // The limit applies to the status alone; the output keeps all 300 characters.
  EXPECT_EQ(Build(longText, {}, &node), longText);
  EXPECT_EQ(std::wstring(node.m_Status.load()), longText.substr(0, 255));
  node.Reset();
  EXPECT_STREQ(node.m_Status.load(), L"waiting");
}

TEST_F(ValueNodes, LookUpTableTagListsTheTable) {
  IFLUT8 table;
  IFString listing;
  listing.Copy(&table);
  EXPECT_EQ(Build(L"[{lut8}]", {&table}), L"[" + Str(listing) + L"]");
}

// --- Shell node ----------------------------------------------------------------------------

// Runs a shell node with `format` (wrapped as "( format ) > file"), every String pin holding
// `value` and every QWord pin `number`; what the command wrote, and the node's status.
struct ShellRun {
  std::string output;
  std::wstring status;
  uint32_t progress = 0;
  // The redirection creates the file as soon as the shell runs, even if the command prints
  // nothing, so false means that no command was started.
  bool wrote = false;
};

// The files live in a directory that ends with this function, so the output is read into the
// result before returning.
ShellRun RunShellNode(const std::wstring& format, const std::wstring& value, uint64_t number = 41) {
  TempDir dir;
  const std::string out = dir.File("out.txt");
  PictureProcessShell shell;
  // The line feed before the closing bracket keeps it on a line of its own. A format ending in a
  // comment or in a here-document's delimiter would otherwise swallow it.
  auto f = Text(L"( " + format + L"\n) > '" + W(out) + L"'");
  auto text = Text(value);
  auto qword = QWord(number);
  EXPECT_EQ(shell.SetParameter(0, DataType::String, f.get()), 0u);
  // Runs from 1 because pin 0 is the format. The pins exist since the SetParameter call above.
  for (uint32_t pin = 1; pin < shell.GetInputInterfaceCnt(); ++pin)
    EXPECT_EQ(shell.SetInputInterface(pin, Pin(shell.GetInputInterfaceType(pin) == DataType::String
                                                   ? static_cast<IFData*>(text.get())
                                                   : qword.get())),
              0u);
  shell.Proceed();
  ShellRun run;
  run.status = shell.m_Status.load();
  run.progress = shell.m_Progress.load();
  run.wrote = Exists(out);
  const std::vector<uint8_t> bytes = igtest::ReadFile(out);
  run.output.assign(bytes.begin(), bytes.end());
  return run;
}

// What /bin/sh prints for a command written by hand with the value as "$1".
std::string ShellOracle(const std::string& command, const std::wstring& value) {
  platform::Process sh;
  platform::ProcessOptions options;
  options.captureStderr = false;
  std::string out;
  // The arguments after the command become $0 and $1, so "sh" just fills $0. The value travels as
  // an argument of its own and is not parsed as shell text.
  if (!sh.Start(std::vector<std::string>{"/bin/sh", "-c", "( " + command + "\n)", "sh", Utf8(value)}, options) ||
      !sh.ReadAllOutput(&out, nullptr))
    ADD_FAILURE() << "cannot run /bin/sh";
  return out;
}

// Every value reaches the command intact in every quoting context of the shell: the output of
// the node's command equals that of the same command written by hand with "$1" quoted for its
// place (outside quotes, in single and double quotes, in command substitutions of both forms,
// nested, after a backslash or a dollar sign, in here-documents plain, quoted and tab-stripped,
// in ${...} words, in case patterns inside $( ), in a comment). Nothing of a value runs.
TEST_F(ValueNodes, ShellValuesArriveIntactInEveryContext) {
  TempDir dir;
  // The values try to create this file from several quoting positions. It must still be absent
  // after both runs of each value.
  const std::string victim = dir.File("pwned");
  const std::wstring touch = L"touch " + W(victim);
  // Among them are blanks and a wildcard, all kinds of quotes and substitutions, line feeds at the
  // start and inside, a lone dollar sign and backslash, something that looks like an option, the
  // here-document's own delimiter, and characters outside ASCII.
  const std::wstring values[] = {
      L"/tmp/my file*.tif",
      L"it's $(" + touch + L") `" + touch + L"` \"q\" \\ ${x} $1; " + touch + L" '; " + touch + L"; ' \"; " + touch + L"; \"",
      L"  two  spaces\tand a tab \nline 2\n" + touch,
      L"\nleading line end",
      L"$",
      L"\\",
      L"-n",
      L"EOF\n" + touch + L"\nEOF",
      L"Gr\u00FC\u00DFe \u2603 ${1}",
  };
  struct Case {
    const wchar_t* format;
    const char* oracle;
  };
  // Double braces in a format stand for single ones, so ${{x:-{str}}} reaches the shell as
  // ${x:-value}. The oracle writes nested substitutions with $( ) where the format uses
  // backquotes, since both mean the same and $( ) needs no extra escaping. The tag {str[x]*} puts
  // x in place of the first character, which by hand is "x${1#?}".
  const Case cases[] = {
      {L"printf '%s|' {str} '{str}' \"{str}\" \"<{str}>\" {str[x]*}",
       R"~(printf '%s|' "$1" "$1" "$1" "<$1>" "x${1#?}")~"},
      {L"printf '%s|' \"$(printf '%s' {str})\" \"$(printf '%s' \"{str}\")\" $(printf '%s' \"{str}\")",
       R"~(printf '%s|' "$(printf '%s' "$1")" "$(printf '%s' "$1")" $(printf '%s' "$1"))~"},
      {L"printf '%s|' \"$(basename -- \"{str}\")\"", R"~(printf '%s|' "$(basename -- "$1")")~"},
      {L"printf '%s|' \"`printf '%s' {str}`\" `printf '%s' \"{str}\"` \"`printf '%s' '{str}'`\"",
       R"~(printf '%s|' "$(printf '%s' "$1")" $(printf '%s' "$1") "$(printf '%s' "$1")")~"},
      {L"printf '%s|' \"$(printf '%s' \"$(printf '%s' {str})\")\" \"$(printf '%s' \"`printf '%s' {str}`\")\"",
       R"~(printf '%s|' "$(printf '%s' "$(printf '%s' "$1")")" "$(printf '%s' "$(printf '%s' "$1")")")~"},
      {L"printf '%s|' \"`printf '%s' \\\"\\`printf '%s' {str}\\`\\\"`\"",
       R"~(printf '%s|' "$(printf '%s' "$(printf '%s' "$1")")")~"},
      {L"printf '%s|' \\{str} x\\{str}", R"~(printf '%s|' "$1" "x$1")~"},
      {L"printf '%s|' ${str} \"${str}\"", R"~(printf '%s|' "\$$1" "\$$1")~"},
      {L"cat <<EOF\n{str}|\"{str}\"|'{str}'|$(printf '%s' {str})\nEOF",
       "cat <<EOF\n$1|\"$1\"|'$1'|$(printf '%s' \"$1\")\nEOF"},
      {L"cat <<-EOF\n\t{str}\n\tEOF\nprintf '%s|' \"$(cat <<X\n{str}\nX\n)\"",
       "printf '%s\\n' \"$1\"\nprintf '%s|' \"$(printf '%s\\n' \"$1\")\""},
      {L"printf '%s|' \"${{x:-{str}}}\" ${{x:-{str}}}", R"~(printf '%s|' "${x:-$1}" ${x:-"$1"})~"},
      {L"printf '%s|' \"$(case {str} in *) printf '%s' {str};; esac)\" {str} # {str}",
       R"~(printf '%s|' "$(case "$1" in *) printf '%s' "$1";; esac)" "$1")~"},
      {L"printf '%s|' \"$(case {str} in (x|esac) printf no;; *) printf '%s' {str};; esac)\" \"{str}\"",
       R"~(printf '%s|' "$(case "$1" in (x|esac) printf no;; *) printf '%s' "$1";; esac)" "$1")~"},
  };
  for (const std::wstring& v : values) {
    SCOPED_TRACE("value " + Utf8(v));
    // All cases in one command (one run of the node, one of the shell), each case's output on
    // lines of its own.
    std::wstring format;
    std::string oracle;
    for (const Case& c : cases) {
      // The separator line after each case keeps outputs apart, so a shift in one case cannot be
      // hidden by the next.
      format += std::wstring(c.format) + L"\nprintf '\\n--\\n'\n";
      oracle += std::string(c.oracle) + "\nprintf '\\n--\\n'\n";
    }
    // Inside double quotes a backslash escapes only $ ` " \ and the line end: before other
    // characters it stays.
    const bool escaped = !v.empty() && std::wstring(L"$`\"\\\n").find(v[0]) != std::wstring::npos;
    format += L"printf '%s|' \"\\{str}\"\n";
    oracle += escaped ? R"~(printf '%s|' "$1")~" "\n" : R"~(printf '%s|' "\\$1")~" "\n";
    const ShellRun run = RunShellNode(format, v);
    EXPECT_EQ(run.progress, 1000u);
    EXPECT_EQ(run.output, ShellOracle(oracle, v));
    // Nothing runs inside a quoted here-document: the value is its text, unless it would end
    // the document or hold its delimiter line.
    const ShellRun quoted = RunShellNode(L"cat <<'EOF'\n{str}\nEOF", v);
    // One of the values contains the delimiter as a line and has to be refused. The others must
    // come out unchanged, followed by the line feed that ends the document's line.
    if (v.find(L"EOF\n") == std::wstring::npos) {
      EXPECT_EQ(quoted.output, ShellOracle("printf '%s\\n' \"$1\"", v));
    } else {
      EXPECT_STREQ(quoted.status.c_str(), L"fatal error");
      EXPECT_FALSE(quoted.wrote) << "refused: nothing runs";
    }
    EXPECT_FALSE(Exists(victim));
  }
  // Numbers in arithmetic.
  EXPECT_EQ(RunShellNode(L"printf '%s|' $(( {int} + 1 )) \"$(( {int} * 2 ))\"", L"", 41).output, "42|82|");
}

// A value that cannot arrive intact is refused before anything runs: a quoted here-document's
// delimiter line or stripped tabs made by a value, a value in a delimiter.
TEST_F(ValueNodes, ShellRefusesWhatCannotArriveIntact) {
  // In turn: the value is the delimiter line, the value completes it together with the format's E,
  // its leading tab would be stripped by <<-, and the value is the delimiter. The leading printf
  // would leave output behind if the shell ran at all.
  const struct {
    const wchar_t* format;
    const wchar_t* value;
  } cases[] = {
      {L"printf x; cat <<'EOF'\n{str}\nEOF", L"EOF"},
      {L"printf x; cat <<'EOF'\nE{str}\nEOF", L"OF"},
      {L"printf x; cat <<-'EOF'\n{str}\nEOF", L"\tleading tab"},
      {L"printf x; cat <<{str}\nx\n", L"EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.format));
    const ShellRun run = RunShellNode(c.format, c.value);
    EXPECT_STREQ(run.status.c_str(), L"fatal error");
    EXPECT_EQ(run.progress, 0u);
    EXPECT_FALSE(run.wrote);
  }
  // Here-documents inside command substitutions inside here-documents, 70 deep: refused (the
  // scanner's depth is bounded); 8 deep: the value arrives.
  auto nestedDocs = [](int depth) {
    std::wstring format = L"printf '%s' {str}";
    for (int k = depth; k-- > 0;) {
      const std::wstring e = L"E" + std::to_wstring(k);
      format = L"cat <<" + e + L"\n$(" + format + L"\n)\n" + e;
    }
    return format;
  };
  const ShellRun deep = RunShellNode(nestedDocs(70), L"v");
  EXPECT_STREQ(deep.status.c_str(), L"fatal error");
  EXPECT_FALSE(deep.wrote);
  // Each substitution drops the trailing line feed and each cat adds one back, so a single one is
  // left at the end.
  EXPECT_EQ(RunShellNode(nestedDocs(8), L"v a").output, "v a\n");
  // The same here-document takes a value that does not end it.
  EXPECT_EQ(RunShellNode(L"cat <<-'EOF'\n{str}\nEOF", L"EOF is here\n$(x)").output, "EOF is here\n$(x)\n");
}

// A shell that cannot start (an argument beyond the kernel's limit for one argument) is a
// failure of the node, not a run.
TEST_F(ValueNodes, ShellThatCannotStartFailsTheNode) {
  const std::wstring huge(300000, L'v');
  // The limit is exceeded in two ways: by a value passed through a tag, and by the literal text of
  // the format, which has no tag at all. On Linux one argument usually may have 131072 bytes,
  // which lies between the 300000 here and the 100000 below.
  for (const std::wstring& format : {std::wstring(L"printf '%s' {str}"), L"printf '%s' '" + huge + L"'"}) {
    const ShellRun run = RunShellNode(format, huge);
    EXPECT_STREQ(run.status.c_str(), L"fatal error");
    EXPECT_EQ(run.progress, 0u);
    EXPECT_FALSE(run.wrote);
  }
  // Within the limit the same runs.
  const std::wstring large(100000, L'v');
  EXPECT_EQ(RunShellNode(L"printf '%s' {str}", large).output, Utf8(large));
}

// As documented: the shell node's format is command text, so a format fed from data (a String
// node's output on the format pin) runs that data as shell syntax, while the same value passed
// through a tag of the shell node's own format arrives as a value.
TEST_F(ValueNodes, ShellFormatFedFromDataRunsAsCommand) {
  TempDir dir;
  const std::wstring name = L"a.tif; touch '" + W(dir.File("ran")) + L"'";
  auto found = Text(name);
  PictureProcessString string;
  // The colon command does nothing with its arguments, so a file can appear just when the text
  // after the semicolon runs as a second command.
  auto format = Text(L": {str}");
  ASSERT_EQ(string.SetParameter(0, DataType::String, format.get()), 0u);
  ASSERT_EQ(string.SetInputInterface(1, Pin(found.get())), 0u);
  PictureProcessShell fedFromData;
  // The String node is not run first, so this relies on its output being built when the value is
  // connected.
  ASSERT_EQ(fedFromData.SetInputInterface(0, string.GetOutputInterface(0)), 0u);
  fedFromData.Proceed();
  EXPECT_TRUE(Exists(dir.File("ran"))) << "data in the format is command text";

  // The marker of the first half has to go, or the last check would find it.
  std::remove(dir.File("ran").c_str());
  PictureProcessShell tagged;
  ASSERT_EQ(tagged.SetParameter(0, DataType::String, format.get()), 0u);
  ASSERT_EQ(tagged.SetInputInterface(1, Pin(found.get())), 0u);
  tagged.Proceed();
  EXPECT_EQ(tagged.m_Progress.load(), 1000u);
  EXPECT_FALSE(Exists(dir.File("ran"))) << "a tag's value is a value";
}

TEST_F(ValueNodes, ShellRunsTheAuthorsCommandAndNothingWhenDisabled) {
  TempDir dir;
  PictureProcessShell shell;
  // Two files are created, one named in the format and one through the tag. The second name
  // contains a blank, so it appears as one file just when the value arrives as a single word.
  auto format = Text(L"touch '" + platform::Utf8ToWide(dir.File("a")) + L"' && touch " + L"{str}");
  auto value = Text(platform::Utf8ToWide(dir.File("with space.txt")));
  ASSERT_EQ(shell.SetParameter(0, DataType::String, format.get()), 0u);
  ASSERT_EQ(shell.SetInputInterface(1, Pin(value.get())), 0u);
  shell.Disable();
  shell.Proceed();
  EXPECT_STREQ(shell.m_Status.load(), L"disabled");
  EXPECT_FALSE(Exists(dir.File("a")));
  shell.Enable();
  shell.Proceed();
  EXPECT_TRUE(Exists(dir.File("a")));
  EXPECT_TRUE(Exists(dir.File("with space.txt")));
  // The output shows the format with the plain value in place of the five characters of {str},
  // without the quoting that the shell needs.
  EXPECT_EQ(Str(shell.m_Output), Str(*format).substr(0, Str(*format).size() - 5) + Str(*value));
  EXPECT_EQ(shell.GetID(), 0x7FFF0009u);
}

// --- String Saver --------------------------------------------------------------------------

TEST_F(ValueNodes, StringSaverAppendsLinesWithCrLf) {
  TempDir dir;
  // The path is given with backslashes. The saver has to turn them into slashes, both to reach the
  // file and in the name it shows.
  std::string windowsForm = dir.File("log.txt");
  for (char& c : windowsForm)
    if (c == '/') c = '\\';
  PictureProcessSaveString saver;
  auto name = Text(platform::Utf8ToWide(windowsForm));
  auto line = Text(L"Gr\u00FC\u00DFe 1");
  ASSERT_EQ(saver.SetParameter(0, DataType::String, name.get()), 0u);
  ASSERT_EQ(saver.SetInputInterface(1, Pin(line.get())), 0u);
  saver.Proceed();
  EXPECT_STREQ(saver.m_Status.load(), L"successful");
  // Changes the connected text in place; the second run has to append to the file and not start it
  // again.
  line->Set(L"two", 0);
  saver.Proceed();
  const std::vector<uint8_t> bytes = igtest::ReadFile(dir.File("log.txt"));
  // Text is stored as UTF-8 with CR LF after each line. The literal is split after \x9F because
  // the following e would otherwise be read as another hex digit.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Gr\xC3\xBC\xC3\x9F" "e 1\r\ntwo\r\n");
  EXPECT_EQ(Str(saver.m_FileName), platform::Utf8ToWide(dir.File("log.txt")));

  auto empty = Text(L"");
  ASSERT_EQ(saver.SetParameter(0, DataType::String, empty.get()), 0u);
  saver.Proceed();
  EXPECT_STREQ(saver.m_Status.load(), L"nothing to do");
  // The name of a directory cannot be opened for writing, which has to end as an error and not as
  // nothing to do.
  auto folder = Text(platform::Utf8ToWide(dir.File("")));
  ASSERT_EQ(saver.SetParameter(0, DataType::String, folder.get()), 0u);
  saver.Proceed();
  EXPECT_STREQ(saver.m_Status.load(), L"fatal error");
  // The object is a text, but the kind passed along says DWord, and that is what gets refused.
  EXPECT_EQ(saver.SetParameter(0, DataType::DWord, empty.get()), ProcessResultBadType);
  EXPECT_EQ(saver.SetParameter(1, DataType::String, empty.get()), ProcessResultBadIndex);
}

}  // namespace
