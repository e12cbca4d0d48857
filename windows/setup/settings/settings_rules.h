// The settings program's rules that need no window: the words of its command
// line, the limit of the timing adjustments per buffer size, what the dialog
// writes into its controls and reads back from them, and which message a set
// on every unit ends with. Plain C++17 without a library, shared by the
// program and the Linux tests.
#pragma once

#include <stdint.h>

#include "windows/kernel/tvkd_ioctl.h"

namespace settings {

// ---- Command line -----------------------------------------------------------

constexpr int kMaxWords = 10;
constexpr int kWordChars = 260;  // with the terminating NUL; longer words are cut

struct CommandWords {
    int count = 0;
    char words[kMaxWords][kWordChars] = {};
};

// The command line without the program's name: the first parameter, quoted or
// not, and the blanks after it skipped.
const char* SkipProgramName(const char* command_line);

// The plain parameters of `arguments`, split at blanks and tabs, a pair of
// quotes grouping blanks into one parameter (the quotes themselves dropped);
// a parameter that begins with '-' or '/' is a flag and not a word. The first
// kMaxWords words are kept.
void SplitWords(const char* arguments, CommandWords& words);

// Whether the program was started to show its dialog: exactly two words, the
// first exactly "DrvConfig".
bool IsSettingsCommand(const CommandWords& words);

// ---- Controls ---------------------------------------------------------------

constexpr int32_t kMaxBufSize = 7;

// The limit of a timing adjustment for a buffer size, in milliseconds: one
// transfer's length times the transfers in flight (the kernel's table).
int32_t AdjustLimit(int32_t buf_size);

// An adjustment's value as the dialog keeps it: within -limit..+limit of the
// buffer size while enabled, 0 while disabled.
int32_t LimitAdjust(int32_t enabled, int32_t value, int32_t buf_size);

// What the dialog's working controls hold.
struct ControlValues {
    int32_t track_position;  // track bar 1013
    int32_t play_on;         // check box 1001
    int32_t play_adjust;     // edit 1011
    int32_t rec_on;          // check box 1002
    int32_t rec_adjust;      // edit 1012
    int32_t light_load;      // check box 1000
};

// Before the configuration is written into the controls: both adjustments
// limited (or cleared) for its buffer size; the values the controls get.
ControlValues PushValues(DriverConfig& config);

// The configuration read back from the controls: the buffer size limited to
// 0..kMaxBufSize, the adjustments limited for the new size.
void PullValues(const ControlValues& controls, DriverConfig& config);

// ---- Sending a configuration --------------------------------------------------

// The message a set on every unit ends with.
enum class ApplyMessage { CannotOpen, None, InUse, PowerCycle };

// Collects the answers of the units to one TVKD_IOCTL_SET_CONFIG.
class ApplyMarks {
  public:
    // A unit answered with these Result bits.
    void Answered(int32_t result);
    ApplyMessage Message() const;
    // ApplySettings' return value: 2 power cycle, 1 in use, else 0.
    int Outcome() const;

  private:
    int answered_ = 0;
    bool in_use_ = false;
    bool power_cycle_ = false;
};

}  // namespace settings
