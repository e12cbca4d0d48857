#!/usr/bin/env python3
"""An independent card roll, checked against `card-run roll`.

Usage: roll_reference.py CARD_RUN

Rolls images of both cards at several amounts and seeds here and through
card-run, and prints every case whose results differ. Exit status 0 when all
agree, 1 otherwise. Single-precision steps are rounded through struct.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

MASK = (1 << 64) - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def D(lo, hi):
    return ("D", lo, hi)


def C(lo, hi):
    return ("C", lo, hi)


def md1_table():
    partial = [(0, C(24, 48)), (1, C(40, 60)), (3, D(0, 3)), (4, D(0, 2)), (5, D(0, 2)), (6, D(0, 1)),
               (7, D(0, 127)), (8, C(0, 100)), (9, C(0, 14)), (10, D(0, 5)), (11, C(0, 100)),
               (12, C(0, 14)), (13, C(25, 100)), (14, C(0, 24)), (15, D(0, 14)), (16, C(0, 127)),
               (17, C(0, 14)), (18, C(0, 100)), (19, C(0, 100)), (20, C(0, 4)), (21, C(0, 4))]
    partial += [(o, C(0, 100)) for o in range(22, 31)]
    partial += [(31, D(0, 1)), (32, D(0, 5)), (33, C(0, 100)), (34, C(0, 14)), (35, C(60, 100)),
                (36, C(40, 80)), (37, C(0, 127)), (38, C(0, 12)), (39, C(0, 70))]
    partial += [(o, C(0, 100)) for o in range(40, 44)]
    partial += [(o, C(40, 100)) for o in range(44, 48)]
    partial += [(49, C(0, 4)), (50, C(0, 4)), (51, D(0, 5)), (52, C(0, 100)), (53, C(0, 14))]
    assert len(partial) == 52
    common = [(10, D(0, 6)), (11, D(0, 2)), (12, C(0, 4))]
    common += [(o, C(0, 50)) for o in (13, 14, 15, 16)]
    common += [(o, C(35, 65)) for o in (17, 18, 19)]
    common += [(o, C(0, 100)) for o in (22, 23, 24)]
    common += [(o, D(0, 3)) for o in (25, 29, 33)]
    common += [(o, C(0, 100)) for o in (26, 30, 34)]
    common += [(o, C(0, 100)) for o in (27, 31, 35)]
    common += [(28, D(0, 2)), (32, D(0, 1)), (36, D(0, 1)), (37, D(0, 15)), (38, C(6, 18)),
               (39, D(0, 21)), (40, D(0, 8)), (41, C(6, 18)), (42, D(0, 7))]
    common += [(o, C(0, 100)) for o in (43, 44, 45)]
    common += [(47, C(20, 80))]
    assert len(common) == 35
    patch = [(412, C(0, 100)), (414, D(0, 31)), (415, C(0, 100)), (417, C(20, 80)), (418, D(0, 2)),
             (419, C(0, 100)), (420, C(0, 100))]
    table = []
    for base in (0, 64, 192, 256):
        table += [(base + o, e) for o, e in partial]
    for base in (128, 320):
        table += [(base + o, e) for o, e in common]
    table += patch
    assert len(table) == 285
    return table


def md2_table():
    text = """0 D 0 11; 50 D 0 41; 182 D 0 8; 233 D 0 14; 47 D 0 1; 48 D 0 1; 49 D 0 1; 51 C 64 127;
    52 C 0 127; 53 C 0 127; 183 C 64 127; 184 C 0 127; 234 C 64 127; 388 D 0 1; 391 C 0 127; 387 C 0 127;
    392 D 0 3; 393 C 0 127; 397 C 64 127; 398 C 32 96; 399 C 62 66; 400 C 1 127; 401 C 1 127; 402 D 0 3;
    403 C 0 127; 404 C 1 127; 405 D 0 10; 406 C 1 127; 407 C 44 84; 408 C 1 127; 410 D 0 1; 413 C 0 127;
    414 C 32 96; 415 C 52 76; 416 C 54 74; 418 C 1 127; 419 C 1 127; 420 D 0 3; 421 C 0 127; 422 C 1 127;
    423 D 0 10; 424 C 1 127; 425 C 44 84; 426 C 1 127; 428 D 0 1; 429 C 0 127; 430 C 0 127; 432 C 1 127;
    433 C 1 127; 434 D 0 26; 435 D 0 5; 436 C 9 21; 437 D 0 26; 438 D 0 5; 439 C 9 21; 440 C 80 127;
    442 C 1 127; 443 C 0 80; 444 C 1 127; 445 C 0 127; 446 C 32 96; 514 C 1 127; 515 C 1 127;
    516 C 1 127; 517 D 0 1; 518 C 64 127; 520 C 1 127; 522 C 1 127; 524 C 1 127; 526 C 1 127;
    640 C 0 127; 641 C 0 127; 642 C 80 127; 646 C 0 100; 647 C 0 100; 649 C 0 127; 650 C 1 50;
    651 C 0 127; 652 D 0 15"""
    table = []
    for item in text.split(";"):
        o, k, lo, hi = item.split()
        table.append((int(o), (k, int(lo), int(hi))))
    assert len(table) == 79
    return table


def roll(kind, image, amount, seed):
    a32 = f32(amount)
    if not a32 > 0:
        return None
    a = min(a32, 1.0)
    p = f32(0.5 * a)
    out = list(image)
    rng = SplitMix64(seed)
    for offset, (k, lo, hi) in (md1_table() if kind == 0 else md2_table()):
        if k == "D":
            u = (rng.next() >> 40) / float(1 << 24)
            if p > u:
                out[offset] = lo + rng.next() % (hi - lo + 1)
        else:
            target = lo + rng.next() % (hi - lo + 1)
            c = out[offset]
            moved = f32(c + f32(f32(target - c) * a))
            rounded = int(moved + 0.5) if moved >= 0 else -int(-moved + 0.5)
            out[offset] = max(lo, min(hi, rounded))
    return None if out == list(image) else bytes(out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    card_run = sys.argv[1]
    rng = random.Random(39)
    failures = 0
    cases = 0
    with tempfile.TemporaryDirectory() as tmp:
        for kind, length, name in ((0, 448, "md1"), (1, 654, "md2")):
            images = [bytes(length), bytes(rng.randrange(128) for _ in range(length)),
                      bytes((j * 7 + 3 + kind) & 0x7F for j in range(length))]
            for n, image in enumerate(images):
                path = os.path.join(tmp, "%s_%d" % (name, n))
                with open(path, "wb") as f:
                    f.write(image)
                for amount in ("0", "0.1", "0.35", "1", "1.5"):
                    for seed in (0x5EED, 18446744073709551615, rng.randrange(1 << 64)):
                        cases += 1
                        got = subprocess.run([card_run, "roll", name, amount, str(seed), path],
                                             capture_output=True, text=True, check=False)
                        want = roll(kind, image, float(amount), seed)
                        want_text = "unchanged" if want is None else want.hex()
                        if got.returncode != 0 or got.stdout.strip() != want_text:
                            failures += 1
                            print("differs: %s image %d amount %s seed %d: card-run %r (exit %d)" %
                                  (name, n, amount, seed, got.stdout.strip()[:80], got.returncode))
    print("%d cases, %d differ" % (cases, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
