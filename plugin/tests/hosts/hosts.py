#!/usr/bin/env python3
"""The plug-in end to end in kwo-testhost's renders and in Debian's hosts.

    hosts.py render --testhost EXE --format clap|vst3 --rate HZ --product PATH
    hosts.py qtractor-scan --scanner EXE --product CLAP_FILE
    hosts.py ardour-scan --product VST3_BUNDLE
    hosts.py ardour-record --rate HZ --product VST3_BUNDLE
    hosts.py ardour-latency [--editor] --product VST3_BUNDLE

Every command also takes --warm-cache DIR (the engine's warmed boot cache)
and --measure PATH (measure.py). Each run gets a HOME, XDG_CONFIG_HOME and
XDG_CACHE_HOME of its own, and an XDG_DATA_HOME whose settings folder's cache
is the warmed one, so that the instrument starts from its snapshot; KWO_PACKAGE
comes from the environment. Prints what it judged and exits 0 when all held;
with KWO_HOSTS_KEEP set, a failed run keeps its temporary folder.

The renders and the recordings play in real time. A run whose performance log
shows an underrun, or in which Ardour's engine missed a cycle's time (an
xrun), found a machine too busy to give the engine or the host its time, and
says nothing of the plug-in: it is run again, in a new folder, up to
REAL_TIME_ATTEMPTS runs in all, and the first run without either is judged
(the last one when none was).
"""

import argparse
import base64
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

# The notes played: (start in seconds, key, length in seconds), each sounding
# alone, in several octaves.
NOTES = [(0.5, 57, 1.0), (2.0, 69, 1.0), (3.5, 76, 1.0), (5.0, 84, 1.0)]
VELOCITY = 100
SECONDS = 6.5
# Where in a note its pitch is measured, from its onset.
PITCH_FROM = 0.2
PITCH_SECONDS = 0.6
MAX_CENTS = 0.1
# The onset may trail the reported latency by this much.
MAX_ONSET_AFTER_LATENCY_MS = 30.0
ARDOUR_LIBS = "/usr/lib/ardour7"
ARDOUR_SCANNER = ARDOUR_LIBS + "/ardour-vst3-scanner"
ARDOUR_LUA = "ardour7-lua"
REAL_TIME_ATTEMPTS = 5
HERE = os.path.dirname(os.path.abspath(__file__))
PRODUCT_NAME = "KWO Emulator"

failures = []


def judge(ok, text):
    print(("ok   " if ok else "FAIL ") + text)
    if not ok:
        failures.append(text)


def equal_tempered(key):
    return 440.0 * 2.0 ** ((key - 69) / 12.0)


def cents(hz, ref):
    return 1200.0 * math.log2(hz / ref)


class Sandbox:
    """A run's own HOME, configuration, cache and data folders under one temporary folder."""

    def __init__(self, warm_cache):
        self.root = tempfile.mkdtemp(prefix="kwo-hosts-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.data = os.path.join(self.root, "data")
        for d in (self.home, self.config, self.cache, self.data):
            os.makedirs(d)
        self.settings = os.path.join(self.data, PRODUCT_NAME)
        os.makedirs(self.settings)
        os.symlink(warm_cache, os.path.join(self.settings, "cache"))
        self.env = dict(os.environ)
        for v in ("DISPLAY", "WAYLAND_DISPLAY", "JACK_DEFAULT_SERVER", "VST3_PATH", "CLAP_PATH"):
            self.env.pop(v, None)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache,
                        XDG_DATA_HOME=self.data, KWO_HOSTS_DIR=HERE)
        # The host's own cycles that missed their time, where it says so.
        self.host_xruns = 0

    def run(self, argv, timeout=300, **kw):
        print("run: " + " ".join(argv), flush=True)
        p = subprocess.run(argv, env=kw.pop("env", self.env), capture_output=True, text=True, timeout=timeout,
                           **kw)
        if p.returncode != 0:
            sys.stdout.write(p.stdout)
            sys.stdout.write(p.stderr)
        return p

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def measure(args, *argv):
    p = subprocess.run([sys.executable, args.measure, *argv], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"measure.py {' '.join(argv)}: {p.stderr.strip()}")
    return json.loads(p.stdout)


