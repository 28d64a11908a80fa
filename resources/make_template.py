#!/usr/bin/python3
"""Writes kalvex.dat, the 592-byte compound-document template that every saved workbook starts from.

Bytes 0..79 are the start of a version-3 compound-document header (512-byte sectors); the save
replaces the FAT fields and fills the header's FAT sector list. Bytes 80..591 are one directory
sector of four 128-byte entries: the root storage, the "Workbook" stream and two empty entries.
The save copies the directory sector unchanged except for the Workbook stream's size.

Usage: make_template.py [OUTPUT]   (default: kalvex.dat beside this script)
"""
import os
import struct
import sys

FREE = 0xFFFFFFFF          # -1: no sibling, no child, free sector
END_OF_CHAIN = 0xFFFFFFFE  # -2


def header_start():
    h = bytearray(80)
    h[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")        # signature
    # 8..23: class identifier, all zero
    struct.pack_into("<HHHHH", h, 24,
                     0x003E,   # minor version
                     0x0003,   # major version 3: 512-byte sectors
                     0xFFFE,   # byte order mark (little-endian)
                     9,        # sector shift: 2^9 = 512
                     6)        # mini sector shift: 2^6 = 64
    # 34..39 reserved
    struct.pack_into("<IIIIIIIIII", h, 40,
                     0,             # number of directory sectors (always 0 in version 3)
                     1,             # number of FAT sectors
                     25,            # first directory sector
                     0,             # transaction signature
                     4096,          # mini stream cutoff
                     END_OF_CHAIN,  # first mini FAT sector: none
                     0,             # number of mini FAT sectors
                     END_OF_CHAIN,  # first DIFAT sector: none
                     0,             # number of DIFAT sectors
                     24)            # first entry of the header's FAT sector list
    return h


def directory_entry(name, entry_type, child, class_id, size):
    e = bytearray(128)
    if name:
        encoded = (name + "\0").encode("utf-16-le")
        e[0:len(encoded)] = encoded
        struct.pack_into("<H", e, 64, len(encoded))
        e[66] = entry_type
        e[67] = 1  # colour: black
    struct.pack_into("<iii", e, 68, -1, -1, child)  # left sibling, right sibling, child
    e[80:96] = class_id
    # 96..115: state bits and the creation and modification time stamps, all zero
    start_sector = END_OF_CHAIN if entry_type == 5 else 0
    struct.pack_into("<II", e, 116, start_sector, size)
    return e


def template():
    workbook_class = bytes.fromhex("2008020000000000C000000000000046")
    directory = (directory_entry("Root Entry", 5, 1, workbook_class, 0)
                 + directory_entry("Workbook", 2, -1, bytes(16), 4096)
                 + directory_entry("", 0, -1, bytes(16), 0)
                 + directory_entry("", 0, -1, bytes(16), 0))
    data = bytes(header_start() + directory)
    assert len(data) == 592
    return data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "kalvex.dat")
    with open(output, "wb") as f:
        f.write(template())


if __name__ == "__main__":
    main()
