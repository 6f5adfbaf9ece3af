// The PTB module: files of every flags value written by numpy, numpy reading our header and
// records, the writer's order for each orientation code, normalised values, damaged headers
// and the grid preconditions of the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CloudExports.h"
#include "CloudTestUtil.h"
#include "FormatTestUtil.h"

namespace {

// The fixture builds PTB files byte by byte and decodes saved ones without the module's own reader
// or writer, so a mistake that both of those share still shows up.
class PTB : public CloudFileTest {
protected:
    // No test here uses or closes the handle after this call; the test that needs it afterwards
    // calls PointCloud_Save directly.
    void Save(CloudHandle* h, const std::string& name) { SaveText(h, name); }
    // The float values of the records of a saved file.
    std::vector<float> Records(const std::string& name)
    {
        const std::vector<uint8_t> bytes = ReadFileBytes(dir.File(name));
        std::vector<float> values;
        // Records start at 147: 7 bytes of magic, 3 x 4 of flags and grid numbers, 16 x 8 of
        // transform. A file with no more than the header gives an empty vector and up to 3 odd
        // bytes at the end are dropped, so callers assert the size before indexing.
        for (size_t at = 147; at + 4 <= bytes.size(); at += 4) {
            uint32_t bits = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                            uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
            values.push_back(std::bit_cast<float>(bits));
        }
        return values;
    }
    // A file written byte by byte: header fields, then the floats.
    void WriteFile(const std::string& name, const char* magic, uint32_t flags, uint32_t columns,
                   uint32_t rows, const std::vector<float>& floats, size_t cut = 0)
    {
        // Exactly 7 characters are taken, so magic must hold at least that many; the terminating
        // zero stays out of the file.
        std::vector<uint8_t> b(magic, magic + 7);
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        };
        u32(flags);
        u32(columns);
        u32(rows);
        for (int k = 0; k < 16; ++k) {
            // Entries 0, 5, 10 and 15 are the diagonal, so the transform is the identity.
            const uint64_t bits = std::bit_cast<uint64_t>(k % 5 == 0 ? 1.0 : 0.0);
            for (int i = 0; i < 8; ++i)
                b.push_back(uint8_t(bits >> (8 * i)));
        }
        for (float f : floats)
            u32(std::bit_cast<uint32_t>(f));
        // The cut comes off the end, so without floats it reaches into the header: 9 leaves 138
        // bytes, which end inside the transform. It must not exceed the bytes built so far, as the
        // unsigned difference would wrap.
        b.resize(b.size() - cut);
        WriteFileBytes(dir.File(name), b);
    }
};

TEST_F(PTB, FileFormatTexts)
{
    ExpectFileFormat(L"LupoScan", L"ptb");
}

// Files of each flags value, written by numpy: record sizes and the order of the values.
class PTBFlags : public PTB, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PTBFlags, NumpyFixture)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    const uint32_t flags = GetParam();
    // The numpy type is packed, so the header comes to 147 bytes without padding. The values after
    // x, y, z count up in steps of 0.125 through all records; these steps are exact in a float,
    // which lets the checks compare with EXPECT_EQ.
    const char* script = R"(
import sys
import numpy as np
path, flags = sys.argv[1], int(sys.argv[2])
n = 3 + (flags & 1) + 3 * ((flags >> 1) & 1)
head = np.zeros(1, np.dtype([('magic', 'S7'), ('flags', '<u4'), ('c', '<u4'), ('r', '<u4'),
                             ('t', '<f8', (16,))]))
