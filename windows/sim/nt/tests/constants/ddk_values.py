#!/usr/bin/env python3
"""Takes the values of the stand-ins' Windows constants from mingw-w64's DDK
headers, through the cross compiler's preprocessor, for winsim_constants_tests.

Usage: ddk_values.py COMPILER OUTPUT_DIR STAND_IN_HEADER...

Every object-like #define, every enumerator and every DEFINE_GUID name of the
given stand-in headers is looked up. Writes into OUTPUT_DIR:
  ddk_values.inc        {"NAME", value, found},      one per constant
  ddk_guids.inc         {"NAME", {GUID}, found, {GUID of the user-mode headers}, found}
  stand_in_values.inc   {"NAME", NAME},              the stand-in's side
  stand_in_guids.inc    {"NAME", &NAME},
  layout.inc            {"TYPE.FIELD", DDK offset, stand-in offset, found}

The layout: the offsets and sizes of the USB driver interface's structures, of
the power requests' parameters and of DEVICE_CAPABILITIES in the i686 image, as the cross compiler lays them out from the DDK's headers and
from the stand-in's (windows/sim/usb/usb.h, compiled for i686 too).
"""
import os
import re
import subprocess
import sys

# The stand-in's own macros that are no Windows constants.
NOT_CONSTANTS = {
    "STDMETHODCALLTYPE", "PURE", "THIS_", "THIS",
}

# The DDK's types, stripped where they appear as casts.
CAST = re.compile(r"\(\s*(?:const\s+)?(?:NTSTATUS|ULONG|LONG|USHORT|UCHAR|CCHAR|CHAR|SHORT|DWORD|WORD|BYTE|"
                  r"KIRQL|ACCESS_MASK|DEVICE_TYPE|USBD_STATUS|ULONG_PTR|LONG_PTR|SIZE_T|int|unsigned|unsigned\s+int|"
                  r"unsigned\s+long|long)\s*\)")
SUFFIX = re.compile(r"\b(0[xX][0-9a-fA-F]+|\d+)(?:[uU]?[lL]{0,2}|[lL]{1,2}[uU]?)\b")
SAFE = re.compile(r"^[0-9a-fA-FxX()|&<>~+\-*/ ]*$")


def stand_in_names(headers):
    values, guids = [], []
    for header in headers:
        text = open(header, encoding="utf-8").read()
        for match in re.finditer(r"^#define\s+([A-Za-z_][A-Za-z0-9_]*)(\(?)", text, re.M):
            name, function_like = match.group(1), match.group(2)
            if function_like or name in NOT_CONSTANTS or name == "DEFINE_GUID":
                continue
            if name.startswith(("STDMETHOD", "DECLARE_INTERFACE")):
                continue
            values.append(name)
        for body in re.findall(r"typedef\s+enum\s+\w*\s*(?::\s*\w+\s*)?\{([^}]*)\}", text):
            for item in body.split(","):
                name = item.split("=")[0].strip()
                if name:
                    values.append(name)
        guids += re.findall(r"^DEFINE_GUID\(\s*(\w+)", text, re.M)
    return values, guids


def evaluate(expression, enumerators):
    text = re.sub(r"sizeof\s*\(\s*(?:ULONG_PTR|PVOID|LONG_PTR|SIZE_T)\s*\)", "4", expression)
    for _ in range(8):
        stripped = CAST.sub("", text)
        if stripped == text:
            break
        text = stripped
    text = SUFFIX.sub(lambda m: m.group(1), text)
    text = re.sub(r"\b[A-Za-z_]\w*\b", lambda m: str(enumerators.get(m.group(0), m.group(0))), text)
    if not SAFE.match(text):
        return None
    try:
        return int(eval(text, {"__builtins__": {}}, {})) & 0xFFFFFFFF
    except Exception:
        return None


def enumerators_of(text):
    values = {}
    for body in re.findall(r"\benum\s*\w*\s*(?::\s*\w+\s*)?\{([^{}]*)\}", text):
        current = -1
        for item in body.split(","):
            item = item.strip()
            if not item:
                continue
            name, _, expression = item.partition("=")
            name = name.strip()
            if not re.match(r"^[A-Za-z_]\w*$", name):
                continue
            if expression.strip():
                value = evaluate(expression.strip(), values)
                if value is None:
                    continue
                current = value if value < 0x80000000 else value - 0x100000000
            else:
                current += 1
            values.setdefault(name, current & 0xFFFFFFFF)
    return values


def guid_of(text, name):
    match = re.search(r"\b%s\s*=\s*\{(.*?)\}\s*;" % re.escape(name), text, re.S)
    if not match:
        match = re.search(r'kwo_guid "%s" = \{(.*?)\} ;' % re.escape(name), text, re.S)
    # Eleven fields, each a number or a small expression (the USB terminal
    # types are a base plus the terminal's number).
    fields = [f.strip() for f in re.split(r"[{},]", match.group(1)) if f.strip()] if match else []
    parts = [evaluate(f, {}) for f in fields]
    if len(parts) != 11 or None in parts:
        return None
    return "{0x%08X, 0x%04X, 0x%04X, {%s}}" % (parts[0], parts[1], parts[2], ", ".join("0x%02X" % b for b in parts[3:]))


