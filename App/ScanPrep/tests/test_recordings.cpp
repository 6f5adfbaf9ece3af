/*
 * Checks how the laser and gear recording loaders accept or refuse files, both in the tagged form
 * (a table of entries with checksums) and in the raw form (a 4-byte record size followed by
 * records). Each test builds the bytes of a recording, writes them to a temporary folder and runs
 * a loader with its standard output captured. It then compares the return value, the counts and
 * the printed lines, so the wording of the messages is part of what is tested. The loaders also
 * work on a global progress state, which the two load helpers reset before each call and which the
 * last gear tests read afterwards.
 */
#include "ScanPrep/Progress.h"
#include "ScanPrep/Recordings.h"

#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/Folders.h"
#include "Platform/Text.h"
#include "TestFaults/TestFaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

namespace sc = synthcapture;
using testsupport::TempDir;

// Makes count * size bytes of a repeatable pattern. Byte i is seed + 7 * i, cut to 8 bits, so with
// seed 1 the data starts 1, 8, 15. As 7 is odd, the values repeat only after 256 bytes, and
// neighbouring bytes differ.
std::vector<uint8_t> Records(uint32_t count, uint32_t size, uint8_t seed = 1)
{
    std::vector<uint8_t> data(size_t(count) * size);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

// Makes a table entry that points to a block of bytes. In these tests tag 1 carries the laser
// records and tag 2 the gear records.
sc::TaggedEntry Data(uint16_t tag, std::vector<uint8_t> data)
{
    sc::TaggedEntry e;
    e.tag = tag;
    e.isData = true;
    e.data = std::move(data);
    return e;
}

// Makes a table entry that holds one number. Tags 3 and 4 are the laser record count and record
// size, tags 5 and 6 the same for gear. The loaders need them to agree with the length of the data
// entry.
sc::TaggedEntry Value(uint16_t tag, uint32_t value)
{
    sc::TaggedEntry e;
    e.tag = tag;
    e.value = value;
    return e;
}

// What one laser load left behind. The block itself dies with the helper, so its size is copied
// out here.
struct LaserResult {
    bool ok;
    uint32_t count, size;
    int64_t blockSize;
    std::string out;
};

// Loads a file with a fresh block and fresh progress. The result starts zeroed, so a refused load
// shows blockSize 0 unless the loader left data in the block.
LaserResult LoadLaser(const std::string& path)
{
    LaserResult r{};
    MemBlockDesc block;
    // Runs before the capture starts, so nothing it might print can get into the text that tests
    // compare exactly.
    InitProgress(0);
    r.out = testsupport::CaptureStdout(
        [&] { r.ok = LoadLaserBinary(platform::Utf8ToWide(path), block, r.count, r.size); });
    r.blockSize = block.m_Size;
    return r;
}

struct GearResult {
    bool ok, hasGear;
    uint32_t count;
    std::string out;
};

// Loads a gear file as if it were a later part of a longer task: 7 sub-steps in all, 2 of them
// done. A load that counts its sub-step therefore ends at 3 of 7, which is printed as 0.43.
GearResult LoadGear(const std::string& path)
{
    GearResult r{};
    MemBlockDesc block;
    InitProgress(0);
    BeginSubSteps(7, 2);
    r.out = testsupport::CaptureStdout(
        [&] { r.ok = LoadGearBinary(platform::Utf8ToWide(path), block, r.count, r.hasGear); });
    return r;
}

TEST(TaggedLaser, LoadsWithTheEntriesInAnyOrder)
{
    TempDir dir;
    const auto data = Records(5, 40);
    for (bool tableFirst : {false, true}) {
        for (int order = 0; order < 3; ++order) {
            // Tag 99 is one the loader does not know; it has to be skipped without an error or a
            // message.
            std::vector<sc::TaggedEntry> entries = {Value(3, 5), Value(4, 40), Data(1, data), Value(99, 7)};
            // Turning the list by 0, 1 and 2 places puts the count, the record size and the data
            // first in turn. With the data first, the loader meets the records before it knows how
            // many there are or how long each one is.
            std::rotate(entries.begin(), entries.begin() + order, entries.end());
            const std::string path = dir.File("scanLaser.tts");
            ASSERT_TRUE(testsupport::WriteBytes(path, sc::BuildTaggedFile(entries, tableFirst)));
            const LaserResult r = LoadLaser(path);
            ASSERT_TRUE(r.ok) << r.out;
            EXPECT_EQ(r.count, 5u);
            EXPECT_EQ(r.size, 40u);
            EXPECT_EQ(r.blockSize, 200);
            EXPECT_EQ(r.out, "Loading VORLAK TTS Laser binary\n5 profiles loaded\n");
        }
    }
}

// One way to spoil a tagged laser file. Faults in the content are set in the entries, where the
// file builder still writes a consistent table; faults in the layout are made by damage, which
// changes the finished bytes.
struct TaggedFault {
    const char* name;
    std::vector<sc::TaggedEntry> entries;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error;
};

std::vector<TaggedFault> LaserFaults()
{
    const auto data = Records(4, 10);
    std::vector<TaggedFault> faults;
    // The sound file each fault starts from: 4 records of 10 bytes, matching the 40 bytes of data.
    // The blocks below rely on this order: index 0 is the count, 1 the record size, 2 the data.
    auto normal = [&] { return std::vector<sc::TaggedEntry>{Value(3, 4), Value(4, 10), Data(1, data)}; };
    auto none = [](std::vector<uint8_t>&) {};
    {
        auto e = normal();
        e[2].breakCrc = true;
        faults.push_back({"data crc", e, none, "Checksum mismatch (0x01)"});
    }
    {
        auto e = normal();
        e[0].breakCrc = true;
        faults.push_back({"count crc", e, none, "Checksum mismatch (0x03)"});
    }
    {
        auto e = normal();
        e[1].breakCrc = true;
        faults.push_back({"size crc", e, none, "Checksum mismatch (0x04)"});
    }
    {
        auto e = normal();
        e[0].sizeField = 2;  // right CRC, but a value entry must say 1
        faults.push_back({"value size", e, none, "Unsupported content"});
    }
    faults.push_back({"no data", {Value(3, 4), Value(4, 10)}, none, "No laser binary data found"});
    faults.push_back({"no count", {Value(4, 10), Data(1, data)}, none, "Missing information in file"});
    // 5 records of 10 bytes would need 50 bytes, but the data entry has 40.
    faults.push_back({"count off", {Value(3, 5), Value(4, 10), Data(1, data)}, none, "Laser binary corrupted"});
    // Each data entry would be valid alone; a second one is refused rather than replacing the
    // first or being ignored.
    faults.push_back({"two data entries", {Value(3, 4), Value(4, 10), Data(1, data), Data(1, data)}, none,
                      "Laser binary corrupted"});
    // Bytes 8 to 15 of the header hold the position of the table. Setting it to the file size is
    // the boundary case: the first position at which nothing can be read.
    faults.push_back({"table at the end of the file", normal(),
                      [](std::vector<uint8_t>& f) {
                          const uint64_t size = f.size();
                          std::memcpy(&f[8], &size, 8);
                      },
                      "Laser binary corrupted"});
    // Byte 15 is the highest byte of the table position. 0x7F makes it huge yet still positive as
    // a signed number, so a test for negative values alone would not catch it.
    faults.push_back({"table beyond the file", normal(), [](std::vector<uint8_t>& f) { f[15] = 0x7F; },
                      "Laser binary corrupted"});
    // The table is the last thing in the file, so losing 5 bytes leaves 13 of the 18 bytes of its
    // last entry.
    faults.push_back({"truncated table", normal(), [](std::vector<uint8_t>& f) { f.erase(f.end() - 5, f.end()); },
                      "Laser binary corrupted"});
    // Byte 7 is the highest byte of the entry count, just before the table position. The count
    // then claims far more entries than the file can hold.
    faults.push_back({"huge entry count", normal(), [](std::vector<uint8_t>& f) { f[7] = 0x7F; },
                      "Laser binary corrupted"});
    faults.push_back({"data beyond the file", normal(),
                      [](std::vector<uint8_t>& f) {
                          // The data entry is the last one of the table: its size field.
                          const size_t at = f.size() - 18 + 2;
                          // Sets the highest byte of the 4-byte size, turning 40 into 0x10000028,
                          // about 268 million bytes.
                          f[at + 3] = 0x10;
                      },
                      "Laser binary corrupted"});
    // The last byte of the file is the highest byte of the last entry's data position, so the data
    // seems to start far behind the end.
    faults.push_back({"data offset beyond the file", normal(),
                      [](std::vector<uint8_t>& f) { f[f.size() - 1] = 0x01; }, "Laser binary corrupted"});
    // 10 bytes end in the middle of the table position.
    faults.push_back({"header only", normal(), [](std::vector<uint8_t>& f) { f.resize(10); },
                      "Laser binary corrupted"});
    return faults;
}

TEST(TaggedLaser, EveryFaultHasItsMessage)
{
    TempDir dir;
    for (const TaggedFault& fault : LaserFaults()) {
        // The table must come last here: several of the damage functions find its last entry by
        // counting back from the end of the file.
        auto bytes = sc::BuildTaggedFile(fault.entries, false);
        fault.damage(bytes);
        const std::string path = dir.File("faultLaser.tts");
        ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
        const LaserResult r = LoadLaser(path);
        EXPECT_FALSE(r.ok) << fault.name;
        EXPECT_TRUE(testsupport::HasLine(r.out, std::string("ERROR: ") + fault.error)) << fault.name << "\n" << r.out;
        // A refused file must leave the block empty, also when the fault is a checksum that can
        // only be tested after reading the data.
        EXPECT_EQ(r.blockSize, 0) << fault.name;
    }
}

TEST(TaggedLaser, LargeDataInChunks)
{
    // More than one chunk of 1 MiB, with a CRC over all of it.
    TempDir dir;
    // 3,000,000 bytes make two full chunks of 1,048,576 and a rest of 902,848, so the checksum has
    // to carry on across chunks and cover a shorter last one.
    const auto data = Records(3000, 1000, 9);
    const std::string path = dir.File("bigLaser.tts");
    ASSERT_TRUE(testsupport::WriteBytes(path, sc::BuildTaggedFile({Data(1, data), Value(3, 3000), Value(4, 1000)}, false)));
    const LaserResult r = LoadLaser(path);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.blockSize, 3000000);
}

