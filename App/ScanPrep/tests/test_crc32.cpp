/*
 * Checks the CRC-32 routine against fixed values and against Python's zlib. Both tests also feed
 * data in pieces, passing each result into the next call, which must equal the checksum of the
 * whole. The zlib test writes its blocks to files and collects one script, so Python starts once
 * for all the checksums.
 */
#include "ScanPrep/Crc32.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

TEST(Crc32, CheckValueAndContinuation)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Crc32Update(0, abc, 3), 0x352441C2u);
    // A length of zero must hand the running value back unchanged.
    EXPECT_EQ(Crc32Update(0x352441C2u, abc, 0), 0x352441C2u);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32Update(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32Update(Crc32Update(0, check, 4), check + 4, 5), 0xCBF43926u);
}

TEST(Crc32, MatchesPythonZlib)
{
    if (!testsupport::HavePython(false))
        GTEST_SKIP() << "/usr/bin/python3 missing";
    testsupport::TempDir dir;
    std::mt19937 rng(7);
    std::ostringstream script;
    script << "import zlib\n";
    std::vector<uint32_t> ours;
    for (int i = 0; i < 6; ++i) {
        // Sizes run 0, 977, 1954, 2931, 3908 and 3004885, covering an empty block and one of
        // several megabytes.
        std::vector<uint8_t> data(static_cast<size_t>(i * 977 + (i == 5 ? 3000000 : 0)));
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        const std::string path = dir.File("data" + std::to_string(i));
        ASSERT_TRUE(testsupport::WriteBytes(path, data));
        // In pieces of uneven size: the continuation must give the value of the whole.
        uint32_t crc = 0;
        for (size_t at = 0; at < data.size();) {
            // Pieces start at 1, 2, 4 and 8 bytes and never exceed 1499; the added 1 keeps the
            // loop advancing.
            const size_t n = std::min<size_t>(data.size() - at, 1 + (at % 1499));
            crc = Crc32Update(crc, data.data() + at, n);
            at += n;
        }
        ours.push_back(crc);
        script << "print(zlib.crc32(open('" << path << "','rb').read()))\n";
    }
    std::string output;
    ASSERT_TRUE(testsupport::RunPython(script.str(), output));
    const auto lines = testsupport::Lines(output);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(lines.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(std::stoul(lines[i]), ours[i]) << "block " << i;
}

}  // namespace
