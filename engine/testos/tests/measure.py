#!/usr/bin/env python3
"""Measurements on WAV files, the outside judge of the emulated board's audio.

    measure.py info WAV
    measure.py fundamental WAV [--count N] [--min-hz F] [--max-hz F] [--harmonics K]
    measure.py level WAV
    measure.py onset WAV [--threshold-dbfs DB]
    measure.py silence WAV [--threshold-dbfs DB]
    measure.py selftest

Every command but selftest takes the segment options --start SECONDS,
--duration SECONDS (or --start-frame N, --frames N) and --channel
left|right|mix (default left), and prints one JSON object, or with --plain
one "key value" line per field.

fundamental: the strongest spectral peak (a Hann-windowed FFT, zero padded,
the peak interpolated) refined by a Hann-weighted least-squares fit of a
constant and a sine whose frequency is solved by Gauss-Newton; the segment
must be at least 0.5 s. With --count N the N strongest tones are found one
after another: each tone's fit, with its harmonics (--harmonics; by default
those the spectrum shows within 80 dB of its fundamental, below 20 kHz, at
most 32), is subtracted before the next peak is sought. Fields: frequency
(Hz), amplitude (of the fundamental), and for N > 1 a list "tones".

level: peak (largest magnitude), peak_dbfs, rms, rms_dbfs, and lr_max_diff
(the largest |left - right| over the segment).

onset: the first frame (counted from the file's start) whose magnitude
exceeds the threshold (default -120 dBFS); null when none does.

silence: the first frame from which every later frame of the segment stays
at or below the threshold (default -120 dBFS); null when the segment does not
end in silence. Also peak_dbfs_after, the level after that frame.

selftest: checks the estimators on WAV files it writes itself (known sines,
sawtooth tones, chords, onsets) and exits 0 when all hold.
"""

import argparse
import json
import math
import os
import struct
import sys
import tempfile

import numpy as np

FLOOR_DBFS = -400.0


# ---- WAV files