// One raw laser file and what loading it must give. The file has no record count, so the loader
// derives it from the length.
struct RawCase {
    const char* name;
    uint32_t recordSize;
    size_t payload;  // bytes after the size word
    bool ok;
    uint32_t profiles;
    // The error line of a refused file; "@" stands for its path. A recording that ended
    // before its first whole profile is not damaged: it holds no usable profile.
    const char* error = "";
    bool empty = false;  // the file holds nothing at all, not even the size word
};

class RawLaser : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawLaser, RecordsUntilTheEnd)
{
    const RawCase& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> bytes(4 + c.payload, 0x5A);
    std::memcpy(bytes.data(), &c.recordSize, 4);
    if (c.empty)
        bytes.clear();
    const std::string path = dir.File("scanLaser.bin");
    ASSERT_TRUE(testsupport::WriteBytes(path, bytes));
    const LaserResult r = LoadLaser(path);
    EXPECT_EQ(r.ok, c.ok) << r.out;
    if (c.ok) {
        EXPECT_EQ(r.count, c.profiles);
        // Only whole records are kept: 250 bytes of 100-byte records give 2 profiles and a block
        // of 200 bytes, and the half record is dropped.
        EXPECT_EQ(r.blockSize, int64_t(c.profiles) * c.recordSize);
        EXPECT_TRUE(testsupport::HasLine(r.out, std::to_string(c.profiles) + " profiles loaded"));
        EXPECT_TRUE(testsupport::HasLine(r.out, "Loading Laser binary"));
    } else {
        std::string error = c.error;
        const size_t at = error.find('@');
        // The path is known only at run time, so it is filled in here; errors without "@" are
        // compared as they stand.
        if (at != std::string::npos)
            error.replace(at, 1, path);
        EXPECT_TRUE(testsupport::HasLine(r.out, error)) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RawLaser,
                         ::testing::Values(
                             RawCase{"two and a half records", 100, 250, true, 2},
                             RawCase{"exact", 100, 300, true, 3},
                             RawCase{"record size 0", 0, 300, false, 0, "ERROR: Laser binary corrupted"},
                             RawCase{"record larger than the file", 1000, 300, false, 0,
                                     "ERROR: The laser recording holds no usable profile: @ (it ends before its "
                                     "first record of 1000 bytes)."},
                             RawCase{"no whole record", 301, 300, false, 0,
                                     "ERROR: The laser recording holds no usable profile: @ (it ends before its "
                                     "first record of 301 bytes)."},
                             RawCase{"size word only", 10, 0, false, 0,
                                     "ERROR: The laser recording holds no usable profile: @ (it ends before its "
                                     "first record of 10 bytes)."},
                             RawCase{"empty file", 10, 0, false, 0,
                                     "ERROR: The laser recording holds no usable profile: @ (the file is empty).",
                                     true}),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "record size 0" becomes "record_size_0". The names must
                             // also stay distinct after this.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(Laser, MissingPathAndFile)
{
    MemBlockDesc block;
    uint32_t count, size;
    std::string out = testsupport::CaptureStdout([&] { EXPECT_FALSE(LoadLaserBinary(L"", block, count, size)); });
    EXPECT_EQ(out, "ERROR: No source Laser binary.\n");
    TempDir dir;
    out = testsupport::CaptureStdout(
        [&] { EXPECT_FALSE(LoadLaserBinary(platform::Utf8ToWide(dir.File("none.tts")), block, count, size)); });
    EXPECT_EQ(out, "ERROR: Opening Laser binary failed: " + dir.File("none.tts") + " (it does not exist).\n");
    // 2 bytes are too few for the size word. Unlike an empty file, this counts as corrupted.
    ASSERT_TRUE(testsupport::WriteBytes(dir.File("short.bin"), {1, 2}));
    EXPECT_EQ(LoadLaser(dir.File("short.bin")).out, "ERROR: Laser binary corrupted\n");
}

// A folder given as a recording is named as one; the loaders say so before anything else. A
// named pipe is refused at once (it would block the loader, or feed it without end).
TEST(Recordings, AFolderIsSaidToBeAFolder)
{
    TempDir dir;
    MemBlockDesc block;
    uint32_t count, size;
    bool hasGear = true;
    const std::wstring folder = platform::Utf8ToWide(dir.Path());
    std::string out = testsupport::CaptureStdout([&] { EXPECT_FALSE(LoadLaserBinary(folder, block, count, size)); });
    EXPECT_EQ(out, "ERROR: Opening Laser binary failed: " + dir.Path() + " (it is a folder).\n");
    out = testsupport::CaptureStdout([&] { EXPECT_FALSE(LoadGearBinary(folder, block, count, hasGear)); });
    EXPECT_EQ(out, "ERROR: Opening Gear binary failed: " + dir.Path() + " (it is a folder).\n");
    const std::string pipe = dir.Path() + "/laser.fifo";
    // Nobody opens the other end of the pipe, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    out = testsupport::CaptureStdout(
        [&] { EXPECT_FALSE(LoadLaserBinary(platform::Utf8ToWide(pipe), block, count, size)); });
    EXPECT_EQ(out, "ERROR: Opening Laser binary failed: " + pipe +
                       " (it is not a regular file (a pipe, device or socket)).\n");
}

// The recordings are swapped to the temporary folder as they load: when it is full, that is
// what the loaders say, naming the folder, not that the recording is damaged.
TEST(Recordings, AFullTemporaryFolderIsSaidAsSuch)
{
    TempDir dir;
    sc::Options o;
    o.profiles = 20;
    sc::Result capture;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "scan", capture, error)) << error;
    const std::string full = "ERROR: The temporary folder is full: " + platform::WideToUtf8(platform::TempFolder());
    // Set up only after the capture has been written, so that the full drive meets the loaders and
    // not the writing of their input.
    testfaults::DriveFull driveFull;
    for (const std::string& laser : {capture.laserTagged, capture.laserRaw}) {
        const LaserResult r = LoadLaser(laser);
        EXPECT_FALSE(r.ok);
        // Only the last line is compared, as the loaders may print their heading before they run
        // out of space.
        EXPECT_EQ(testsupport::Lines(r.out).back(), full) << r.out;
    }
    for (const std::string& gear : {capture.gearTagged, capture.gearRaw}) {
        const GearResult r = LoadGear(gear);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(testsupport::Lines(r.out).back(), full) << r.out;
    }
}

