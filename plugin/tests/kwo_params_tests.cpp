// The persisted fields and the state document: a fresh instance's document,
// save and load round trips, what the "buffer", "card" and "machine-state"
// values do to the Hub (with stand-in engines where one must run), the
// editor size and skin, the package choice, refused documents, and the
// probe's state subcommand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "kwo/log.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/state_codec.h"
#include "support.h"

namespace {

namespace engine = kwo_engine::engine;
namespace fs = std::filesystem;
namespace state = kwo_plugin::state;
using kwo_engine::CardMode;
using kwo_plugin::KwoParams;
using kwo_plugin::buffer::Buffer;
using kwo_plugin::hub::Hub;
using Bytes = std::vector<uint8_t>;
using Size = std::pair<uint32_t, uint32_t>;

// clang-format off
const std::string FRESH =
    R"({"version":"0.1.10","params":{"beam":{"i32":0},"c1":{"i32":0},"c2":{"i32":0},"input":{"f32":0},)"
    R"("output":{"f32":0},"pad_x":{"i32":64},"pad_y":{"i32":64}},"fields":{"backlight":"\"\"",)"
    R"("buffer":"\"normal\"","card":"\"\"","daw-sync":"\"\"","editor-state-v2":"{\"size\":[800,600]}",)"
    R"("machine-state":"\"\"","package-path":"\"\"","skin":"\"\""}})";
// clang-format on

// A document of fields only, each value a text that is itself JSON.
std::string fields_document(const std::map<std::string, std::string>& fields) {
    // The document's params stay empty, so loading it touches only the fields the caller names.
    state::Document doc;
    doc.version = kwo_plugin::VERSION;
    doc.fields = fields;
    return state::write_document(doc);
}

// An instance's Hub and fields in a settings folder of the test's own. The
// Hub's engines, when a case asks for them, come from the stand-in worker,
// and the Config of every start is kept.
class Fields : public ::testing::Test {
  protected:
    // The starter uses starts and starts_lock, which are destroyed before the Hub because they are
    // declared after it. Stopping here ends the Hub's work while they still exist.
    ~Fields() override { hub->stop(); }

    // Call this before a step that may start an engine. The starter captures the fixture, so it
    // must not be used once the test has ended.
    void fake_engines() {
        hub->set_starter([this](engine::Config config) {
            {
                // The inner block releases the lock before the engine starts. The Config is copied
                // into the list first, because the call below moves from it.
                std::lock_guard guard(starts_lock);
                starts.push_back(config);
            }
            return engine::detail::start_with(std::move(config), [](engine::WorkerStart s) {
                engine::detail::synthetic_worker(std::move(s), nullptr);
            });
        });
    }
    // Counts calls of the starter, so it stays 0 if fake_engines() was not called.
    size_t start_count() {
        std::lock_guard guard(starts_lock);
        return starts.size();
    }
    std::optional<Bytes> pending() {
        std::lock_guard guard(hub->saved.pending_lock);
        return hub->saved.pending;
    }
    // Gives the card the Hub has recorded, which need not be the card the running engine was
    // started with.
    CardMode slot_card() {
        std::lock_guard guard(hub->slot_lock);
        return hub->slot.card;
    }
    void load(const std::string& text) {
        const kwo::Status loaded = params.load_state(text);
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after a failed load still run.
        ASSERT_TRUE(loaded) << loaded.error().display();
    }

    // Built first and destroyed last, so the Hub and the fields live inside the test's own
    // settings environment.
    plugin_test::SettingsEnv env;
    std::shared_ptr<Hub> hub = Hub::create();
    KwoParams params{hub};
    std::mutex starts_lock;
    std::vector<engine::Config> starts;
};

// Log lines of one case.
class LogCapture {
  public:
    // The sink is one for the whole program and holds a pointer to this object, so there should be
    // a single capture at a time and it has to be removed before the object dies.
    LogCapture() {
        kwo::log::set_sink([this](kwo::log::Level level, const char*, const std::string& message) {
            std::lock_guard guard(lock_);
            lines_.push_back({level, message});
        });
    }
    // An empty function takes the sink away, so no later line can reach the destroyed list.
    ~LogCapture() { kwo::log::set_sink({}); }
    // Returns a copy, so a test can look through the lines while others may still be logged.
    std::vector<std::pair<kwo::log::Level, std::string>> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    std::mutex lock_;
    std::vector<std::pair<kwo::log::Level, std::string>> lines_;
};

