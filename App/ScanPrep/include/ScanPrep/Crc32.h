// CRC-32 of the tagged recordings: the ISO-HDLC / IEEE 802.3 CRC as zlib computes it,
// continued from a previous result (start with 0), so pieces give the value of the whole.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32Update(uint32_t crc, const void* bytes, uint64_t length);
