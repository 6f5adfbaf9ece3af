/*
 * Extends a running zlib CRC-32 over a byte range, so data can be summed across calls by passing
 * each result on; zero length returns crc unchanged.
 */
#include "ScanPrep/Crc32.h"

#include <zlib.h>

#include <algorithm>

uint32_t Crc32Update(uint32_t crc, const void* bytes, uint64_t length)
{
    const auto* p = static_cast<const Bytef*>(bytes);
    uLong value = crc;
    // zlib takes 32-bit lengths: feed large ranges in pieces.
    while (length > 0) {
        const uInt piece = static_cast<uInt>(std::min<uint64_t>(length, 1u << 30));
        value = crc32(value, p, piece);
        p += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(value);
}