// Builds a raw gear file: the word `first`, which stands where the loader expects the record size,
// then the encoded samples. Only 12 fits these records; other values make a file with a wrong
// record size.
std::vector<uint8_t> RawGear(uint32_t first, uint32_t records)
{
    std::vector<sc::GearSample> samples;
    for (uint32_t i = 0; i < records; ++i)
        samples.push_back({100 * i, 0.5 * i});
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &first, 4);
    const auto recs = sc::EncodeGearRecords(samples);
    bytes.insert(bytes.end(), recs.begin(), recs.end());
    return bytes;
}

TEST(Gear, RawAndTagged)
{
    TempDir dir;
    const std::string raw = dir.File("scanGear.bin");
    ASSERT_TRUE(testsupport::WriteBytes(raw, RawGear(12, 5)));
    GearResult r = LoadGear(raw);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(r.hasGear);
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(r.out, "Loading Gear binary\n5 positions loaded\nProgress: 0.43\n");

    std::vector<sc::GearSample> samples = {{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}};
    const std::string tagged = dir.File("scanGear.tts");
    // The count comes after the data here and the table before it, so this load also covers
    // entries out of order.
    ASSERT_TRUE(testsupport::WriteBytes(
        tagged, sc::BuildTaggedFile({Value(6, 12), Data(2, sc::EncodeGearRecords(samples)), Value(5, 4)}, true)));
    r = LoadGear(tagged);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(r.out, "Loading Gear binary\nLoading VORLAK TTS Gear binary\n4 positions loaded\nProgress: 0.43\n");
}