def read_wav(path):
    """Gives (rate, samples): samples an array of shape (frames, channels), float64, full scale 1."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF WAVE file")
    pos = 12
    fmt = None
    samples = None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            if len(body) < 16:
                raise ValueError(f"{path}: short fmt chunk")
            tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", body, 0)
            if tag == 0xFFFE and len(body) >= 26:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, align, bits)
        elif cid == b"data":
            if fmt is None:
                raise ValueError(f"{path}: data before fmt")
            samples = decode(body, *fmt)
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    return fmt[2], samples


def decode(body, tag, channels, rate, align, bits):
    if channels == 0 or align == 0:
        raise ValueError("no channels")
    body = body[:len(body) - len(body) % align]
    if tag == 3 and bits == 32:
        x = np.frombuffer(body, dtype="<f4").astype(np.float64)
    elif tag == 3 and bits == 64:
        x = np.frombuffer(body, dtype="<f8").astype(np.float64)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(body, dtype="<i2").astype(np.float64) / 2.0**15
    elif tag == 1 and bits == 32:
        x = np.frombuffer(body, dtype="<i4").astype(np.float64) / 2.0**31
    elif tag == 1 and bits == 24:
        b = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        x = v.astype(np.float64) / 2.0**23
    else:
        raise ValueError(f"unsupported WAV format {tag} with {bits} bits")
    return x.reshape(-1, channels)


def write_wav(path, rate, samples):
    """Writes samples (frames, channels) as 32-bit float WAV."""
    samples = np.asarray(samples, dtype=np.float64)
    if samples.ndim == 1:
        samples = samples[:, None]
    frames, channels = samples.shape
    payload = samples.astype("<f4").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(payload)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    header += b"data" + struct.pack("<I", len(payload))
    with open(path, "wb") as f:
        f.write(header + payload)


# ---- segments and levels


def dbfs(v):
    return 20.0 * math.log10(v) if v > 0 else FLOOR_DBFS


def channel(samples, which):
    if which == "left":
        return samples[:, 0]
    if which == "right":
        return samples[:, 1] if samples.shape[1] > 1 else samples[:, 0]
    if which == "mix":
        return samples.mean(axis=1)
    raise ValueError(f"unknown channel {which}")


def segment_bounds(rate, total, start=None, duration=None, start_frame=None, frames=None):
    a = start_frame if start_frame is not None else (int(round(start * rate)) if start is not None else 0)
    if frames is not None:
        n = frames
    elif duration is not None:
        n = int(round(duration * rate))
    else:
        n = total - a
    a = max(0, min(a, total))
    b = max(a, min(total, a + n))
    return a, b


def level(samples):
    x = samples[:, 0]
    peak = float(np.max(np.abs(samples))) if samples.size else 0.0
    rms = float(np.sqrt(np.mean(x * x))) if x.size else 0.0
    diff = float(np.max(np.abs(samples[:, 0] - samples[:, -1]))) if samples.size else 0.0
    return {"peak": peak, "peak_dbfs": dbfs(peak), "rms": rms, "rms_dbfs": dbfs(rms), "lr_max_diff": diff}


def onset(x, first, threshold_dbfs=-120.0):
    t = 10.0 ** (threshold_dbfs / 20.0)
    idx = np.nonzero(np.abs(x) > t)[0]
    if idx.size == 0:
        return {"frame": None, "threshold_dbfs": threshold_dbfs}
    return {"frame": int(first + idx[0]), "threshold_dbfs": threshold_dbfs}


def silence(x, first, threshold_dbfs=-120.0):
    t = 10.0 ** (threshold_dbfs / 20.0)
    loud = np.nonzero(np.abs(x) > t)[0]
    frm = 0 if loud.size == 0 else int(loud[-1]) + 1
    if frm >= x.size:
        return {"frame": None, "threshold_dbfs": threshold_dbfs, "peak_dbfs_after": None}
    after = float(np.max(np.abs(x[frm:]))) if x.size > frm else 0.0
    return {"frame": int(first + frm), "threshold_dbfs": threshold_dbfs, "peak_dbfs_after": dbfs(after)}


# ---- the fundamental


def fft_peak(x, rate, min_hz, max_hz):
    """The strongest peak of the Hann-windowed spectrum, interpolated: (Hz, the spectrum, its bin width)."""
    n = x.size
    size = 1 << int(math.ceil(math.log2(max(8 * n, 2))))
    spectrum = np.abs(np.fft.rfft((x - x.mean()) * np.hanning(n), size))
    hz = np.arange(spectrum.size) * rate / size
    band = (hz >= min_hz) & (hz <= max_hz)
    if not band.any():
        raise ValueError("no spectrum in the frequency range")
    k = int(np.argmax(np.where(band, spectrum, -1.0)))
    if 0 < k < spectrum.size - 1 and spectrum[k] > 0:
        a, b, c = (math.log(max(v, 1e-300)) for v in spectrum[k - 1:k + 2])
        d = a - 2 * b + c
        shift = 0.5 * (a - c) / d if d != 0 else 0.0
    else:
        shift = 0.0
    return (k + shift) * rate / size, spectrum, rate / size


def audible_harmonics(spectrum, bin_hz, f0, rate, limit=32, below=1e-4):
    """How many harmonics of f0 to fit: up to the last one whose spectral peak is
    within `below` of the fundamental's (at most `limit`, and below 20 kHz)."""
    def peak_at(f):
        k = int(round(f / bin_hz))
        lo, hi = max(0, k - 4), min(spectrum.size, k + 5)
        return float(spectrum[lo:hi].max()) if hi > lo else 0.0
    top = peak_at(f0)
    count = 1
    for h in range(2, limit + 1):
        if h * f0 >= min(20000.0, rate / 2):
            break
        if peak_at(h * f0) > below * top:
            count = h
    return count


def harmonic_design(t, omega, harmonics):
    cols = [np.ones_like(t)]
    for h in range(1, harmonics + 1):
        cols.append(np.cos(h * omega * t))
        cols.append(np.sin(h * omega * t))
    return np.stack(cols, axis=1)


def weighted_lstsq(a, y, w2):
    """Least squares with weights w2 per row, through the normal equations."""
    aw = a * w2[:, None]
    return np.linalg.solve(a.T @ aw, aw.T @ y)


