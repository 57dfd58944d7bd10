#!/usr/bin/python3
"""Reference hashes of the synthetic test pictures of picture_hash_test.cpp.

Usage: picture_hash_reference.py WIDTH HEIGHT BITDEPTH
Prints three lines, "md5 ...", "crc ...", "checksum ...", each with the hex of
the Y, Cb and Cr values concatenated. MD5 comes from hashlib; CRC and checksum
follow the decoded picture hash semantics of H.266: the plane's samples as a
byte string (one byte per sample, or low byte then high byte above 8 bits),
CRC-16 (polynomial 0x1021, initial 0xFFFF) over its bits most significant
first followed by two zero bytes, and the position-masked byte sum.
"""

import hashlib
import sys


def sample(plane, x, y, bit_depth):
    # Must match samplePattern() in picture_hash_test.cpp.
    return (x * x * 3 + y * 7 + x * y * 5 + plane * 211 + (x ^ y) * 13) % (1 << bit_depth)


def plane_bytes(plane, width, height, bit_depth):
    data = bytearray()
    for y in range(height):
        for x in range(width):
            s = sample(plane, x, y, bit_depth)
            if bit_depth > 8:
                data += bytes((s & 0xFF, s >> 8))
            else:
                data.append(s)
    return bytes(data)


def crc16(data):
    crc = 0xFFFF
    for byte in data + b"\x00\x00":
        for i in range(8):
            msb = (crc >> 15) & 1
            bit = (byte >> (7 - i)) & 1
            crc = (((crc << 1) + bit) & 0xFFFF) ^ (msb * 0x1021)
    return crc


def checksum(plane, width, height, bit_depth):
    total = 0
    for y in range(height):
        for x in range(width):
            mask = (x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8)
            s = sample(plane, x, y, bit_depth)
            total = (total + ((s & 0xFF) ^ mask)) & 0xFFFFFFFF
            if bit_depth > 8:
                total = (total + ((s >> 8) ^ mask)) & 0xFFFFFFFF
    return total


def main():
    width, height, bit_depth = (int(a) for a in sys.argv[1:4])
    sizes = [(width, height), (width // 2, height // 2), (width // 2, height // 2)]
    md5 = crc = cks = ""
    for plane, (w, h) in enumerate(sizes):
        data = plane_bytes(plane, w, h, bit_depth)
        md5 += hashlib.md5(data).hexdigest()
        crc += "%04x" % crc16(data)
        cks += "%08x" % checksum(plane, w, h, bit_depth)
    print("md5", md5)
    print("crc", crc)
    print("checksum", cks)


if __name__ == "__main__":
    main()
