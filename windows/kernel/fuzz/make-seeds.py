#!/usr/bin/env python3
"""Writes the seeds of the driver's fuzz targets into corpus/: the tvkd-sim
scenarios of the settings and configuration-request tests, the default
unit's descriptors with each of its control requests failing, and the
streaming scenarios of tvkd-sim (every BufSize, start-up distances, short
packets, errors, stalls, refusals), in the byte forms the targets read."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def words(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# tvkd_settings_fuzz: two registry entries (flags: 0x80 present, low bits the
# type; a length; the data), then operations.
def entry(present, kind, data):
    return bytes([(0x80 if present else 0) | kind, len(data)]) + data


GET, SET, START, STOP, PLUG, UNPLUG = range(6)


def op_set(*config):
    return bytes([SET]) + words(*config)


REG_SZ, REG_BINARY, REG_DWORD = 1, 3, 4
write("tvkd_settings_fuzz", "65543-and-sets.bin",
      entry(True, REG_DWORD, struct.pack("<I", 65543)) + entry(True, REG_DWORD, struct.pack("<I", 1)) +
      bytes([GET]) + op_set(1, 6, 1, 1, 0, 1, 0, 0) + bytes([START]) + op_set(1, 2, 1, 0, 5, 1, 0, 1) +
      bytes([GET, PLUG, STOP, GET, UNPLUG]))
write("tvkd_settings_fuzz", "other-types.bin",
      entry(True, REG_BINARY, b"\x06\x00\x00\x00\x00") + entry(True, REG_SZ, "1\0".encode("utf-16-le")) +
      bytes([START, PLUG, GET, STOP]) + op_set(1, 9, 1, 1, 0, 1, 0, 0) + bytes([GET]))
write("tvkd_settings_fuzz", "missing.bin", entry(False, 0, b"") + entry(False, 0, b"") + bytes([GET]))


# tvkd_control_request_fuzz: operations (0 a user-mode request, 1 a kernel-mode
# one, 2 a clock step, 3 a cancel, 4 a reopen, 5 the unplug). A request: its
# form (1 null record, 2 a data area follows, 4 the second process, 0x80 a raw
# code), the code (a raw word, or an index into the code table), the input and
# output lengths, the bytes of the caller's memory, the data area's length,
# then up to 256 bytes of the record.
USER, KERNEL, CLOCK, CANCEL, REOPEN, UNPLUG = range(6)
TABLE = {0x222037: 0, 0x22203B: 1, 0x22203F: 2, 0x222053: 3, 0x222057: 4, 0x22205B: 5, 0x22208A: 14,
         0x22213B: 40, 0x2221EB: 61, 0x2221EF: 62, 0x222243: 67}


def control(code, input_length, output_length, room, record=b"", form=0, data=0, op=USER):
    head = bytes([op, form | (0x80 if code not in TABLE else 0)])
    head += struct.pack("<I", code) if code not in TABLE else bytes([TABLE[code]])
    head += struct.pack("<III", input_length, output_length, room - 1)
    if form & 2:
        head += struct.pack("<I", data)
    return head + record[:256]


config = words(1, 6, 1, 1, 0, 1, 0, 0, 0)
write("tvkd_control_request_fuzz", "configuration.bin",
      control(0x2221EB, 36, 36, 36, bytes(36)) + control(0x2221EF, 36, 36, 36, config) +
      control(0x2221EF, 36, 36, 36, words(1, 8, 1, 1, 0, 1, 0, 0, 0)) + control(0x2221EB, 4, 4, 4, bytes(4)) +
      control(0x2221EF, 36, 36, 32, config) + control(0x22203F, 2056, 2056, 2056) +
      control(0x22203B, 4, 4, 4) + control(0x222037, 40, 40, 40) + control(0x2221EB, 36, 36, 36, op=KERNEL) +
      bytes([UNPLUG]) + control(0x2221EB, 36, 36, 36) + control(0x22203F, 2056, 2056, 2056))
write("tvkd_control_request_fuzz", "table-edges.bin",
      control(0x222200, 8, 8, 8) + control(0x222143, 8, 8, 8) + control(0x222243, 0, 0, 1, form=1) +
      control(0x222057, 4, 4, 4, words(7)) + control(0x22205B, 8, 8, 8, words(0, 1)) +
      control(0x222053, 8, 8, 8, form=4) + control(0x22213B, 8, 8, 8) +
      control(0x22208A, 56, 0, 56, words(0, 0, 0, 4000), form=2, data=4000) + bytes([CLOCK, 10, CANCEL, 0]) +
      bytes([REOPEN, 1]) + control(0x22208A, 56, 0, 56, words(0, 0), form=0))


# tvkd_usb_config_fuzz: flags (1 async, 2 a device descriptor follows, 4 a
# whole configuration descriptor follows, else edits of the default unit's; 8
# a host controller follows), the request that fails and the one the unit
# goes away at (0: none), the failure's USBD status byte, then those parts.
def unit(flags=0, fail=0, unplug=0, usbd=4, device=b"", configuration=None, edits=(), controller=None):
    data = bytes([flags, fail, unplug, usbd])
    if flags & 2:
        data += bytes([len(device)]) + device
    if flags & 4:
        data += struct.pack("<I", len(configuration)) + configuration
    else:
        data += bytes([len(edits)]) + b"".join(bytes(edit) for edit in edits)
    if flags & 8:
        data += struct.pack("<II", *controller)
    return data


def interface(number, alternate, endpoints, subclass):
    return bytes([9, 4, number, alternate, endpoints, 1, subclass, 0, 0])


def endpoint(address, attributes, size):
    return bytes([7, 5, address, attributes, size & 0xFF, size >> 8, 0])


def configuration(interfaces, body, total=None):
    length = 9 + len(body) if total is None else total
    return bytes([9, 2, length & 0xFF, length >> 8, interfaces, 1, 0, 0x80, 50]) + body


small = (interface(0, 0, 0, 1) + interface(1, 0, 0, 2) + interface(2, 0, 0, 2) + interface(3, 0, 2, 3) +
         endpoint(0x03, 2, 64) + endpoint(0x84, 2, 64))
device = bytes([18, 1, 0x10, 1, 0, 0, 0, 8, 0x76, 0x74, 0x84, 0, 0, 1, 0, 0, 0, 1])
write("tvkd_usb_config_fuzz", "default.bin", unit())
write("tvkd_usb_config_fuzz", "default-async.bin", unit(flags=1))
for k in range(1, 8):
    write("tvkd_usb_config_fuzz", "fails-at-%d.bin" % k, unit(fail=k))
    write("tvkd_usb_config_fuzz", "goes-away-at-%d.bin" % k, unit(unplug=k, flags=1 if k % 2 else 0))
write("tvkd_usb_config_fuzz", "small-unit.bin", unit(flags=6, device=device, configuration=configuration(4, small)))
write("tvkd_usb_config_fuzz", "midi-one-endpoint.bin",
      unit(flags=4, configuration=configuration(4, small[:27] + bytes([9, 4, 3, 0, 1, 1, 3, 0, 0]) +
                                                endpoint(0x03, 2, 64))))
write("tvkd_usb_config_fuzz", "total-length-8.bin", unit(flags=4, configuration=configuration(4, b"", 8)))
write("tvkd_usb_config_fuzz", "claims-more-than-sent.bin",
      unit(flags=4, configuration=configuration(4, small, 100)))
write("tvkd_usb_config_fuzz", "claims-ten-interfaces.bin", unit(flags=4, configuration=configuration(10, small)))
# wTotalLength (bytes 2 and 3) and bNumInterfaces (byte 4) of the default unit changed.
write("tvkd_usb_config_fuzz", "default-edited.bin", unit(edits=[(2, 0x30), (3, 0), (4, 12)]))
write("tvkd_usb_config_fuzz", "controller-names.bin", unit(flags=8, controller=(40, 2000)))
write("tvkd_usb_config_fuzz", "controller-overflow.bin", unit(flags=8, controller=(1024, 0x80000001)))


# tvkd_play_clock_fuzz: the clock's start in ms, then operations, each a byte
# whose low bits pick it (value % 7) and whose top bit varies it.
CYCLE, RESET, CLOCK_ADVANCE, READ, QUEUE, TICK, VALUES = range(7)
VARIED = 0x80


def clock_cycle(taken, played, shape=0, bytes_per_ms=None):
    data = bytes([CYCLE]) + struct.pack("<II", taken, played)
    if bytes_per_ms is None:
        return data + bytes([shape & 0x7F])
    return data + bytes([shape | VARIED]) + struct.pack("<I", bytes_per_ms)


def clock_advance(ms):
    return bytes([CLOCK_ADVANCE]) + struct.pack("<I", ms)


def queue(step):
    return bytes([QUEUE]) + struct.pack("<I", step)


def stream_values(config, flags, rate, block_align):
    return bytes([VALUES]) + words(*config) + bytes([flags]) + struct.pack("<II", rate, block_align)


# The defaults' stream (3 ms transfers at 176 bytes per ms; BufSize 4 is the
# table's fifth entry) started 2 s before the 32-bit wrap and read across it.
transfer = clock_cycle(528, 528, 4 << 2, 176)
wrap = struct.pack("<I", 2**31 - 2000)
write("tvkd_play_clock_fuzz", "across-the-wrap.bin",
      wrap + bytes([RESET]) + struct.pack("<I", 1060) + transfer + queue(528) + queue(528) +
      b"".join(clock_cycle(528, 528) + clock_advance(3) + bytes([READ | VARIED, TICK]) + queue(528)
               for _ in range(8)) +
      clock_advance(1990) +
      b"".join(clock_cycle(528, 528) + clock_advance(1) + bytes([TICK, READ]) for _ in range(8)))
write("tvkd_play_clock_fuzz", "stamps-any-order.bin",
      struct.pack("<I", 0) + transfer + bytes([QUEUE | VARIED]) + struct.pack("<q", 2**62) +
      bytes([QUEUE | VARIED]) + struct.pack("<q", -5) + queue(100) + clock_cycle(1000, 1000) + bytes([TICK]) +
      clock_advance(2**20) + bytes([TICK]))
write("tvkd_play_clock_fuzz", "stream-values.bin",
      struct.pack("<I", 5000) + stream_values((1, 4, 1, 1, 0, 1, 0, 0), 0, 44100, 4) +
      stream_values((1, 7, 1, 1, -2000000000, 1, 2000000000, 0), 1, 48000, 0xFFFF) +
      stream_values((1, -1, 0, 1, 5, 0, 5, 0), 2, 0, 4) + struct.pack("<I", 0xFFFFFFFF))


# tvkd_iso_cycle_fuzz: flags (1 a recording pin, 2 a DirectSound client, then
# the frame order: 0 submission, 4 OUT first, 8 IN first), BufSize, the
# capture and playback start latencies less 1, the capture clock's drift in
# millihertz (16 bits); then operations of a byte and a word: the word's low
# byte a frame from now, the rest a value.
SHORT, CAPTURE_ERROR, PLAYBACK_ERROR, STALL, REFUSE, ADVANCE, WATCHDOG, TOGGLE_PLAY = range(8)


def cycle(flags=0, buf_size=4, capture_latency=2, playback_latency=2, drift=0, ops=()):
    data = bytes([flags, buf_size, capture_latency - 1, playback_latency - 1]) + struct.pack("<h", drift)
    for op, frame, value in ops:
        data += bytes([op]) + struct.pack("<I", frame | value << 8)
    return data


def advance(ms):
    return (ADVANCE, 0, ms - 1)


for k in range(8):
    write("tvkd_iso_cycle_fuzz", "bufsize-%d.bin" % k, cycle(buf_size=k, ops=[advance(64)] * 3))
write("tvkd_iso_cycle_fuzz", "all-clients-drifting.bin",
      cycle(flags=3, drift=12500, ops=[advance(64)] * 4))
write("tvkd_iso_cycle_fuzz", "playback-ahead.bin",
      cycle(capture_latency=6, playback_latency=2, flags=8, ops=[advance(50)]))
write("tvkd_iso_cycle_fuzz", "playback-five-behind.bin",
      cycle(capture_latency=2, playback_latency=7, flags=4, ops=[advance(50)]))
write("tvkd_iso_cycle_fuzz", "short-packets.bin",
      cycle(flags=1, ops=[(SHORT, 10, 0), (SHORT, 11, 126), (SHORT, 12, 1000), (SHORT, 13, 131), advance(40)]))
write("tvkd_iso_cycle_fuzz", "capture-error-then-watchdog.bin",
      cycle(ops=[(CAPTURE_ERROR, 20, 0), advance(60), (WATCHDOG, 0, 0), advance(60)]))
write("tvkd_iso_cycle_fuzz", "playback-error.bin", cycle(ops=[(PLAYBACK_ERROR, 20, 1), advance(60)]))
write("tvkd_iso_cycle_fuzz", "playback-stall.bin",
      cycle(flags=2, ops=[(STALL, 10, 63), advance(64), advance(64), (WATCHDOG, 0, 0), advance(30)]))
write("tvkd_iso_cycle_fuzz", "refusals.bin",
      cycle(ops=[(REFUSE, 0, 1 << 1 | 1), (REFUSE, 0, 5 << 1), advance(40), (WATCHDOG, 0, 0), advance(40)]))
write("tvkd_iso_cycle_fuzz", "play-comes-and-goes.bin",
      cycle(flags=1, ops=[advance(20), (TOGGLE_PLAY, 0, 0), advance(20), (TOGGLE_PLAY, 0, 0), advance(20),
                          (TOGGLE_PLAY, 0, 0)]))

# The MIDI-out, MIDI-in and DirectSound groups: opens, records and closes, a
# long message of a kernel-mode sender (the target points it at its own
# bytes), a listener's open with no event, and the DirectSound requests of a
# kernel-mode sender (its block the target's) and of a program (refused).
pcm = struct.pack("<HHIIHHHH", 1, 2, 44100, 176400, 4, 16, 18, 6)
write("tvkd_control_request_fuzz", "midi-out.bin",
      control(0x22216F, 12, 12, 12) + control(0x222173, 20, 20, 20, words(0, 0, 0, 0, 0x643C90)) +
      control(0x222177, 24, 24, 24, words(0, 0, 0x90, 0, 0, 6), op=KERNEL) +
      control(0x22217B, 16, 16, 16, words(0, 0, 0x90, 0)) + control(0x22203B, 4, 4, 4) +
      control(0x22217F, 8, 8, 8) + control(0x22216B, 0, 0, 1, form=1))
write("tvkd_control_request_fuzz", "midi-in.bin",
      control(0x222197, 20, 20, 20, words(0, 0, 0, 0, 0)) + control(0x22219B, 16, 16, 16, words(0, 0, 1, 0)) +
      control(0x22219F, 1040, 1040, 1040, words(0, 0, 1)) +
      control(0x2221A3, 84, 84, 84, words(0, 1, 0, 1, 0)) + control(0x2221AB, 16, 16, 16, words(0, 0, 1, 0)))
write("tvkd_control_request_fuzz", "direct-sound.bin",
      control(0x2220F7, 12, 12, 12, words(0, 0, 1), op=KERNEL) +
      control(0x222113, 32, 32, 32, words(0, 0) + pcm, op=KERNEL) +
      control(0x222107, 12, 12, 12, words(0, 0, 1), op=KERNEL) + bytes([CLOCK, 5]) +
      control(0x22210B, 8, 8, 8, op=KERNEL) + control(0x2220F7, 12, 12, 12, words(0, 0, 1)) +
      control(0x2220FB, 8, 8, 8, op=KERNEL))

# tvkd_midi_fuzz: flags (bit 0 unchecked, bit 1 two processors), then
# operations: a byte (low bits the operation, bits 4-5 the sender or a
# switch) and its operands.
(M_SHORT, M_LONG, M_RESET, M_STATE, M_STALL, M_RELEASE, M_ADVANCE, M_IN, M_OPEN, M_RUN, M_READ, M_CLOSE,
 M_RESTART, M_FAULT) = range(14)


def m_short(sender, word):
    return bytes([M_SHORT | sender << 4]) + struct.pack("<I", word)


def m_long(sender, data):
    return bytes([M_LONG | sender << 4, len(data)]) + bytes(data)


def m_op(op, switch=0, *operands):
    return bytes([op | switch << 4]) + bytes(operands)


def m_in(*packets):
    return bytes([M_IN, len(packets)]) + b"".join(struct.pack("<I", p) for p in packets)


def midi(flags, *ops):
    return bytes([flags]) + b"".join(ops)


write("tvkd_midi_fuzz", "note-on-running-status.bin",
      midi(0, m_short(0, 0x643C90), m_short(0, 0x3E40), m_short(1, 0x01C0), m_op(M_ADVANCE, 0, 2)))
write("tvkd_midi_fuzz", "sysex-endings.bin",
      midi(0, m_long(0, [0xF0, 0x7D, 0x10, 0x00, 0xF7]), m_long(1, [0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7]),
           m_long(2, [0xF0, 0x01, 0xF8, 0x02, 0xF7]), m_op(M_ADVANCE, 0, 3)))
write("tvkd_midi_fuzz", "stalled-and-released.bin",
      midi(0, m_op(M_STALL, 1), m_long(0, [0xF0] + [1] * 58 + [0xF7]), m_op(M_RELEASE, 0, 0),
           m_op(M_RELEASE, 0, 0), m_op(M_RESET, 3), m_op(M_STALL, 0), m_op(M_ADVANCE, 0, 7)))
write("tvkd_midi_fuzz", "two-listeners.bin",
      midi(0, m_op(M_OPEN), m_op(M_OPEN), m_op(M_RUN, 1), m_op(M_RUN, 1 + 16 // 16),
           m_in(0x643C9009, 0x00000000, 0x00000001, 0x643C9029), m_op(M_ADVANCE, 0, 2), m_op(M_READ, 0),
           m_op(M_READ, 1), m_op(M_CLOSE, 0)))
write("tvkd_midi_fuzz", "failed-read-and-retry.bin",
      midi(0, m_op(M_OPEN), m_op(M_RUN, 1), m_op(M_FAULT, 1, 0), m_in(0x003C8008), m_op(M_ADVANCE, 0, 3),
           m_op(M_FAULT, 0), m_op(M_ADVANCE, 0, 2), m_op(M_READ, 0)))
write("tvkd_midi_fuzz", "unchecked-states-two-processors.bin",
      midi(3, m_op(M_STATE, 0) + struct.pack("<I", 0x7FFFF0F0), m_long(0, [0x10, 0x20, 0x90, 0x3C]),
           m_op(M_STATE, 1) + struct.pack("<I", 0xFF0000C5), m_short(1, 0x40), m_op(M_RESTART),
           m_op(M_ADVANCE, 0, 4)))

# tvkd_pc_format_fuzz: an op byte (bit 0 capture, bit 1 SetFormat of an open
# stream, bit 2 while it runs, bits 3.. the intersection's length / 8), then
# a KSDATAFORMAT with its WAVEFORMATEX or WAVEFORMATEXTENSIBLE.
GUID_AUDIO = bytes.fromhex("6175647300001000800000aa00389b71")
GUID_PCM = bytes.fromhex("0100000000001000800000aa00389b71")
GUID_WAVEFORMATEX = bytes.fromhex("819f580556c3ce11bf0100aa0055595a")


def wave_format(tag, channels, bits, rate=44100, extensible=False):
    block = bits * channels // 8
    body = struct.pack("<HHIIHHH", tag, channels, rate, block * rate, block, bits, 22 if extensible else 0)
    if extensible:
        body += struct.pack("<HI", bits if bits != 32 else 24, 3) + GUID_PCM
    size = 64 + len(body)
    return struct.pack("<IIII", size, 0, 0, 0) + GUID_AUDIO + GUID_PCM + GUID_WAVEFORMATEX + body


for name, op, blob in [("pcm16-render", 13 << 3, wave_format(1, 2, 16)),
                       ("pcm32-capture", 1 | 13 << 3, wave_format(1, 2, 32)),
                       ("mono16-render", 0, wave_format(1, 1, 16)),
                       ("extensible24-setformat", 2 | 12 << 3, wave_format(0xFFFE, 2, 24, extensible=True)),
                       ("extensible24-running", 2 | 4, wave_format(0xFFFE, 2, 24, extensible=True)),
                       ("rate48000", 1, wave_format(1, 2, 16, rate=48000))]:
    write("tvkd_pc_format_fuzz", name + ".bin", bytes([op]) + blob)

# tvkd_asio_fuzz: a byte for the units (bit 0: two), then operations: 0 a
# request (host, code index, record), 1 the clock, 2 failed capture frames,
# 3 a cancel of a map request, 4 a close and reopen. A record is a length
# byte (0 mod 8: another byte gives the length; else 24) and eight words of a
# kind byte each: 0 a word follows, 1 an event index, 2 the device handle, 3
# a token index, 4 zero, 5 one. Hosts: process 1 on each unit, then process 2.
A_START, A_STOP, A_RELEASE, A_POSITION, A_MAP, A_ATTACH, A_DETACH, A_SYNC = 1, 2, 3, 7, 8, 12, 13, 14
ZERO, ONE = bytes([4]), bytes([5])


def a_event(index):
    return bytes([1, index])


def a_token(index):
    return bytes([3, index])


def a_request(host, code, *kinds):
    kinds = list(kinds) + [ZERO] * (8 - len(kinds))
    return bytes([0, host, code, 1]) + b"".join(kinds)


def a_map(host, half_index):
    return bytes([0, host, A_MAP, 0, half_index, 0, 1])


def a_clock(ms):
    return bytes([1, ms - 1])


def a_host_start(host, reset):
    attach = a_request(host, A_ATTACH, ZERO, ONE, a_event(0), ZERO, a_event(1)) if reset else \
        a_request(host, A_ATTACH, ZERO, ZERO, ZERO, ZERO, a_event(1))
    return attach + a_request(host, A_SYNC, ZERO, ONE) + a_map(host, 27) + a_request(host, A_START)


def a_host_end(host, reset):
    return a_request(host, A_STOP) + a_request(host, A_RELEASE) + \
        a_request(host, A_DETACH, ZERO, ONE if reset else ZERO, ZERO, a_token(0), ZERO, a_token(1))


ARM = a_request(0, A_START, ZERO, a_event(2), ZERO, ONE)
write("tvkd_asio_fuzz", "one-unit.bin",
      bytes([0]) + a_host_start(0, True) + ARM + a_clock(24) * 3 + a_request(0, A_POSITION, ZERO, ONE) +
      bytes([2, 0, 1, 0]) + a_clock(24) * 6 + a_request(0, A_STOP, ZERO, ONE) + a_host_end(0, True))
write("tvkd_asio_fuzz", "two-units.bin",
      bytes([1]) + a_host_start(0, True) + a_clock(3) + a_host_start(1, False) + ARM + a_clock(24) * 4 +
      bytes([2, 1, 2, 3]) + a_clock(24) * 8 + a_host_end(1, False) + a_host_end(0, True))
write("tvkd_asio_fuzz", "host-disappears.bin",
      bytes([0]) + a_host_start(0, True) + ARM + a_clock(20) + bytes([3, 0]) + a_clock(5) + bytes([4, 0]) +
      a_host_start(0, True) + a_map(0, 27) + a_clock(10) + bytes([4, 0]))
write("tvkd_asio_fuzz", "refusals.bin",
      bytes([0]) + a_map(0, 0) + bytes([0, 0, A_MAP, 0, 27, 0, 0]) + a_request(0, A_START) +
      a_request(0, A_ATTACH, ZERO, ONE, a_event(0), ZERO, a_event(3)) + a_host_start(0, True) +
      a_map(0, 27) + a_request(0, A_START) + a_host_end(0, True))


# tvkd98_ring_fuzz: the four blocks' first contents (none here), sixteen
# entries the 16-bit driver writes (block, index, buffer choice 0/1 or 2 for
# address 0, length, state), then steps: 0 an entry written, 1 a wave step
# (block, operation, its argument), 2 a MIDI step (operation, its bytes).
def ring_entry(wave_in, index, choice, length, state):
    return bytes([wave_in]) + struct.pack("<HB", index, choice) + struct.pack("<I", length) + bytes([state])


def ring_head(entries):
    unused = [ring_entry(0, 1000 + i, 2, 0, 0) for i in range(16 - len(entries))]
    return b"\0" * 8 + b"".join(entries + unused)


def ring_wave(wave_in, op, argument=b""):
    return bytes([1, wave_in, op]) + argument


def ring_midi(op, argument=b""):
    return bytes([2, op]) + argument


# Wave out: four submitted buffers played through, stamped, published and
# done, then a reset.
seed = ring_head([ring_entry(0, i, i % 2, 17 if i % 2 else 4096, 1) for i in range(4)])
for _ in range(4):
    seed += ring_wave(0, 0) + ring_wave(0, 1, struct.pack("<I", 4096)) + ring_wave(0, 2)
    seed += ring_wave(0, 3, struct.pack("<I", 0))
write("tvkd98_ring_fuzz", "wave-out-cycle.bin", seed + ring_wave(0, 4))
# Wave in: three buffers filled, one of them with no address, then a reset
# and a new attach.
seed = ring_head([ring_entry(1, 0, 0, 4096, 1), ring_entry(1, 1, 2, 100, 1), ring_entry(1, 2, 1, 17, 1)])
for _ in range(3):
    seed += ring_wave(1, 0) + ring_wave(1, 1, struct.pack("<I", 4096)) + ring_wave(1, 2)
write("tvkd98_ring_fuzz", "wave-in-cycle.bin", seed + ring_wave(1, 4) + ring_wave(1, 5))
# MIDI: packets the kernel writes into the MIDI-out ring and takes back,
# packets delivered to a receive buffer (code index 1 among them) and read.
seed = ring_head([]) + ring_midi(0, struct.pack("<I", 0) + b"\0" + struct.pack("<I", 0))
for i in range(3):
    seed += ring_midi(3, bytes([1, 0x09, 0x90, 0x40 + i, 0x7F]))
seed += ring_midi(0, struct.pack("<I", 3) + b"\0" + struct.pack("<I", 0)) + ring_midi(1, bytes([8])) + ring_midi(2)
for cin in (0x09, 0x01, 0x0F):
    seed += ring_midi(4, bytes([cin, 0x90, 0x40, 0x7F]))
seed += ring_midi(5, bytes([8])) + ring_midi(6, bytes([1]) + struct.pack("<H", 5) + bytes([0x09, 0x90, 1, 2]))
write("tvkd98_ring_fuzz", "midi-both-ways.bin", seed)

if len(sys.argv) > 1:
    sys.exit("make-seeds.py takes no arguments")
