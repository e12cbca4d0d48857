// Subcommands of kwo-shell-probe (probe.h): the saved state's codecs on
// standard input. base64-encode writes the padded text without a line break
// (as `base64 -w0` does); base64-decode writes the bytes, or its error text on
// standard error and exits 1; fingerprint writes 16 lower-case hex digits and
// a line feed. state applies the document on standard input to a fresh,
// inactive instance without an engine and writes that instance's saved
// document; when the load fails, the reason goes to standard error and it
// exits 1 after writing the unchanged document.
#include <cinttypes>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "plugin/emulator.h"
#include "plugin/state_codec.h"
#include "probe.h"

namespace probe {

namespace {

namespace state = kwo_plugin::state;

// Runs `use` on all of standard input; 2 for arguments, 1 when the input
// cannot be read.
template <class Use>
int with_stdin(const Args& args, const char* name, Use use) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: kwo-shell-probe %s < INPUT\n", name);
        return 2;
    }
    std::string in;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "kwo-shell-probe: cannot read standard input\n");
        return 1;
    }
    return use(in);
}

int write_stdout(const void* data, size_t size) {
    if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kwo-shell-probe: cannot write standard output\n");
        return 1;
    }
    return 0;
}

std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

int base64_encode(const Args& args) {
    return with_stdin(args, "base64-encode", [](const std::string& in) {
        const std::string text = state::encode_base64(as_bytes(in));
        return write_stdout(text.data(), text.size());
    });
}

int base64_decode(const Args& args) {
    return with_stdin(args, "base64-decode", [](const std::string& in) {
        const auto bytes = state::decode_base64(in);
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
            return 1;
        }
        return write_stdout(bytes->data(), bytes->size());
    });
}

int fingerprint(const Args& args) {
    return with_stdin(args, "fingerprint", [](const std::string& in) {
        const std::string line = kwo::strfmt("%016" PRIx64 "\n", state::fingerprint(as_bytes(in)));
        return write_stdout(line.data(), line.size());
    });
}

int state(const Args& args) {
    return with_stdin(args, "state", [](const std::string& in) {
        kwo_plugin::KwoEmulator instance;
        const kwo::Status loaded = instance.params->load_state(in);
        if (!loaded) std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
        const std::string saved = instance.params->save_state();
        const int written = write_stdout(saved.data(), saved.size());
        return loaded ? written : 1;
    });
}

}  // namespace probe
