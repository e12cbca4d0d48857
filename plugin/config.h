#pragma once
// The settings folder and its "config.txt", the plain-text file through which
// the user (or the editor's package chooser) names the OS package when no host
// project does.
//
// The folder is "$XDG_DATA_HOME/KWO Emulator" when XDG_DATA_HOME is absolute,
// else "$HOME/.local/share/KWO Emulator"; on macOS it is
// "$HOME/Library/Application Support/KWO Emulator". It holds "config.txt",
// "update.txt", "perf.log" and the "cache" folder; looking it up never
// creates it.
//
// "config.txt" is UTF-8 text (a file that is not counts as unreadable), one
// setting per line: everything from the first "#" is a comment, the rest is
// trimmed of Unicode white space, and a line "key = value" is split at its
// first "=". Keys are compared with case; only "package" is used, and its
// first non-empty value wins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kwo/error.h"

namespace kwo_plugin::config {

inline constexpr const char* FOLDER_NAME = "KWO Emulator";
inline constexpr const char* CONFIG_FILE = "config.txt";
inline constexpr std::string_view PACKAGE_KEY = "package";

// The settings folder, from the environment as it is now (read at every
// call): the macOS form in the macOS build, else the Linux form, none when
// neither XDG_DATA_HOME (absolute) nor a non-empty HOME names one.
std::optional<std::filesystem::path> app_support_dir();

// The macOS form: HOME's bytes as they are (unchecked), through
// support_dir_under. XDG_DATA_HOME plays no part.
std::optional<std::filesystem::path> app_support_dir_macos();
// "Library/Application Support", then "KWO Emulator", joined onto `home`:
// one "/" goes between two parts unless the text so far is empty or already
// ends in "/" (so an empty HOME gives a relative path). None without a home.
// Neither creates nor checks the folder.
std::optional<std::filesystem::path> support_dir_under(std::optional<std::string_view> home);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);
// Unicode White_Space.
bool is_white_space(char32_t cp);
// `text` without the Unicode white space at either end. A byte that does not
// start a well-formed UTF-8 sequence counts as not white space.
std::string_view trim(std::string_view text);

// One line of a settings file (without its line ending) as key and value: cut
// at the first "#", trimmed, split at the first "=", both sides trimmed. None
// for a line without "=".
struct Setting {
    std::string_view key;
    std::string_view value;
};
std::optional<Setting> parse_line(std::string_view line);

// Calls `each(line, ending)` for every line of `text`: the line without its
// ending, and the ending ("\n", "\r\n", or empty for a last line without one).
template <class F>
void for_each_line(std::string_view text, F&& each) {
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            each(text, std::string_view());
            return;
        }
        const size_t end = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
        each(text.substr(0, end), text.substr(end, lf + 1 - end));
        text.remove_prefix(lf + 1);
    }
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_whole(const std::filesystem::path& path);

// The "package" value of the text of a "config.txt", or none (no such line
// with a value, or the text is not UTF-8).
std::optional<std::string> package_in(std::string_view text);
// The "package" value of "config.txt" in `dir`; a missing or unreadable file
// gives none.
std::optional<std::string> read_package(const std::filesystem::path& dir);

// Whether `path` can be written as the "package" value so that it reads back
// the same; the error's message is the reason, for the editor to show.
kwo::Status check_package_path(std::string_view path);
// The text of a "config.txt" after choosing `path`: the first "package" line
// of `old_text` replaced (keeping its own line ending), or the line added at
// the end in the file's line ending. Everything else is kept byte for byte.
// Fails when `path` is refused, or when `old_text` is not UTF-8 (rewriting it
// would lose what the user wrote).
kwo::Result<std::string> with_package(std::string_view old_text, std::string_view path);
// Writes `text` as "config.txt" in `dir`: the folder is created with its
// parents, the text goes to a temporary file beside it and is renamed into
// place. On failure the temporary file is removed and "config.txt" stays as
// it was.
kwo::Status write_config_text(const std::filesystem::path& dir, std::string_view text);
// Chooses `path` as the package in "config.txt" in `dir` (a missing file
// counts as empty); nothing is written when the path or the current file is
// refused.
kwo::Status write_package(const std::filesystem::path& dir, std::string_view path);

// Writes `text` as the file `name` in `dir`: the folder is created with its
// parents, the text goes to a temporary file of this process and write beside
// it and is renamed into place. On failure the temporary file is removed and
// the old file stays as it was. The error's message is the system's
// description; its context says which step failed.
kwo::Status replace_file(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// The temporary name of the file `file` for the `n`th write of this process:
// `file`, ".", the process id, ".", `n` and ".tmp".
std::string temporary_name(std::string_view file, long pid, uint64_t n);
// The temporary name of "config.txt" for the `n`th write of this process.
std::string temporary_name(long pid, uint64_t n);

}  // namespace kwo_plugin::config