# The fields whose offsets both layouts must share; "" stands for the size.
LAYOUT = {
    "struct _URB_HEADER": ["Length", "Function", "Status", "UsbdDeviceHandle", "UsbdFlags", ""],
    "struct _URB_SELECT_INTERFACE": ["ConfigurationHandle", "Interface", ""],
    "struct _URB_SELECT_CONFIGURATION": ["ConfigurationDescriptor", "ConfigurationHandle", "Interface", ""],
    "struct _URB_CONTROL_DESCRIPTOR_REQUEST": ["TransferBufferLength", "TransferBuffer", "TransferBufferMDL",
                                               "UrbLink", "hca", "Index", "DescriptorType", "LanguageId", ""],
    "struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST": ["TransferFlags", "TransferBufferLength", "TransferBuffer",
                                                    "TransferBufferMDL", "UrbLink", "hca", "RequestTypeReservedBits",
                                                    "Request", "Value", "Index", ""],
    "struct _URB_BULK_OR_INTERRUPT_TRANSFER": ["PipeHandle", "TransferFlags", "TransferBufferLength",
                                               "TransferBuffer", "TransferBufferMDL", "UrbLink", "hca", ""],
    "struct _URB_ISOCH_TRANSFER": ["PipeHandle", "TransferFlags", "TransferBufferLength", "TransferBuffer",
                                   "TransferBufferMDL", "UrbLink", "hca", "StartFrame", "NumberOfPackets",
                                   "ErrorCount", "IsoPacket", ""],
    "struct _URB_GET_CURRENT_FRAME_NUMBER": ["FrameNumber", ""],
    "URB": [""],
    "USBD_ISO_PACKET_DESCRIPTOR": ["Offset", "Length", "Status", ""],
    "USBD_PIPE_INFORMATION": ["MaximumPacketSize", "EndpointAddress", "Interval", "PipeType", "PipeHandle",
                              "MaximumTransferSize", "PipeFlags", ""],
    "USBD_INTERFACE_INFORMATION": ["Length", "InterfaceNumber", "AlternateSetting", "Class", "SubClass", "Protocol",
                                   "InterfaceHandle", "NumberOfPipes", "Pipes", ""],
    "USBD_INTERFACE_LIST_ENTRY": ["InterfaceDescriptor", "Interface", ""],
    "USB_DEVICE_DESCRIPTOR": ["bcdUSB", "bMaxPacketSize0", "idVendor", "idProduct", "bcdDevice",
                              "bNumConfigurations", ""],
    "USB_CONFIGURATION_DESCRIPTOR": ["wTotalLength", "bNumInterfaces", "bConfigurationValue", "MaxPower", ""],
    "USB_INTERFACE_DESCRIPTOR": ["bInterfaceNumber", "bAlternateSetting", "bNumEndpoints", "bInterfaceClass",
                                 "iInterface", ""],
    "USB_ENDPOINT_DESCRIPTOR": ["bEndpointAddress", "bmAttributes", "wMaxPacketSize", "bInterval", ""],
    "IO_STACK_LOCATION": ["Parameters.DeviceIoControl.IoControlCode", "Parameters.Others.Argument1",
                          "Parameters.Others.Argument2", "Parameters.DeviceCapabilities.Capabilities",
                          "Parameters.Power.Type", "Parameters.Power.State", "Parameters.Power.ShutdownType", ""],
    # What the power requests and the capabilities query carry.
    "POWER_STATE": [""],
    "DEVICE_CAPABILITIES": ["Size", "Version", "Address", "UINumber", "DeviceState", "SystemWake", "DeviceWake",
                            "D1Latency", "D2Latency", "D3Latency", ""],
}


def layout_names():
    return ["%s.%s" % (t, f) if f else "sizeof(%s)" % t for t, fields in LAYOUT.items() for f in fields]


