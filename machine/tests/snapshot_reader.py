#!/usr/bin/env python3
"""A second reader of the snapshot file and the state delta, independent of the
C++ code: it parses both headers, inflates both bodies, rebuilds the new
payload from the delta's page records and checks both CRC-32s.

    snapshot_reader.py SNAPSHOT PAYLOAD BASE DELTA NEW TAG

SNAPSHOT must inflate to the bytes of PAYLOAD; DELTA applied to BASE must give
the bytes of NEW and carry the package tag TAG. Prints one line; exits 1 on the
first difference.
"""
import binascii
import struct
import sys
import zlib

PAGE = 4096


def fail(message):
    print("snapshot_reader: " + message)
    sys.exit(1)


def inflate_whole(data, what):
    d = zlib.decompressobj()
    out = d.decompress(data)
    if not d.eof:
        fail(what + ": the zlib stream does not end")
    return out, d.unused_data


def read_snapshot(data):
    if len(data) < 12:
        fail("snapshot shorter than its header")
    magic, version = struct.unpack_from("<8sI", data, 0)
    if magic != b"QFEMSNAP":
        fail("snapshot magic %r" % magic)
    if version != 7:
        fail("snapshot version %d" % version)
    payload, _ = inflate_whole(data[12:], "snapshot")
    return payload


def leb128(records, pos):
    value = shift = 0
    for i in range(10):
        if pos >= len(records):
            fail("delta: truncated record")
        b = records[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos
    fail("delta: number longer than ten bytes")


def apply_delta(base, data, tag):
    magic, layout, snap_version, page, length, crc, base_crc, n = struct.unpack_from("<8sIIIQIIB", data, 0)
    if magic != b"QFEMDLTA" or layout != 1 or snap_version != 7 or page != PAGE:
        fail("delta header %r %d %d %d" % (magic, layout, snap_version, page))
    header_len = 37 + n
    if data[37:header_len].decode("utf-8") != tag:
        fail("delta tag %r" % data[37:header_len])
    if binascii.crc32(base) != base_crc:
        fail("delta base CRC %08x, base is %08x" % (base_crc, binascii.crc32(base)))
    records, unused = inflate_whole(data[header_len:], "delta")
    if unused:
        fail("delta: bytes after the zlib stream")
    pages = (length + PAGE - 1) // PAGE
    out = bytearray(length)
    done = pos = 0
    while done < pages:
        kind = records[pos]
        pos += 1
        shift = 0
        if kind == 1:
            z, pos = leb128(records, pos)
            shift = (z >> 1) ^ -(z & 1)
        elif kind not in (0, 2):
            fail("delta: operation %d" % kind)
        count, pos = leb128(records, pos)
        if count == 0 or done + count > pages:
            fail("delta: run of %d at page %d of %d" % (count, done, pages))
        for p in range(done, done + count):
            s, e = p * PAGE, min((p + 1) * PAGE, length)
            if kind == 2:
                out[s:e] = records[pos:pos + (e - s)]
                pos += e - s
            else:
                if s + shift < 0 or e + shift > len(base):
                    fail("delta: page %d outside the base" % p)
                out[s:e] = base[s + shift:e + shift]
        done += count
    if pos != len(records):
        fail("delta: data after the last operation")
    if binascii.crc32(out) != crc:
        fail("delta: the rebuilt payload fails its CRC")
    return bytes(out)


def main(argv):
    if len(argv) != 7:
        fail("usage: snapshot_reader.py SNAPSHOT PAYLOAD BASE DELTA NEW TAG")
    snapshot, payload, base, delta, new = (open(p, "rb").read() for p in argv[1:6])
    if read_snapshot(snapshot) != payload:
        fail("the snapshot does not inflate to the payload")
    if apply_delta(base, delta, argv[6]) != new:
        fail("the delta does not rebuild the new payload")
    print("snapshot_reader: ok")


if __name__ == "__main__":
    main(sys.argv)
