// The generator's files checked by outside readers: Python's zlib and struct for the tagged
// and raw recordings, xmllint for the calibration file, Python's json for the scene.
#include "SynthCapture/SynthCapture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace sc = synthcapture;

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/synthcapture-test-XXXXXX";
        if (mkdtemp(name))
            m_Path = name;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads a tagged recording with Python and checks every CRC with zlib; prints
// "<count> <record size> <data size> <raw equal>" of the data entry.
const char* CheckTagged = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
raw = open(sys.argv[2], 'rb').read()
dtag, ctag, stag = map(int, sys.argv[3:6])
assert data[:4] == b'VTTS'
n, table = struct.unpack_from('<IQ', data, 4)
assert table < len(data)
values = {}
payload = None
for i in range(n):
    tag, size, crc, value = struct.unpack_from('<HIIQ', data, table + 18 * i)
    if tag == dtag:
        payload = data[value:value + size]
        assert len(payload) == size
        assert zlib.crc32(payload) == crc, 'data crc'
    else:
        assert size == 1
        assert zlib.crc32(struct.pack('<I', value & 0xffffffff)) == crc, 'value crc'
        values[tag] = value
rsize = struct.unpack_from('<I', raw, 0)[0]
print(values[ctag], values[stag], len(payload), int(raw[4:] == payload and rsize == values[stag]))
)PY";

TEST(SynthCapture, TaggedAndRawRecordingsReadByPython)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 missing";
    TempDir dir;
    for (bool tableFirst : {false, true}) {
        sc::Options o;
        o.tableFirst = tableFirst;
        o.profiles = 30;
        o.duplicateProfiles = {3};
        o.dropProfiles = {7, 8};
        sc::Result r;
        std::string error;
        ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "t", r, error)) << error;
        EXPECT_EQ(r.laserRecords, 30u + 1 - 2);
        const std::string script = dir.Path() + "/check.py";
        std::ofstream(script) << CheckTagged;
        std::string out;
        ASSERT_TRUE(RunCommand("/usr/bin/python3 " + script + " " + r.laserTagged + " " + r.laserRaw + " 1 3 4", out)) << out;
        EXPECT_EQ(out, std::to_string(r.laserRecords) + " " + std::to_string(r.recordSize) + " " +
                           std::to_string(uint64_t(r.laserRecords) * r.recordSize) + " 1\n");
        ASSERT_TRUE(RunCommand("/usr/bin/python3 " + script + " " + r.gearTagged + " " + r.gearRaw + " 2 5 6", out)) << out;
        EXPECT_EQ(out, std::to_string(r.gearSamples) + " 12 " + std::to_string(r.gearSamples * 12) + " 1\n");
    }
}

TEST(SynthCapture, TelegramWordsAreBigEndian)
{
    sc::TelegramData t;
    t.format = sc::FmtPointCount | sc::FmtStartTime | sc::FmtDistance | sc::FmtEndTime;
    sc::SectorData s;
    s.startTime = 0x1234;
    s.endTime = 0xABCD;
    s.distance = {0x0102};
    s.echo = {0};
    t.profiles = {{s}};
    std::vector<uint8_t> out;
    ASSERT_TRUE(sc::EncodeTelegram(t, out));
    const std::vector<uint8_t> expected = {0x83, 0x01, 0x09, 0x60, 0x01, 0x01, 0x00, 0x01,
                                           0x12, 0x34, 0x01, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(out, expected);
    // Profiles with different sector counts cannot be encoded.
    t.profiles.push_back({s, s});
    EXPECT_FALSE(sc::EncodeTelegram(t, out));
}

TEST(SynthCapture, DeterministicForASeed)
{
    TempDir dir;
    sc::Options o;
    o.profiles = 12;
    sc::Result a, b, c;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "a", a, error));
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "b", b, error));
    o.seed = 2;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "c", c, error));
    EXPECT_EQ(ReadAll(a.laserTagged), ReadAll(b.laserTagged));
    EXPECT_EQ(ReadAll(a.gearRaw), ReadAll(b.gearRaw));
    EXPECT_NE(ReadAll(a.laserTagged), ReadAll(c.laserTagged));
}