head['magic'] = b'PTB_1.0'; head['flags'] = flags; head['c'] = 2; head['r'] = 2
head['t'] = np.arange(16) * 0.5
rec = np.zeros((4, n), '<f4')
rec[:, 0] = [1.5, 0, -2, 3]; rec[:, 1] = [2, 0, 4, 5]; rec[:, 2] = [3, 0, 6, 7]
rec[:, 3:] = np.arange(4 * (n - 3)).reshape(4, n - 3) * 0.125
with open(path, 'wb') as f:
    f.write(head.tobytes()); f.write(rec.tobytes())
)";
    std::string out;
    ASSERT_TRUE(RunPython(script, {dir.File("f.ptb"), std::to_string(flags)}, out)) << out;
    CloudHandle* h = Open("f.ptb");
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 4u);
    // Metres become thousandths: 1.5 in the file is 1500 in the cloud.
    EXPECT_EQ(PointComponentValue(p[0].component[CompX]), 1500.0);
    EXPECT_EQ(PointComponentValue(p[3].component[CompZ]), 7000.0);
    // A record at 0, 0, 0 has no coordinates.
    EXPECT_FALSE(p[1].component[CompX].present);
    EXPECT_FALSE(p[1].component[CompZ].present);
    const bool intensity = flags & 1;
    const bool colour = flags & 2;
    const int extra = (intensity ? 1 : 0) + (colour ? 3 : 0);
    // Record 1 is included: without coordinates it still carries its intensity and colours.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i].component[CompIntensity].present != 0, intensity);
        EXPECT_EQ(p[i].component[CompRed].present != 0, colour);
        int k = 0;
        if (intensity) {
            // k counts the values used up in this record, so red follows the intensity when there
            // is one and comes first otherwise. With flags 3, record 2 has intensity (2 x 4 + 0) x
            // 0.125 = 1.0 and red 1.125.
            EXPECT_EQ(PointComponentValue(p[i].component[CompIntensity]), (i * extra + k++) * 0.125);
        }
        if (colour) {
            for (int c = CompRed; c <= CompBlue; ++c)
                EXPECT_EQ(PointComponentValue(p[i].component[c]), (i * extra + k++) * 0.125);
        }
    }
    const CloudGrid g = GridOf(h);
    EXPECT_EQ(g.columns, 2u);
    EXPECT_EQ(g.rows, 2u);
    EXPECT_EQ(g.orientation, 5);
    double m[16];
    PointCloud_GetMeta(h, MetaTransform, sizeof m, m);
    // Sixteen different values show that the matrix keeps the file's order and is not transposed.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(m[k], k * 0.5);
    PointCloud_DeInit(h);
}

INSTANTIATE_TEST_SUITE_P(Flags, PTBFlags, ::testing::Values(0u, 1u, 2u, 3u));

TEST_F(PTB, NumpyReadsOurHeaderAndRecords)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "numpy missing";
    CloudHandle* h = Create("w.ptb");
    // Red takes 0, 0.2 and 0.4 in turn, green stays at 0.4 and blue at 0.6; the intensity climbs
    // from 0 to 0.5. The expected normalised values below follow from these.
    for (int i = 0; i < 6; ++i) {
        _PointCloud_Point p = CartesianPointWithIntensity(1000.0f * i, -500.0f, 250.0f, 0.1f * i);
        SetPointComponentRatio(p.component[CompRed], 51 * (i % 3), 255);
        SetPointComponentRatio(p.component[CompGreen], 102, 255);
        SetPointComponentRatio(p.component[CompBlue], 153, 255);
        PointCloud_SetPoint(h, -1, p);
    }
    const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1};
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaTransform, m, sizeof m));
    // Under code 5 record i is point i, so the records can be compared in the order the points
    // were added.
    SetGrid(h, 3, 2, 5);
    Save(h, "w.ptb");
    std::string out;
    ASSERT_TRUE(RunPython(R"(
import sys
import numpy as np
path = sys.argv[1]
raw = open(path, 'rb').read()
print(raw[:7].decode())
print(*np.frombuffer(raw[7:19], '<u4'))
print(*np.frombuffer(raw[19:147], '<f8'))
rec = np.fromfile(path, '<f4', offset=147).reshape(-1, 7)
print(rec.shape[0])
print(' '.join(repr(float(v)) for v in rec.ravel()))
)",
                          {dir.File("w.ptb")}, out))
        << out;
    // Seven characters of magic and the line end; what follows is numbers only and can be parsed
    // in one go.
    EXPECT_EQ(out.substr(0, 8), "PTB_1.0\n");
    const std::vector<double> v = ParseNumbers(out.substr(8));
    ASSERT_EQ(v.size(), 3 + 16 + 1 + 6 * 7u);
    EXPECT_EQ(v[0], 3);  // flags: intensity and colour
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 2);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(v[3 + k], m[k]);
    EXPECT_EQ(v[19], 6);
    for (int i = 0; i < 6; ++i) {
        const double* r = &v[20 + 7 * i];
        EXPECT_FLOAT_EQ(float(r[0]), float(i));
        EXPECT_FLOAT_EQ(float(r[1]), -0.5f);
        EXPECT_FLOAT_EQ(float(r[2]), 0.25f);
        // The intensity range is 0 .. 0.5, so 0.1 x i is written as i / 5.
        EXPECT_NEAR(r[3], i / 5.0, 1e-6);
        // Colours over their common range 0 .. 0.6 (not divided by 255).
        EXPECT_NEAR(r[4], (i % 3) * 0.2 / 0.6, 1e-6);
        EXPECT_NEAR(r[5], 0.4 / 0.6, 1e-6);
        EXPECT_NEAR(r[6], 1.0, 1e-6);
    }
}

