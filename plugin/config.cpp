/*
 * Finds the user's settings folder and reads or edits the package setting in its text file.
 * Reading runs from read_whole through package_in, which splits each line with parse_line.
 * Choosing a package runs through write_package, which checks the path, reads the old file, lets
 * with_package build the new text in memory and only then replaces the file. Validation and
 * trimming both rest on one strict UTF-8 decoder. No state is kept between calls, so each one sees
 * the environment and the file as they are then.
 */
#include "plugin/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kwo/replace_file.h"
#include "kwo/strfmt.h"

namespace kwo_plugin::config {

namespace fs = std::filesystem;

namespace {

// `length` is the number of bytes consumed, 1 to 4 and never 0, so a caller that removes it from
// the front of its text makes progress each time.
struct Decoded {
    char32_t cp;
    size_t length;
};

// The well-formed UTF-8 sequence at the start of `s`, or none. The second
// byte's range depends on the lead byte; that is what rules out overlong
// forms, surrogates and code points above U+10FFFF.
std::optional<Decoded> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    size_t length;
    uint8_t low = 0x80, high = 0xBF;
    char32_t cp;
    // Leads 0xC0 and 0xC1 match no branch and are refused, since they could only spell values
    // below 0x80. The mask keeps the lead's payload bits: for C2 A0, cp starts at 2 and the loop
    // below makes it 2 << 6 | 0x20 = U+00A0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
        // surrogate U+D800; the narrowed bounds refuse both.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    // The size test must come first: it keeps byte(1), and the bytes read in the loop below,
    // inside the text.
    if (s.size() < length || byte(1) < low || byte(1) > high) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (byte(k) & 0x3F);
    }
    return Decoded{cp, length};
}

// The length of the white space character at the start of `s`, or 0.
size_t space_at_start(std::string_view s) {
    const auto d = decode(s);
    return d && is_white_space(d->cp) ? d->length : 0;
}

// The length of the white space character at the end of `s`, or 0.
size_t space_at_end(std::string_view s) {
    // A character is at most four bytes: the lead is at most three
    // continuation bytes back.
    for (size_t length = 1; length <= 4 && length <= s.size(); ++length) {
        const uint8_t b = static_cast<uint8_t>(s[s.size() - length]);
        if ((b & 0xC0) == 0x80) continue;
        const auto d = decode(s.substr(s.size() - length));
        // The decoded length must reach exactly to the end. For a space followed by a stray 0x80,
        // the lead found is the space, but it decodes to 1 byte and not 2, so the text does not
        // end in white space.
        return d && d->length == length && is_white_space(d->cp) ? length : 0;
    }
    return 0;
}

// A line with an empty value counts too, unlike in package_in, so with_package fills in an
// existing "package =" line instead of adding a second one.
bool is_package_line(std::string_view line) {
    const auto setting = parse_line(line);
    return setting && setting->key == PACKAGE_KEY;
}

kwo::Error os_error(int err) { return kwo::Error(std::strerror(err)); }

}  // namespace

std::expected<std::string, int> read_whole(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::unexpected(errno);
    std::string text;
    char piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) text.append(piece, n);
    // fread returns 0 both at the end of the file and on failure; ferror tells them apart. errno
    // is taken before fclose can change it, and EIO stands in for 0 so that a failure is never
    // mistaken for success.
    const int err = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(f);
    if (err != 0) return std::unexpected(err);
    return text;
}

std::optional<fs::path> app_support_dir() {
#if __APPLE__
    return app_support_dir_macos();
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is passed over, not reported, and HOME decides.
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / FOLDER_NAME;
    // An empty HOME names no folder: joined, it would be relative to wherever
    // the host happens to run.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".local/share" / FOLDER_NAME;
    return std::nullopt;
#endif
}

std::optional<fs::path> app_support_dir_macos() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return support_dir_under(std::nullopt);
    return support_dir_under(std::string_view(home));
}

