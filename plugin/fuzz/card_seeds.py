#!/usr/bin/env python3
"""Writes the seeds of plugin_card_fuzz into corpus/plugin_card_fuzz."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "plugin_card_fuzz")


def seed(kind, setting, seed_value, data, known):
    out = bytes([kind, setting]) + struct.pack("<Q", seed_value)
    for d, k in zip(data, known):
        out += bytes([d, k])
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    md1 = [(j * 7 + 3) & 0x7F for j in range(448)]
    md2 = [(j * 7 + 4) & 0x7F for j in range(654)]
    seeds = {
        "md1_no_card": seed(0, 0, 1, md1, [1] * 448),
        "md1_over_md1": seed(0, 2, 2, md1, [1] * 448),
        "md2_after_edit": seed(1, 4, 3, md2, [1] * 654),
        "md2_pointer_down": seed(1, 5, 4, md2, [1] * 654),
        "md2_during_run": seed(1, 6, 5, md2, [1] * 654),
        "md1_partly_known": seed(0, 0, 6, md1, [1 if j % 3 else 0 for j in range(448)]),
        "other_kind": seed(7, 0, 7, md1[:64], [1] * 64),
        "md2_short": seed(1, 0, 8, md2[:40], [1] * 40),
        "md1_long": seed(0, 0, 9, md1 + md1[:200], [1] * 648),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