// ---- the document ----

TEST_F(Fields, FreshInstanceSavesTheDefaults) {
    EXPECT_EQ(params.save_state(), FRESH);
    // And loading it changes nothing.
    load(FRESH);
    EXPECT_EQ(params.save_state(), FRESH);
    // The document carries an empty machine state, which leaves nothing waiting for an engine, not
    // even an empty vector.
    EXPECT_EQ(pending(), std::nullopt);
}

// Texts of quotation marks, backslashes, control characters, non-ASCII
// characters and bytes that are not UTF-8.
std::string random_text(std::mt19937& rng) {
    // Besides characters that JSON has to escape, the list holds "\xFF" and a lone "\xC3", which
    // are not valid UTF-8, and pieces of real names such as "low" and "MD-2".
    static constexpr const char* PIECES[] = {
        "a",    "Z",    " ",    "/",    "\"",       "\\",           "\\u0041",          "\n",
        "\t",   "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
        "\xC3", "}",    "low",  "MD-2",
    };
    std::string text;
    // Joins 0 to 11 pieces, so the empty text comes up too.
    for (size_t n = rng() % 12; n > 0; --n) text += PIECES[rng() % std::size(PIECES)];
    return text;
}

TEST_F(Fields, SaveLoadSaveIsByteIdentical) {
    // The seed is fixed, so a failing round, named by the trace, comes out the same when the test
    // is run again.
    std::mt19937 rng(20261217);
    std::uniform_real_distribution<float> gain(-12.0f, 12.0f);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Source and copy each get a Hub of their own, so a value can reach the copy only through
        // the saved text.
        auto source_hub = Hub::create();
        KwoParams source(source_hub);
        source.params.input.set_value(gain(rng));
        source.params.output.set_value(gain(rng));
        for (auto* p : {&source.params.c1, &source.params.c2, &source.params.pad_x, &source.params.pad_y,
                        &source.params.beam})
            p->set_value(rng() % 128);
        source.package_path.set(random_text(rng));
        source.backlight.set(random_text(rng));
        source.skin.set(random_text(rng));
        source.daw_sync.set(random_text(rng));
        // Most of these texts name no buffer or card. They still have to survive as written,
        // because the text is saved and not the setting read from it.
        source.buffer.set(random_text(rng));
        source.card.set(random_text(rng));
        source.editor_state.set_size(uint32_t(rng()), uint32_t(rng()));
        // The length is 0 to 39 bytes, which covers each kind of base64 padding and, at length 0,
        // the empty text.
        Bytes bytes(rng() % 40);
        for (uint8_t& b : bytes) b = uint8_t(rng());
        source.machine_state.set(state::encode_base64(bytes));

        const std::string saved = source.save_state();
        auto copy_hub = Hub::create();
        KwoParams copy(copy_hub);
        const kwo::Status loaded = copy.load_state(saved);
        ASSERT_TRUE(loaded) << loaded.error().display() << "\n" << saved;
        // Comparing the whole text also covers order, number format and escapes, which the checks
        // of single fields below do not see.
        EXPECT_EQ(copy.save_state(), saved);

        // Both sides match even for texts with invalid bytes, since those were already replaced
        // when the source was set.
        EXPECT_EQ(copy.package_path.get(), source.package_path.get());
        EXPECT_EQ(copy.daw_sync.get(), source.daw_sync.get());
        EXPECT_EQ(copy.card.field.get(), source.card.field.get());
        EXPECT_EQ(copy.editor_state.size(), source.editor_state.size());
        EXPECT_EQ(copy_hub->buffer_mode.load(), source_hub->buffer_mode.load());
        EXPECT_EQ(copy.params.input.value(), source.params.input.value());
        // Empty bytes leave nothing pending. Anything else waits in the Hub, as no engine runs
        // here.
        EXPECT_EQ(copy_hub->saved.pending, bytes.empty() ? std::nullopt : std::optional(bytes));
        source_hub->stop();
        copy_hub->stop();
    }
}

