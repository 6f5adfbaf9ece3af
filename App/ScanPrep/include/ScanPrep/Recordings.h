// Loaders of the laser and gear recordings, tagged ("VTTS") and raw.
//
// Tagged form: "VTTS", u32 entry count, u64 table offset; entries of 18 bytes (u16 tag,
// u32 size, u32 CRC-32, u64 value or data offset). Raw form: u32 record size, then records.
// All little-endian. Every fault prints one "ERROR: " line and returns false.
#pragma once

#include <cstdint>
#include <string>

#include "GearMotion/GearMotion.h"  // GearRecord

class MemBlockDesc;

// Reads the laser recording into `block` (made swappable first). Prints what it loads and
// "%d profiles loaded"; posts sub-step progress.
bool LoadLaserBinary(const std::wstring& path, MemBlockDesc& block, uint32_t& profileCount, uint32_t& recordSize);

// Reads the gear recording. An empty path is no error: it prints "No source Gear binary."
// and returns true with hasGear false. Otherwise counts one sub-step, and at the end
// checks that there are at least 3 positions and finishes the sub-step.
bool LoadGearBinary(const std::wstring& path, MemBlockDesc& block, uint32_t& positionCount, bool& hasGear);