// Each orientation code puts the points in the order of its table (3 columns, 2 rows).
class PTBOrder : public PTB, public ::testing::WithParamInterface<int> {};

TEST_P(PTBOrder, FollowsTheCode)
{
    // Row = code, column = record, value = point index. For code 0 the point is q + o x 2: record
    // 0 has q = 0 and o = 2, giving 4, and record 3 has q = 1 and o = 2, giving 5.
    static const int kOrder[8][6] = {{4, 2, 0, 5, 3, 1}, {0, 2, 4, 1, 3, 5}, {5, 3, 1, 4, 2, 0},
                                     {1, 3, 5, 0, 2, 4}, {2, 1, 0, 5, 4, 3}, {0, 1, 2, 3, 4, 5},
                                     {5, 4, 3, 2, 1, 0}, {3, 4, 5, 0, 1, 2}};
    const int code = GetParam();
    CloudHandle* h = Create("o.ptb");
    // x is the index plus one, in metres after saving, so that no point writes the 0 that also
    // stands for a missing position.
    for (int i = 0; i < 6; ++i)
        PointCloud_SetPoint(h, -1, CartesianPoint(1000.0f * float(i + 1), 0, 0));
    SetGrid(h, 3, 2, uint8_t(code));
    Save(h, "o.ptb");
    const std::vector<float> r = Records("o.ptb");
    ASSERT_EQ(r.size(), 18u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r[3 * i], float(kOrder[code][i] + 1)) << i;
}

// The end of Range is exclusive: codes 0 to 7 are run.
INSTANTIATE_TEST_SUITE_P(Codes, PTBOrder, ::testing::Range(0, 8));

TEST_F(PTB, ReadAndWrittenBackKeepsTheOrder)
{
    std::vector<float> floats;
    for (int i = 0; i < 6; ++i)
        floats.insert(floats.end(), {float(i + 1), 0.5f, -0.25f, 0.1f * float(i)});
    // The reader always sets orientation 5, whose order is that of the file, so saving gives the
    // records back in place.
    WriteFile("k.ptb", "PTB_1.0", 1, 2, 3, floats);
    CloudHandle* h = Open("k.ptb");
    ASSERT_NE(h, nullptr);
    Save(h, "k.ptb");
    const std::vector<float> r = Records("k.ptb");
    ASSERT_EQ(r.size(), 24u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r[4 * i], float(i + 1));
        // Positions survive the round trip but intensities are stretched: the range 0 .. 0.5 read
        // from the file is written as 0 .. 1.
        EXPECT_NEAR(r[4 * i + 3], i / 5.0, 1e-6);
    }
}

TEST_F(PTB, UniformValuesAndMissingOnesNormaliseSafely)
{
    // Equal values make the minimum and the maximum the same, where a plain (v - minimum) /
    // (maximum - minimum) would be 0 / 0, a NaN. The expected result is 0.
    CloudHandle* h = Create("u.ptb");
    for (int i = 0; i < 2; ++i) {
        _PointCloud_Point p = CartesianPointWithIntensity(1000, 0, 0, 0.7f);
        for (int c = CompRed; c <= CompBlue; ++c)
            SetPointComponentRatio(p.component[c], 9, 255);
        PointCloud_SetPoint(h, -1, p);
    }
    PointCloud_SetPoint(h, -1, CartesianPoint(2000, 0, 0));  // neither intensity nor colour
    PointCloud_SetPoint(h, -1, CartesianPoint(3000, 0, 0));
    ASSERT_TRUE(PointCloud_DeletePoint(h, 3));
    SetGrid(h, 4, 1, 5);
    Save(h, "u.ptb");
    const std::vector<float> r = Records("u.ptb");
    // All four grid positions must yield a record, including the deleted point and those without
    // values; skipping one would shift every later record in the grid.
    ASSERT_EQ(r.size(), 4 * 7u);
    for (float v : r)
        EXPECT_FALSE(std::isnan(v));
    EXPECT_EQ(r[3], 0.0f);
    EXPECT_EQ(r[4], 0.0f);
    EXPECT_EQ(r[2 * 7], 2.0f);
    // The deleted point keeps its place without a position.
    EXPECT_EQ(r[3 * 7], 0.0f);
}

