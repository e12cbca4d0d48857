#!/usr/bin/env python3
"""make-icon.py OUT R G B: a 32x32 icon (32-bit colour with its mask) of the
package's own drawing, a keyboard's white and black keys on a coloured field,
for the resource scripts of the settings program and the applet."""
import struct
import sys


def pixel(x, y, field):
    # Rows run bottom-up in the icon's bitmap; y here is from the top.
    if 4 <= y < 28 and 3 <= x < 29:
        if y < 18 and (x - 3) % 4 in (2, 3) and (x - 3) // 4 not in (2, 6):
            return (16, 16, 16)
        return (16, 16, 16) if (x - 3) % 4 == 0 else (250, 250, 250)
    return field


def main():
    out, r, g, b = sys.argv[1], *map(int, sys.argv[2:5])
    size = 32
    colour = bytearray()
    for row in range(size):
        y = size - 1 - row
        for x in range(size):
            pr, pg, pb = pixel(x, y, (r, g, b))
            colour += bytes((pb, pg, pr, 255))
    mask = bytes(size * 4)  # every pixel opaque (rows padded to 32 bits)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    image = header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22)
    with open(out, "wb") as f:
        f.write(directory + image)


if __name__ == "__main__":
    main()
