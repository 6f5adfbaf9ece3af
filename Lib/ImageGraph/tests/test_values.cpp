// Typed values: the converting copy as one table, byte layouts decoded by python3's struct,
// short blocks, histograms, tables, features and listings.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <type_traits>

#include "Platform/Numbers.h"
#include "RasterImage/RasterImage.h"
#include "TestSupport.h"

namespace {

using namespace igtest;

// Exercises the IFData value classes through factory-built objects: converting between kinds,
// saving and reading bytes, printing, and ownership of keys, images and bins. Three tables drive
// parameterised tests; a row holds a function that builds its value while the test runs, and the
// test takes ownership of the result. Conversions are compared as text made by Describe, while
// saved layouts go through a temporary file and are decoded outside the C++ code. The fixtures
// call RegisterKinds before their tests, because values are constructed by kind number. The locale
// test changes process-wide state and puts it back before it asserts.
static_assert(!std::is_copy_constructible_v<IFList>);
static_assert(!std::is_copy_assignable_v<IFDWord>);
// IFString is the exception among these three: it may be copy constructed, while a list may not
// and a DWord cannot be assigned. Elsewhere content moves through Copy, which can refuse.
static_assert(std::is_copy_constructible_v<IFString>);

// Fixture for the tests that need no table. Conversion, Layout and Listing repeat the registration
// because a test filter may run any suite alone.
class Values : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

std::unique_ptr<IFData> Make(uint32_t kind) { return std::unique_ptr<IFData>(PictureProcessMaster::ConstructDataType(kind)); }

// Text of a value's content, for the table.
std::string Describe(IFData* v) {
  using platform::Format;
  // Casts on a null pointer give null, so a null value falls through to "?", as does a kind
  // without a branch here. A new kind in the conversion table needs its own branch, or its content
  // cannot be told apart.
  if (auto* p = dynamic_cast<IFByte*>(v)) return Format("%u", p->value);
  if (auto* p = dynamic_cast<IFWord*>(v)) return Format("%u", p->value);
  if (auto* p = dynamic_cast<IFDWord*>(v)) return Format("%u", p->value);
  if (auto* p = dynamic_cast<IFQWord*>(v)) return Format("%llu", static_cast<unsigned long long>(p->value));
  // Nine significant digits identify a float and seventeen a double, so the text shows rounding:
  // 0.1 stored as float and widened prints 0.10000000149011612.
  if (auto* p = dynamic_cast<IFFloat*>(v)) return Format("%.9g", static_cast<double>(p->value));
  if (auto* p = dynamic_cast<IFDouble*>(v)) return Format("%.17g", p->value);
  if (auto* p = dynamic_cast<IFPointInt*>(v))
    return Format("%llu,%llu", static_cast<unsigned long long>(p->x), static_cast<unsigned long long>(p->y));
  if (auto* p = dynamic_cast<IFPointDbl*>(v)) return Format("%.17g,%.17g", p->x, p->y);
  if (auto* p = dynamic_cast<IFLine*>(v)) return Format("%g,%g,%g,%g", p->x1, p->y1, p->x2, p->y2);
  if (auto* p = dynamic_cast<IFEllipse*>(v)) return Format("%g,%g,%g,%g,%g", p->m1x, p->m1y, p->m2x, p->m2y, p->r);
  if (auto* p = dynamic_cast<IFColor8*>(v)) return Format("%d,%d,%d,%d", p->a, p->r, p->g, p->b);
  if (auto* p = dynamic_cast<IFColor16*>(v)) return Format("%d,%d,%d,%d", p->a, p->r, p->g, p->b);
  if (auto* p = dynamic_cast<IFColorLD*>(v)) return Format("%.9g,%.9g,%.9g,%.9g", p->a, p->r, p->g, p->b);
  if (auto* p = dynamic_cast<IFImage*>(v)) return p->image ? "image" : "none";
  if (auto* p = dynamic_cast<IFFeature*>(v)) return Format("%g,%g,%d", p->x, p->y, p->GetKeySize());
  if (auto* p = dynamic_cast<IFMatrix*>(v))
    return Format("%d,%d,%d,%d:%g", p->xmin, p->width, p->ymin, p->height, p->GetSum());
  return "?";
}

// Builds a numeric value of the given kind; the caller owns it. Integer kinds take `u` and
// floating kinds take `d`, so the argument that does not fit the kind is ignored. At most one cast
// matches the kind, and a kind outside these six comes back as constructed.
IFData* Num(uint32_t kind, double d, uint64_t u = 0) {
  IFData* v = PictureProcessMaster::ConstructDataType(kind);
  if (auto* p = dynamic_cast<IFByte*>(v)) p->value = static_cast<uint8_t>(u);
  if (auto* p = dynamic_cast<IFWord*>(v)) p->value = static_cast<uint16_t>(u);
  if (auto* p = dynamic_cast<IFDWord*>(v)) p->value = static_cast<uint32_t>(u);
  if (auto* p = dynamic_cast<IFQWord*>(v)) p->value = u;
  if (auto* p = dynamic_cast<IFFloat*>(v)) p->value = static_cast<float>(d);
  if (auto* p = dynamic_cast<IFDouble*>(v)) p->value = d;
  return v;
}
// U and D choose the argument that matters. Passing an integer kind to D would store 0, since `u`
// defaults to 0.
IFData* U(uint32_t kind, uint64_t u) { return Num(kind, 0, u); }
IFData* D(uint32_t kind, double d) { return Num(kind, d); }
IFData* Text(const wchar_t* t) {
  auto* s = new IFString;
  // A length of 0 takes the whole text up to its terminator, as the expected results for these
  // strings show.
  s->Set(t, 0);
  return s;
}
// With a single cell at 0,0 the sum of the matrix equals `v`, which is what the scalar conversions
// read.
IFData* Matrix(double v) {
  auto* m = new IFMatrix;
  m->Set(0, 0, v);
  return m;
}
// Fills 8-bit and 16-bit colours alike by casting to each channel's own type. Going from 8 to 16
// bits multiplies by 257, so 128 becomes 32896 (0x8080). Going back keeps the high byte, so 0x00FF
// becomes 0.
template <class T>
IFData* Colour(int a, int r, int g, int b) {
  auto* c = new T;
  c->a = static_cast<decltype(c->a)>(a), c->r = static_cast<decltype(c->r)>(r);
  c->g = static_cast<decltype(c->g)>(g), c->b = static_cast<decltype(c->b)>(b);
  return c;
}
// Takes doubles because the int parameters of Colour would cut 0.5 to 0. Scales depend on the
// target: into Color8, 0.5 is multiplied by 255 and 127.5 rounds up to 128; into Color16 there is
// no scaling and 0.5 rounds to 1. NaN gives 0 and values outside the range are clamped. From
// Color16 to ColorLD the level is divided by 257, so 514 gives 2.
IFData* ColourLD(double a, double r, double g, double b) {
  auto* c = new IFColorLD;
  c->a = a, c->r = r, c->g = g, c->b = b;
  return c;
}

// One row of the conversion table. When `ok` is false, `expected` is the untouched default content
// of the destination, so a refusal must also leave it unchanged.
struct ConvertCase {
  const char* name;
  uint32_t destination;
  std::function<IFData*()> source;
  bool ok;
  std::string expected;  // the destination's content afterwards
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles are truncated, limited to what 64 bits hold, then cut to the low bits: 300.7 gives 300
// and 300 - 256 = 44, while -1e30 ends at the lowest signed 64-bit number, whose low byte is 0.
// Text is read as a signed number up to the first character that does not belong to it, so "
// -12abc" gives 256 - 12 = 244 in a byte. For a DWord, text is clamped to the signed 32-bit range,
// hence 2147483648 as the bit pattern of the lowest value.
const ConvertCase kConversions[] = {
    {"ByteFromWordLowBits", DataType::Byte, [] { return U(DataType::Word, 0x1234); }, true, "52"},
    {"ByteFromQWordLowBits", DataType::Byte, [] { return U(DataType::QWord, 0x1FF); }, true, "255"},
    {"ByteFromDoubleTruncatedLowBits", DataType::Byte, [] { return D(DataType::Double, 300.7); }, true, "44"},
    {"ByteFromNegativeDouble", DataType::Byte, [] { return D(DataType::Double, -1.5); }, true, "255"},
    {"ByteFromNaN", DataType::Byte, [] { return D(DataType::Double, kNaN); }, true, "0"},
    {"ByteFromHugeDoubleSaturates", DataType::Byte, [] { return D(DataType::Double, 1e30); }, true, "255"},
    {"ByteFromHugeNegativeDoubleSaturates", DataType::Byte, [] { return D(DataType::Double, -1e30); }, true, "0"},
    {"ByteFromText", DataType::Byte, [] { return Text(L"  -12abc"); }, true, "244"},
    {"ByteFromMatrixSum", DataType::Byte, [] { return Matrix(2.5); }, true, "2"},
    {"ByteFromLineRefused", DataType::Byte, [] { return new IFLine; }, false, "0"},
    {"ByteFromNullRefused", DataType::Byte, [] { return nullptr; }, false, "0"},
    {"WordFromByte", DataType::Word, [] { return U(DataType::Byte, 200); }, true, "200"},
    {"WordFromTextLowBits", DataType::Word, [] { return Text(L"70000"); }, true, "4464"},
    {"WordFromFloat", DataType::Word, [] { return D(DataType::Float, 65536.5); }, true, "0"},
    {"DWordFromText", DataType::DWord, [] { return Text(L"  -12abc"); }, true, "4294967284"},
    {"DWordFromEmptyText", DataType::DWord, [] { return Text(L""); }, true, "0"},
    {"DWordFromTextAboveRange", DataType::DWord, [] { return Text(L"99999999999"); }, true, "2147483647"},
    {"DWordFromTextBelowRange", DataType::DWord, [] { return Text(L"-99999999999"); }, true, "2147483648"},
    {"DWordFromTextPlusSign", DataType::DWord, [] { return Text(L"\t+42 "); }, true, "42"},
    {"DWordFromQWordLowBits", DataType::DWord, [] { return U(DataType::QWord, 0x100000005ull); }, true, "5"},
    {"DWordFromHugeNegativeDouble", DataType::DWord, [] { return D(DataType::Double, -1e300); }, true, "0"},
    {"QWordFromTwoTo64Saturates", DataType::QWord, [] { return D(DataType::Double, 18446744073709551616.0); },
     true, "18446744073709551615"},
    {"QWordFromDoubleAboveTwoTo63", DataType::QWord, [] { return D(DataType::Double, 9.3e18); }, true,
     "9300000000000000000"},
    {"QWordFromNegativeDoubleWraps", DataType::QWord, [] { return D(DataType::Double, -1.0); }, true,
     "18446744073709551615"},
    {"QWordFromNaN", DataType::QWord, [] { return D(DataType::Double, kNaN); }, true, "0"},
    {"QWordFromNegativeText", DataType::QWord, [] { return Text(L"-5"); }, true, "18446744073709551611"},
    {"QWordFromHugeText", DataType::QWord, [] { return Text(L"99999999999999999999"); }, true,
     "9223372036854775807"},
    {"FloatFromQWordUnsigned", DataType::Float, [] { return U(DataType::QWord, ~0ull); }, true, "1.84467441e+19"},
    {"FloatFromHugeDouble", DataType::Float, [] { return D(DataType::Double, 1e300); }, true, "inf"},
    {"FloatFromText", DataType::Float, [] { return Text(L"2.5e3"); }, true, "2500"},
    {"FloatFromMatrix", DataType::Float, [] { return Matrix(-0.25); }, true, "-0.25"},
    {"DoubleFromQWordUnsigned", DataType::Double, [] { return U(DataType::QWord, ~0ull); }, true,
     "1.8446744073709552e+19"},
    {"DoubleFromFloat", DataType::Double, [] { return D(DataType::Float, 0.1); }, true, "0.10000000149011612"},
    {"DoubleFromTextWithTail", DataType::Double, [] { return Text(L"  3.25x"); }, true, "3.25"},
    {"DoubleFromTextWithExponentOfThreeDigits", DataType::Double, [] { return Text(L"1.5E+001"); }, true, "15"},
    {"DoubleFromEmptyText", DataType::Double, [] { return Text(L""); }, true, "0"},
    {"DoubleFromColourRefused", DataType::Double, [] { return new IFColor8; }, false, "0"},
    {"PointIntFromPointDbl", DataType::PointInt,
     [] {
       auto* p = new IFPointDbl;
       // -1.5 truncates to -1, which wraps to 2^64 - 1 in the unsigned coordinate; 2.9 truncates
       // to 2.
       p->x = -1.5, p->y = 2.9;
       return p;
     },
     true, "18446744073709551615,2"},
    {"PointDblFromPointInt", DataType::PointDbl,
     [] {
       auto* p = new IFPointInt;
       // The coordinate is taken as unsigned: the result is about 1.8e19 and not -1.
       p->Set(~0ull, 7);
       return p;
     },
     true, "1.8446744073709552e+19,7"},
    {"LineFromCircleRefused", DataType::Line, [] { return new IFCircle; }, false, "0,0,0,0"},
    {"EllipseFromCircle", DataType::Ellipse,
     [] {
       auto* c = new IFCircle;
       // Both points of the ellipse land on the circle's centre and `r` doubles from 3 to 6.
       c->cx = 1, c->cy = 2, c->r = 3;
       return c;
     },
     true, "1,2,1,2,6"},
    {"Color8FromColor16HighBytes", DataType::Color8, [] { return Colour<IFColor16>(0xFFFF, 0x8080, 0x00FF, 0x0101); },
     true, "255,128,0,1"},
    {"Color16FromColor8", DataType::Color16, [] { return Colour<IFColor8>(255, 128, 0, 1); }, true,
     "65535,32896,0,257"},
    {"Color8FromColorLDHalf", DataType::Color8, [] { return ColourLD(0.5, 0.5, 0.5, 0.5); }, true, "128,128,128,128"},
    {"Color8FromColorLDEdges", DataType::Color8, [] { return ColourLD(kNaN, 2.0, -1.0, 254.5 / 255); }, true,
     "0,255,0,255"},
    {"Color16FromColorLDHalf", DataType::Color16, [] { return ColourLD(0.5, 0.5, 0.5, 0.5); }, true, "1,1,1,1"},
    {"Color16FromColorLDEdges", DataType::Color16, [] { return ColourLD(kNaN, 70000, 0.49, 65534.5); }, true,
     "0,65535,0,65535"},
    {"ColorLDFromColor8", DataType::ColorLD, [] { return Colour<IFColor8>(255, 128, 0, 1); }, true, "255,128,0,1"},
    {"ColorLDFromColor16", DataType::ColorLD, [] { return Colour<IFColor16>(514, 257, 0, 65535); }, true,
     "2,1,0,255"},
    {"ImageFromNullClears", DataType::Image, [] { return nullptr; }, true, "none"},
    {"ImageFromDWordRefused", DataType::Image, [] { return new IFDWord; }, false, "none"},
    {"FeatureFromPointDbl", DataType::Feature,
     [] {
       auto* p = new IFPointDbl;
       // Only the coordinates come across; the key size stays 0.
       p->x = 3, p->y = 4;
       return p;
     },
     true, "3,4,0"},
    {"MatrixFromDouble", DataType::Matrix, [] { return D(DataType::Double, 2.5); }, true, "0,1,0,1:2.5"},
    {"MatrixFromText", DataType::Matrix, [] { return Text(L"-4"); }, true, "0,1,0,1:-4"},
    {"MatrixFromZeroHoldsOneValue", DataType::Matrix, [] { return U(DataType::Byte, 0); }, true, "0,1,0,1:0"},
    {"MatrixFromLineRefused", DataType::Matrix, [] { return new IFLine; }, false, "0,0,0,0:0"},
};

class Conversion : public ::testing::TestWithParam<ConvertCase> {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

// Copies a fresh source into a fresh destination. The two checks are EXPECTs, so a wrong return
// value still shows what the destination holds.
TEST_P(Conversion, GivesTheTabledValue) {
  const ConvertCase& c = GetParam();
  std::unique_ptr<IFData> destination = Make(c.destination);
  std::unique_ptr<IFData> source(c.source());
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->Copy(source.get()), c.ok);
  EXPECT_EQ(Describe(destination.get()), c.expected);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which the `name` of a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Values, BareValueConvertsNothingAndEveryKindHasItsName) {
  IFData bare;
  IFDWord dword;
  // The base class refuses even a plain number, since it has no content of its own to fill.
  EXPECT_FALSE(bare.Copy(&dword));
  EXPECT_EQ(bare.kind, 0u);
  EXPECT_EQ(bare.name, nullptr);
  const std::pair<uint32_t, const wchar_t*> names[] = {
      {DataType::Byte, L"Byte"},          {DataType::PointInt, L"Point (int)"}, {DataType::Color8, L"ARGB 8"},
      {DataType::ColorLD, L"ARGB double"}, {DataType::Histogram16, L"Hist 16"}, {DataType::Matrix, L"Matrix"}};
  for (const auto& [kind, name] : names) {
    std::unique_ptr<IFData> v = Make(kind);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, kind);
    EXPECT_STREQ(v->name, name);
  }
  // A copy of a value is a bare value (neither kind nor name is shared).
  IFData copy(static_cast<const IFData&>(dword));
  EXPECT_EQ(copy.kind, 0u);
  EXPECT_EQ(copy.name, nullptr);
}

TEST_F(Values, ColourRoundTripKeepsTheBytes) {
  IFColor8 c8;
  c8.a = 255, c8.r = 128, c8.g = 0, c8.b = 1;
  IFColor16 c16;
  // The round trip is exact because a byte times 257 repeats it in both halves: 128 becomes
  // 0x8080, whose high byte is 128 again.
  ASSERT_TRUE(c16.Copy(&c8));
  IFColor8 back;
  ASSERT_TRUE(back.Copy(&c16));
  EXPECT_EQ(Describe(&back), "255,128,0,1");
}

TEST_F(Values, ImageAndImageListShareTheirImages) {
  // The pictures are declared before their holders and so outlive them; the holders store only
  // pointers to them.
  RasterImage a, b;
  IFImage image, other;
  image.image = &a;
  ASSERT_TRUE(other.Copy(&image));
  EXPECT_EQ(other.image, &a);

  IFImageList list, copy;
  list.images = static_cast<RasterImage**>(std::malloc(2 * sizeof(RasterImage*)));
  list.images[0] = &a, list.images[1] = &b, list.count = 2;
  ASSERT_TRUE(copy.Copy(&list));
  ASSERT_EQ(copy.count, 2u);
  // The copy has its own pointer array but the same pictures, so changing one list's array leaves
  // the other alone.
  EXPECT_NE(copy.images, list.images);
  EXPECT_EQ(copy.images[1], &b);
  // For a list, as for an image, a null source succeeds and empties the destination. A Byte
  // refuses null instead.
  EXPECT_TRUE(copy.Copy(nullptr));
  EXPECT_EQ(copy.count, 0u);
  EXPECT_EQ(copy.images, nullptr);
}

TEST_F(Values, FeatureKeyIsCopiedAndRemoved) {
  IFFeature f;
  uint8_t key[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(f.SetKey(key, 5));
  // Changing the caller's buffer after SetKey shows that the feature keeps its own bytes: the
  // first one must still be 1.
  key[0] = 9;
  ASSERT_EQ(f.GetKeySize(), 5);
  EXPECT_EQ(static_cast<uint8_t*>(f.GetKey())[0], 1);
  IFFeature g;
  // Copy must overwrite this 1 with the 0 of `f`, so the coordinates travel together with the key.
  g.x = 1;
  ASSERT_TRUE(g.Copy(&f));
  EXPECT_EQ(g.GetKeySize(), 5);
  EXPECT_NE(g.GetKey(), f.GetKey());
  EXPECT_EQ(g.x, 0.0);
  EXPECT_TRUE(f.SetKey(nullptr, 0));
  EXPECT_EQ(f.GetKey(), nullptr);
  EXPECT_EQ(f.GetKeySize(), 0);
  EXPECT_TRUE(g.Reset());
  EXPECT_EQ(g.GetKey(), nullptr);
}

TEST_F(Values, HistogramConversionsMoveLevelsBy257) {
  IFHistogram8 h8;
  ASSERT_TRUE(h8.Create());
  h8.binsA[1] = 5;
  // Frees one channel to make it absent. The pointer has to be cleared as well, because null is
  // what marks a missing channel.
  std::free(h8.binsG);
  h8.binsG = nullptr;
  IFHistogram16 h16;
  ASSERT_TRUE(h16.Copy(&h8));
  EXPECT_EQ(h16.binsA[257], 5u);
  EXPECT_EQ(h16.binsA[1], 0u);
  EXPECT_EQ(h16.binsG, nullptr);  // absent channels stay absent

  IFHistogram16 wide;
  ASSERT_TRUE(wide.Create());
  // Narrowing divides the level by 257 and rounds up: 0 stays 0, 1 and 257 both go to 1 (1 + 2 =
  // 3), 258 goes to 2, and 65535 goes to 255.
  wide.binsR[0] = 7, wide.binsR[1] = 1, wide.binsR[257] = 2, wide.binsR[258] = 4, wide.binsR[65535] = 3;
  IFHistogram8 narrow;
  ASSERT_TRUE(narrow.Create());
  narrow.binsB[9] = 9;
  ASSERT_TRUE(narrow.Copy(&wide));
  EXPECT_EQ(narrow.binsR[0], 7u);
  EXPECT_EQ(narrow.binsR[1], 3u);  // levels 1 and 257
  EXPECT_EQ(narrow.binsR[2], 4u);  // level 258
  EXPECT_EQ(narrow.binsR[255], 3u);
  EXPECT_EQ(narrow.binsB[9], 0u);  // the destination's channels were replaced
  IFLUT8 lut;
  // A table is no source for a histogram, and the refusal must keep the counts already there.
  EXPECT_FALSE(narrow.Copy(&lut));
  EXPECT_EQ(narrow.binsR[2], 4u);
}

// --- Byte layouts, decoded by python3 ---------------------------------------------------------

struct LayoutCase {
  const char* name;
  std::function<IFData*()> make;
  std::string format;    // struct format of the whole layout
  std::string expected;  // "<bytes> <values>"
};

// Joins `n` copies with the separator between them. Formats pass an empty separator, while value
// lists use the default comma.
std::string Repeat(const std::string& part, int n, const std::string& sep = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + part;
  return out;
}

std::string Identity() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += (i ? "," : "") + std::to_string(i);
  return out;
}

const LayoutCase kLayouts[] = {
    {"Line", [] {
       auto* l = new IFLine;
       // Distinct numbers reveal the saved order: 1,3,2,4 means x1, y1, x2, y2, point by point.
       l->x1 = 1, l->x2 = 2, l->y1 = 3, l->y2 = 4;
       return l;
     },
     "<4d", "32 1.0,3.0,2.0,4.0"},
    {"Ellipse", [] {
       auto* e = new IFEllipse;
       e->m1x = 1, e->m2x = 2, e->m1y = 3, e->m2y = 4, e->r = 5;
       return e;
     },
     "<5d", "40 1.0,3.0,2.0,4.0,5.0"},
    {"Color16", [] { return Colour<IFColor16>(1, 2, 3, 4); }, "<4H", "8 1,2,3,4"},
    {"Color8", [] { return Colour<IFColor8>(1, 2, 3, 4); }, "<4B", "4 1,2,3,4"},
    {"PointInt", [] {
       auto* p = new IFPointInt;
       p->Set(~0ull, 3);
       return p;
     },
     "<2Q", "16 18446744073709551615,3"},
    {"QWord", [] { return U(DataType::QWord, 0x0102030405060708ull); }, "<Q", "8 72623859790382856"},
    {"LUT8", [] { return new IFLUT8; }, "<" + Repeat("B256B", 4, ""),
     "1028 0," + Identity() + ",1," + Identity() + ",2," + Identity() + ",3," + Identity()},
    {"Histogram8RAndB", [] {
       auto* h = new IFHistogram8;
       h->Create();
       // Absent channels are left out of the saved bytes, and a present one is its number followed
       // by 256 counters of 8 bytes. R is 1 and B is 3, which makes 2 * (1 + 2048) = 4098 bytes.
       std::free(h->binsA), std::free(h->binsG);
       h->binsA = h->binsG = nullptr;
       // A count of 40 bits would lose its top byte if the counters were saved as 32 bits.
       h->binsR[255] = 0xFFFFFFFFFFull;
       h->binsB[0] = 2;
       return h;
     },
     "<B256QB256Q", "4098 1," + Repeat("0", 255) + ",1099511627775,3,2," + Repeat("0", 255)},
    {"StringBeyondTheBasicPlane", [] { return Text(L"a\U0001F600"); }, "<I3H", "10 3,97,55357,56832"},
};

class Layout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

// Checks the bytes against an independent decoder, then reads them back. A string row counts
// UTF-16 units: U+1F600 is saved as 55357 and 56832, so with "a" the length is 3 and the size 4 +
// 6 = 10.
TEST_P(Layout, DecodesWithStruct) {
  const LayoutCase& c = GetParam();
  std::unique_ptr<IFData> value(c.make());
  MemBlockDesc block;
  value->Save(&block);
  TempDir dir;
  WriteFile(dir.File("value.bin"), Bytes(block));
  EXPECT_EQ(Unpack(dir.File("value.bin"), c.format), c.expected + "\n");
  // Reading the bytes back gives a value that saves the same bytes.
  std::unique_ptr<IFData> again = Make(value->kind);
  // The block is compared again below, so reading must leave its bytes in place.
  again->Read(&block);
  MemBlockDesc second;
  again->Save(&second);
  EXPECT_EQ(Bytes(second), Bytes(block));
}

INSTANTIATE_TEST_SUITE_P(Table, Layout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Values, ShortBlocksKeepWhatTheyLack) {
  IFPointDbl p;
  p.x = 7, p.y = 8;
  MemBlockDesc block;
  block.Add(1.5);
  // The block now holds 10 bytes: 8 fill `x`, and the 2 left over cannot fill `y`, which keeps its
  // 8.
  block.Add(uint16_t{0});  // not a whole second double
  p.Read(&block);
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.y, 8.0);