TEST_F(Fields, FieldTextsAreMadeValidUtf8) {
    // Each invalid byte becomes one replacement character of three bytes: "\xFF" is never valid,
    // and "\xC3" lacks its second byte because "/" follows.
    params.package_path.set("/a\xFF\xC3/b");
    EXPECT_EQ(params.package_path.get(), "/a\xEF\xBF\xBD\xEF\xBF\xBD/b");
    params.skin.set("h\xC3\xA9");
    EXPECT_EQ(params.skin.get(), "h\xC3\xA9");
}

TEST_F(Fields, RefusedDocumentsChangeNothing) {
    // The fields start away from their defaults, so a refused load that reset them would show up
    // as well as one that applied them.
    load(fields_document({{"skin", "\"lcd\""}, {"buffer", "\"low\""}, {"daw-sync", "\"off\""}}));
    params.params.c1.set_value(9);
    const std::string before = params.save_state();
    // clang-format off
    const char* refused[] = {
        "",
        "not JSON",
        "[]",
        R"({"version":"0.1.10","fields":{"skin":"\"hd\""}})",
        R"({"version":"0.1.10","params":{"c1":{"i32":1}}})",
        R"({"version":"0.1.10","params":[],"fields":{"skin":"\"hd\""}})",
        R"({"version":"0.1.10","params":{"c1":{"i32":1}},"fields":[]})",
        R"({"version":"0.1.10","params":{"c1":{"i32":1}},"fields":"x"})",
        R"({"version":"0.1.10","params":{"c1":{"i32":1}},"fields":{"skin":"\"hd\""})",
    };
    // clang-format on
    for (const char* text : refused) {
        // The form of the whole document is checked before anything is applied. Several of these
        // texts hold one usable half, such as good fields without params, and that half must not
        // take effect either.
        EXPECT_FALSE(params.load_state(text)) << text;
        EXPECT_EQ(params.save_state(), before) << text;
        // The Hub is checked as well as the saved text, since a setting could change there without
        // showing in the document.
        EXPECT_EQ(hub->buffer_mode.load(), 1) << text;
    }
}

TEST_F(Fields, StoredTextsOfAnotherFormAreSkipped) {
    load(fields_document({{"skin", "\"lcd\""}, {"card", "\"md1\""}, {"buffer", "\"low\""}}));
    const std::string before = params.save_state();
    // This load succeeds, because a bad field is skipped by itself. The texts are a number, an
    // array, a bare word that is not JSON, an object and a string where another form is wanted,
    // and the last name belongs to no field.
    load(fields_document({
        {"skin", "5"},
        {"card", "[\"md2\"]"},
        {"buffer", "lowest"},
        {"machine-state", "{}"},
        {"editor-state-v2", "\"800x600\""},
        {"colour", "\"red\""},
    }));
    EXPECT_EQ(params.save_state(), before);
    // The mode stays at 1 from "low": the unquoted lowest is not read as a name.
    EXPECT_EQ(hub->buffer_mode.load(), 1);
    EXPECT_EQ(slot_card(), CardMode{CardMode::MD1});
}

