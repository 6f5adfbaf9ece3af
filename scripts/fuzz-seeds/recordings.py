#!/usr/bin/python3
"""Scanner recordings for the fuzz targets, written from the layouts of the recordings and of
the scanner's profile telegrams alone (numpy and the standard library, none of the project's
code): the head turns a little more than once in a box-shaped room while the laser scanner
sends its profiles and the gear controller is polled for the head angle.

usage: recordings.py ROOT
Writes into the seed folders under ROOT (see make-fuzz-seeds.sh):
  ScanPrepFuzzRecordings     single recordings, raw and tagged, laser and gear, and one tagged
                             file that holds both
  ScanPrepFuzzScanRoad       whole captures (laser, gear, calibration) in the target's layout
  CloudToolsFuzzRebuilding   raw captures with rebuilding settings in the target's layout
  CloudToolsFuzzProfile      single telegrams
"""
import os
import struct
import sys
import zlib

import numpy as np

# Presence bits of the profile format word.
HEADER0, HEADER1, PROFILE_WORD, SECTOR_WORD, DIR_STEP, COUNT, START_TIME, START_DIR = (1 << k for k in range(8))
DISTANCE, DIRECTION, ECHO, END_TIME, SECTOR_END_WORD, TRAILER = (1 << k for k in range(8, 14))

ROOM_MIN = np.array([-2600.0, -3100.0, -1450.0])  # mm, the head's axis is z through 0
ROOM_MAX = np.array([3300.0, 2200.0, 1350.0])


