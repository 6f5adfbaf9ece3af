#!/usr/bin/python3
"""Lens models and calibration files for the fuzz targets of their readers, written with
Python's own XML tools (ElementTree, minidom) from the element layout alone, none of the
project's code: pretty-printed and packed, other encodings (ISO-8859-1, UTF-16 with a byte
order mark), CRLF line ends, comments, CDATA and attributes in another order than ours.

usage: lenses.py ROOT
Writes into Lib/OpticModel/tests/data/fuzz-seeds/OpticModelFuzzLoad/ (a lens element per file)
and Lib/TARVENcalib/tests/data/fuzz-seeds/TARVENcalibFuzz/ (a byte choosing the reader, then the
file: 0 calibration file, 1 scan profile, 2 INI file, 3 line sensor file, 4 lens file).
"""
import math
import os
import sys
import xml.etree.ElementTree as ET
from xml.dom import minidom


def folder(root, path):
    os.makedirs(os.path.join(root, path), exist_ok=True)
    return os.path.join(root, path)


def write(path, name, data):
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def num(v):
    return repr(float(v)) if isinstance(v, float) else str(v)


def el(tag, attrs=None, children=()):
    e = ET.Element(tag, {k: num(v) for k, v in (attrs or {}).items()})
    for c in children:
        e.append(c)
    return e


def pretty(e, encoding="UTF-8", newline="\n"):
    text = minidom.parseString(ET.tostring(e)).toprettyxml(indent="  ", newl=newline, encoding=encoding)
    return text


def packed(e, encoding="UTF-8"):
    return ET.tostring(e, encoding=encoding, xml_declaration=True)