def check_pitches(args, wav, first_onset_s, notes):
    """Each note's fundamental, measured from its onset (the first note's
    onset plus the note's distance from the first), against equal temperament."""
    for start, key, length in notes:
        at = first_onset_s + (start - notes[0][0]) + PITCH_FROM
        duration = min(PITCH_SECONDS, length - PITCH_FROM)
        hz = measure(args, "fundamental", wav, "--start", f"{at:.6f}", "--duration", f"{duration:.6f}")["frequency"]
        off = cents(hz, equal_tempered(key))
        judge(abs(off) <= MAX_CENTS, f"key {key}: {hz:.4f} Hz, {off:+.4f} cents from {equal_tempered(key):.4f} Hz")


def wav_sample_format(path):
    """(format tag, bits per sample) of a RIFF WAVE file's fmt chunk, the
    extensible format's sub-format resolved; None when it has none."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt " and size >= 16 and pos + 8 + 16 <= len(data):
            tag, _, _, _, _, bits = struct.unpack_from("<HHIIHH", data, pos + 8)
            if tag == 0xFFFE and size >= 26:
                tag = struct.unpack_from("<H", data, pos + 8 + 24)[0]
            return tag, bits
        pos += 8 + size + (size & 1)
    return None


def perf_log_engine_lines(box):
    """The engine lines of the run's performance log; an OSError when it has none."""
    with open(os.path.join(box.settings, "perf.log")) as f:
        return [line.strip() for line in f if " engine " in line]


def underruns(lines):
    return [line for line in lines if "underrun_frames=+0 " not in line + " "]


def check_perf_log(box):
    """The engine lines of the performance log show no underrun."""
    try:
        engine = perf_log_engine_lines(box)
    except OSError as e:
        judge(False, f"perf.log: {e}")
        return
    judge(len(engine) > 0, f"perf.log has {len(engine)} engine lines")
    bad = underruns(engine)
    judge(not bad, "perf.log: underrun_frames=+0 throughout" + "".join("\n     " + line for line in bad))


def underran(box):
    try:
        return bool(underruns(perf_log_engine_lines(box)))
    except OSError:
        return False


def cmd_render(args, box):
    out = os.path.join(box.root, "render.wav")
    notes = ",".join(f"{s}:{k}:{VELOCITY}:{n}" for s, k, n in NOTES)
    p = box.run([args.testhost, "render", "--format", args.format, "--rate", str(args.rate), "--block", "512",
                 "--wait-sound", "--notes", notes, "--seconds", str(SECONDS), "--out", out, args.product])
    judge(p.returncode == 0, f"kwo-testhost render exits {p.returncode}")
    if p.returncode != 0:
        return
    print(p.stdout, end="")
    latency = None
    onsets = {}
    for line in p.stdout.splitlines():
        w = line.split()
        if len(w) == 2 and w[0] == "latency":
            latency = int(w[1])
        elif len(w) == 4 and w[0] == "note" and w[2] == "onset":
            onsets[int(w[1])] = None if w[3] == "none" else float(w[3])
    judge(latency is not None, "render prints the latency")
    if latency is None:
        return
    latency_ms = latency * 1000.0 / args.rate
    for _, key, _ in NOTES:
        onset = onsets.get(key)
        judge(onset is not None and latency_ms <= onset <= latency_ms + MAX_ONSET_AFTER_LATENCY_MS,
              f"key {key}: onset {onset} ms, latency {latency_ms:.3f} ms")
    info = measure(args, "info", out)
    judge(info["rate"] == args.rate and info["channels"] == 2, f"the file: {info}")
    if onsets.get(NOTES[0][1]) is not None:
        check_pitches(args, out, NOTES[0][0] + onsets[NOTES[0][1]] / 1000.0, NOTES)
    check_perf_log(box)