TEST(SynthCapture, CalibrationAndSceneFiles)
{
    TempDir dir;
    sc::Options o;
    o.profiles = 4;
    sc::Result r;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "cal", r, error)) << error;
    std::string out;
    if (access("/usr/bin/xmllint", X_OK) == 0) {
        ASSERT_TRUE(RunCommand("/usr/bin/xmllint --noout " + r.calibration, out)) << out;
        ASSERT_TRUE(RunCommand("/usr/bin/xmllint --xpath 'string(//LASER_SCANNER/scanner_vectors/position/@z)' " +
                            r.calibration,
                        out));
        EXPECT_EQ(out, "215.000000000\n");
    }
    if (access("/usr/bin/python3", X_OK) == 0) {
        ASSERT_TRUE(RunCommand("/usr/bin/python3 -c \"import json,sys; s=json.load(open('" + r.scene +
                            "')); print(s['profiles'], len(s['boxes']), s['points_per_profile'])\"",
                        out))
            << out;
        EXPECT_EQ(out, "4 3 181\n");
        // An empty room: the scene lists no boxes.
        o.boxes = false;
        ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "empty", r, error)) << error;
        ASSERT_TRUE(RunCommand("/usr/bin/python3 -c \"import json,sys; s=json.load(open('" + r.scene +
                                   "')); print(len(s['boxes']))\"",
                               out))
            << out;
        EXPECT_EQ(out, "0\n");
    }
    EXPECT_EQ(sc::SceneOf(o).boxes.size(), 0u);
    o.boxes = true;
    EXPECT_EQ(sc::SceneOf(o).boxes.size(), sc::DefaultScene().boxes.size());
}

TEST(SynthCapture, RefusesImpossibleOptions)
{
    TempDir dir;
    sc::Result r;
    std::string error;
    sc::Options o;
    o.format = sc::FmtDistance | sc::FmtStartTime | sc::FmtEndTime;  // no directions
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path(), "x", r, error));
    o = sc::Options();
    o.format = sc::DefaultFormat & ~sc::FmtPointCount;
    o.sectors = 2;  // no counts, several sectors
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path(), "x", r, error));
    o = sc::Options();
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path() + "/missing/folder", "x", r, error));
}

TEST(SynthCapture, TheProgramWritesACapture)
{
    TempDir dir;
    std::string out;
    ASSERT_TRUE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + dir.Path() +
                        " --profiles 10 --seed 5 --drop 3 --duplicate 4,5",
                    out))
        << out;
    EXPECT_NE(out.find("11 laser records"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/synthLaser.tts"));
    EXPECT_FALSE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + dir.Path() + " --bogus", out));
}

// A folder that does not exist yet is made, with its parents; a file in the way is refused
// with a reason and no capture.
TEST(SynthCapture, TheProgramCreatesItsFolder)
{
    TempDir dir;
    const std::string nested = dir.Path() + "/new/capture";
    std::string out;
    ASSERT_TRUE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + nested + " --profiles 4", out))
        << out;
    EXPECT_TRUE(std::filesystem::exists(nested + "/synthLaser.tts"));
    std::ofstream(dir.Path() + "/file") << "x";
    EXPECT_FALSE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + dir.Path() + "/file/sub", out));
    EXPECT_NE(out.find("cannot create the folder " + dir.Path() + "/file/sub"), std::string::npos) << out;
    EXPECT_FALSE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + dir.Path() + "/file", out));
    EXPECT_NE(out.find("a file of that name is in the way"), std::string::npos) << out;
}

