// The editor's file dialogs in their main-queue form, over a FIFO the test
// drains between frames and the fake dialog service: a press posts a job
// and nothing more, the job starts the dialog outside the slot's mutex and
// leaves its pending answer in the slot, and a job that outlives the editor
// still starts its dialog and then lets the slot go.
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

namespace fs = std::filesystem;

// The main queue's contract: jobs in order, each run once, later.
struct FifoQueue : editor::MainQueue {
    std::deque<std::pair<void (*)(void*), void*>> jobs;
    void post(void (*fn)(void*), void* context) override { jobs.emplace_back(fn, context); }
    void drain() {
        while (!jobs.empty()) {
            const auto [fn, context] = jobs.front();
            jobs.pop_front();
            fn(context);
        }
    }
    ~FifoQueue() override { drain(); }
};

// Fake dialogs that also look at the slot while a dialog starts.
struct SlotCheckingDialogs : FakeDialogs {
    std::weak_ptr<editor::DialogSlot> slot;
    std::vector<bool> slot_free;
    std::optional<editor::DialogAnswer> answer_at_once;
    std::unique_ptr<editor::PendingDialog> open(std::string title, std::string filter,
                                                std::vector<std::string> extensions, bool several) override {
        if (auto s = slot.lock()) slot_free.push_back(static_cast<bool>(s->try_lock()));
        auto pending = FakeDialogs::open(std::move(title), std::move(filter), std::move(extensions), several);
        if (answer_at_once) finish(*answer_at_once);
        return pending;
    }
};

struct DialogCase {
    const char* name;
    const char* button;
    std::shared_ptr<editor::DialogSlot> editor::State::*slot;
    const char* title;
    const char* filter;
    std::vector<std::string> extensions;
    bool several;
};

const ui::Id SETUP = ui::combine(ui::ROOT_ID, "Setup");
ui::Id button(std::string_view label) { return ui::combine(ui::combine(SETUP, "outline_button"), label); }

// clang-format off
const DialogCase CASES[] = {
    {"patches", "LOAD .P00", &editor::State::p00_dialog,
     "Load Q-Forma patches (select several to load a whole project)", "Q-Forma patch (.p00)", {"p00", "P00"}, true},
    {"SysEx", "LOAD .SYX", &editor::State::syx_dialog,
     "Load a SysEx patch file", "SysEx (.syx)", {"syx", "SYX"}, false},
    {"package", "CHOOSE\u2026", &editor::State::package_dialog,
     "Choose your Q-Forma NQ OS package", "Q-Forma OS package (ZIP)", {"zip"}, false},
};
// clang-format on

class DialogQueue : public EditorTest {
  protected:
    // The Setup window open, with the FIFO and the fake dialogs.
    void open_editor(const DialogCase& c) {
        make();
        auto d = std::make_shared<SlotCheckingDialogs>();
        dialogs = d.get();
        state->dialogs = d;
        state->main_queue = queue;
        dialogs->slot = (*state).*c.slot;
        state->setup_open = true;
        input.physical_size = {800, 900};
        show();
    }
    std::shared_ptr<editor::DialogSlot>& slot(const DialogCase& c) { return (*state).*c.slot; }
    void show() { frame(input); }
    bool has(ui::Id id) const {
        for (const auto& [i, r] : ctx->areas())
            if (i == id && r.width() > 0 && r.height() > 0) return true;
        return false;
    }
    bool click(ui::Id id) {
        for (const auto& [i, r] : ctx->areas()) {
            if (i != id || r.width() <= 0 || r.height() <= 0) continue;
            input.pointer = r.center();
            show();
            input.buttons = {{0, true}};
            show();
            input.buttons = {{0, false}};
            show();
            input.buttons.clear();
            show();
            return true;
        }
        return false;
    }
    // What a chosen file would have made the editor do.
    std::vector<std::string> loads() const {
        std::vector<std::string> out;
        for (const char* p : {"load_patches", "send_sysex_file", "set_package_and_card"})
            for (auto& call : link->calls_of(p)) out.push_back(call);
        return out;
    }

    std::shared_ptr<FifoQueue> queue = std::make_shared<FifoQueue>();
    SlotCheckingDialogs* dialogs = nullptr;
    ui::RawInput input;
};

