// The settings program's command line, any bytes up to a NUL: the words must
// be what a plain split at blanks (quotes grouping and dropped) keeps, the
// flags left out, at most ten, each cut to its capacity.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "windows/setup/settings/settings_rules.h"

namespace {

std::vector<std::string> PlainSplit(const std::string& arguments) {
    std::vector<std::string> words;
    std::string parameter;
    bool in_parameter = false, quoted = false;
    // The flag test sees the text with its quotes already dropped, so a quoted "-x" is left out
    // too, and a flag uses up none of the kMaxWords places. An empty parameter passes: a bare pair
    // of quotes gives an empty word.
    auto end = [&] {
        if (in_parameter && !(parameter.size() && (parameter[0] == '-' || parameter[0] == '/')) &&
            words.size() < settings::kMaxWords) {
            words.push_back(parameter.substr(0, settings::kWordChars - 1));
        }
        parameter.clear();
        in_parameter = false;
    };
    for (char c : arguments) {
        if (!quoted && (c == ' ' || c == '\t')) {
            end();
            continue;
        }
        in_parameter = true;
        if (c == '"') {
            quoted = !quoted;
        } else {
            parameter += c;
        }
    }
    // No blank need follow the last parameter, and a quote left open takes in the blanks after it,
    // so whatever is still pending is handed over here.
    end();
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input need not hold a NUL: strnlen stops at size, and the string's own copy supplies the
    // terminator that c_str() passes on.
    const std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const char* arguments = settings::SkipProgramName(line.c_str());
    auto words = std::make_unique<settings::CommandWords>();
    settings::SplitWords(arguments, *words);
    const std::vector<std::string> expected = PlainSplit(arguments);
    bool same = static_cast<size_t>(words->count) == expected.size();
    // Unequal counts make same false before the first round, so expected is not indexed past its
    // end.
    for (int i = 0; same && i < words->count; ++i) {
        same = words->words[i] == expected[static_cast<size_t>(i)];
    }
    if (!same) {
        std::fprintf(stderr, "the words differ from a plain split (%d, expected %zu)\n", words->count,
                     expected.size());
        std::abort();
    }
    if (settings::IsSettingsCommand(*words) != (expected.size() == 2 && expected[0] == "DrvConfig")) {
        std::fprintf(stderr, "the settings command is told wrongly\n");
        std::abort();
    }
    return 0;
}