def layout_of(compiler, arguments, prelude):
    """The offsets and sizes of LAYOUT as the compiler lays them out, or None."""
    items = ["offsetof(%s, %s)" % (t, f) if f else "sizeof(%s)" % t for t, fields in LAYOUT.items() for f in fields]
    source = prelude + "\n#include <stddef.h>\nextern const unsigned int kwo_layout[];\n" \
        "const unsigned int kwo_layout[] = {\n" + ",\n".join(items) + "\n};\n"
    result = subprocess.run([compiler] + arguments + ["-S", "-O0", "-o", "-", "-"], input=source,
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write("ddk_values.py: the layout probe failed:\n" + result.stderr[-4000:])
        return None
    values, inside = [], False
    for line in result.stdout.splitlines():
        line = line.strip()
        if re.match(r"^_?kwo_layout:$", line):
            inside = True
        elif inside and line.startswith(".long"):
            values.append(int(line.split()[1], 0))
        elif inside and values:
            break
    return values if len(values) == len(items) else None


def main():
    compiler, out_dir, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    values, guids = stand_in_names(headers)
    probe = ["#define INITGUID", "typedef char TCHAR;", "#include <ntddk.h>", "#include <portcls.h>",
             "#include <usb.h>", "#include <usbdlib.h>", "#include <usbioctl.h>"]
    probe += ['kwo_value "%s" = %s ;' % (name, name) for name in values]
    # Kernel-streaming ids are only declared by their headers; their values
    # are the STATIC_ macros beside them.
    probe += ['kwo_guid "%s" = { STATIC_%s } ;' % (name, name) for name in guids]
    flags = ["-x", "c", "-E", "-P", "-D_WIN32_WINNT=0x0501", "-DNTDDI_WINVISTA=0x06000000",
             "-D__INTRINSIC_DEFINED_InterlockedBitTestAndSet", "-D__INTRINSIC_DEFINED_InterlockedBitTestAndReset",
             "-DDECLSPEC_NOVTABLE=", "-DDECLSPEC_NOTHROW="]
    sysroot = subprocess.run([compiler, "-print-sysroot"], capture_output=True, text=True).stdout.strip()
    ddk = None
    for candidate in [os.path.join(sysroot, "include", "ddk"), "/usr/i686-w64-mingw32/include/ddk",
                      "/usr/share/mingw-w64/include/ddk"]:
        if os.path.isfile(os.path.join(candidate, "ntddk.h")):
            ddk = candidate
            break
    if not ddk:
        sys.exit("ddk_values.py: no ntddk.h of mingw-w64 found")
    result = subprocess.run([compiler] + flags + ["-I", ddk, "-"], input="\n".join(probe) + "\n",
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("ddk_values.py: the preprocessor failed:\n" + result.stderr[-4000:])
    text = result.stdout
    enumerators = enumerators_of(text)
    # The interface ids also as the user-mode headers define them, a second
    # reference where the DDK's headers are known to be wrong.
    user = subprocess.run([compiler, "-x", "c", "-E", "-P", "-"],
                          input="#define INITGUID\n#include <windows.h>\n#include <unknwn.h>\n",
                          capture_output=True, text=True)
    user_text = user.stdout if user.returncode == 0 else ""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "ddk_values.inc"), "w") as out:
        for name in values:
            match = re.search(r'kwo_value "%s" = (.*?) ;' % re.escape(name), text)
            expression = match.group(1).strip() if match else name
            value = evaluate(expression, enumerators) if expression != name else None
            if value is None and name in enumerators:
                value = enumerators[name]
            found = value is not None
            out.write('{"%s", 0x%XULL, %s},\n' % (name, value or 0, "true" if found else "false"))
    with open(os.path.join(out_dir, "ddk_guids.inc"), "w") as out:
        for name in guids:
            ddk_guid, user_guid = guid_of(text, name), guid_of(user_text, name)
            out.write('{"%s", %s, %s, %s, %s},\n' % (name, ddk_guid or "{}", "true" if ddk_guid else "false",
                                                   user_guid or "{}", "true" if user_guid else "false"))
    with open(os.path.join(out_dir, "stand_in_values.inc"), "w") as out:
        for name in values:
            out.write('{"%s", static_cast<unsigned long long>(static_cast<uint32_t>(%s))},\n' % (name, name))
    with open(os.path.join(out_dir, "stand_in_guids.inc"), "w") as out:
        for name in guids:
            out.write('{"%s", &%s},\n' % (name, name))
    # The layout, when the stand-in's USB header is among those checked.
    usb = [h for h in headers if h.replace(os.sep, "/").endswith("windows/sim/usb/usb.h")]
    ddk_layout = ours = None
    if usb:
        root = usb[0][: -len("windows/sim/usb/usb.h")] or "."
        ddk_layout = layout_of(compiler, ["-x", "c"] + flags[4:] + ["-I", ddk],
                               "typedef char TCHAR;\n#include <ntddk.h>\n#include <usb.h>\n#include <usbdlib.h>")
        cxx = re.sub(r"gcc(-[0-9.]+)?$", r"g++\1", compiler)
        ours = layout_of(cxx, ["-x", "c++", "-std=c++17", "-I", root], '#include "windows/sim/usb/usb.h"')
    with open(os.path.join(out_dir, "layout.inc"), "w") as out:
        for i, name in enumerate(layout_names() if usb else []):
            found = ddk_layout is not None and ours is not None
            out.write('{"%s", %d, %d, %s},\n' % (name, ddk_layout[i] if found else 0, ours[i] if found else 0,
                                                 "true" if found else "false"))


if __name__ == "__main__":
    main()