// Range outliers: the asked fraction of the ranges comes back doubled or halved, every other
// byte of the capture stays as it is without them (the same seed), and a fraction of 0 is the
// default capture byte for byte.
TEST(SynthCapture, RangeOutliersDoubleOrHalveTheirFraction)
{
    TempDir dir;
    sc::Options o;
    o.profiles = 200;
    o.format = sc::DefaultFormat;
    sc::Result clean, zero, noisy;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "clean", clean, error)) << error;
    o.rangeOutlierFraction = 0.0;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "zero", zero, error)) << error;
    EXPECT_EQ(ReadAll(clean.laserRaw), ReadAll(zero.laserRaw));
    EXPECT_EQ(zero.rangeOutliers, 0u);
    o.rangeOutlierFraction = 0.01;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "noisy", noisy, error)) << error;
    const std::vector<uint8_t> a = ReadAll(clean.laserRaw), b = ReadAll(noisy.laserRaw);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(ReadAll(clean.gearRaw), ReadAll(noisy.gearRaw));
    // Telegram words are big-endian 16-bit words after the 4-byte record size; every word that
    // differs is a distance of one point.
    uint64_t doubled = 0, halved = 0, other = 0;
    for (size_t i = 4; i + 1 < a.size(); i += 2) {
        const int wa = a[i] << 8 | a[i + 1], wb = b[i] << 8 | b[i + 1];
        if (wa == wb)
            continue;
        if (std::abs(wb - 2 * wa) <= 1)
            ++doubled;
        else if (std::abs(2 * wb - wa) <= 2)
            ++halved;
        else
            ++other;
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(doubled + halved, noisy.rangeOutliers);
    const double expected = 0.01 * static_cast<double>(noisy.validPoints);
    EXPECT_NEAR(static_cast<double>(noisy.rangeOutliers), expected, 4.0 * std::sqrt(expected));
    EXPECT_GT(doubled, noisy.rangeOutliers / 3);
    EXPECT_GT(halved, noisy.rangeOutliers / 3);
    o.rangeOutlierFraction = 1.5;
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path(), "bad", noisy, error));
}

// --- Timer and timestamp glitches -----------------------------------------------------------