std::optional<fs::path> support_dir_under(std::optional<std::string_view> home) {
    if (!home) return std::nullopt;
    std::string text(*home);
    for (std::string_view part : {std::string_view("Library/Application Support"), std::string_view(FOLDER_NAME)}) {
        // "/home/u" gains a "/" before the first part, while "/" already ends in one and gains
        // none.
        if (!text.empty() && text.back() != '/') text += '/';
        text += part;
    }
    return fs::path(std::move(text));
}

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->length);
    }
    return true;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view text) {
    while (const size_t n = space_at_start(text)) text.remove_prefix(n);
    while (const size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

// Both views point into the caller's text and live no longer than it does. The comment is cut
// before "=" is looked for, so "package = a # b = c" gives "package" and "a", and "# a = b" gives
// none.
std::optional<Setting> parse_line(std::string_view line) {
    line = trim(line.substr(0, line.find('#')));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Setting{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

std::optional<std::string> package_in(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    std::optional<std::string> package;
    for_each_line(text, [&](std::string_view line, std::string_view) {
        // for_each_line cannot be stopped early, so the lines after the first match are skipped
        // here.
        if (package) return;
        const auto setting = parse_line(line);
        if (setting && setting->key == PACKAGE_KEY && !setting->value.empty())
            package = std::string(setting->value);
    });
    // The value is an owned copy because read_package passes text that is gone once it returns.
    return package;
}

std::optional<std::string> read_package(const fs::path& dir) {
    auto text = read_whole(dir / CONFIG_FILE);
    if (!text) return std::nullopt;
    return package_in(*text);
}

// Each refusal matches a step of reading back: package_in rejects text that is not UTF-8,
// for_each_line splits at line feeds, and parse_line cuts at "#" and trims. An "=" is allowed,
// since only the first one splits: "package = /a=b" reads back as "/a=b".
kwo::Status check_package_path(std::string_view path) {
    if (path.empty()) return kwo::fail("the package path is empty");
    if (!valid_utf8(path)) return kwo::fail("the package path is not valid UTF-8");
    if (path.find('#') != std::string_view::npos)
        return kwo::fail(
            "the package path contains \"#\", which config.txt would read as the start of a comment");
    if (path.find_first_of("\r\n") != std::string_view::npos)
        return kwo::fail("the package path contains a line break");
    if (path.find('\0') != std::string_view::npos)
        return kwo::fail("the package path contains a NUL character");
    if (trim(path) != path) return kwo::fail("the package path begins or ends with white space");
    return {};
}

kwo::Result<std::string> with_package(std::string_view old_text, std::string_view path) {
    if (auto ok = check_package_path(path); !ok) return std::unexpected(ok.error());
    if (!valid_utf8(old_text))
        return kwo::fail("config.txt is not UTF-8 text; it is left as it is (mend or remove it first)");
    // A single "\r\n" anywhere makes an added line end in "\r\n". A replaced line keeps its own
    // ending and does not use this.
    const std::string_view newline = old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string new_line = std::string(PACKAGE_KEY) + " = " + std::string(path);

    std::string text;
    text.reserve(old_text.size() + new_line.size() + newline.size() * 2);
    bool replaced = false;
    for_each_line(old_text, [&](std::string_view line, std::string_view ending) {
        // Later "package" lines stay as they are. They have no effect, because the new value now
        // comes first.
        if (!replaced && is_package_line(line)) {
            text += new_line;
            replaced = true;
        } else {
            text += line;
        }
        text += ending;
    });
    if (!replaced) {
        // Without this, the new setting would run on from an unfinished last line: "a = 1" has to
        // become "a = 1", a line break, then the package line.
        if (!text.empty() && text.back() != '\n') text += newline;
        text += new_line;
        text += newline;
    }
    return text;
}

std::string temporary_name(std::string_view file, long pid, uint64_t n) {
    return kwo::temporary_name(file, pid, n);
}

std::string temporary_name(long pid, uint64_t n) { return temporary_name(CONFIG_FILE, pid, n); }

kwo::Status replace_file(const fs::path& dir, std::string_view name, std::string_view text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return kwo::fail_with(kwo::Error(ec.message()), "creating the settings folder %s", dir.c_str());
    return kwo::replace_file(dir / name, text);
}

kwo::Status write_config_text(const fs::path& dir, std::string_view text) {
    return replace_file(dir, CONFIG_FILE, text);
}

kwo::Status write_package(const fs::path& dir, std::string_view path) {
    // with_package checks the path again; checking here first reports a bad path before the file
    // is touched.
    if (auto ok = check_package_path(path); !ok) return std::unexpected(ok.error());
    const fs::path file = dir / CONFIG_FILE;
    std::string old_text;
    if (auto text = read_whole(file)) {
        // Only a missing file counts as empty. After any other read failure, going on would
        // replace settings that could not be read.
        old_text = std::move(*text);
    } else if (text.error() != ENOENT) {
        return kwo::fail_with(os_error(text.error()), "reading %s", file.c_str());
    }
    auto text = with_package(old_text, path);
    if (!text) return std::unexpected(text.error());
    return write_config_text(dir, *text);
}

}  // namespace kwo_plugin::config
