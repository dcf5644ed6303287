#!/usr/bin/env python3
"""Moves the headers of a PE image up to just behind its 64-byte DOS header.

The linker puts a 64-byte DOS program ("This program cannot be run in DOS
mode") between the DOS header and the PE headers, and with it the headers
of a program with four sections need 536 bytes: two 512-byte blocks of the
file. Without it they take one. Windows reads the PE headers wherever the DOS
header's e_lfanew says; only a run under DOS itself loses its message. The
sections move up by the block saved, and the checksum is made anew.

    compact_headers.py IMAGE     (rewritten in place; unchanged when nothing
                                  is to be gained)
"""
import struct
import sys


def checksum(image, field):
    """The PE checksum of image, its own field taken as zero."""
    data = image[:field] + b"\0\0\0\0" + image[field + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16)) + len(image)


def compact(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0" or pe <= 0x40:
        return image
    coff = pe + 4
    sections, = struct.unpack_from("<H", image, coff + 2)
    optional_size, = struct.unpack_from("<H", image, coff + 16)
    optional = coff + 20
    file_alignment, = struct.unpack_from("<I", image, optional + 36)
    headers_size, = struct.unpack_from("<I", image, optional + 60)
    # The certificate table is the one directory that points into the file.
    directories = optional + (96 if struct.unpack_from("<H", image, optional)[0] == 0x10B else 112)
    if struct.unpack_from("<II", image, directories + 4 * 8) != (0, 0):
        sys.exit("compact_headers: a signed image cannot be changed")
    # So does a debug directory's data; the programs are built without one.
    if struct.unpack_from("<II", image, directories + 6 * 8) != (0, 0):
        sys.exit("compact_headers: an image with debug data is not handled")
    end = optional + optional_size + 40 * sections
    new_size = -(-(0x40 + end - pe) // file_alignment) * file_alignment
    if new_size >= headers_size:
        return image
    shift = headers_size - new_size
    out = bytearray(image[:0x40] + image[pe:end])
    out += bytes(new_size - len(out))
    struct.pack_into("<I", out, 0x3C, 0x40)
    new_optional = 0x40 + (optional - pe)
    struct.pack_into("<I", out, new_optional + 60, new_size)
    for i in range(sections):
        header = new_optional + optional_size + 40 * i
        raw, = struct.unpack_from("<I", out, header + 20)
        if raw:
            struct.pack_into("<I", out, header + 20, raw - shift)
    out += image[headers_size:]
    if struct.unpack_from("<I", image, optional + 64)[0] != 0:
        struct.pack_into("<I", out, new_optional + 64, checksum(bytes(out), new_optional + 64))
    return bytes(out)


if __name__ == "__main__":
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = f.read()
    compacted = compact(image)
    if compacted != image:
        with open(path, "wb") as f:
            f.write(compacted)