def cmd_qtractor_scan(args, box):
    p = box.run([args.scanner], input=f"CLAP:{args.product}\n", timeout=120)
    judge(p.returncode == 0, f"qtractor_plugin_scan exits {p.returncode}")
    lines = [line for line in p.stdout.splitlines() if line.startswith("CLAP|")]
    print("\n".join(lines))
    judge(len(lines) == 1, f"{len(lines)} plug-in lines")
    if len(lines) != 1:
        return
    f = lines[0].split("|")
    # type, name, audio in:out, MIDI in:out, parameters in:out, flags, path, index, id
    judge(f[:5] == ["CLAP", PRODUCT_NAME, "2:2", "1:0", "7:0"], "type, name, audio, MIDI and parameter counts")
    judge(len(f) == 9 and f[6] == args.product and f[7] == "0", "path and index")


def install_vst3(args, box):
    folder = os.path.join(box.home, ".vst3")
    os.makedirs(folder)
    bundle = os.path.join(folder, os.path.basename(args.product.rstrip("/")))
    shutil.copytree(args.product, bundle, symlinks=True)
    return bundle


def ardour_scan(box, bundle):
    """Ardour's VST3 scanner on the bundle; gives its cache entry's VST3Info attributes."""
    env = dict(box.env, LD_LIBRARY_PATH=ARDOUR_LIBS)
    p = box.run([ARDOUR_SCANNER, "-f", bundle], env=env, timeout=120)
    print(p.stdout + p.stderr, end="")
    judge(p.returncode == 0, f"ardour-vst3-scanner exits {p.returncode}")
    folder = os.path.join(box.cache, "ardour7", "vst")
    entries = sorted(f for f in os.listdir(folder) if f.endswith(".v3i")) if os.path.isdir(folder) else []
    judge(len(entries) == 1, f"{len(entries)} .v3i files under $XDG_CACHE_HOME/ardour7/vst")
    if len(entries) != 1:
        return None
    infos = ET.parse(os.path.join(folder, entries[0])).getroot().findall("VST3Info")
    judge(len(infos) == 1, f"{len(infos)} VST3Info entries")
    return infos[0].attrib if len(infos) == 1 else None


def cmd_ardour_scan(args, box):
    info = ardour_scan(box, install_vst3(args, box))
    if info is None:
        return
    want = {"name": PRODUCT_NAME, "vendor": "KWO Emulator contributors", "category": "Instrument|Synth",
            "version": "0.1.10", "uid": "4B574F456D756C61746F724E51303031", "n_inputs": "2",
            "n_outputs": "2", "n_midi_inputs": "1"}
    for k, v in want.items():
        judge(info.get(k) == v, f"{k}={info.get(k)!r} (wanted {v!r})")


# The session rolls this long past the last note's end.
ARDOUR_ROLL_AFTER = 1.5
# The first note's place on the timeline, where the transport starts rolling
# from 0.
ARDOUR_NOTES_FROM = 1.0
# The first note sounds in the take at most this long after it was played
# (an uncompensated latency of the plug-in's would put it about 0.1 s later).
ARDOUR_MAX_TAKE_DELAY = 0.06


def take_region(session, track):
    """The region recorded by the audio track `track` as the saved session
    places it: (its timeline position, where in its files it starts), in
    seconds; None when the session holds no region of that track."""
    root = ET.parse(os.path.join(session, "take.ardour")).getroot()
    per_second = int(root.find(".//TempoMap").get("superclocks-per-second"))

    def seconds(t):
        # Audio time, "a" and a count of superclocks.
        if not t.startswith("a"):
            raise ValueError(f"the take's region is not placed in audio time: {t}")
        return int(t[1:]) / per_second

    for playlist in root.iter("Playlist"):
        if playlist.get("name") == track:
            for region in playlist.iter("Region"):
                return seconds(region.get("length").split("@")[1]), seconds(region.get("start"))
    return None