// The ranges widen from minimum 1000 and maximum 0; a colour that no point carries counts
// as 0, which lies at the top of the range that nothing widened.
TEST_F(PTB, RangesStartFromMinimum1000AndMaximum0)
{
    CloudHandle* h = Create("w.ptb");
    for (float v : {2000.0f, 3000.0f})
        PointCloud_SetPoint(h, -1, CartesianPointWithIntensity(1000, 0, 0, v));
    // The writer takes its flags from the template, not from the points, so this alone makes it
    // write colours that no point has.
    CloudPointTemplate t = TemplateOf(h);
    for (int c = CompRed; c <= CompBlue; ++c)
        SetPointComponentRatio(t.point.component[c], 0, 255);
    ASSERT_TRUE(PointCloud_SetMeta(h, MetaPointTemplate, &t, sizeof t));
    SetGrid(h, 2, 1, 5);
    Save(h, "w.ptb");
    const std::vector<float> r = Records("w.ptb");
    ASSERT_EQ(r.size(), 2 * 7u);
    // The minimum stays at 1000 because no intensity is below it: (2000 - 1000) / (3000 - 1000) =
    // 0.5. A minimum taken from the points would give 0 here.
    EXPECT_EQ(r[3], 0.5f);
    EXPECT_EQ(r[7 + 3], 1.0f);
    // Both ends keep their starting values: (0 - 1000) / (0 - 1000) = 1.
    for (int k = 4; k < 7; ++k)
        EXPECT_EQ(r[k], 1.0f);
}

// Records take their size from the two flag bits, but only the flags values 1, 2 and 3 fill
// intensity and colours; other values leave the template's values.
TEST_F(PTB, OnlyFlagsOneTwoAndThreeFillValues)
{
    // Flags 5 has bit 0 set and bit 1 clear, so a record is four floats and the second one starts
    // at the value 4. The 0.75 is skipped over, not stored.
    WriteFile("x.ptb", "PTB_1.0", 5, 1, 2, {1, 2, 3, 0.25f, 4, 5, 6, 0.75f});
    CloudHandle* h = Open("x.ptb");
    ASSERT_NE(h, nullptr);
    const std::vector<_PointCloud_Point> p = AllPoints(h);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(PointComponentValue(p[1].component[CompX]), 4000.0);
    EXPECT_TRUE(p[1].component[CompIntensity].present);
    EXPECT_EQ(PointComponentValue(p[1].component[CompIntensity]), 0.0);
    EXPECT_FALSE(p[1].component[CompRed].present);
    PointCloud_DeInit(h);

    // The same layout with flags 1 is the counterpart: here the fourth float is taken.
    WriteFile("y.ptb", "PTB_1.0", 1, 1, 1, {1, 2, 3, 0.25f});
    h = Open("y.ptb");
    ASSERT_NE(h, nullptr);
    _PointCloud_Point q;
    ASSERT_TRUE(PointCloud_GetPoint(h, 0, &q));
    EXPECT_EQ(PointComponentValue(q.component[CompIntensity]), 0.25);
    PointCloud_DeInit(h);
}

// One case for the reader: the header fields, the number of floats after the header, all 1.0, and
// the bytes cut from the end.
struct Damaged {
    const char* name;
    const char* magic;
    uint32_t flags;
    uint32_t columns;
    uint32_t rows;
    size_t floats;
    size_t cut;
    bool loads;
    // Compared only when the file loads; rejected cases leave it at 0.
    uint32_t points;
};

class PTBDamaged : public PTB, public ::testing::WithParamInterface<Damaged> {};

TEST_P(PTBDamaged, Load)
{
    const Damaged& d = GetParam();
    std::vector<float> floats(d.floats, 1.0f);
    WriteFile("d.ptb", d.magic, d.flags, d.columns, d.rows, floats, d.cut);
    CloudHandle* h = Open("d.ptb");
    EXPECT_EQ(h != nullptr, d.loads);
    if (h) {
        EXPECT_EQ(CountsOf(h).points, d.points);
        PointCloud_DeInit(h);
    }
}

