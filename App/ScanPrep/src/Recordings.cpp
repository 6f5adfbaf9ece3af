/*
 * Loads laser and gear recordings into a memory block as consecutive records of one fixed size.
 * The first four bytes choose between two forms: a tagged one, whose entry table leads to
 * checksummed data, and a raw one, which starts with the record size and is followed directly by
 * the records. Both loaders empty the block before they start and again when reading into it
 * fails, and they print the reason themselves, so a caller needs only the result. A gear recording
 * is optional, which is reported apart from success.
 */
#include "ScanPrep/Recordings.h"

#include "ScanPrep/Crc32.h"
#include "ScanPrep/Progress.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "Platform/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace {

// Tagged data is read in pieces of this size, with the checksum and the progress brought up to
// date after each.
constexpr uint32_t ChunkBytes = 1048576;

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool ReadExact(FILE* f, void* buffer, size_t n)
{
    // A partial read counts as failure, whether the file ended or an error occurred.
    return std::fread(buffer, 1, n, f) == n;
}

uint32_t LE32(const uint8_t* p)
{
    // Built byte by byte, so the host's byte order does not matter: 0x2C 0x01 0x00 0x00 gives 300.
    // The casts come before the shifts so that a high top byte does not shift into the sign bit of
    // an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t LE64(const uint8_t* p)
{
    return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32;
}

// Leaves the file at its start, where the loaders go on to read the first four bytes. A negative
// result means failure.
int64_t MeasureFile(FILE* f)
{
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    const int64_t size = ftello(f);
    if (fseeko(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

// What distinguishes the laser and the gear recording in the tagged form.
struct TaggedKind {
    // The entry with dataTag points to the records elsewhere in the file; those with countTag and
    // sizeTag carry their number in the entry itself.
    uint16_t dataTag, countTag, sizeTag;
    const char* corrupted;
    const char* noData;
    const char* dataChecksum;
    const char* countChecksum;
    const char* sizeChecksum;
};

const TaggedKind LaserKind = {1, 3, 4, "Laser binary corrupted", "No laser binary data found",
                              "Checksum mismatch (0x01)", "Checksum mismatch (0x03)", "Checksum mismatch (0x04)"};
const TaggedKind GearKind = {2, 5, 6, "Gear binary corrupted", "No gear binary data found",
                             "Checksum mismatch (0x02)", "Checksum mismatch (0x05)", "Checksum mismatch (0x06)"};

// Reads the entry table (the file is just past the magic) into the block; count and size
// are the values of the count and record-size entries.
bool ReadTagged(FILE* f, int64_t fileSize, const TaggedKind& kind, MemBlockDesc& block, uint32_t& count,
                uint32_t& recordSize)
{
    // Four bytes for the number of entries, then eight for the table's offset from the start of
    // the file.
    uint8_t header[12];
    if (!ReadExact(f, header, sizeof header)) {
        PrintError(kind.corrupted);
        return false;
    }
    const uint32_t entries = LE32(header);
    const uint64_t tableOffset = LE64(header + 4);
    if (tableOffset >= static_cast<uint64_t>(fileSize) || fseeko(f, static_cast<off_t>(tableOffset), SEEK_SET) != 0) {
        PrintError(kind.corrupted);
        return false;
    }
    // Zero stands for an entry not yet seen; the product after the loop relies on it.
    count = recordSize = 0;
    std::vector<uint8_t> chunk;
    for (uint32_t e = 0; e < entries; ++e) {
        // Tag (2 bytes), size (4), checksum (4) and value (8), unpadded, which is why the fields
        // are picked out by offset instead of read into a struct.
        uint8_t entry[18];
        if (!ReadExact(f, entry, sizeof entry)) {
            PrintError(kind.corrupted);
            return false;
        }
        const uint16_t tag = static_cast<uint16_t>(entry[0] | entry[1] << 8);
        const uint32_t size = LE32(entry + 2);
        const uint32_t crc = LE32(entry + 6);
        const uint64_t value = LE64(entry + 10);
        // Entries with a tag that this kind does not use are passed over, so a file may hold other
        // content beside the wanted recording.
        if (tag == kind.dataTag) {
            // Compared by subtraction because value + size could wrap around in 64 bits. The first
            // test has to come first: it keeps fileSize - value from going below zero.
            if (value >= static_cast<uint64_t>(fileSize) || size > static_cast<uint64_t>(fileSize) - value) {
                PrintError(kind.corrupted);
                return false;
            }
            // The data lies away from the table, so the place of the next entry is remembered and
            // restored once the data is read.
            const int64_t tablePosition = ftello(f);
            if (tablePosition < 0 || fseeko(f, static_cast<off_t>(value), SEEK_SET) != 0) {
                PrintError(kind.corrupted);
                return false;
            }
            chunk.resize(ChunkBytes);
            uint32_t running = 0;
            uint64_t held = 0;
            for (;;) {
                // A size of 2500000 is read as 1048576, 1048576 and 402848 bytes.
                const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(ChunkBytes, size - held));
                const size_t got = std::fread(chunk.data(), 1, want, f);
                if (got > 0 && !block.Add(chunk.data(), static_cast<uint32_t>(got))) {
                    PrintStorageError(kind.corrupted);
                    return false;
                }
                running = Crc32Update(running, chunk.data(), got);
                held += got;
                PostSubStepRatio(static_cast<uint64_t>(block.m_Size), static_cast<uint64_t>(size));
                // A short piece means the end of the data or of the file; the size check below
                // tells them apart. When the size is an exact multiple of ChunkBytes, one more
                // read of 0 bytes ends the loop.
                if (got < ChunkBytes)
                    break;
            }
            // The whole block is compared, not just this entry's bytes, so a second data entry
            // appended to an earlier one is refused as well.
            if (static_cast<uint64_t>(block.m_Size) != size) {
                PrintError(kind.corrupted);
                return false;
            }
            if (running != crc) {
                PrintError(kind.dataChecksum);
                return false;
            }
            if (fseeko(f, static_cast<off_t>(tablePosition), SEEK_SET) != 0) {
                PrintError(kind.corrupted);
                return false;
            }
        } else if (tag == kind.countTag || tag == kind.sizeTag) {
            // A count or record-size entry must hold exactly one value.
            if (size != 1) {
                PrintError("Unsupported content");
                return false;
            }
            // The checksum covers the low four bytes of the value as they stand in the file, the
            // same four that are kept as the result.
            const uint8_t low[4] = {entry[10], entry[11], entry[12], entry[13]};
            if (Crc32Update(0, low, 4) != crc) {
                PrintError(tag == kind.countTag ? kind.countChecksum : kind.sizeChecksum);
                return false;
            }
            (tag == kind.countTag ? count : recordSize) = static_cast<uint32_t>(value);
        }
    }
    if (block.m_Size == 0) {
        PrintError(kind.noData);
        return false;
    }
    // Zero when either entry was missing or held zero. Otherwise the data must match exactly: 1000
    // records of 24 bytes need 24000 bytes. The widening keeps the product from wrapping.
    const uint64_t expected = uint64_t(count) * recordSize;
    if (expected == 0) {
        PrintError("Missing information in file");
        return false;
    }
    if (expected != static_cast<uint64_t>(block.m_Size)) {
        PrintError(kind.corrupted);
        return false;
    }
    return true;
}

// Appends the whole records of a raw recording (the file is just past the record size).
bool ReadRawRecords(FILE* f, int64_t fileSize, uint32_t recordSize, MemBlockDesc& block, uint32_t& count)
{
    // recordSize must not be 0: a read of 0 bytes succeeds every time and the loop would not end.
    // Both callers make sure of that.
    std::vector<uint8_t> record(recordSize);
    count = 0;
    // An incomplete record at the end is dropped: 250 bytes after the size, with records of 100,
    // give 2 records.
    while (ReadExact(f, record.data(), recordSize)) {
        // False means that the block could not store the record, not that the file was bad, so the
        // callers report it through PrintStorageError.
        if (!block.Add(record.data(), recordSize))
            return false;
        ++count;
        const int64_t position = ftello(f);
        PostSubStepProgress(fileSize > 0 ? static_cast<double>(position) / static_cast<double>(fileSize) : 0.0);
    }
    return true;
}

bool IsTagged(const uint8_t magic[4])
{
    return std::memcmp(magic, "VTTS", 4) == 0;
}

}  // namespace

// On failure the block holds no records, but recordSize may already carry the number read from the
// file; go by the return value.
bool LoadLaserBinary(const std::wstring& path, MemBlockDesc& block, uint32_t& profileCount, uint32_t& recordSize)
{
    profileCount = recordSize = 0;
    block.Delete();
    if (path.empty()) {
        PrintError("No source Laser binary.");
        return false;
    }
    // Cleared so that the reason printed below cannot be left over from an earlier call.
    errno = 0;
    File f(platform::OpenRegularFile(path));
    if (!f) {
        PrintFileError("Opening Laser binary failed.", path, platform::DescribeOpenError(errno));
        return false;
    }
    const int64_t fileSize = MeasureFile(f.get());
    // A recording that stopped before its first profile (the scanner sent nothing) is not a
    // damaged file.
    if (fileSize == 0) {
        PrintFileError("The laser recording holds no usable profile.", path, "the file is empty");
        return false;
    }
    uint8_t magic[4];
    // Files of 1 to 3 bytes end here, so the subtraction of 4 from the file size further down
    // cannot go below zero.
    if (fileSize < 0 || !ReadExact(f.get(), magic, 4)) {
        PrintError("Laser binary corrupted");
        return false;
    }
    block.Swap(0);
    if (IsTagged(magic)) {
        PrintMessage("Loading VORLAK TTS Laser binary");
        if (!ReadTagged(f.get(), fileSize, LaserKind, block, profileCount, recordSize)) {
            block.Delete();
            return false;
        }
    } else {
        uint8_t word[4];
        // In the raw form the four bytes just tested are the record size itself, so they are read
        // again from the start.
        if (fseeko(f.get(), 0, SEEK_SET) != 0 || !ReadExact(f.get(), word, 4)) {
            PrintError("Laser binary corrupted");
            return false;
        }
        recordSize = LE32(word);
        PrintMessage("Loading Laser binary");
        PostSubStepProgress(0.0);
        // A record size of 0 would never end the reading: a corrupted file. One larger than
        // what follows it leaves no record at all: the recording ended before its first
        // profile was whole.
        if (recordSize == 0) {
            PrintError("Laser binary corrupted");
            return false;
        }
        // A file of 1000 bytes has 996 after the size, so a record size of 2000 is refused. This
        // also bounds the buffer that ReadRawRecords allocates by the size of the file.
        if (recordSize > static_cast<uint64_t>(fileSize) - 4) {
            PrintFileError("The laser recording holds no usable profile.", path,
                           "it ends before its first record of " + std::to_string(recordSize) + " bytes");
            return false;
        }
        if (!ReadRawRecords(f.get(), fileSize, recordSize, block, profileCount)) {
            block.Delete();
            PrintStorageError("Laser binary corrupted");
            return false;
        }
        // There was room for at least one record, so a count of zero means that reading the first
        // one fell short.
        if (profileCount == 0) {
            block.Delete();
            PrintError("Laser binary corrupted");
            return false;
        }
    }
    PrintMessageF("%u profiles loaded", profileCount);
    return true;
}

// An empty path is a success without gear: the result is true and hasGear stays false, so callers
// must look at both. hasGear becomes true only after all checks have passed.
bool LoadGearBinary(const std::wstring& path, MemBlockDesc& block, uint32_t& positionCount, bool& hasGear)
{
    positionCount = 0;
    hasGear = false;
    block.Delete();
    if (path.empty()) {
        PrintMessage("No source Gear binary.");
        return true;
    }
    // The sub-step is counted only when there is a gear file to load; FinishSubStep at the end
    // completes it.
    NextSubStep();
    errno = 0;
    File f(platform::OpenRegularFile(path));
    if (!f) {
        PrintFileError("Opening Gear binary failed.", path, platform::DescribeOpenError(errno));
        return false;
    }
    PrintMessage("Loading Gear binary");
    PostSubStepProgress(0.0);
    const int64_t fileSize = MeasureFile(f.get());
    uint8_t magic[4];
    if (fileSize < 0 || !ReadExact(f.get(), magic, 4)) {
        PrintError("Gear binary corrupted");
        return false;
    }
    block.Swap(0);
    if (IsTagged(magic)) {
        PrintMessage("Loading VORLAK TTS Gear binary");
        uint32_t recordSize = 0;
        if (!ReadTagged(f.get(), fileSize, GearKind, block, positionCount, recordSize)) {
            block.Delete();
            return false;
        }
        PrintMessageF("%u positions loaded", positionCount);
        // ReadTagged has checked that the block is count times recordSize bytes; this check makes
        // those records the size of GearRecord.
        if (recordSize != sizeof(GearRecord)) {
            block.Delete();
            PrintError("Unsupported content");
            return false;
        }
    } else {
        uint8_t word[4];
        if (fseeko(f.get(), 0, SEEK_SET) != 0 || !ReadExact(f.get(), word, 4)) {
            PrintError("Gear binary corrupted.");
            return false;
        }
        // The raw form states its record size up front, so a mismatch is refused before any record
        // is read.
        if (LE32(word) != sizeof(GearRecord)) {
            PrintError("Incompatible version of Gear binary, or binary corrupted.");
            return false;
        }
        if (!ReadRawRecords(f.get(), fileSize, sizeof(GearRecord), block, positionCount)) {
            block.Delete();
            PrintStorageError("Gear binary corrupted.");
            return false;
        }
        PrintMessageF("%u positions loaded", positionCount);
    }
    f.reset();
    // Applies to both forms: a readable file with 2 positions still fails, and the block is
    // emptied.
    if (positionCount < 3) {
        block.Delete();
        PrintError("Too few gear data.");
        return false;
    }
    hasGear = true;
    FinishSubStep();
    return true;
}