class Capture:
    """One simulated capture: telegrams (one per profile) and gear records."""

    def __init__(self, rng, profiles=44, per_turn=40, step16=160, sectors=1, fmt=None,
                 period=25.0, laser_start=63500, gear_offset=37, gear_ppm=120.0,
                 glitches=True):
        self.rng = rng
        self.fmt = fmt if fmt is not None else (COUNT | START_TIME | START_DIR | DIR_STEP | DISTANCE |
                                                DIRECTION | ECHO | END_TIME | HEADER0 | TRAILER)
        if sectors > 1:
            self.fmt |= COUNT
        speed = 360.0 / (per_turn * period)  # degrees per ms of the laser timer
        points = 5760 // step16
        self.telegrams = []
        for i in range(profiles):
            start = laser_start + i * period + rng.normal(0.0, 0.3)
            sweep = period * points * step16 / 5760.0
            per_sector = -(-points // sectors)
            sector_list = []
            for s in range(sectors):
                first = s * per_sector
                n = min(per_sector, points - first)
                if n <= 0:
                    break
                t0 = start + sweep * first / points
                t1 = start + sweep * (first + n) / points
                directions = (first + np.arange(n)) * step16
                times = t0 + (t1 - t0) * np.arange(n) / n
                head = speed * (times - laser_start)
                distance, echo = self.measure(directions / 16.0, head)
                sector_list.append(dict(start=int(round(t0)) & 0xFFFF, end=int(round(t1)) & 0xFFFF,
                                        step=step16, start_dir=int(directions[0]),
                                        distance=distance, direction=directions.astype(np.uint16),
                                        echo=echo))
            self.telegrams.append(self.encode(sector_list))
        if glitches and profiles > 8:
            self.telegrams[6] = self.telegrams[5]  # a profile recorded twice
        # Gear: polled about every period, its timer gear_ppm fast against the laser's; the
        # angle is read with a little noise.
        self.gear = []
        for k in range(int(profiles * 1.02) + 2):
            t = laser_start - gear_offset + k * period + rng.normal(0.0, 4.0)
            timer = int(round((t - laser_start) * (1 + gear_ppm * 1e-6) + laser_start)) & 0xFFFF
            self.gear.append((timer, speed * (t - laser_start) + rng.normal(0.0, 0.002)))
        if glitches and len(self.gear) > 12:
            self.gear[9] = (self.gear[9][0] - 250 & 0xFFFF, self.gear[9][1])  # a timer stepped back
            self.gear[11] = self.gear[10]                                   # a repeated poll

    def measure(self, mirror, head):
        """Ranges (units of 1/256 m) and echoes of the mirror directions (degrees) at the head
        angles (degrees): the scanner's beam, pointing down at direction 0 and up at 180, leaves
        the box-shaped room through its walls, floor or ceiling."""
        elevation = np.radians(np.where(mirror > 90.0, 270.0, -90.0) - mirror)
        h = np.radians(head)
        d = np.stack([np.cos(elevation) * np.cos(h), np.cos(elevation) * np.sin(h), np.sin(elevation)], axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.where(d > 0, ROOM_MAX / d, np.where(d < 0, ROOM_MIN / d, np.inf))
        wall = np.argmin(t, axis=1)
        rng_mm = np.min(t, axis=1) + self.rng.normal(0.0, 2.0, len(mirror))
        distance = np.clip(np.round(rng_mm / 3.90625), 0, 65535).astype(np.uint16)
        echo = (180 + 120 * wall + self.rng.integers(0, 40, len(mirror))).astype(np.uint16)
        lost = self.rng.random(len(mirror)) < 0.02  # no echo came back
        distance[lost] = 0
        echo[lost] = 0
        return distance, echo

    def encode(self, sectors):
        f = self.fmt
        words = [0x8301, f, (1 << 8) | len(sectors)]
        if f & HEADER0:
            words.append(0x0101)
        if f & HEADER1:
            words.append(0x0202)
        if f & PROFILE_WORD:
            words.append(0x0303)
        for s in sectors:
            if f & SECTOR_WORD:
                words.append(0x0404)
            if f & DIR_STEP:
                words.append(s["step"])
            if f & COUNT:
                words.append(len(s["distance"]))
            if f & START_TIME:
                words.append(s["start"])
            if f & START_DIR:
                words.append(s["start_dir"])
            for j in range(len(s["distance"])):
                if f & DISTANCE:
                    words.append(int(s["distance"][j]))
                if f & DIRECTION:
                    words.append(int(s["direction"][j]))
                if f & ECHO:
                    words.append(int(s["echo"][j]))
            if f & END_TIME:
                words.append(s["end"])
            if f & SECTOR_END_WORD:
                words.append(0x0505)
        data = struct.pack(">%dH" % len(words), *words)
        if f & TRAILER:
            data += b"\x00\x00\x00\xef"
        return data

    def laser_records(self, padding=0):
        """The record size and the records: every telegram, then zeros up to the record size
        (the longest telegram and `padding` bytes)."""
        size = max(len(t) for t in self.telegrams) + padding
        return size, b"".join(t.ljust(size, b"\0") for t in self.telegrams)

    def gear_records(self):
        return b"".join(struct.pack("<Id", timer, angle) for timer, angle in self.gear)

    def laser_raw(self):
        size, records = self.laser_records()
        return struct.pack("<I", size) + records

    def gear_raw(self):
        return struct.pack("<I", 12) + self.gear_records()

    def laser_entries(self, padding=0):
        size, records = self.laser_records(padding)
        return [(1, records), (3, len(self.telegrams)), (4, size)]

    def gear_entries(self):
        return [(2, self.gear_records()), (5, len(self.gear)), (6, 12)]


def tagged(entries, table_first=False):
    """A tagged recording: magic, entry count, table offset; data anywhere, table of 18-byte
    entries (tag, size, CRC-32, value or data offset). A value entry's CRC covers the low four
    bytes of its value."""
    header = 16
    table_size = 18 * len(entries)
    at = header + (table_size if table_first else 0)
    blobs, table = b"", b""
    for tag, content in entries:
        if isinstance(content, bytes):
            table += struct.pack("<HIIQ", tag, len(content), zlib.crc32(content), at + len(blobs))
            blobs += content
        else:
            low = struct.pack("<I", content & 0xFFFFFFFF)
            table += struct.pack("<HIIQ", tag, 1, zlib.crc32(low), content)
    table_offset = header if table_first else header + len(blobs)
    body = table + blobs if table_first else blobs + table
    return b"VTTS" + struct.pack("<IQ", len(entries), table_offset) + body


def calibration(position, view, up):
    """A calibration document of a scanner device with the scanner's place in the head."""
    def vec(name, v):
        return '<%s x="%.9f" y="%.9f" z="%.9f"/>' % (name, v[0], v[1], v[2])
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<TARVEN_CALIB edition="TARVENscan" checksum="3141">'
            '<META revision="1"><library_version major="1" minor="2"/>'
            '<date day="14" month="09" year="2011"/><device serial="LS-0042"/></META>'
            '<OPTIC_MODEL revision="1" type="rectilinear" FLENGTH="8.000000000E+00" WIDTH="6.400000000E+00" '
            'HEIGHT="4.800000000E+00"><sensor_size width="6.4" height="4.8"/><fov/><center/></OPTIC_MODEL>'
            '<LASER_SCANNER revision="1"><ethernet ip="192.168.0.21" port="49152"/><scanner_vectors>'
            + vec("position", position) + vec("zeroview", view) + vec("zeroup", up) +
            '</scanner_vectors><control_points><prism name="P1" x="1200.0" y="-40.5" z="310.0"/>'
            '</control_points></LASER_SCANNER></TARVEN_CALIB>\n').encode()


def part(data):
    return struct.pack("<I", len(data)) + data


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    rng = np.random.default_rng(20110914)
    plain = Capture(rng)
    two = Capture(rng, profiles=30, per_turn=26, step16=200, sectors=2,
                  fmt=COUNT | START_TIME | START_DIR | DIR_STEP | DISTANCE | ECHO | END_TIME | SECTOR_WORD |
                  SECTOR_END_WORD | PROFILE_WORD, laser_start=1200)
    bare = Capture(rng, profiles=34, per_turn=30, step16=180, fmt=START_TIME | DISTANCE | DIRECTION | END_TIME,
                   glitches=False, laser_start=40000, gear_offset=-20)

    rec = os.path.join(root, "App/ScanPrep/tests/data/fuzz-seeds/ScanPrepFuzzRecordings")
    write(rec, "laser-raw.bin", plain.laser_raw())
    write(rec, "laser-tagged.tts", tagged(plain.laser_entries() + [(77, 5)]))
    write(rec, "laser-two-sectors-table-first.tts", tagged(two.laser_entries(padding=6)[::-1], table_first=True))
    write(rec, "gear-raw.bin", plain.gear_raw())
    write(rec, "gear-tagged.tts", tagged(bare.gear_entries(), table_first=True))
    write(rec, "laser-and-gear.tts", tagged(bare.laser_entries() + bare.gear_entries()))

    road = os.path.join(root, "App/ScanPrep/tests/data/fuzz-seeds/ScanPrepFuzzScanRoad")
    calib = calibration((12.5, -48.0, 215.0), (1.0, 0.0015, -0.002), (0.001, 0.0, 1.0))
    write(road, "raw-gear-calibration", b"\x03" + part(plain.laser_raw()) + part(plain.gear_raw()) + calib)
    write(road, "tagged-two-sectors", b"\x01" + part(tagged(two.laser_entries(padding=6))) +
          part(tagged(two.gear_entries(), table_first=True)))
    write(road, "raw-without-gear", b"\x00" + part(bare.laser_raw()))

    rebuild = os.path.join(root, "shared/Lib/CloudTools/tests/data/fuzz-seeds/CloudToolsFuzzRebuilding")
    settings = struct.pack("<HHH", 70, 700, 0)
    write(rebuild, "files-native", b"\x01" + settings + part(plain.laser_raw()) + plain.gear_raw())
    write(rebuild, "memory-ply", b"\x07" + settings + part(two.laser_raw()) + two.gear_raw())
    write(rebuild, "without-gear-ascii", b"\x08" + struct.pack("<HHH", 0, 0, 30) + part(bare.laser_raw()))

    profile = os.path.join(root, "shared/Lib/CloudTools/tests/data/fuzz-seeds/CloudToolsFuzzProfile")
    write(profile, "one-sector.bin", plain.telegrams[3])
    write(profile, "two-sectors.bin", two.telegrams[2])
    write(profile, "derived-directions.bin", bare.telegrams[4])


if __name__ == "__main__":
    main()
