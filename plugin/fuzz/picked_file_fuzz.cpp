// A file the user picked in the setup window, read and loaded as the PATCHES
// row does: the input is written to a file, loaded as a .syx file and as a
// .p00 file named "001.p00" into an editor state over a scripted Hub. A
// refused file leaves nothing sent and says why as an error; an accepted .syx
// file is sent whole, message by message, each from F0 to F7, and an accepted
// .p00 file hands over exactly its patch record.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "plugin/editor.h"
#include "plugin/fuzz/fuzz_check.h"
#include "plugin/tests/editor/fake_link.h"

using plugin_fuzz::check;
using namespace kwo_plugin;

namespace {

struct Fixture {
    Fixture() {
        char dir_template[] = "/tmp/kwo-picked-fuzz-XXXXXX";
        dir = mkdtemp(dir_template);
        update::STARTED.store(true);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::shared_ptr<const native_ui::Clock> clock = std::make_shared<native_ui::ManualClock>();
    std::shared_ptr<hub::Hub> hub = hub::Hub::create();
    std::shared_ptr<KwoParams> params = std::make_shared<KwoParams>(hub);
    std::shared_ptr<editor_test::FakeLink> link = std::make_shared<editor_test::FakeLink>();
    editor::State state{link, params, clock};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    const std::filesystem::path path = f.dir / "001.p00";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    editor::State& s = f.state;
    for (uint8_t card = 0; card < 2; ++card) {
        s.card = card;
        s.file_message.reset();
        s.sysex_running = false;
        f.link->sysex_files.clear();
        editor::load_syx_file(s, path);
        if (f.link->sysex_files.empty()) {
            check(s.file_message && s.file_message->is_error && !s.sysex_running,
                  "a refused .syx file says why");
        } else {
            const auto& sent = f.link->sysex_files.back();
            check(s.sysex_running && s.sysex_total == sent.size() && !s.file_message, "a sent file runs");
            size_t bytes = 0;
            for (const auto& m : sent) {
                check(m.size() >= 2 && m.front() == 0xF0 && m.back() == 0xF7, "each message from F0 to F7");
                bytes += m.size();
            }
            check(bytes <= size, "nothing is made up");
        }
    }
    s.card = 0;
    s.file_message.reset();
    s.pending_patch_load.reset();
    f.link->patch_sets.clear();
    editor::load_p00_files(s, {path});
    if (f.link->patch_sets.empty()) {
        check(s.file_message && s.file_message->is_error && s.file_message->text.starts_with("001.p00: "),
              "a refused .p00 file is named with its reason");
        check(!s.pending_patch_load, "nothing waits for a refused file");
    } else {
        const auto& set = f.link->patch_sets.back();
        check(set.size() == 1 && set[0].slot == 0, "one patch for number 001");
        check(size == kwo_engine::p00::FILE_SIZE &&
                  std::equal(set[0].data.begin(), set[0].data.end(), data + kwo_engine::p00::BODY_OFFSET),
              "the patch record is the file's");
        check(s.pending_patch_load && s.pending_patch_load->first == 1, "the load waits for its answer");
    }
    return 0;
}
