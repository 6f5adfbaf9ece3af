#!/usr/bin/python3
"""Writes the seed images of the graph-file fuzz target into graphs/ (run from this folder)."""
import struct

BARE, VALUE, DWORD, IMAGE = 0x7FFE000A, 0x7FFE0002, 0x00020004, 0x01020004
EXTERNAL = 0xFFFFFFFE


def words(*values):
    return struct.pack('<%dI' % len(values), *values)


def image(entries, records):
    body = words(len(entries))
    for kind, dump in entries:
        body += words(kind, len(dump)) + dump
    body += words(len(records)) + b''.join(words(*r) for r in records)
    return words(len(body) + 4) + body


def node_dump(inputs, outputs, params, hosts=(0, 0, 0, 0)):
    out = words(1, 0, len(inputs), *inputs) + words(len(outputs), *outputs) + words(len(params))
    for kind, data in params:
        out += words(kind, len(data)) + data
    return out + struct.pack('<4i', *hosts)


def graph_dump(inner, loops):
    return words(2, 0, len(inner)) + inner + words(DWORD, 4, loops) + struct.pack('<4i', 0, 0, 0, 0)


value = node_dump([DWORD, IMAGE], [DWORD, IMAGE], [(DWORD, words(7))])
params = node_dump([], [], [
    (0x00060004, words(2) + 'ab'.encode('utf-16-le')),                 # String
    (0x02040008, words(2, DWORD, 4, 5, 4, 6)),                          # List of two DWords
    (0x02050010, struct.pack('<4i2d', -1, 2, 3, 1, 1.5, 2.5)),          # Matrix
    (0x02000010, b'\x01' + struct.pack('<256Q', *range(256))),          # Hist 8, channel R
    (0x02030010, b'\x02' + bytes(range(255, -1, -1))),                  # LUT 8, channel G
    (0x00090020, struct.pack('<4d', 1, 2, 3, 4)),                       # Line
])
seeds = {
    'empty.bin': image([], []),
    'bare.bin': image([(BARE, node_dump([], [], []))], []),
    'params.bin': image([(VALUE, params)], []),
    'records.bin': image([(0x7777, b''), (VALUE, value), (VALUE, value)],
                         [(1, 0, 2, 0), (0, 0, 2, 1), (EXTERNAL, 0, 1, 1), (2, 1, EXTERNAL, 0)]),
}
nested = image([(VALUE, value)], [(EXTERNAL, 0, 0, 0)])
for level in range(3):
    nested = image([(1, graph_dump(nested, 2 + level))], [(EXTERNAL, 0, 0, 1)])
seeds['nested.bin'] = nested
for name, data in seeds.items():
    with open('graphs/' + name, 'wb') as f:
        f.write(data)