def cmd_ardour_record(args, box):
    info = ardour_scan(box, install_vst3(args, box))
    if info is None:
        return
    notes = [(s + ARDOUR_NOTES_FROM - NOTES[0][0], k, n) for s, k, n in NOTES]
    scripts = os.path.join(box.config, "ardour7", "scripts")
    os.makedirs(scripts)
    with open(os.path.join(HERE, "kwo_test_notes.lua")) as f:
        generator = f.read()
    table = "".join(f"\t{{ {s}, {k}, {n} }},\n" for s, k, n in notes)
    generator = generator.replace("\t-- @NOTES@\n", table)
    with open(os.path.join(scripts, "kwo_test_notes.lua"), "w") as f:
        f.write(generator)
    with open(os.path.join(HERE, "kwo_test_click.lua")) as f:
        click = f.read().replace("-- @AT@\n", f"AT = {notes[0][0]}\n")
    with open(os.path.join(scripts, "kwo_test_click.lua"), "w") as f:
        f.write(click)

    session = os.path.join(box.root, "session")
    roll = notes[-1][0] + notes[-1][2] + ARDOUR_ROLL_AFTER
    env = dict(box.env, KWO_SESSION_DIR=session, KWO_SESSION_RATE=str(args.rate), KWO_RECORD_SECONDS=str(roll))
    p = box.run([ARDOUR_LUA, os.path.join(HERE, "record_session.lua")], env=env, timeout=400)
    said = [line for line in p.stdout.splitlines() if line.startswith("record: ")]
    print("\n".join(said))
    for line in said:
        if line.startswith("record: xruns "):
            box.host_xruns = int(line.split()[2])
    judge(p.returncode == 0 and "record: done" in said, f"ardour7-lua exits {p.returncode}")

    recorded = []
    for dirpath, _, files in os.walk(os.path.join(session, "interchange")):
        if os.path.basename(dirpath) == "audiofiles":
            recorded += [os.path.join(dirpath, f) for f in files if f.endswith(".wav")]
    # Named by the take, the track and the channel: Take1_Take-1%L.wav.
    takes = sorted(t for t in recorded if "_Take-" in os.path.basename(t))
    refs = [t for t in recorded if "_Ref-" in os.path.basename(t)]
    judge(len(takes) == 2, f"the take's files: {[os.path.basename(t) for t in takes]}")
    judge(len(refs) == 1, f"the reference's files: {[os.path.basename(t) for t in refs]}")
    if not takes or len(refs) != 1:
        return
    region = take_region(session, "Take")
    ref_region = take_region(session, "Ref")
    judge(region is not None and ref_region is not None,
          f"the regions (timeline position, start in their files) of the take: {region}, the reference: {ref_region}")
    if region is None or ref_region is None:
        return
    position, start = region
    click = measure(args, "onset", refs[0], "--threshold-dbfs", "-40")["frame"]
    clicked = None if click is None else ref_region[0] + click / args.rate - ref_region[1]
    print(f"the reference's click at frame {click}" + (f" ({clicked:.3f} s on the timeline)" if clicked else ""))
    for take in takes:
        form = wav_sample_format(take)
        judge(form == (3, 32), f"{os.path.basename(take)} is 32-bit float WAV (format, bits: {form})")
        wav = measure(args, "info", take)
        judge(wav["rate"] == args.rate, f"{os.path.basename(take)}: {wav}")
        onset = measure(args, "onset", take, "--threshold-dbfs", "-40")["frame"]
        # Ardour moves the take back by the latency the plug-in reports, so
        # the first note sounds where on the timeline it was played, give or
        # take the plug-in's own onset and the backend's.
        played = notes[0][0]
        at = None if onset is None else position + onset / args.rate - start
        judge(at is not None and played <= at <= played + ARDOUR_MAX_TAKE_DELAY,
              f"{os.path.basename(take)}: the first note's onset at frame {onset}"
              + (f" ({at:.3f} s on the timeline; played at {played} s)" if at is not None else ""))
        if onset is not None:
            check_pitches(args, take, onset / args.rate, notes)
    check_perf_log(box)


# The Dummy backend's block before and after it grows, and the track's
# latency at each at 44.1 kHz: the buffer "normal" (4,096 samples) at first;
# a block of 8,192 samples needs a lead of 8,192 + 320.
LATENCY_RATE = 44100
LATENCY_BLOCKS = (1024, 8192)
LATENCY_SAMPLES = (4096, 8192 + 320)
# What the plug-in logs (KWO_LOG_INFO) when it asks the host to restart.
RESTART_SAID = "samples: the host is asked to restart"


def restarts_said(text):
    """The latencies of the plug-in's restart requests in its log."""
    found = []
    for line in text.splitlines():
        if RESTART_SAID in line:
            words = line.split(RESTART_SAID)[0].split()
            if words and words[-1].isdigit():
                found.append(int(words[-1]))
    return found