  // A histogram record cut short leaves its channel null and ends the reading.
  IFHistogram8 h;
  ASSERT_TRUE(h.Create());
  MemBlockDesc cut;
  // Channel 2 is G. Its record needs 2048 bytes of counters and gets 8, while A has no record here
  // and stays as it was.
  cut.Add(uint8_t{2});
  cut.Add(uint64_t{1});
  h.Read(&cut);
  EXPECT_NE(h.binsA, nullptr);
  EXPECT_EQ(h.binsG, nullptr);
  // A channel number out of range ends the reading too.
  MemBlockDesc odd;
  // Channel numbers run from 0 to 3 in the order A, R, G, B.
  odd.Add(uint8_t{7});
  h.Read(&odd);
  EXPECT_NE(h.binsA, nullptr);

  // A table record cut short leaves the identity.
  IFLUT8 lut;
  lut.tableR[3] = 9;
  MemBlockDesc lutBytes;
  lutBytes.Add(uint8_t{1});
  // These four zero bytes would cover entries 0 to 3. Getting 3 back means that neither the
  // earlier 9 nor the partial data survives.
  lutBytes.Add(uint32_t{0});
  lut.Read(&lutBytes);
  EXPECT_EQ(lut.tableR[3], 3);
}

// --- Listings -------------------------------------------------------------------------------

