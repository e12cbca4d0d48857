#!/usr/bin/env python3
"""check-setup-resources.py SETTINGS.dat... PANLET.cpl

Reads the resources back from the images with a PE resource reader of its own
and checks them against the tables the programs are built to: both settings
dialogs in English (1033) and Japanese (1041) with each control's id, class,
style bits (visible, default button, auto check box, ticks), text and place;
the strings of both languages; the applet's strings and icon 101. Prints each
finding and exits 1 when there is one."""
import struct
import sys

findings = []


def finding(text):
    findings.append(text)
    print(text)


# ---- PE resources -------------------------------------------------------------

class Image:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        assert d[pe:pe + 4] == b"PE\0\0", "not a PE image"
        sections, optional_size = struct.unpack_from("<H", d, pe + 6)[0], struct.unpack_from("<H", d, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", d, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.resource_rva = struct.unpack_from("<I", d, directories + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            at = table + 40 * i
            vsize, vaddr, rsize, raddr = struct.unpack_from("<IIII", d, at + 8)
            self.sections.append((vaddr, max(vsize, rsize), raddr))
        self.resources = {}  # (type, name, language) -> bytes
        if self.resource_rva:
            self.walk(self.offset(self.resource_rva), [])

    def offset(self, rva):
        for vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return raddr + rva - vaddr
        raise ValueError("RVA %x outside the sections" % rva)

    def walk(self, directory, path):
        d = self.data
        base = self.offset(self.resource_rva)
        named, ids = struct.unpack_from("<HH", d, directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", d, directory + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", d, at)[0]
                key = d[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            else:
                key = name
            if target & 0x80000000:
                self.walk(base + (target & 0x7FFFFFFF), path + [key])
            else:
                rva, size = struct.unpack_from("<II", d, base + target)
                at = self.offset(rva)
                self.resources[tuple(path + [key])] = d[at:at + size]

    def strings(self, language):
        out = {}
        for (kind, block, lang), data in self.resources.items():
            if kind != 6 or lang != language:
                continue
            at = 0
            for i in range(16):
                length = struct.unpack_from("<H", data, at)[0]
                if length:
                    out[(block - 1) * 16 + i] = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                at += 2 + 2 * length
        return out


def text_or_ordinal(data, at):
    first = struct.unpack_from("<H", data, at)[0]
    if first == 0:
        return None, at + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0]:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


CLASSES = {0x80: "Button", 0x81: "Edit", 0x82: "Static", 0x85: "ComboBox"}


def dialog(data):
    version, signature = struct.unpack_from("<HH", data, 0)
    assert version == 1 and signature == 0xFFFF, "not a DIALOGEX"
    _, _, style, count, x, y, cx, cy = struct.unpack_from("<IIIHhhhh", data, 4)
    at = 26
    _, at = text_or_ordinal(data, at)  # menu
    _, at = text_or_ordinal(data, at)  # class
    caption, at = text_or_ordinal(data, at)
    size, weight, italic, charset = struct.unpack_from("<HHBB", data, at)
    face, at = text_or_ordinal(data, at + 6)
    controls = []
    for _ in range(count):
        at = (at + 3) & ~3
        _, _, cstyle, x0, y0, w0, h0, cid = struct.unpack_from("<IIIhhhhI", data, at)
        at += 24
        kind, at = text_or_ordinal(data, at)
        text, at = text_or_ordinal(data, at)
        extra = struct.unpack_from("<H", data, at)[0]
        at += 2 + extra
        cid = cid - (1 << 32) if cid & 0x80000000 else cid
        if cid == 0xFFFF:
            cid = -1
        controls.append({"id": cid, "class": CLASSES.get(kind, kind), "style": cstyle, "text": text or "",
                         "place": (x0, y0, w0, h0)})
    return {"size": (cx, cy), "style": style, "caption": caption, "font": (size, face), "controls": controls}


# ---- What the programs are built to -------------------------------------------

WS_VISIBLE = 0x10000000
DS_3DLOOK = 0x0004
TITLE = {1033: "Tavrel Q-FORMA NQ Driver Settings", 1041: "Tavrel Q-FORMA NQ Driver の設定"}
STRINGS = {
    1033: {
        "title": TITLE[1033],
        "cannot": "Can not open.\nPlease connect the device you wish to set properties.",
        "in use": "Device currently used by another application.\nTo have settings take effect, quit all such "
                  "applications, then restart the application.",
        "power": "To have settings changes take effect, switch the power off, then on again.",
    },
    1041: {
        "title": TITLE[1041],
        "cannot": "機器が接続されていません。\n機器を接続してから実行してください。",
        "in use": "本機器を使用しているアプリケーションがあります。\n設定を有効にするには、本機器を使用している全てのアプリケーションを終了してから、アプリケーションを起動してください。",
        "power": "設定を反映するには本機器の電源を入れ直してください。",
    },
}
STRING_IDS = {"title": (33069, 33070), "cannot": (33071, 33072), "in use": (32839, 32840), "power": (33073, 33074)}

# (id, class, text, place, bits): bits from "visible", "default", "auto", "ticks", "right"
VERSION = "Tavrel Q-FORMA NQ Driver Ver.1.0.0"
ENGLISH_132 = [
    (-1, "Button", "Audio Buffer Size", (7, 3, 169, 36)),
    (-1, "Static", "Min.", (21, 18, 25, 8), "right"),
    (1013, "msctls_trackbar32", "", (53, 15, 66, 17), "ticks"),
    (-1, "Static", "Max.", (125, 18, 29, 8)),
    (-1, "Button", "MIDI IN Setting", (7, 45, 169, 27)),
    (1000, "Button", "Light Load", (19, 56, 61, 10), "auto"),
    (-1, "Static", VERSION, (8, 77, 168, 8)),
    (-1, "Static", None, (8, 86, 168, 8), "right"),
    (1, "Button", "OK", (47, 99, 42, 10), "default"),
    (2, "Button", "Cancel", (90, 99, 42, 10)),
    (3, "Button", "Apply", (133, 99, 42, 10)),
]
JAPANESE_132 = [
    (-1, "Button", "ｵｰﾃﾞｨｵ入出力のﾊﾞｯﾌｧ・ｻｲｽﾞ", (7, 6, 169, 40)),
    (-1, "Static", "Min.", (24, 24, 22, 8), "right"),
    (1013, "msctls_trackbar32", "", (54, 21, 72, 21), "ticks"),
    (-1, "Static", "Max.", (132, 24, 22, 8)),
    (-1, "Button", "MIDI入力の設定", (7, 50, 169, 31)),
    (1000, "Button", "ｺﾝﾋﾟｭｰﾀ負荷を軽く", (19, 64, 74, 10), "auto"),
    (-1, "Static", VERSION, (7, 88, 169, 8)),
    (-1, "Static", None, (7, 99, 169, 8), "right"),
    (1, "Button", "OK", (45, 115, 42, 14), "default"),
    (2, "Button", "ｷｬﾝｾﾙ", (89, 115, 42, 14)),
    (3, "Button", "適用", (134, 115, 42, 14)),
]
HIDDEN = {
    1033: {1001: "Playback", 1002: "Recording", 1003: "Use ASIO Direct Monitor", 1007: "Adjustment",
           1008: "Adjustment", 1009: "mSec", 1010: "mSec", 1004: "", 1005: "", 1006: "", 1011: "", 1012: ""},
    1041: {1001: "再生", 1002: "録音", 1003: "ASIO Direct Monitorを使う", 1007: "微調整", 1008: "微調整",
           1009: "mSec", 1010: "mSec", 1004: "", 1005: "", 1006: "", 1011: "", 1012: ""},
}
HIDDEN_CLASSES = {1001: "Button", 1002: "Button", 1003: "Button", 1004: "ComboBox", 1005: "msctls_updown32",
                  1006: "msctls_updown32", 1007: "Static", 1008: "Static", 1009: "Static", 1010: "Static",
                  1011: "Edit", 1012: "Edit"}
HIDDEN_GROUPS = {1033: ["Audio Timing", "ASIO Setting"], 1041: ["ｵｰﾃﾞｨｵのﾀｲﾐﾝｸﾞを合わせる", "ASIOの設定"]}


def moved(table):
    """Dialog 135 from 132: the two bottom labels up one unit, the buttons up two."""
    out = []
    for row in table:
        cid, kind, text, (x, y, w, h) = row[:4]
        rest = row[4:]
        if kind == "Static" and (text == VERSION or text is None):
            y -= 1
        elif cid in (1, 2, 3):
            y -= 2
        out.append((cid, kind, text, (x, y, w, h)) + rest)
    return out


EXPECTED = {
    (132, 1033): ((183, 115), (9, "Arial"), ENGLISH_132),
    (135, 1033): ((183, 111), (9, "Arial"), moved(ENGLISH_132)),
    (132, 1041): ((183, 135), (9, "ＭＳ Ｐゴシック"), JAPANESE_132),
    (135, 1041): ((183, 131), (9, "ＭＳ Ｐゴシック"), moved(JAPANESE_132)),
}


def check_control(where, control, row):
    cid, kind, text, place = row[:4]
    bits = set(row[4:])
    style = control["style"]
    if control["id"] != cid or str(control["class"]).lower() != kind.lower():
        finding("%s: control %s %s, not %s %s" % (where, control["id"], control["class"], cid, kind))
        return
    if text is not None and control["text"] != text:
        finding("%s: control %d reads %r, not %r" % (where, cid, control["text"], text))
    if control["place"] != place:
        finding("%s: control %d %r at %s, not %s" % (where, cid, text, control["place"], place))
    if not style & WS_VISIBLE:
        finding("%s: control %d %r is not visible" % (where, cid, text))
    low = style & 0xF
    checks = {
        "default": kind == "Button" and cid in (1, 2, 3) and (low == 1) == ("default" in bits),
        "auto": cid != 1000 or (low == 3) == ("auto" in bits),
        "ticks": cid != 1013 or bool(style & 1) == ("ticks" in bits),
        "right": kind != "Static" or ((style & 3) == 2) == ("right" in bits),
    }
    for name, ok in checks.items():
        if not ok and (name != "default" or cid in (1, 2, 3)):
            finding("%s: control %d %r: the %s style is wrong (%08x)" % (where, cid, text, name, style))


def check_settings(path):
    image = Image(path)
    for (number, language), (size, font, table) in EXPECTED.items():
        where = "%s: dialog %d/%d" % (path, number, language)
        data = image.resources.get((5, number, language))
        if data is None:
            finding(where + " is missing")
            continue
        d = dialog(data)
        if d["size"] != size:
            finding("%s is %s, not %s" % (where, d["size"], size))
        if d["font"] != font:
            finding("%s has the font %s, not %s" % (where, d["font"], font))
        if d["caption"] != TITLE[language]:
            finding("%s has the caption %r" % (where, d["caption"]))
        if not d["style"] & DS_3DLOOK:
            finding(where + " has no 3-D look")
        visible = [c for c in d["controls"] if c["style"] & WS_VISIBLE]
        hidden = [c for c in d["controls"] if not c["style"] & WS_VISIBLE]
        if len(visible) != len(table):
            finding("%s has %d visible controls, not %d" % (where, len(visible), len(table)))
        for control, row in zip(visible, table):
            check_control(where, control, row)
        by_id = {c["id"]: c for c in hidden if c["id"] != -1}
        for cid, text in HIDDEN[language].items():
            c = by_id.get(cid)
            if c is None:
                finding("%s: hidden control %d is missing" % (where, cid))
            elif c["text"] != text or str(c["class"]).lower() != HIDDEN_CLASSES[cid].lower():
                finding("%s: hidden control %d is %s %r" % (where, cid, c["class"], c["text"]))
        groups = [c["text"] for c in hidden if c["id"] == -1]
        if groups != HIDDEN_GROUPS[language]:
            finding("%s: hidden group boxes %r" % (where, groups))
    for language, texts in STRINGS.items():
        strings = image.strings(language)
        for role, ids in STRING_IDS.items():
            for sid in ids:
                if strings.get(sid) != texts[role]:
                    finding("%s: string %d/%d is %r" % (path, sid, language, strings.get(sid)))
    if not any(k[0] == 14 and k[1] == 128 for k in image.resources):
        finding(path + ": no icon 128")


def check_applet(path):
    image = Image(path)
    expected = {1033: {2: "Setting the Driver.", 3: "Can not find the driver.", 48: "Tavrel Q-FORMA NQ"},
                1041: {2: "ドライバの各種設定を行います。", 3: "ドライバが見つかりません。", 48: "Tavrel Q-FORMA NQ"}}
    for language, texts in expected.items():
        strings = image.strings(language)
        for sid, text in texts.items():
            if strings.get(sid) != text:
                finding("%s: string %d/%d is %r" % (path, sid, language, strings.get(sid)))
    if not any(k[0] == 14 and k[1] == 101 for k in image.resources):
        finding(path + ": no icon 101")


def main():
    for path in sys.argv[1:]:
        if path.lower().endswith(".cpl"):
            check_applet(path)
        else:
            check_settings(path)
    if findings:
        sys.exit(1)
    print("resources as built: " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
