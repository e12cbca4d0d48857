// The registry as text: the subset of regedit's .reg files that the test
// tools read and write, as UTF-8 with LF or CR LF line ends.
//
//   Windows Registry Editor Version 5.00      (or REGEDIT4)
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tvkd7360\Parameters\Common]
//   "BufSize2"=dword:00000006
//   "Name"="text with \\ and \" escaped"      (REG_SZ, stored as UTF-16 with its NUL)
//   "Blob"=hex:01,02,03                        (REG_BINARY)
//   "Other"=hex(7):41,00,00,00,00,00           (type 7, in hex)
//   @=dword:00000001                           (the unnamed value)
//
// A key line makes the keys above it that are missing; only
// HKEY_LOCAL_MACHINE (\Registry\Machine) is a root. A line ending in a
// backslash goes on in the next one (its leading blanks dropped); a line
// starting with ';' is a comment; blank lines are ignored.
#pragma once

#include <string>
#include <string_view>

#include "kwo/error.h"
#include "windows/sim/nt/registry.h"

namespace winsim {

// Reads the text into the tree, over what it holds. On a failure the tree is
// as it was, and the error names the line.
kwo::Status read_registry_text(std::string_view text, RegistryTree& tree);

// The tree as text: keys in path order, values by name (both compared
// case-insensitively), every key below the root (the root itself when it
// holds values); dwords as dword: with eight lower-case digits, REG_SZ as a
// string when it is one (valid UTF-16 ending in its one NUL, no control
// characters but tabs), every other value as hex: (REG_BINARY) or hex(T):.
std::string write_registry_text(const RegistryTree& tree);

// UTF-8 and UTF-16: strict (no overlong forms, surrogates or code points
// above U+10FFFF) one way, a lone surrogate written as U+FFFD the other.
bool utf8_to_utf16(std::string_view text, std::u16string* out);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace winsim