// Compares a glitched capture with the clean one of the same seed, read with Python's struct:
// the gear records (timer, angle) and the sector times of the one-sector laser telegrams
// (format 0x3DFF: the start time at word 9, the end time after the N point pairs).
const char* CompareGlitches = R"PY(
import math, struct, sys
def gear(path):
    raw = open(path, 'rb').read()
    return [struct.unpack_from('<Id', raw, 4 + 12 * i) for i in range((len(raw) - 4) // 12)]
def times(path):
    raw = open(path, 'rb').read()
    size = struct.unpack_from('<I', raw, 0)[0]
    out = []
    for k in range((len(raw) - 4) // size):
        w = lambda i: struct.unpack_from('>H', raw, 4 + k * size + 2 * i)[0]
        n = w(8)
        out.append((w(9), w(11 + 2 * n)))
    return out
kind, a, b = sys.argv[1:4]
if kind == 'gear':
    clean, glitched = gear(a), gear(b)
    same = len(clean) == len(glitched)
    diff = [i for i in range(len(clean)) if same and clean[i][0] != glitched[i][0]]
    back = [(clean[i][0] - glitched[i][0]) % 65536 for i in diff]
    nan = [i for i, g in enumerate(glitched) if math.isnan(g[1])]
    twice = len(glitched) == 2 * len(clean) and all(glitched[2 * i] == clean[i] == glitched[2 * i + 1]
                                                    for i in range(len(clean)))
    print(len(clean), len(glitched), diff, back, nan, int(twice))
else:
    t = times(b)
    print(sum(1 for k in range(1, len(t)) if t[k] == t[k - 1]), len(t), int(times(a)[0] == t[0]))
)PY";

TEST(SynthCapture, TimerGlitchOptions)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 missing";
    TempDir dir;
    const std::string script = dir.Path() + "/compare.py";
    std::ofstream(script) << CompareGlitches;
    const std::string program = std::string(TARVEN_BIN_DIR) + "/synthcapture --profiles 40 --no-tagged --out ";
    std::string out;
    ASSERT_TRUE(RunCommand(program + dir.Path() + "/clean", out)) << out;
    auto compare = [&](const char* kind, const std::string& name, const std::string& options) {
        std::string text;
        EXPECT_TRUE(RunCommand(program + dir.Path() + "/" + name + " " + options, text)) << text;
        const std::string file = std::string("/synth") + (kind[0] == 'g' ? "Gear.bin" : "Laser.bin");
        EXPECT_TRUE(RunCommand("/usr/bin/python3 " + script + " " + kind + " " + dir.Path() + "/clean" + file + " " +
                                   dir.Path() + "/" + name + file,
                               text))
            << text;
        return text;
    };
    // 45 polls (40 profiles and two before and after, less the lost one, plus the repeat and
    // the impossible timer the default glitches add); the two from the middle on 300 ms back.
    EXPECT_EQ(compare("gear", "back", "--gear-step-back 2,300"), "45 45 [22, 23] [300, 300] [] 0\n");
    EXPECT_EQ(compare("gear", "doubled", "--gear-doubled"), "45 90 [] [] [] 1\n");
    EXPECT_EQ(compare("gear", "nan", "--gear-angle 7,nan"), "45 45 [] [] [7] 0\n");
    // Every other profile (2, 4, ..., 38), and every profile, with the times of the one
    // before; the first keeps its own.
    EXPECT_EQ(compare("laser", "other", "--repeat-times 2"), "19 40 1\n");
    EXPECT_EQ(compare("laser", "all", "--repeat-times 1"), "39 40 1\n");
    // Refused: a sample the recording does not have, a malformed pair.
    EXPECT_FALSE(RunCommand(program + dir.Path() + "/x --gear-angle 45,1", out));
    EXPECT_NE(out.find("the gear recording has no sample 45"), std::string::npos) << out;
    EXPECT_FALSE(RunCommand(program + dir.Path() + "/x --gear-step-back 2", out));
    EXPECT_FALSE(RunCommand(program + dir.Path() + "/x --gear-step-back 40,300", out));
}

// Profiles lost at random: about the asked share of the profiles is missing from the
// recording, every record written is the record of that profile without losses (the same
// seed), the scene lists the lost profiles (read by Python), and a share of 0 is the default
// capture byte for byte. The program takes the share as --drop-fraction.
TEST(SynthCapture, ProfilesLostAtRandom)
{
    TempDir dir;
    sc::Options o;
    o.profiles = 300;
    sc::Result whole, zero, lossy;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "whole", whole, error)) << error;
    o.profileDropFraction = 0.0;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "zero", zero, error)) << error;
    EXPECT_EQ(ReadAll(whole.laserRaw), ReadAll(zero.laserRaw));
    EXPECT_EQ(zero.profilesDropped, 0u);
    o.profileDropFraction = 0.3;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "lossy", lossy, error)) << error;
    EXPECT_EQ(lossy.laserRecords + lossy.profilesDropped, 300u);
    EXPECT_NEAR(lossy.profilesDropped, 90.0, 4.0 * std::sqrt(300 * 0.3 * 0.7));
    EXPECT_EQ(ReadAll(whole.gearRaw), ReadAll(lossy.gearRaw));
    // Raw recordings: a 4-byte record size, then the records. The records left are those of
    // the capture without losses, in order, and the scene names the others.
    const std::vector<uint8_t> a = ReadAll(whole.laserRaw), b = ReadAll(lossy.laserRaw);
    const size_t size = lossy.recordSize;
    ASSERT_EQ(size, whole.recordSize);
    ASSERT_EQ(b.size(), 4 + lossy.laserRecords * size);
    std::vector<uint32_t> missing;
    size_t next = 0;
    for (uint32_t k = 0; k < 300; ++k) {
        const bool kept = next < lossy.laserRecords &&
                          std::equal(b.begin() + 4 + next * size, b.begin() + 4 + (next + 1) * size,
                                     a.begin() + 4 + k * size);
        if (kept)
            ++next;
        else
            missing.push_back(k);
    }
    EXPECT_EQ(next, lossy.laserRecords);
    ASSERT_EQ(missing.size(), lossy.profilesDropped);
    if (access("/usr/bin/python3", X_OK) == 0) {
        std::string out, expected;
        ASSERT_TRUE(RunCommand("/usr/bin/python3 -c \"import json; s=json.load(open('" + lossy.scene +
                                   "')); print(' '.join(map(str, s['dropped'])), s['records'])\"",
                               out))
            << out;
        for (uint32_t k : missing)
            expected += std::to_string(k) + " ";
        EXPECT_EQ(out, expected + std::to_string(lossy.laserRecords) + "\n");
    }
    o.profileDropFraction = 1.0;
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path(), "none", lossy, error));
    o.profileDropFraction = -0.1;
    EXPECT_FALSE(sc::WriteCapture(o, dir.Path(), "none", lossy, error));
    std::string out;
    ASSERT_TRUE(RunCommand(std::string(TARVEN_BIN_DIR) + "/synthcapture --out " + dir.Path() +
                               " --profiles 40 --drop-fraction 0.5",
                           out))
        << out;
    EXPECT_NE(out.find("profiles not recorded"), std::string::npos) << out;
}

}  // namespace