def latency_env(box, session):
    return dict(box.env, KWO_SESSION_DIR=session, KWO_SESSION_RATE=str(LATENCY_RATE), KWO_LOG_INFO="1",
                KWO_BLOCK_BEFORE=str(LATENCY_BLOCKS[0]), KWO_LATENCY_BEFORE=str(LATENCY_SAMPLES[0]),
                KWO_BLOCK_AFTER=str(LATENCY_BLOCKS[1]), KWO_LATENCY_AFTER=str(LATENCY_SAMPLES[1]))


def cmd_ardour_latency(args, box):
    info = ardour_scan(box, install_vst3(args, box))
    if info is None:
        return
    session = os.path.join(box.root, "session")
    env = latency_env(box, session)
    script = os.path.join(HERE, "latency_session.lua")
    if not args.editor:
        # No editor: the backend's larger block from the start; the plug-in's
        # restart waits for a host call on the UI thread (the save).
        p = box.run([ARDOUR_LUA, script], env=dict(env, KWO_LATENCY_CHANGE="1"), timeout=300)
        said = [line for line in p.stdout.splitlines() if line.startswith("latency: ")]
        print("\n".join(said))
        judge(p.returncode == 0 and "latency: done" in said, f"ardour7-lua exits {p.returncode}")
        restarts = restarts_said(p.stdout + p.stderr)
        judge(restarts[-1:] == [LATENCY_SAMPLES[1]] and LATENCY_SAMPLES[0] in restarts,
              f"the plug-in asked for restarts at latencies {restarts}")
        return
    p = box.run([ARDOUR_LUA, script], env=env, timeout=300)
    said = [line for line in p.stdout.splitlines() if line.startswith("latency: ")]
    print("\n".join(said))
    ids = [line.split()[2:] for line in said if line.startswith("latency: ids ")]
    judge(p.returncode == 0 and len(ids) == 1 and len(ids[0]) == 2, f"ardour7-lua exits {p.returncode}")
    if p.returncode != 0 or len(ids) != 1 or len(ids[0]) != 2:
        return
    open_editor_in_ardour(box, session, ids[0], env)


def ardour_gui_settings(box, session, ids):
    """The settings of a first start of Ardour's GUI that opens the session at
    once: no welcome, the Dummy backend at the first block started by itself,
    the editor hook, and the plug-in's editor window open as at the last save."""
    folder = os.path.join(box.config, "ardour7")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, ".a7"), "w").close()
    with open(os.path.join(folder, "config"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device=""
               sample-rate="{LATENCY_RATE}" buffer-size="{LATENCY_BLOCKS[0]}" n-periods="0" input-latency="0"
               output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0"
               midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
""")
    # The hook's state as Ardour keeps it: a Lua table whose factory "f" is
    # the chunk of latency_hook.lua (it returns the callback), bound to every
    # signal (the callback keeps to the timer).
    with open(os.path.join(HERE, "latency_hook.lua")) as f:
        body = f.read()
    quoted = '"' + body.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    state = f's = {{}} s["n"] = "KWO latency" s["s"] = "" s["f"] = {quoted} s["a"] = {{}} '
    with open(os.path.join(folder, "ui_scripts"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<UIScripts>
  <ActionHooks>
    <LuaCallback lua="Lua 5.3" id="1" name="KWO latency" signals="{"1" * 256}">{base64.b64encode(state.encode()).decode()}</LuaCallback>
  </ActionHooks>
</UIScripts>
""")
    path = os.path.join(session, "latency.ardour")
    tree = ET.parse(path)
    extra = tree.getroot().find("Extra")
    if extra is None:
        extra = ET.SubElement(tree.getroot(), "Extra")
    ui = extra.find("UI")
    if ui is None:
        ui = ET.SubElement(extra, "UI")
    ET.SubElement(ui, "Window", {"name": f"P-{ids[0]}-{ids[1]}", "visible": "1", "x-off": "0", "y-off": "0",
                                 "x-size": "-1", "y-size": "-1", "custom-ui": "1"})
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def x_window_named(display, name):
    p = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True)
    return f'"{name}"' in p.stdout