struct GearFault {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
};

TEST(Gear, Faults)
{
    const auto four = sc::EncodeGearRecords({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}});
    auto tagged = [&](std::vector<sc::TaggedEntry> e) { return sc::BuildTaggedFile(e, false); };
    auto broken = Data(2, four);
    broken.breakCrc = true;
    auto countBroken = Value(5, 4);
    countBroken.breakCrc = true;
    auto sizeBroken = Value(6, 12);
    sizeBroken.breakCrc = true;
    auto sizeField = Value(5, 4);
    sizeField.sizeField = 2;
    // The inconsistent sizes are chosen so that one check at a time is hit. In "record size 16", 3
    // records of 16 bytes do match the 48 bytes of data, so only the record size is wrong; in
    // "count off", 3 records of 12 bytes make 36, not 48. "laser tags" is consistent in itself but
    // has no entry with a gear tag.
    const std::vector<GearFault> faults = {
        {"raw size 16", RawGear(16, 5), "Incompatible version of Gear binary, or binary corrupted."},
        {"two positions", RawGear(12, 2), "Too few gear data."},
        {"no positions", RawGear(12, 0), "Too few gear data."},
        {"short", {1, 2, 3}, "Gear binary corrupted"},
        {"data crc", tagged({Value(5, 4), Value(6, 12), broken}), "Checksum mismatch (0x02)"},
        {"count crc", tagged({countBroken, Value(6, 12), Data(2, four)}), "Checksum mismatch (0x05)"},
        {"size crc", tagged({Value(5, 4), sizeBroken, Data(2, four)}), "Checksum mismatch (0x06)"},
        {"value size field", tagged({sizeField, Value(6, 12), Data(2, four)}), "Unsupported content"},
        {"record size 16", tagged({Value(5, 3), Value(6, 16), Data(2, std::vector<uint8_t>(48, 1))}),
         "Unsupported content"},
        {"no data", tagged({Value(5, 4), Value(6, 12)}), "No gear binary data found"},
        {"no count", tagged({Value(6, 12), Data(2, four)}), "Missing information in file"},
        {"count off", tagged({Value(5, 3), Value(6, 12), Data(2, four)}), "Gear binary corrupted"},
        {"laser tags", tagged({Value(3, 4), Value(4, 12), Data(1, four)}), "No gear binary data found"},
    };
    TempDir dir;
    for (const GearFault& f : faults) {
        const std::string path = dir.File("faultGear.tts");
        ASSERT_TRUE(testsupport::WriteBytes(path, f.bytes));
        const GearResult r = LoadGear(path);
        EXPECT_FALSE(r.ok) << f.name;
        EXPECT_TRUE(testsupport::HasLine(r.out, std::string("ERROR: ") + f.error)) << f.name << "\n" << r.out;
    }
}

TEST(Gear, AMissingFileCountsItsSubStep)
{
    TempDir dir;
    const GearResult r = LoadGear(dir.File("noneGear.tts"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: Opening Gear binary failed: " + dir.File("noneGear.tts") + " (it does not exist).\n");
    // The failed load still moves the progress from 2 to 3, although it prints no progress line.
    EXPECT_EQ(Progress().subStep, 3u);
}

// Gear is optional: an empty path succeeds with hasGear false. Callers must therefore look at
// hasGear, not just at the return value, before using the block.
TEST(Gear, NoPathIsNoError)
{
    const GearResult r = LoadGear("");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.hasGear);
    EXPECT_EQ(r.out, "No source Gear binary.\n");
    EXPECT_EQ(Progress().subStep, 2u);  // no sub-step counted
}

}  // namespace
