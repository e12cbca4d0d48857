/*
 * Turns raw input into values the dialog can use without touching a window. The command line
 * passes through SkipProgramName and SplitWords to IsSettingsCommand. PushValues and PullValues
 * carry a configuration to and from the controls, both limiting the adjustments through
 * LimitAdjust. ApplyMarks gathers the units' answers, and its Message and Outcome are meant to be
 * read after the last one.
 */
#include "windows/setup/settings/settings_rules.h"

#include "windows/kernel/buf_size_table.h"

namespace settings {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int32_t Clamp(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }

bool Equal(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace

const char* SkipProgramName(const char* command_line) {
    const char* at = command_line;
    if (*at == '"') {
        ++at;
        // A missing closing quote makes the name run to the end of the line, which leaves no
        // arguments.
        while (*at && *at != '"') {
            ++at;
        }
        if (*at == '"') {
            ++at;
        }
    } else {
        while (*at && !IsBlank(*at)) {
            ++at;
        }
    }
    while (IsBlank(*at)) {
        ++at;
    }
    return at;
}

void SplitWords(const char* arguments, CommandWords& words) {
    words.count = 0;
    const char* at = arguments;
    char parameter[kWordChars];
    for (;;) {
        while (IsBlank(*at)) {
            ++at;
        }
        if (!*at) {
            return;
        }
        int length = 0;
        bool quoted = false;
        // Quotes toggle grouping anywhere in a parameter: a "b c" -x gives the words a and b c,
        // and the flag is dropped.
        while (*at && (quoted || !IsBlank(*at))) {
            if (*at == '"') {
                quoted = !quoted;
            } else if (length < kWordChars - 1) {
                parameter[length++] = *at;
            }
            ++at;
        }
        parameter[length] = 0;
        // Tested after the quotes are gone, so a quoted "-x" is a flag as well.
        const bool flag = parameter[0] == '-' || parameter[0] == '/';
        if (!flag && words.count < kMaxWords) {
            char* word = words.words[words.count++];
            for (int i = 0; i <= length; ++i) {
                word[i] = parameter[i];
            }
        }
    }
}

bool IsSettingsCommand(const CommandWords& words) { return words.count == 2 && Equal(words.words[0], "DrvConfig"); }

int32_t AdjustLimit(int32_t buf_size) {
    // Clamped because PushValues passes a unit's buffer size on unchecked, and it indexes the
    // table.
    const int32_t index = Clamp(buf_size, 0, kBufSizeCount - 1);
    return kBufSizeTable.Milliseconds[index] * kBufSizeTable.InFlight[index];
}

int32_t LimitAdjust(int32_t enabled, int32_t value, int32_t buf_size) {
    if (!enabled) {
        return 0;
    }
    const int32_t limit = AdjustLimit(buf_size);
    return Clamp(value, -limit, limit);
}

ControlValues PushValues(DriverConfig& config) {
    config.PlayAdjust = LimitAdjust(config.PlayAdjustOn, config.PlayAdjust, config.BufSize);
    config.RecAdjust = LimitAdjust(config.RecAdjustOn, config.RecAdjust, config.BufSize);
    return {config.BufSize,    config.PlayAdjustOn, config.PlayAdjust, config.RecAdjustOn,
            config.RecAdjust, config.MidiInLite != 0 ? 1 : 0};
}

void PullValues(const ControlValues& controls, DriverConfig& config) {
    // The size comes first: both adjustments below are limited by the new value.
    config.BufSize = Clamp(controls.track_position, 0, kMaxBufSize);
    config.PlayAdjustOn = controls.play_on;
    config.PlayAdjust = LimitAdjust(controls.play_on, controls.play_adjust, config.BufSize);
    config.RecAdjustOn = controls.rec_on;
    config.RecAdjust = LimitAdjust(controls.rec_on, controls.rec_adjust, config.BufSize);
    config.MidiInLite = controls.light_load;
}

// Any result counts as an answer, and a power cycle outranks units in use in whatever order they
// arrive: 1, 2, 0 ends as PowerCycle with outcome 2.
void ApplyMarks::Answered(int32_t result) {
    ++answered_;
    if (result == 1 && !power_cycle_) {
        in_use_ = true;
    } else if (result == 2 || result == 3) {
        power_cycle_ = true;
    }
}

ApplyMessage ApplyMarks::Message() const {
    if (!answered_) {
        return ApplyMessage::CannotOpen;
    }
    return power_cycle_ ? ApplyMessage::PowerCycle : in_use_ ? ApplyMessage::InUse : ApplyMessage::None;
}

int ApplyMarks::Outcome() const {
    switch (Message()) {
        case ApplyMessage::PowerCycle:
            return 2;
        case ApplyMessage::InUse:
            return 1;
        default:
            return 0;
    }
}

}  // namespace settings
