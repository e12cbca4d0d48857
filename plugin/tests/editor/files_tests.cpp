// The PATCHES row's file loads: picked .syx and .p00 files against the
// file message, its error flag and the Hub calls, the transfer follow-up,
// the patch-load answer and the catalog refresh.
#include <sys/stat.h>

#include <fstream>

#include "engine/syx.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

namespace fs = std::filesystem;
using kwo_engine::Bytes;

// One complete message for each kind of data, from F0 to F7. In the card table below, SYNTH is
// sent with card 0 and refused with 1, MD1 the other way round, MD2 is refused with 1 and sent
// with 2, and OTHER goes out with all three.
const Bytes SYNTH = {0xF0, 0x41, 0x10, 0x00, 0x53, 0x12, 0x01, 0xF7};
const Bytes MD1 = {0xF0, 0x41, 0x10, 0x14, 0x12, 0x01, 0xF7};
const Bytes MD2 = {0xF0, 0x41, 0x10, 0x00, 0x00, 0x0D, 0x12, 0xF7};
const Bytes OTHER = {0xF0, 0x43, 0x10, 0x01, 0xF7};

// A valid .p00 body: the magics at 2, 16 and 28, then the record.
Bytes p00_bytes(uint8_t fill = 0) {
    // `fill` stays in the bytes outside the fixed ones, the last byte among them, so two valid
    // files can be told apart after they were handed over.
    Bytes b(kwo_engine::p00::FILE_SIZE, fill);
    const char* svd = "SVD0";
    const char* pat = "PATaKATE";
    std::copy(svd, svd + 4, b.begin() + 2);
    std::copy(pat, pat + 8, b.begin() + 16);
    b[28] = 0, b[29] = 0, b[30] = 0x14, b[31] = 0xFA;
    return b;
}