def fit_tone(x, rate, f0, harmonics=1, iterations=30):
    """Hann-weighted least squares of a constant and a sine at f, f solved by
    Gauss-Newton from f0; then, at that f, of the constant and `harmonics`
    harmonics (the fundamental's amplitude and the fitted signal from these).

    Gives (frequency, amplitude of the fundamental, the fitted signal)."""
    n = x.size
    t = np.arange(n, dtype=np.float64) - (n - 1) / 2.0
    w2 = np.hanning(n) + 1e-12
    omega = 2 * math.pi * f0 / rate
    for _ in range(iterations):
        c, s = np.cos(omega * t), np.sin(omega * t)
        a = np.stack([np.ones(n), c, s], axis=1)
        coef = weighted_lstsq(a, x, w2)
        # The derivative of the model by omega.
        d = t * (-coef[1] * s + coef[2] * c)
        resid = x - a @ coef
        step = weighted_lstsq(np.concatenate([a, d[:, None]], axis=1), resid, w2)
        delta = step[-1]
        omega += delta
        if abs(delta) < 1e-11 * omega:
            break
    harmonics = max(1, min(harmonics, int((rate / 2) // (omega * rate / (2 * math.pi)))))
    a = harmonic_design(t, omega, harmonics)
    coef = weighted_lstsq(a, x, w2)
    amplitude = float(math.hypot(coef[1], coef[2]))
    return omega * rate / (2 * math.pi), amplitude, a @ coef


def fundamentals(x, rate, count=1, min_hz=20.0, max_hz=None, harmonics=None):
    if x.size < rate // 2:
        raise ValueError(f"the segment holds {x.size} frames; a fundamental needs at least 0.5 s ({rate // 2})")
    max_hz = max_hz if max_hz is not None else rate / 2 * 0.95
    rest = np.array(x, dtype=np.float64)
    tones = []
    for _ in range(count):
        f0, spectrum, bin_hz = fft_peak(rest, rate, min_hz, max_hz)
        if harmonics is not None:
            h = harmonics
        else:
            # One tone needs no harmonics: the window keeps them off its fit.
            # Several do, so that a tone leaves no harmonic behind when it is
            # subtracted.
            h = audible_harmonics(spectrum, bin_hz, f0, rate) if count > 1 else 1
        f, amp, fitted = fit_tone(rest, rate, f0, h)
        f, amp, fitted = fit_tone(rest, rate, f0, h)
        tones.append({"frequency": f, "amplitude": amp})
        rest = rest - fitted
    return tones


def cents(f, ref):
    return 1200.0 * math.log2(f / ref)


# ---- the self-test


def selftest():
    rate = 44100
    rng = np.random.default_rng(7)
    failures = []

    def check(what, ok, detail):
        if not ok:
            failures.append(f"{what}: {detail}")

    with tempfile.TemporaryDirectory() as d:
        n = rate  # one second
        t = np.arange(n) / rate
        # Known sines: their frequency within 0.01 cent, their amplitude within 1e-4.
        for f in (55.0, 110.0, 440.0, 1000.0, 2093.004522, 4186.009):
            phase = rng.uniform(0, 2 * math.pi)
            x = 0.25 * np.sin(2 * math.pi * f * t + phase)
            path = os.path.join(d, "sine.wav")
            write_wav(path, rate, np.stack([x, x], axis=1))
            r, s = read_wav(path)
            tone = fundamentals(channel(s, "left"), r)[0]
            check(f"sine {f} Hz", abs(cents(tone["frequency"], f)) < 0.01, f"{tone['frequency']!r}")
            check(f"sine {f} Hz amplitude", abs(tone["amplitude"] - 0.25) < 1e-4, f"{tone['amplitude']!r}")
            lv = level(s)
            check(f"sine {f} Hz peak", abs(lv["peak"] - 0.25) < 1e-3, f"{lv['peak']!r}")
        # A naive (aliasing) rising sawtooth from a 24-bit phase, as the test OS plays it.
        for note in (33, 45, 69, 96, 108):
            f = 440.0 * 2 ** ((note - 69) / 12)
            inc = round(f * 2**24 / rate)
            exact = inc * rate / 2**24
            phase = (np.arange(n, dtype=np.int64) * inc + 12345) % (1 << 24)
            x = 0.25 * (phase / 2.0**23 - 1.0)
            tone = fundamentals(x, rate)[0]
            check(f"sawtooth note {note}", abs(cents(tone["frequency"], exact)) < 0.01, f"{tone['frequency']!r}")
        # A chord of three sawtooth-like tones: three fundamentals.
        freqs = [220.0, 277.1826, 329.6276]
        x = sum(0.2 * (((f * t + rng.uniform()) % 1.0) * 2 - 1) for f in freqs)
        found = sorted(tn["frequency"] for tn in fundamentals(x, rate, count=3))
        check("chord", all(abs(cents(a, b)) < 0.05 for a, b in zip(found, freqs)), f"{found!r}")
        # Onset and silence of a tone between frames 1000 and 30000.
        x = np.zeros(n)
        x[1000:30000] = 0.25 * np.sin(2 * math.pi * 440.0 * np.arange(29000) / rate + 0.3)
        x[1000] = 0.1
        path = os.path.join(d, "burst.wav")
        write_wav(path, rate, np.stack([x, x], axis=1))
        r, s = read_wav(path)
        check("onset", onset(channel(s, "left"), 0)["frame"] == 1000, f"{onset(channel(s, 'left'), 0)!r}")
        sl = silence(channel(s, "left"), 0)
        check("silence", sl["frame"] is not None and 29990 <= sl["frame"] <= 30000, f"{sl!r}")
        check("silence of a loud end", silence(np.ones(100), 0)["frame"] is None, "found")
        # Too short a segment is refused.
        try:
            fundamentals(np.zeros(rate // 4), rate)
            failures.append("a quarter-second segment was measured")
        except ValueError:
            pass
    for f in failures:
        print("FAIL " + f)
    print("selftest " + ("failed" if failures else "passed"))
    return 1 if failures else 0


# ---- the command line


def main(argv):
    p = argparse.ArgumentParser(description="Measurements on WAV files.")
    p.add_argument("command", choices=["info", "fundamental", "level", "onset", "silence", "selftest"])
    p.add_argument("wav", nargs="?")
    p.add_argument("--start", type=float)
    p.add_argument("--duration", type=float)
    p.add_argument("--start-frame", type=int)
    p.add_argument("--frames", type=int)
    p.add_argument("--channel", default="left", choices=["left", "right", "mix"])
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--min-hz", type=float, default=20.0)
    p.add_argument("--max-hz", type=float)
    p.add_argument("--harmonics", type=int)
    p.add_argument("--threshold-dbfs", type=float, default=-120.0)
    p.add_argument("--plain", action="store_true")
    a = p.parse_args(argv)
    if a.command == "selftest":
        return selftest()
    if not a.wav:
        p.error("a WAV file is needed")
    try:
        rate, samples = read_wav(a.wav)
        lo, hi = segment_bounds(rate, samples.shape[0], a.start, a.duration, a.start_frame, a.frames)
        seg = samples[lo:hi]
        x = channel(seg, a.channel)
        if a.command == "info":
            out = {"rate": rate, "channels": int(samples.shape[1]), "frames": int(samples.shape[0])}
        elif a.command == "fundamental":
            tones = fundamentals(x, rate, a.count, a.min_hz, a.max_hz, a.harmonics)
            out = dict(tones[0])
            if a.count > 1:
                out["tones"] = tones
        elif a.command == "level":
            out = level(seg if a.channel == "left" else np.stack([x, x], axis=1))
        elif a.command == "onset":
            out = onset(x, lo, a.threshold_dbfs)
        else:
            out = silence(x, lo, a.threshold_dbfs)
    except (OSError, ValueError) as e:
        print(f"measure.py: {e}", file=sys.stderr)
        return 2
    if a.plain:
        for k, v in out.items():
            print(f"{k} {json.dumps(v)}")
    else:
        print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