struct ListingCase {
  const char* name;
  std::function<IFData*()> make;
  std::string expected;
};

const ListingCase kListings[] = {
    {"QWord", [] { return U(DataType::QWord, 0xABCull); }, "IFQWord Dump: 00000ABC\n"},
    {"Double", [] { return D(DataType::Double, 3.5); }, "IFDouble Dump: 3.500000\n"},
    {"Color8", [] { return Colour<IFColor8>(1, 22, 3, 255); }, "IFColor8 Dump: A001/R022/G003/B255\n"},
    {"PointInt", [] {
       auto* p = new IFPointInt;
       // The listing prints coordinates as signed, so the all-ones value appears as -1, although
       // Describe shows it as 2^64 - 1.
       p->Set(~0ull, 2);
       return p;
     },
     "IFPointInt Dump: -1/2\n"},
    {"Feature", [] {
       auto* f = new IFFeature;
       uint8_t key[2] = {0xAB, 0x01};
       // The expected text has no space before "Key" and no line end after the last byte; the
       // comparison is exact.
       f->SetKey(key, 2);
       return f;
     },
     "Feature x:0.000000, y:0.000000Key (02 bytes): AB 01"},
    {"String", [] { return Text(L"gr\u00FC\u00DF"); }, "IFString Dump: gr\xC3\xBC\xC3\x9F\n"},
    {"Matrix", [] {
       auto* m = new IFMatrix;
       // No separator follows a cell, so "2.000000" runs straight into the "000, 000" of the next
       // one. The width of three includes the sign, giving -01.
       m->Set(-1, 0, 2.0);
       m->Set(0, 0, 3.0);
       return m;
     },
     "IFMatrix Dump:\n-01, 000 => 2.000000000, 000 => 3.000000"},
};