TEST_F(DialogQueue, APressPostsOneJobAndTheDrainStartsTheDialog) {
    for (const DialogCase& c : CASES) {
        SCOPED_TRACE(c.name);
        open_editor(c);
        ASSERT_TRUE(click(button(c.button)));
        // The frames ran, the job did not.
        EXPECT_EQ(queue->jobs.size(), 1u);
        EXPECT_TRUE(dialogs->opened.empty());
        EXPECT_FALSE(slot(c)->pending());
        EXPECT_EQ(slot(c).use_count(), 2);
        EXPECT_TRUE(has(button(c.button)));  // still idle
        EXPECT_FALSE(has(button("CHOOSING\u2026")));

        queue->drain();
        ASSERT_EQ(dialogs->opened.size(), 1u);
        EXPECT_EQ(dialogs->opened[0].title, c.title);
        EXPECT_EQ(dialogs->opened[0].filter, c.filter);
        EXPECT_EQ(dialogs->opened[0].extensions, c.extensions);
        EXPECT_EQ(dialogs->opened[0].several, c.several);
        EXPECT_EQ(dialogs->slot_free, std::vector<bool>{true});
        EXPECT_EQ(slot(c).use_count(), 1);
        show();
        EXPECT_TRUE(has(button("CHOOSING\u2026")));
        EXPECT_FALSE(has(button(c.button)));

        // A cancel empties the slot and loads nothing.
        dialogs->finish(std::nullopt);
        show();
        show();
        EXPECT_FALSE(slot(c)->pending());
        EXPECT_TRUE(has(button(c.button)));
        EXPECT_EQ(loads(), std::vector<std::string>{});
        state.reset();
    }
}

// A service whose dialogs' pending answers record their destruction.
struct CountingDialogs : FakeDialogs {
    std::vector<int> dropped;
    int starts = 0;
};

struct CountedPending : editor::PendingDialog {
    int tag;
    std::vector<int>& dropped;
    CountedPending(int t, std::vector<int>& d) : tag(t), dropped(d) {}
    ~CountedPending() override { dropped.push_back(tag); }
    std::optional<editor::DialogAnswer> poll() override { return std::nullopt; }
};

std::unique_ptr<editor::PendingDialog> counted_builder(editor::DialogService& service) {
    auto& counting = static_cast<CountingDialogs&>(service);
    return std::make_unique<CountedPending>(++counting.starts, counting.dropped);
}

TEST_F(DialogQueue, TwoPressesInTwoFramesStartTwoDialogsAndKeepTheSecond) {
    for (const DialogCase& c : CASES) {
        SCOPED_TRACE(c.name);
        open_editor(c);
        ASSERT_TRUE(click(button(c.button)));
        ASSERT_TRUE(click(button(c.button)));
        EXPECT_EQ(queue->jobs.size(), 2u);
        EXPECT_EQ(slot(c).use_count(), 3);
        queue->drain();
        ASSERT_EQ(dialogs->opened.size(), 2u);
        EXPECT_EQ(dialogs->opened[0].title, c.title);
        EXPECT_EQ(dialogs->opened[1].title, c.title);
        // The first answer was dropped: finishing it reaches nothing.
        *dialogs->opened[0].answer = editor::DialogAnswer(std::vector<fs::path>{"/first"});
        show();
        EXPECT_TRUE(slot(c)->pending());
        dialogs->finish(std::nullopt);
        show();
        EXPECT_FALSE(slot(c)->pending());
        EXPECT_EQ(loads(), std::vector<std::string>{});
        state.reset();
    }
    // The job function's own order: the older pending answer is destroyed
    // when the newer one is stored, the newer one kept.
    auto service = std::make_shared<CountingDialogs>();
    auto s = std::make_shared<editor::DialogSlot>();
    editor::open_dialog<counted_builder>(*queue, s, service);
    editor::open_dialog<counted_builder>(*queue, s, service);
    queue->drain();
    EXPECT_EQ(service->dropped, std::vector<int>{1});
    s.reset();
    EXPECT_EQ(service->dropped, (std::vector<int>{1, 2}));
}

TEST_F(DialogQueue, AJobThatOutlivesTheEditorStartsItsDialogAndLetsTheSlotGo) {
    for (const DialogCase& c : CASES) {
        SCOPED_TRACE(c.name);
        open_editor(c);
        ASSERT_TRUE(click(button(c.button)));
        const std::weak_ptr<editor::DialogSlot> weak = slot(c);
        auto service = state->dialogs;
        // The answer a user would give at once.
        dialogs->answer_at_once = editor::DialogAnswer(std::vector<fs::path>{"/chosen.file"});
        state.reset();  // the editor closes
        EXPECT_FALSE(weak.expired());
        queue->drain();
        EXPECT_EQ(dialogs->opened.size(), 1u);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(loads(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace editor_test