TEST_F(Fields, EditorStateForms) {
    struct Case {
        const char* text;
        // A size is taken as a whole or not at all. Both numbers have to be whole and fit 32 bits,
        // so 4294967295 passes and 4294967296 does not, and the pair may stand alone or under
        // "size" next to other keys.
        std::optional<Size> size;  // none: skipped
    };
    // clang-format off
    const Case cases[] = {
        {R"({"size":[1024,768]})", Size{1024, 768}},
        {R"([640,480])", Size{640, 480}},
        {R"({"w":1,"size":[3,4],"x":null})", Size{3, 4}},
        {R"({"size":[4294967295,0]})", Size{4294967295u, 0}},
        {R"({"size":[4294967296,1]})", std::nullopt},
        {R"({"size":[1,-2]})", std::nullopt},
        {R"({"size":[1.5,2]})", std::nullopt},
        {R"({"size":[1,2,3]})", std::nullopt},
        {R"({"size":[1]})", std::nullopt},
        {R"({"size":{"w":1,"h":2}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("800x600")", std::nullopt},
        {R"([800,)", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case starts from a size that no document holds, so a skipped text can be told from
        // one that was read.
        params.editor_state.set_size(111, 222);
        params.deserialize_fields({{"editor-state-v2", c.text}});
        EXPECT_EQ(params.editor_state.size(), c.size.value_or(Size{111, 222})) << c.text;
    }
    params.editor_state.set_size(1280, 960);
    // Saving uses the object form, also for a size that was read from a bare pair.
    EXPECT_EQ(params.serialize_fields().at("editor-state-v2"), R"({"size":[1280,960]})");
}

// ---- buffer ----

TEST_F(Fields, BufferMirrorsTheHubAndKeepsItsText) {
    struct Case {
        const char* text;
        // The text is matched without outer white space or case, but saved as it came: " LOW "
        // sets mode 1 and is written back as " LOW ". Unknown text sets mode 0.
        uint8_t mode;
        const char* saved;
    };
    // clang-format off
    const Case cases[] = {
        {" LOW ", 1, " LOW "},
        {"lowest", 2, "lowest"},
        {"\tNoRmAl\n", 0, "\tNoRmAl\n"},
        {"fast", 0, "fast"},
        {"low est", 0, "low est"},
        {"", 0, "normal"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // None of the cases expects 7, so a row that wants 0 proves that the Hub was written and
        // not left alone.
        hub->buffer_mode.store(7);
        params.deserialize_fields({{"buffer", state::json_string(c.text)}});
        EXPECT_EQ(hub->buffer_mode.load(), c.mode) << c.text;
        EXPECT_EQ(params.serialize_fields().at("buffer"), state::json_string(c.saved)) << c.text;
    }
    // An empty text saves the name of the Hub's setting.
    for (const auto& [mode, name] :
         std::map<uint8_t, const char*>{{1, "low"}, {2, "lowest"}, {7, "normal"}}) {
        // With no text of its own the field follows the Hub, even if the mode was changed there
        // directly. A mode without a name, such as 7, is saved as "normal".
        hub->buffer_mode.store(mode);
        EXPECT_EQ(params.buffer.saved_text(), name);
    }
    // The editor's choice replaces the text.
    params.buffer.set(" LOW ");
    // Choosing sets text and mode together. If the old " LOW " stayed, the next save would
    // contradict the Hub.
    params.buffer.choose(Buffer::Lowest);
    EXPECT_EQ(params.buffer.field.get(), "lowest");
    EXPECT_EQ(hub->buffer_mode.load(), 2);
}

TEST(BufferNames, FromName) {
    // clang-format off
    const std::pair<const char*, std::optional<Buffer>> cases[] = {
        {"normal", Buffer::Normal}, {" LOW ", Buffer::Low}, {"Lowest\r\n", Buffer::Lowest},
        {"\xC2\xA0low\xE2\x80\x83", Buffer::Low},  // Unicode white space
        {"", std::nullopt}, {"lo", std::nullopt}, {"lowestt", std::nullopt},
    };
    // clang-format on
    for (const auto& [text, want] : cases) EXPECT_EQ(kwo_plugin::buffer::from_name(text), want) << text;
    // Turning a mode into a name always gives a name, falling back to "normal", whereas reading an
    // unknown name gives nothing and leaves the decision to the caller.
    EXPECT_STREQ(kwo_plugin::buffer::mode_name(3), "normal");
    EXPECT_STREQ(kwo_plugin::buffer::mode_name(255), "normal");
}

// ---- card ----

TEST_F(Fields, CardSetsTheHubOnlyForAKnownName) {
    struct Case {
        const char* text;
        CardMode card;
    };
    // clang-format off
    const Case cases[] = {
        {"foo", CardMode{CardMode::MD1}},
        {"MD-2 ", CardMode{CardMode::MD2}},
        {" vocal", CardMode{CardMode::MD2}},
        {"", CardMode{CardMode::NONE}},
        {"Q-Forma", CardMode{CardMode::NONE}},
    };
    // clang-format on
    for (const Case& c : cases) {
        {
            // Each case starts from MD1, so "foo" shows an unknown name leaving the card alone.
            // The empty text is a known name here: it selects NONE.
            std::lock_guard guard(hub->slot_lock);
            hub->slot.card = CardMode{CardMode::MD1};
        }
        params.deserialize_fields({{"card", state::json_string(c.text)}});
        EXPECT_EQ(slot_card(), c.card) << c.text;
        // The text is kept even when it names no card, so saving does not lose a name this code
        // cannot read.
        EXPECT_EQ(params.serialize_fields().at("card"), state::json_string(c.text)) << c.text;
    }
}

// ---- machine state ----

TEST_F(Fields, InvalidBase64IsLoggedAndChangesNothing) {
    fake_engines();
    // These bytes go straight to the Hub. What the field returns below therefore comes from there
    // and not from an earlier set().
    hub->offer_restore({1, 2, 3});
    {
        // A known package: were the text taken as empty, an engine would start.
        std::lock_guard guard(hub->slot_lock);
        hub->slot.package = "/pkg";
    }
    LogCapture log;
    // Three characters fail on the length. The next text has four and gets past that check, then
    // fails on the byte itself.
    params.machine_state.set("QQ=");
    params.machine_state.set("QQ\x80=");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, kwo::log::Level::Error);
    EXPECT_EQ(lines[0].second, "the saved state is not valid base64: length is not a multiple of four");
    // The message shows the byte as it was given, so this text was not turned into valid UTF-8
    // before decoding.
    EXPECT_EQ(lines[1].second, "the saved state is not valid base64: character '\\x80' is not base64");
    EXPECT_EQ(start_count(), 0u);
    // "AQID" is the base64 of the bytes 1, 2, 3, so the refused texts replaced nothing.
    EXPECT_EQ(params.machine_state.get(), "AQID");
    EXPECT_EQ(pending(), (Bytes{1, 2, 3}));
}

TEST_F(Fields, EmptyWithoutAPackageDoesNothing) {
    fake_engines();
    params.machine_state.set("");
    // White space alone counts as empty and is not reported as bad base64.
    params.machine_state.set(" \r\n\t");
    EXPECT_EQ(start_count(), 0u);
    // The Hub's own counter also stays at 0, so no start was attempted and then given up.
    EXPECT_EQ(hub->engine_starts.load(), 0u);
    EXPECT_EQ(hub->package(), std::nullopt);
}

TEST_F(Fields, EmptyReEnsuresThePackageAndCard) {
    fake_engines();
    hub->ensure_package_and_card("/pkg", CardMode{});
    ASSERT_EQ(start_count(), 1u);
    // A restored card is only recorded; the empty machine state then starts
    // an engine with it, for the package the Hub knows.
    const std::string doc = fields_document({{"card", "\"md2\""}, {"machine-state", "\"\""}});
    // The card is applied before the machine state, so the engine started for the empty text
    // already gets MD2.
    load(doc);
    ASSERT_EQ(start_count(), 2u);
    EXPECT_EQ(starts[1].package, fs::path("/pkg"));
    EXPECT_EQ(starts[1].card, CardMode{CardMode::MD2});
    // An empty machine state means a start without saved bytes, not a start with an empty vector.
    EXPECT_EQ(starts[1].saved_state, std::nullopt);
    // Once that engine runs, the same document starts nothing.
    load(doc);
    // Package and card now match the running engine, so loading the same document again does not
    // interrupt it.
    EXPECT_EQ(start_count(), 2u);
    // A card name alone leaves the running engine alone.
    params.card.set("md1");
    // Setting the card field changes only the slot. The engine goes on with MD2 until something
    // asks for package and card again.
    EXPECT_EQ(start_count(), 2u);
    EXPECT_EQ(slot_card(), CardMode{CardMode::MD1});
}

TEST_F(Fields, BytesWithoutAnEngineWaitForTheNextStart) {
    fake_engines();
    load(fields_document({{"machine-state", "\"QUJD\""}}));
    // "QUJD" decodes to the three letters ABC. No package is known, so the bytes wait in the Hub
    // instead of starting an engine.
    EXPECT_EQ(pending(), (Bytes{'A', 'B', 'C'}));
    // Saving before a start gives the waiting bytes back, so a state that was loaded but never run
    // is not lost.
    EXPECT_EQ(params.machine_state.get(), "QUJD");
    EXPECT_EQ(start_count(), 0u);
}

TEST_F(Fields, RestartUsesThePackageTheDocumentRestores) {
    fake_engines();
    hub->ensure_package_and_card("/old", CardMode{});
    ASSERT_EQ(start_count(), 1u);
    // "machine-state" sorts before "package-path", yet the restart is for
    // the restored package.
    load(fields_document({{"package-path", "\" /new \""}, {"machine-state", "\"QUJD\""}}));
    // One start is added, not two: the load does not first restart the old package with the new
    // state.
    ASSERT_EQ(start_count(), 2u);
    // The spaces around the stored path are trimmed before it reaches the Hub.
    EXPECT_EQ(starts[1].package, fs::path("/new"));
    EXPECT_EQ(starts[1].saved_state, (Bytes{'A', 'B', 'C'}));
    EXPECT_EQ(hub->package(), fs::path("/new"));
}

// ---- editor size and skin ----

TEST(PinEditorSize, KeepsTheSkinsAspectOrSetsItsDefault) {
    struct Case {
        bool panel;
        // In the expected sizes the scale is the mean of both directions. Against 640 by 480, a
        // window of 1300 by 960 has the scales 2.03125 and 2, whose mean of 2.015625 gives 1290 by
        // 967.5, rounded to 968. A size too far off the aspect or out of range gets the skin's
        // default instead of being clipped.
        Size stored, want;
    };
    // clang-format off
    const Case cases[] = {
        {false, {1280, 960}, {1280, 960}},
        {false, {384, 288}, {384, 288}},
        {false, {640, 480}, {640, 480}},
        {false, {1600, 1200}, {1600, 1200}},
        {false, {380, 286}, {800, 600}},    // scale below 0.595
        {false, {1000, 600}, {800, 600}},   // off the aspect
        {false, {1300, 960}, {1290, 968}},  // within 2 %: onto the aspect, 967.5 rounded up
        {false, {1310, 960}, {800, 600}},   // past 2 %
        {false, {0, 600}, {800, 600}},
        {false, {0, 0}, {800, 600}},
        {true, {3120, 1144}, {3120, 1144}},
        {true, {3903, 1431}, {3900, 1430}},  // scale held at 2.5
        {true, {5000, 1834}, {1040, 381}},
        {true, {800, 600}, {1040, 381}},
        {true, {1560, 0}, {1040, 381}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case has an editor of its own, since the function changes the size in place.
        kwo_plugin::framework::EditorState editor;
        editor.set_size(c.stored.first, c.stored.second);
        kwo_plugin::pin_editor_size(editor, c.panel);
        EXPECT_EQ(editor.size(), c.want)
            << c.stored.first << "x" << c.stored.second << (c.panel ? " panel" : " HD");
    }
}

TEST_F(Fields, PersistedSkin) {
    using kwo_plugin::skin::layout::SkinMode;
    // clang-format off
    const std::pair<const char*, SkinMode> cases[] = {
        {"", SkinMode::Hd}, {"hd", SkinMode::Hd}, {"lcd", SkinMode::Lcd}, {" Original-NQ ", SkinMode::Lcd},
        {"panel", SkinMode::Hd}, {"\xEF\xBF\xBD", SkinMode::Hd},
    };
    // clang-format on
    for (const auto& [name, want] : cases) {
        // The name is matched without outer white space or case. Whatever is not recognised gives
        // the HD skin, so an unknown name still opens an editor.
        params.skin.set(name);
        EXPECT_EQ(kwo_plugin::persisted_skin(params), want) << name;
    }
}

// ---- the package ----

TEST_F(Fields, ChoosePackageSources) {
    struct Case {
        const char* name;
        // The sources are tried in the order field, KWO_PACKAGE, config.txt. An empty one passes
        // the choice on to the next, and white space alone counts as empty in the field, but the
        // variable is taken as it stands.
        const char* field;
        std::optional<std::string> env;     // KWO_PACKAGE; none: unset
        std::optional<std::string> config;  // config.txt; none: no file
        bool folder;                        // a settings folder is known
        std::optional<std::string> want;
    };
    // clang-format off
    const Case cases[] = {
        {"field, trimmed", " /f\t", "/e", "package = /c", true, "/f"},
        {"field trimmed of Unicode white space", "\xC2\xA0/u\xE3\x80\x80", std::nullopt, std::nullopt, true, "/u"},
        {"spaces only: config.txt", "   ", std::nullopt, "package = /c", true, "/c"},
        {"KWO_PACKAGE before config.txt", "", "/e", "package = /c", true, "/e"},
        {"KWO_PACKAGE is not trimmed", "", " /e ", std::nullopt, true, " /e "},
        {"KWO_PACKAGE empty: ignored", "", "", "package = /c", true, "/c"},
        {"nothing anywhere", "", std::nullopt, "# none\n", true, std::nullopt},
        {"no settings folder", "", std::nullopt, std::nullopt, false, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case gets a new folder, so a config.txt from an earlier case cannot be found. The
        // environment is declared after it and so is put back before the folder goes.
        plugin_test::TempDir data;
        plugin_test::ScopedEnv scoped;
        scoped.set("KWO_PACKAGE", c.env);
        if (c.folder) {
            scoped.set("XDG_DATA_HOME", data.path().string());
        } else {
            // Both variables have to go, because HOME alone would still lead to a settings folder.
            scoped.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
        }
        if (c.config) {
            fs::create_directories(data / "KWO Emulator");
            // The unnamed stream closes at the end of this statement, so the text is in the file
            // before choose_package() reads it.
            std::ofstream(data / "KWO Emulator" / "config.txt", std::ios::binary) << *c.config;
        }
        params.package_path.set(c.field);
        EXPECT_EQ(kwo_plugin::choose_package(params), c.want) << c.name;
    }
}

// ---- latency ----

TEST(LatencyCell, SwapFlagsAChange) {
    kwo_plugin::framework::LatencyCell cell;
    // swap() stores the new value and returns the old one, which is 0 in a new cell. The flag
    // rises only if the two differ.
    EXPECT_EQ(cell.swap(4096), 0u);
    // Reading and clearing in one step leaves the flag down, so the next check shows that storing
    // 4096 again does not raise it.
    EXPECT_TRUE(cell.changed.exchange(false));
    EXPECT_EQ(cell.swap(4096), 4096u);
    EXPECT_FALSE(cell.changed.load());
    EXPECT_EQ(cell.swap(1115), 4096u);
    EXPECT_TRUE(cell.changed.load());
}

// ---- the probe ----

TEST_F(Fields, ProbeState) {
    const auto fresh = plugin_test::run_probe("state", FRESH);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    // The probe loads the document it is given and prints the one it would save, so the defaults
    // come back unchanged.
    EXPECT_EQ(fresh.out, FRESH);

    const std::string doc =
        fields_document({{"skin", "\"lcd\""}, {"buffer", "\" LOW \""}, {"machine-state", "\"QUJD\""}});
    const auto loaded = plugin_test::run_probe("state", doc);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    // The same document is loaded here to get the expected output, which ties the separate process
    // to the behaviour of this one.
    load(doc);
    EXPECT_EQ(loaded.out, params.save_state());

    const auto refused = plugin_test::run_probe("state", "[]");
    EXPECT_EQ(refused.status, 1);
    // A refusal changes the exit status and writes a message, but the probe still prints a
    // document: that of an instance the refused text did not touch.
    EXPECT_EQ(refused.out, FRESH);
    EXPECT_NE(refused.err, "");
}

}  // namespace