def wait_for(what, seconds, step=0.1):
    """Polls what() until it is true, at most `seconds`."""
    end = time.monotonic() + seconds
    while not what():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def open_editor_in_ardour(box, session, ids, env):
    """Ardour's GUI on an X server of its own opens the session with the
    plug-in's editor; the hook grows the backend's block once the editor is
    mapped, and the track's latency must follow."""
    ardour_gui_settings(box, session, ids)
    folder = os.path.join(box.root, "hook")
    os.makedirs(folder)
    hook = os.path.join(folder, "hook.txt")
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    judge(number.isdigit(), f"Xvfb gives display {number!r}")
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        return
    display = ":" + number
    log = os.path.join(box.root, "ardour.log")
    gui = None
    try:
        gui_env = dict(env, DISPLAY=display, KWO_LATENCY_DIR=folder)
        print(f"run: ardour {session}", flush=True)
        with open(log, "w") as out:
            gui = subprocess.Popen(["ardour", "-n", "-a", os.path.join(session, "latency.ardour")], env=gui_env,
                                   stdout=out, stderr=subprocess.STDOUT)

        def lines():
            try:
                with open(hook) as f:
                    return f.read().splitlines()
            except OSError:
                return []

        before = f"latency {LATENCY_SAMPLES[0]}"
        judge(wait_for(lambda: before in lines(), 120), f"the hook reads the track's {before}: {lines()}")
        judge(wait_for(lambda: x_window_named(display, PRODUCT_NAME), 60, 0.5), "the plug-in's editor is open")
        open(os.path.join(folder, "go"), "w").close()
        after = f"latency {LATENCY_SAMPLES[1]}"
        judge(wait_for(lambda: after in lines(), 60), f"the track's {after} with the editor open: {lines()}")
        judge(x_window_named(display, PRODUCT_NAME), "the plug-in's editor is still open")
        judge(gui.poll() is None, "Ardour is still running")
    finally:
        if gui is not None:
            gui.kill()
            gui.wait()
        xvfb.kill()
        xvfb.wait()
    with open(log) as f:
        text = f.read()
    restarts = restarts_said(text)
    judge(restarts[-1:] == [LATENCY_SAMPLES[1]] and LATENCY_SAMPLES[0] in restarts,
          f"the plug-in asked for restarts at latencies {restarts}")
    if failures:
        sys.stdout.write(text[-4000:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    commands = {
        "render": cmd_render,
        "qtractor-scan": cmd_qtractor_scan,
        "ardour-scan": cmd_ardour_scan,
        "ardour-record": cmd_ardour_record,
        "ardour-latency": cmd_ardour_latency,
    }
    parsers = {name: sub.add_parser(name) for name in commands}
    for p in parsers.values():
        p.add_argument("--warm-cache", required=True)
        p.add_argument("--measure", required=True)
        p.add_argument("--product", required=True)
    parsers["render"].add_argument("--testhost", required=True)
    parsers["render"].add_argument("--format", choices=["clap", "vst3"], required=True)
    for name in ("render", "ardour-record"):
        parsers[name].add_argument("--rate", type=int, required=True)
    parsers["qtractor-scan"].add_argument("--scanner", required=True)
    parsers["ardour-latency"].add_argument("--editor", action="store_true")
    args = ap.parse_args()

    if not os.environ.get("KWO_PACKAGE") and args.command in ("render", "ardour-record"):
        print("FAIL KWO_PACKAGE is not set")
        return 1
    real_time = args.command in ("render", "ardour-record")
    attempts = REAL_TIME_ATTEMPTS if real_time else 1
    for attempt in range(1, attempts + 1):
        del failures[:]
        box = Sandbox(args.warm_cache)
        try:
            commands[args.command](args, box)
            again = real_time and attempt < attempts and (underran(box) or box.host_xruns > 0)
        finally:
            if failures and os.environ.get("KWO_HOSTS_KEEP"):
                print(f"kept {box.root}")
            else:
                box.close()
        if not again:
            break
        print(f"run {attempt}: the engine underran or the host missed cycles ({box.host_xruns} xruns), the machine"
              " did not give them their time: not judged, run again", flush=True)
    print(f"{len(failures)} failed" if failures else "all held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