class Listing : public ::testing::TestWithParam<ListingCase> {
 protected:
  static void SetUpTestSuite() { RegisterKinds(); }
};

// The value is built before the capture starts, so only what PrintOut writes is compared.
TEST_P(Listing, PrintsTheFixedFormat) {
  std::unique_ptr<IFData> value(GetParam().make());
  ::testing::internal::CaptureStdout();
  value->PrintOut();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Listing, ::testing::ValuesIn(kListings),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets LC_NUMERIC to a locale with a decimal comma (compiled into `dir` when none is
// installed); false when there is none.
bool UseCommaLocale(const TempDir& dir) {
  // A successful call leaves the locale active for the whole process, and the caller has to reset
  // it.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name)) return true;
  bool ok = false;
  // `ok` is not consulted: whether setlocale can load the result decides.
  RunTool("localedef -i de_DE -f UTF-8 '" + dir.File("de_DE.UTF-8") + "' 2>/dev/null", &ok);
  // LOCPATH makes glibc look for locales in the temporary directory; it is needed only while
  // setlocale loads one.
  setenv("LOCPATH", dir.File("").c_str(), 1);
  const bool set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return set;
}

TEST_F(Values, NumbersIgnoreTheProcessLocale) {
  TempDir dir;
  if (!UseCommaLocale(dir)) GTEST_SKIP() << "no locale with a decimal comma";
  char probe[16];
  // Records what plain snprintf does under this locale. Without a comma here the later checks
  // would prove nothing.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  IFDouble d;
  d.value = 0.5;
  ::testing::internal::CaptureStdout();
  d.PrintOut();
  const std::string listing = ::testing::internal::GetCapturedStdout();
  IFString text;
  text.Float(0.25);
  const std::wstring formatted(text.text, text.length);
  IFString parse;
  parse.Set(L"2.5", 0);
  IFDouble parsed;
  // A parser that followed the locale would stop at the point and give 2.
  parsed.Copy(&parse);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // comma locale to later tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_STREQ(probe, "1,5");  // the locale was really active
  EXPECT_EQ(listing, "IFDouble Dump: 0.500000\n");
  EXPECT_EQ(formatted, L"0.250000");
  EXPECT_EQ(parsed.value, 2.5);
}

TEST_F(Values, FactoriesAndDescriptors) {
  IFData* (*const factories[])() = {new_IFByte,      new_IFWord,    new_IFDWord,      new_IFQWord,     new_IFFloat,
                                    new_IFDouble,    new_IFString,  new_IFPointInt,   new_IFPointDbl,  new_IFLine,
                                    new_IFCircle,    new_IFEllipse, new_IFColor8,     new_IFColor16,   new_IFColorLD,
                                    new_IFImage,     new_IFFeature, new_IFHistogram8, new_IFHistogram16,
                                    new_IFImageList, new_IFLUT8,    new_IFList,       new_IFMatrix};
  for (auto factory : factories) {
    std::unique_ptr<IFData> v(factory());
    ASSERT_TRUE(v);
    EXPECT_NE(v->kind, 0u);
    // 0xFFFFFFFF stands for a kind that is not registered, so each factory's kind must also be
    // known to the master.
    EXPECT_EQ(PictureProcessMaster::SearchDataType(v->kind) != 0xFFFFFFFFu, true);
  }
  IFStruct* one = new_IFStruct();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, 0u);
  EXPECT_EQ(one->data, nullptr);
  delete one;
  // With a count the function returns an array, which needs delete[]; the call without one returns
  // a single object for plain delete. Checking the last of the three shows that initialisation
  // reaches the end.
  IFStruct* pins = new_IFStruct(3);
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins[2].name, nullptr);
  delete[] pins;
}

}  // namespace