// A load fails only for a bad or short header or a zero grid number; otherwise the whole records
// count, whatever the grid says. TruncatedLastRecord has 44 bytes in records of 16, so 2 load and
// 12 bytes are dropped. ShortGridNumbers leaves 16 of the 19 bytes the first read needs. 4160
// records need a second read after the batch of 4096, and the CutShort case has 4097 whole records
// and 8 bytes over.
const Damaged kDamaged[] = {
    {"Good", "PTB_1.0", 3, 1, 2, 14, 0, true, 2},
    {"WrongMagic", "PTB_2.0", 3, 1, 2, 14, 0, false, 0},
    {"ZeroColumns", "PTB_1.0", 0, 0, 2, 6, 0, false, 0},
    {"ZeroRows", "PTB_1.0", 0, 2, 0, 6, 0, false, 0},
    {"ShortTransform", "PTB_1.0", 0, 1, 1, 0, 9, false, 0},
    {"ShortGridNumbers", "PTB_1.0", 0, 1, 1, 0, 128 + 3, false, 0},
    {"TruncatedLastRecord", "PTB_1.0", 1, 1, 3, 11, 0, true, 2},
    {"MoreRecordsThanTheGrid", "PTB_1.0", 0, 1, 1, 9, 0, true, 3},
    {"HugeGrid", "PTB_1.0", 2, 0xFFFFFFFF, 0xFFFFFFFF, 6, 0, true, 1},
    {"UnknownFlagBits", "PTB_1.0", 0xFFFFFFF1, 1, 1, 4, 0, true, 1},
    {"NoRecords", "PTB_1.0", 0, 1, 1, 0, 0, true, 0},
    {"AcrossTheReadBatch", "PTB_1.0", 1, 64, 65, 4 * 4160, 0, true, 4160},
    {"AcrossTheReadBatchCutShort", "PTB_1.0", 0, 64, 65, 3 * 4097 + 2, 0, true, 4097},
};

// The name becomes part of the test's name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Files, PTBDamaged, ::testing::ValuesIn(kDamaged),
                         [](const ::testing::TestParamInfo<Damaged>& i) { return i.param.name; });

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
// The hooks stay installed for the rest of the process; this flag limits the measurement to the
// Open call.
std::atomic<bool> g_Watching{false};
// The largest single request in bytes, not a sum.
std::atomic<size_t> g_Largest{0};
// Runs inside the allocator, so it must not allocate: that would call it again.
void OnMalloc(const volatile void*, size_t size)
{
    if (g_Watching && size > g_Largest)
        g_Largest = size;
}
void OnFree(const volatile void*) {}
#endif

// A file of a few records is read through buffers for those records, not for a batch of 4,096
// whatever the file holds (114 KB of raw records and 311 KB of point records per load).
TEST_F(PTB, AFewRecordsTakeSmallBuffers)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs AddressSanitizer's allocation hooks";
#else
    // Static, so that repeating the test in one process does not install a second pair of hooks.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    ASSERT_TRUE(hooked);
    // Five records of 28 bytes; the file is written before watching starts, so the buffers used to
    // build it are not measured.
    WriteFile("few.ptb", "PTB_1.0", 3, 1, 5, std::vector<float>(7 * 5, 0.5f));
    g_Largest = 0;
    g_Watching = true;
    CloudHandle* h = Open("few.ptb");
    g_Watching = false;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CountsOf(h).points, 5u);
    PointCloud_DeInit(h);
    // 64 KiB lies well above the 140 bytes that five raw records need and below the 114,688 of a
    // full batch, with room for what else Open allocates.
    EXPECT_LT(g_Largest.load(), size_t(64) << 10);
#endif
}

TEST_F(PTB, WriterNeedsAGridOfAtLeastOneColumnAndRow)
{
    CloudHandle* h = Create("g.ptb");
    PointCloud_SetPoint(h, -1, CartesianPoint(1, 2, 3));
    // No grid has been set yet. The writer checks the grid before the base opens the output, so
    // these refused saves leave no file behind, as checked below.
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    SetGrid(h, 0, 1, 5);
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    SetGrid(h, 1, 0, 5);
    EXPECT_FALSE(PointCloud_Save(h, false, 0));
    EXPECT_FALSE(ToolExists(dir.File("g.ptb")));
    // The same handle must still save once its grid is valid; a refusal is not final.
    SetGrid(h, 1, 1, 5);
    EXPECT_TRUE(PointCloud_Save(h, false, 0));
    PointCloud_DeInit(h);
    // The header plus one record of three floats.
    EXPECT_EQ(ReadFileBytes(dir.File("g.ptb")).size(), 147u + 12u);
}

}  // namespace