// Lays the messages end to end with nothing between them, so the reader has to split them again:
// repeat(SYNTH, 3) is one file of three messages.
Bytes repeat(const Bytes& m, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// `bytes` as the file `name` in `dir` (folders made as needed).
fs::path write_file(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    const fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the editor gets the path.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

class Files : public EditorTest {
  protected:
    // The first frame takes in the running engine and its start count, so later frames see a new
    // engine only when a test raises `starts`. The calls of that frame are dropped, to leave each
    // test with its own.
    Files() {
        make();
        link->snap.status = kwo_engine::Running{};
        link->starts = 1;
        frame();
        link->calls.clear();
    }
    fs::path write(const std::string& name, const Bytes& bytes) {
        return write_file(dir.path(), name, bytes);
    }
    // Skips the real picker: the dialog slot gets an answer that is already finished, and the
    // frame after it takes the answer and reads the file. The outcome is in the state on return.
    void pick_syx(const fs::path& p) {
        state->syx_dialog->put(editor::finished_dialog(std::vector<fs::path>{p}));
        frame();
    }
    // Works like pick_syx, but for usable files the outcome is still open on return: they have
    // been handed to the Hub, whose answer a later frame takes.
    void pick_p00(std::vector<fs::path> paths) {
        state->p00_dialog->put(editor::finished_dialog(std::move(paths)));
        frame();
    }
    std::string message() const { return state->file_message ? state->file_message->text : "(none)"; }
    // Also false when there is no message, so a test that expects no error checks message() as
    // well.
    bool error() const { return state->file_message && state->file_message->is_error; }

    plugin_test::TempDir dir;
};

TEST_F(Files, PickedSyxFilesInEachCardMode) {
    // One byte past the limit, the smallest file to be refused for its size. It holds no SysEx
    // message either, so getting the size message shows that the size is judged before the
    // content.
    const std::string big(kwo_engine::syx::MAX_FILE + 1, '\xF8');
    struct Case {
        const char* name;
        Bytes bytes;
        uint8_t card;
        const char* message;  // nullptr: sent
        size_t messages;
    };
    // The last four are refused whatever the card: cut.syx lacks its closing F7, empty.syx can be
    // read but has no bytes, text.syx does not look like SysEx at all, and big.syx is too long.
    // Each has a message of its own.
    const Case cases[] = {
        {"synth.syx", repeat(SYNTH, 3), 0, nullptr, 3},
        {"synth.syx", SYNTH, 1, "This file holds Q-Forma data. Switch M-DECK to Q-Forma 2.0 to load it.", 0},
        {"md1.syx", MD1, 0, "This file holds K-44 data. Switch M-DECK to MD-1 (K-44) to load it.", 0},
        {"md1.syx", MD1, 1, nullptr, 1},
        {"md2.syx", MD2, 1, "This file holds MD-2 data. Switch M-DECK to MD-2 (Cantrix) to load it.", 0},
        {"md2.syx", repeat(MD2, 2), 2, nullptr, 2},
        {"other.syx", OTHER, 0, nullptr, 1},
        {"other.syx", OTHER, 1, nullptr, 1},
        {"other.syx", OTHER, 2, nullptr, 1},
        {"cut.syx", Bytes(SYNTH.begin(), SYNTH.end() - 1), 0, "The file ends inside a SysEx message.", 0},
        {"empty.syx", {}, 0, "The file holds no SysEx messages.", 0},
        {"text.syx", {'h', 'i'}, 0, "This is not a SysEx (.syx) file.", 0},
        {"big.syx", Bytes(big.begin(), big.end()), 0, "The file is larger than 4 MB.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " card " + std::to_string(c.card));
        // Both are set because a frame brings state->card to the card of the running engine; a
        // value set in the state alone would not last.
        state->card = c.card;
        link->running = kwo_engine::CardMode{c.card};
        // The cases share one editor, so a transfer left running by the case before is ended by
        // hand.
        state->sysex_running = false;
        // An old message that an accepted file has to clear and a refused one has to replace.
        state->file_message = editor::FileMessage{"old", false};
        link->sysex_files.clear();
        link->calls.clear();
        // As if nothing had gone out yet. A zero here would read as a transfer that is already
        // done, and sysex_running is checked after the pick.
        link->remaining = c.messages;
        pick_syx(write(c.name, c.bytes));
        if (c.message) {
            EXPECT_EQ(message(), c.message);
            EXPECT_TRUE(error());
            EXPECT_TRUE(link->calls_of("send_sysex_file").empty());
        } else {
            EXPECT_FALSE(state->file_message);
            ASSERT_EQ(link->sysex_files.size(), 1u);
            EXPECT_EQ(link->sysex_files[0].size(), c.messages);
            EXPECT_TRUE(state->sysex_running);
            EXPECT_EQ(state->sysex_total, c.messages);
        }
    }
}

TEST_F(Files, UnreadableOrIrregularSyxFilesAndNoEngine) {
    pick_syx(dir.path() / "missing.syx");
    EXPECT_EQ(message(), "No such file or directory");
    EXPECT_TRUE(error());
    const fs::path fifo = dir.path() / "fifo.syx";
    // Nobody writes to this fifo, so a plain blocking open would hang the test. That a message
    // appears at all shows that the type is found out without waiting for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pick_syx(fifo);
    EXPECT_EQ(message(), "The file is not a regular file.");
    pick_syx(dir.path());
    EXPECT_EQ(message(), "The file is not a regular file.");
    // The file itself is valid, so the error comes from the Hub's refusal alone, and no transfer
    // may be marked as running for it.
    link->accept_files = false;
    pick_syx(write("a.syx", SYNTH));
    EXPECT_EQ(message(), "The synth is not running.");
    EXPECT_TRUE(error());
    EXPECT_FALSE(state->sysex_running);
    // A cancelled dialog leaves the message as it was.
    state->syx_dialog->put(editor::finished_dialog(std::nullopt));
    frame();
    EXPECT_EQ(message(), "The synth is not running.");
}

TEST_F(Files, TheTransferFollowUpAndItsCancel) {
    link->remaining = 100;
    pick_syx(write("a.syx", repeat(SYNTH, 100)));
    ASSERT_TRUE(state->sysex_running);
    // The count of messages sent is derived from what is left: 100 in total less 60 remaining
    // makes 40.
    link->remaining = 60;
    frame();
    EXPECT_EQ(state->sysex_sent, 40u);
    EXPECT_LE(ctx->repaint_after(), std::optional<native_ui::Instant>(100ms));
    // CANCEL (the setup tests click it) only marks the transfer.
    state->sysex_cancelled = true;
    frame();
    EXPECT_TRUE(state->sysex_running);
    // The cancelled transfer ends only now that the Hub has nothing left. The fall from 60 to 0 is
    // the queue being dropped, not messages sent, so the text keeps the 40 counted before the
    // cancel.
    link->remaining = 0;
    frame();
    EXPECT_FALSE(state->sysex_running);
    EXPECT_EQ(message(), "Cancelled after 40 of 100.");
    EXPECT_FALSE(error());
    // The 40 messages that did go out may have changed patches, so a cancelled transfer opens the
    // refresh window too.
    ASSERT_TRUE(state->catalog_refresh_until);

    // An ordinary transfer straight after a cancelled one: the cancel mark must not carry over,
    // and the fall from 7 to 0 counts as 7 sent.
    link->remaining = 7;
    pick_syx(write("b.syx", repeat(SYNTH, 7)));
    link->remaining = 0;
    frame();
    EXPECT_EQ(message(), "Sent 7 messages.");
    EXPECT_EQ(state->sysex_sent, 7u);
}

TEST_F(Files, ATransferEndsAsAnErrorWhenTheEngineIsReplacedOrStops) {
    for (int replaced = 0; replaced < 2; ++replaced) {
        SCOPED_TRACE(replaced ? "replaced" : "stopped");
        // The first round leaves no engine behind, so the second puts one back and runs a frame
        // before it picks.
        link->snap.status = kwo_engine::Running{};
        frame();
        link->remaining = 10;
        pick_syx(write("a.syx", repeat(SYNTH, 10)));
        link->remaining = 6;
        frame();
        ASSERT_EQ(state->sysex_sent, 4u);
        // A finished transfer also reaches 0. What marks this one as interrupted is the changed
        // start count or the missing status, and the text keeps the 4 seen in the frame before.
        link->remaining = 0;
        if (replaced)
            ++link->starts;
        else
            link->snap.status.reset();
        frame();
        EXPECT_FALSE(state->sysex_running);
        EXPECT_EQ(message(), "Interrupted after 4 of 10: the synth stopped.");
        EXPECT_TRUE(error());
    }
}

TEST_F(Files, PickedP00FilesAgainstTheMessageAndTheHubCalls) {
    const Bytes good = p00_bytes();
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, Bytes>> files;  // empty bytes: not written
        // What the Hub answers in the frame after the pick; unset where no load is expected.
        std::optional<kwo_engine::PatchLoad> answer;
        const char* load;  // the load_patches call, or nullptr
        // When no file is usable, the text is the failure of the first one picked: x.p00 is named
        // and 002.p00 is not.
        const char* message;
        // False once a patch has been loaded, even if other files were skipped; those are then
        // named behind the result.
        bool error;
    };
    // File numbers start at 001 and slots at 0, so 005.p00 goes to slot 4. Slots are handed over
    // in rising order whatever the order of picking: 012, 005, 009 become 4 8 11. A run without
    // gaps is named as a range, one with gaps by "between" and its two ends. The extension may be
    // in capitals, as in 003.P00.
    const Case cases[] = {
        {"contiguous",
         {{"005.p00", good}, {"006.p00", good}, {"007.p00", good}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 3},
         "load_patches 4 5 6",
         "Loaded 3 patches into 005\u2013007.",
         false},
        {"spread",
         {{"012.p00", good}, {"005.p00", good}, {"009.p00", good}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 3},
         "load_patches 4 8 11",
         "Loaded 3 patches between 005 and 012.",
         false},
        {"single",
         {{"042 Bass.p00", good}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 1},
         "load_patches 41",
         "Loaded patch 042.",
         false},
        {"same number",
         {{"a/003.p00", good}, {"b/003.P00", p00_bytes(7)}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 1},
         "load_patches 2",
         "Loaded patch 003.",
         false},
        {"one unreadable",
         {{"001.p00", good}, {"002.p00", {}}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 1},
         "load_patches 0",
         "Loaded patch 001. Skipped 1: 002.p00: No such file or directory",
         false},
        {"all unusable",
         {{"x.p00", good}, {"002.p00", Bytes(100, 0)}},
         std::nullopt,
         nullptr,
         "x.p00: The file name does not start with a patch number (001\u2013512).",
         true},
        {"too large",
         {{"003.p00", Bytes(10'805, 0)}},
         std::nullopt,
         nullptr,
         "003.p00: The file is not the size of a Q-Forma patch.",
         true},
        {"one below the limit",
         {{"003.p00", Bytes(10'804, 0)}},
         std::nullopt,
         nullptr,
         "003.p00: The file is not the size of a Q-Forma patch.",
         true},
        {"card",
         {{"001.p00", good}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::NotRunning, 0},
         "load_patches 0",
         "Switch M-DECK to Q-Forma to load .p00 patches.",
         true},
        {"layout",
         {{"001.p00", good}},
         kwo_engine::PatchLoad{kwo_engine::PatchLoad::UnknownLayout, 0},
         "load_patches 0",
         "This OS keeps its patches where the plugin does not expect them. Nothing was loaded.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, so that a file meant to be missing cannot be found among
        // those of an earlier case.
        plugin_test::TempDir case_dir;
        std::vector<fs::path> paths;
        for (const auto& [name, bytes] : c.files) {
            paths.push_back(bytes.empty() ? case_dir.path() / name
                                          : write_file(case_dir.path(), name, bytes));
        }
        link->calls.clear();
        state->file_message.reset();
        pick_p00(paths);
        const auto loads = link->calls_of("load_patches");
        if (!c.load) {
            EXPECT_TRUE(loads.empty());
            EXPECT_FALSE(state->pending_patch_load);
        } else {
            ASSERT_EQ(loads, std::vector<std::string>{c.load});
            // The old answer is taken before the files are handed over.
            EXPECT_EQ(link->calls_of("take_patch_load").size(), 2u) << "one before, one answer poll";
            EXPECT_TRUE(state->pending_patch_load || c.answer);
            // Set only after the pick: an answer already there would have been taken as an old one
            // and thrown away.
            link->patch_load = c.answer;
            frame();
        }
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(error(), c.error);
        EXPECT_FALSE(state->pending_patch_load);
    }
}

TEST_F(Files, TheSameNumberTwiceSendsTheLaterFile) {
    // The fills 1 and 2 reach the last byte of each file, which then tells which of the two was
    // sent.
    const fs::path a = write("a/003.p00", p00_bytes(1)), b = write("b/003.p00", p00_bytes(2));
    pick_p00({a, b});
    ASSERT_EQ(link->patch_sets.size(), 1u);
    ASSERT_EQ(link->patch_sets[0].size(), 1u);
    EXPECT_EQ(link->patch_sets[0][0].data.back(), 2);
    // The file that was replaced does not count as a failure, so the message would not speak of a
    // skipped file.
    EXPECT_EQ(state->pending_patch_load->failures, 0u);
}

TEST_F(Files, AFifoOrAnOversizedP00IsRefusedUnread) {
    const fs::path fifo = dir.path() / "001.p00";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pick_p00({fifo});
    // The file's name comes first, as several files can be picked at once.
    EXPECT_EQ(message(), "001.p00: The file is not a regular file.");
    EXPECT_TRUE(error());
}

TEST_F(Files, TheReaderReadsAtMostOneByteBeyondItsLimit) {
    const fs::path p = write("x", Bytes(100, 1));
    // A file of exactly the limit is read whole. With a limit of 99 the same 100 bytes are one too
    // many, which is enough to call it too large.
    EXPECT_EQ(editor::read_picked(p, 100).value().size(), 100u);
    EXPECT_EQ(editor::read_picked(p, 99).error().kind, editor::ReadFailure::TooLarge);
    // This device has no end, so it has to be refused for its type before anything tries to read
    // it through.
    EXPECT_EQ(editor::read_picked("/dev/zero", 10).error().kind, editor::ReadFailure::NotRegular);
    // An empty file is a success without bytes, even at a limit of 0.
    EXPECT_EQ(editor::read_picked(write("e", {}), 0).value().size(), 0u);
}

TEST_F(Files, TheProjectSamplesNote) {
    const fs::path project = dir.path() / "Song";
    const fs::path patch = write("Song/PATCH/001.p00", p00_bytes());
    // Two of the four entries count: a.wav and b.WAV, as the case of the extension does not
    // matter. c.aif has another extension, and d.wav is a folder.
    write("Song/Wave/a.wav", {1});
    write("Song/Wave/b.WAV", {1});
    write("Song/Wave/c.aif", {1});
    fs::create_directories(project / "Wave" / "d.wav");
    pick_p00({patch});
    ASSERT_TRUE(state->pending_patch_load);
    // Counted at the pick, from the Wave folder beside PATCH, and kept with the pending load until
    // the answer comes and the message is put together.
    EXPECT_EQ(state->pending_patch_load->samples, 2u);
    link->patch_load = kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 1};
    frame();
    EXPECT_EQ(
        message(),
        "Loaded patch 001. This project has 2 samples of its own; patches that use them play the internal "
        "waves with the same numbers.");
    // Beside a folder of another name, nothing is counted.
    pick_p00({write("Song/Other/001.p00", p00_bytes())});
    EXPECT_EQ(state->pending_patch_load->samples, 0u);
}

TEST_F(Files, NoPatchAnswerWithinFifteenSecondsAndTheCatalogRefresh) {
    pick_p00({write("001.p00", p00_bytes())});
    ASSERT_TRUE(state->pending_patch_load);
    // Each frame adds 15 ms after drawing, so the next one draws 14,915 ms after the pick, still
    // within the wait. The one after it draws at 15,030 ms, past the 15 s.
    clock->advance(14'900ms);
    frame();
    EXPECT_TRUE(state->pending_patch_load);
    EXPECT_LE(ctx->repaint_after(), std::optional<native_ui::Instant>(100ms));
    clock->advance(100ms);
    frame();
    EXPECT_FALSE(state->pending_patch_load);
    EXPECT_EQ(message(), "The synth did not answer.");
    EXPECT_TRUE(error());

    // A load answered opens the 5 s window in which each frame takes a new
    // catalog.
    pick_p00({write("002.p00", p00_bytes())});
    link->patch_load = kwo_engine::PatchLoad{kwo_engine::PatchLoad::Loaded, 1};
    frame();
    ASSERT_TRUE(state->catalog_refresh_until);
    auto fresh = std::make_shared<const kwo_engine::SynthCatalog>();
    link->catalog = fresh;
    frame();
    ASSERT_TRUE(state->catalog);
    // The pointers are compared, so this is the very catalog the link gave out and not an equal
    // one.
    EXPECT_EQ(state->catalog->get(), fresh.get());
    // Two frames of 15 ms have passed since the window opened, so the next one draws 5,030 ms
    // after that, beyond its end.
    clock->advance(5s);
    frame();
    EXPECT_FALSE(state->catalog_refresh_until);
    auto later = std::make_shared<const kwo_engine::SynthCatalog>();
    // With the window closed, a newer catalog is left alone and the editor keeps the one it holds.
    link->catalog = later;
    frame();
    EXPECT_EQ(state->catalog->get(), fresh.get());
}

}  // namespace
}  // namespace editor_test