def mesh(n, spread):
    """A mesh of n x n correction offsets: a barrel-like bend of the sensor grid."""
    out = []
    for k in range(n * n):
        u = (k % n) / (n - 1) - 0.5
        v = (k // n) / (n - 1) - 0.5
        r2 = u * u + v * v
        out.append(el("mesh_v%d" % k, {"v0": round(u * spread * r2, 6), "v1": round(v * spread * r2, 6)}))
    return out


def rectilinear():
    return el("OPTIC_MODEL", {"type": "rectilinear", "FLENGTH": 12.0, "WIDTH": 23.5, "HEIGHT": 15.6, "PAN": -30.0,
                              "TILT": 12.5, "ZOOM": 1.0, "DESCRIPTION": "Weitwinkel 12 mm, Kalibrierung vom März"},
              mesh(5, 0.02) + [el("sensor_size", {"width": 23.5, "height": 15.6}), el("fov"), el("center")])


def equidistant():
    return el("OPTIC_MODEL", {"TILT": -45, "type": "equidistant", "FLENGTH": 4.5, "INNER_PAN": 0.25},
              [el("fov", {"width": 185, "height": 185}), el("center", {"v0": 0.012, "v1": -0.004}),
               el("sensor_size", {"width": 6.17, "height": 4.55})] + mesh(3, -0.01))


def calibrated(columns=4, rows=3):
    """A look-up table from angles to image positions of a 10 x 8 mm sensor, 40 x 30 degrees."""
    lut = []
    for i in range(columns):
        for j in range(rows):
            az = -20.0 + 40.0 * i / (columns - 1)
            el_ = -15.0 + 30.0 * j / (rows - 1)
            x = 0.5 + math.tan(math.radians(az)) / (2 * math.tan(math.radians(20.0))) * 0.8
            y = 0.5 + math.tan(math.radians(el_)) / (2 * math.tan(math.radians(15.0))) * 0.8
            lut.append(el("lut", {"v0": round(az, 4), "v1": round(el_, 4), "v2": round(x, 6), "v3": round(y, 6)}))
    helpers = [el("hb_x", {"v0": 0.5, "v1": 0.02, "v2": 0, "v3": 0}), el("hb_y", {"v0": 0.5, "v1": 0, "v2": -0.02, "v3": 0}),
               el("hb_phi", {"v0": -20, "v1": 40, "v2": 0, "v3": 0}), el("hb_theta", {"v0": 15, "v1": 0, "v2": -30, "v3": 0})]
    return el("OPTIC_MODEL", {"type": "calibrated", "WIDTH": 10, "HEIGHT": 8, "USE_WIDTH": 9, "USE_HEIGHT": 7}, lut + helpers)


def calibration_file():
    meta = el("META", {"revision": 1}, [el("library_version", {"major": 1, "minor": 2}),
                                        el("date", {"day": "17", "month": "11", "year": "2012"}),
                                        el("device", {"serial": "TS-0042"})])
    lens = rectilinear()
    lens.set("revision", "1")
    scanner = el("LASER_SCANNER", {"revision": 1}, [
        el("ethernet", {"ip": "192.168.0.10", "port": 2111}),
        el("scanner_vectors", {}, [el("position", {"x": 12.5, "y": 0, "z": 215}), el("zeroview", {"x": 1, "y": 0, "z": 0}),
                                   el("zeroup", {"x": 0, "y": 0, "z": 1})]),
        el("control_points", {}, [el("prism", {"name": "P%d" % k, "x": 1000 * k, "y": -500, "z": 30 * k}) for k in range(1, 4)]),
    ])
    sensor = el("SENTIVO", {"revision": 1}, [
        el("sensor", {"width": 2048}), el("pixel_rate", {"maximum": 40}), el("line_color", {"pattern": "0XA5"}),
        el("focus_offsets", {"nr": 4}, [el("entry", {"x": k * 512, "y": (k * 7) % 5}) for k in range(4)]),
    ])
    curve = el("CAMERA_RESPONSE_CURVE", {"revision": 1}, [
        el("LUT_Red", {}, [el("entry", {"in": k * 16, "out": round(255 * (k / 15) ** 0.45, 3)}) for k in range(16)]),
        el("LUT_Green", {}, [el("entry", {"in": k * 64, "out": k * 60}) for k in range(4)]),
        el("SAMPLE_Blue", {}, [el("entry", {"value": 40 * k, "exposure": 0.5 * k}) for k in range(1, 5)]),
    ])
    return el("TARVEN_CALIB", {"edition": "TARVENscan", "checksum": 0}, [
        meta, el("ASSEMBLY", {"revision": 1, "external": "head.asm"}), lens, scanner, sensor,
        el("CONFIGURATION", {"revision": 1, "external": "head.cfg"}), curve])


def scan_profile():
    return el("TARVEN_SCAN_PROFILE", {}, [el("META", {}, [
        el("scanner_position", {"x": 12.5, "y": 0, "z": 215}), el("scanner_zeroview", {"x": 1}),
        el("scanner_zeroup", {"z": 1}),
        el("prisms", {}, [el("vector", {"x": 800, "y": 300 * k, "z": -40}) for k in range(3)])])])


def main():
    root = sys.argv[1]
    lenses = folder(root, "Lib/OpticModel/tests/data/fuzz-seeds/OpticModelFuzzLoad")
    write(lenses, "rectilinear-pretty.xml", pretty(rectilinear()))
    write(lenses, "rectilinear-latin1.xml", packed(rectilinear(), "ISO-8859-1"))
    write(lenses, "equidistant-crlf.xml", pretty(equidistant(), newline="\r\n"))
    write(lenses, "equidistant-utf16.xml", pretty(equidistant(), encoding="UTF-16"))
    write(lenses, "calibrated.xml", packed(calibrated()))
    # A smaller table after a comment and a processing instruction.
    commented = pretty(calibrated(3, 2)).replace(
        b"<OPTIC_MODEL", b"<!-- lens of the left camera --><?note kept?><OPTIC_MODEL", 1)
    write(lenses, "calibrated-commented.xml", commented)

    calib = folder(root, "Lib/TARVENcalib/tests/data/fuzz-seeds/TARVENcalibFuzz")
    write(calib, "calibration-pretty.tmc", b"\x00" + pretty(calibration_file()))
    write(calib, "calibration-utf16.tmc", b"\x00" + pretty(calibration_file(), encoding="UTF-16"))
    write(calib, "scan-profile-crlf.tsp", b"\x01" + pretty(scan_profile(), newline="\r\n"))
    ini = ("; scanner settings\r\n[Scanner]\r\nEthernet IP address = 192.168.0.10\r\nEthernet TCP port = 2111\r\n"
           "\r\n[Kopf]\r\nName = Dachgeschoß\r\n")
    write(calib, "scanner-latin1.ini", b"\x02" + ini.encode("latin-1"))
    write(calib, "scanner-utf8.ini", b"\x02" + ini.replace("\r\n", "\n").encode("utf-8"))
    doc = el("doc", {}, [el("SENTIVO", {}, [el("sensor", {"width": 1024}),
                                            el("focus_offsets", {"nr": 3}, [el("entry", {"x": 3 * k, "y": k}) for k in range(3)])])])
    write(calib, "line-sensor.xml", b"\x03" + packed(doc))
    write(calib, "lens-cdata.lns", b"\x04" + pretty(equidistant()).replace(
        b"<fov", b"<![CDATA[ no lens data here ]]><fov", 1))


if __name__ == "__main__":
    main()
