#pragma once
// kwo-shell-probe: the plug-in core's parts driven from the command line, for
// the tests. `kwo-shell-probe SUBCOMMAND ARGS...`; each subcommand lives in a
// file of its own and gets the arguments after its name.
#include <string>
#include <vector>

namespace probe {

using Args = std::vector<std::string>;

// settings-dir, config-package, config-write PATH
int settings_dir(const Args& args);
int config_package(const Args& args);
int config_write(const Args& args);
// base64-encode, base64-decode, fingerprint (standard input to output)
int base64_encode(const Args& args);
int base64_decode(const Args& args);
int fingerprint(const Args& args);
// state: a document on standard input loaded into a fresh instance, whose
// saved document goes to standard output
int state(const Args& args);
// clock RATE (blocks on standard input), latency RATE MAX_BLOCK BUFFER_NAME B1,B2,...
int clock(const Args& args);
int latency(const Args& args);

}  // namespace probe
