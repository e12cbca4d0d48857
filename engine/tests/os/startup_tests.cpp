// The worker's start-up on the test OS: the boot and its cache, the card
// boots, the package hash, and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "engine/cache.h"
#include "engine/warm.h"
#include "machine/machine.h"
#include "os_fixture.h"
#include "qforma-pkg/package.h"
#include "qforma-pkg/tests/pkg_gen.h"

namespace {

using namespace engine_os;
using kwo_engine::Booting;
using kwo_engine::CardMode;
using kwo_engine::Failed;
using kwo_engine::Loading;
using kwo_engine::Running;

// Gives the digest that the shell's sha256sum computes, so the hash tests have a reference from
// outside the engine. The tool prints 64 hex digits, then the file name, and substr keeps the
// digits. If the pipe does not open or the tool prints nothing on standard output, as for a
// missing file, the result is an empty string.
std::string sha256sum(const fs::path& file) {
    const std::string command = "sha256sum " + pkg_gen::quote(file.string());
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    char line[256] = {};
    // The outcome is kept in a flag so that pclose runs on both paths before the return.
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    return got ? std::string(line).substr(0, 64) : std::string();
}

bool any_temporary(const fs::path& dir) {
    for (const auto& name : files_in(dir))
        if (name.ends_with(".tmp")) return true;
    return false;
}

// True when a status of type T turned up at any point in the run. Phases such as Booting are
// passed through, so looking at the last status would miss them.
template <class T>
bool saw(const std::vector<kwo_engine::Status>& seen) {
    for (const auto& s : seen)
        if (std::holds_alternative<T>(s)) return true;
    return false;
}

// Starts, waits and gives every status seen.
std::vector<kwo_engine::Status> start_and_watch(const Config& config) {
    auto h = kwo_engine::Engine::start(config);
    // A refused start becomes a one-element list, so last() has something to return. The "start: "
    // prefix keeps such an error apart from a Failed status of a running worker: the tests that
    // compare failure texts expect no prefix and would fail on it.
    if (!h) return {kwo_engine::Failed{"start: " + h.error().display()}};
    // The handle is local, so it is gone before a caller looks at the cache directory.
    return watch(*h);
}

// The list must not be empty, since back() on an empty vector is undefined. The result refers into
// the list, so the list has to outlive it.
const kwo_engine::Status& last(const std::vector<kwo_engine::Status>& seen) { return seen.back(); }

// Runs the same configuration twice on one cache directory. The first start has to boot and fill
// the cache, the second has to load from it and leave the files' contents as they were.
TEST(Startup, ColdBootWritesTheSnapshotAndTheNextStartLoadsIt) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    const auto config = config_for(testos::package_zip("base"), dir.path());
    const fs::path snap =
        kwo_engine::cache::snapshot_path_for(dir.path(), hash_of(config.package), CardMode{});

    auto cold = start_and_watch(config);
    ASSERT_TRUE(std::holds_alternative<Running>(last(cold))) << describe(last(cold));
    EXPECT_FALSE(std::get<Running>(last(cold)).from_snapshot);
    EXPECT_TRUE(saw<Booting>(cold));
    EXPECT_FALSE(saw<Loading>(cold));
    // Progress must rise strictly from above 0: a run of 10, 20, 20 fails at the third value,
    // because 20 is not greater than the stored 20. The last value stays in before and must be
    // exactly 100.
    float before = 0;
    for (const auto& s : cold)
        if (auto* b = std::get_if<Booting>(&s)) {
            EXPECT_GT(b->progress, before);
            before = b->progress;
        }
    EXPECT_EQ(before, 100.0f);
    // Beside the snapshot (names sorted, the hot file first): the compiler's hot file from the warm-up's
    // learning run and, once the engine has stopped, the learned file when
    // it compiled more while playing.
    const std::string hot = kwo_engine::warm::hot_path(dir.path(), hash_of(config.package), 1).filename();
    const std::string learned =
        kwo_engine::warm::learned_path(dir.path(), hash_of(config.package)).filename();
    // Lists the directory afresh at each call and drops the learned file, which may or may not
    // exist. std::erase does nothing when the name is absent, so both outcomes give the same list.
    const auto cache_files = [&] {
        std::vector<std::string> files = files_in(dir.path());
        std::erase(files, learned);
        return files;
    };
    // The whole list is compared, so a leftover temporary file or any other stray would fail here
    // too.
    EXPECT_EQ(cache_files(), (std::vector<std::string>{hot, snap.filename().string()}));
    // The contents are kept from before the second start, to compare with what that start leaves
    // behind.
    const auto bytes = read_bytes(snap);
    ASSERT_TRUE(machine::Machine::load_state(snap.string()));
    const auto hot_bytes = read_bytes(dir.path() / hot);
    ASSERT_TRUE(kwo_engine::warm::read_keys(dir.path() / hot));

    auto warm = start_and_watch(config);
    ASSERT_TRUE(std::holds_alternative<Running>(last(warm))) << describe(last(warm));
    EXPECT_TRUE(std::get<Running>(last(warm)).from_snapshot);
    EXPECT_FALSE(saw<Booting>(warm));
    EXPECT_EQ(read_bytes(snap), bytes);
    EXPECT_EQ(read_bytes(dir.path() / hot), hot_bytes) << "no second learning run";
    EXPECT_EQ(cache_files(), (std::vector<std::string>{hot, snap.filename().string()}));
}

// Spoils a good snapshot in three ways. Each time the start must still reach Running, by booting
// instead of loading, and put a good snapshot back under the same name.
TEST(Startup, ASnapshotThatDoesNotLoadIsReplacedByAFreshBoot) {
    NEED_PACKAGE("base");
    const auto config0 = config_for(testos::package_zip("base"), "");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }},
        {"another version", [](std::vector<uint8_t>& b) { b[8] = 6; }},
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, so a snapshot repaired by one case cannot help the
        // next.
        testos::TempDir dir;
        ASSERT_TRUE(copy_warm_cache(dir.path()));
        auto config = config0;
        config.cache_dir = dir.path();
        const fs::path snap =
            kwo_engine::cache::snapshot_path_for(dir.path(), hash_of(config.package), CardMode{});
        auto good = read_bytes(snap);
        // With an empty file, halving and clearing would change nothing, and writing b[8] would be
        // out of range.
        ASSERT_FALSE(good.empty());
        auto bad = good;
        c.spoil(bad);
        pkg_gen::write_file(snap, bad);

        auto seen = start_and_watch(config);
        ASSERT_TRUE(std::holds_alternative<Running>(last(seen))) << c.name << ": " << describe(last(seen));
        EXPECT_FALSE(std::get<Running>(last(seen)).from_snapshot) << c.name;
        EXPECT_TRUE(saw<Booting>(seen)) << c.name;
        // The expected bytes come from the copied cache, not from this run, so the fresh boot has
        // to reproduce them exactly.
        EXPECT_EQ(read_bytes(snap), good) << c.name << ": the boot is deterministic";
        EXPECT_FALSE(any_temporary(dir.path())) << c.name;
    }
}

TEST(Startup, PackageHashes) {
    NEED_PACKAGE("nq");
    // A ZIP hashes as its bytes.
    EXPECT_EQ(hash_of(testos::package_zip("nq")), sha256sum(testos::package_zip("nq")));

    // A folder hashes as its members, each as its length then its bytes:
    // moving or renaming the folder keeps the hash.
    testos::TempDir dir;
    auto members = qforma_pkg::load_dir(testos::package_folder("nq"));
    ASSERT_TRUE(members);
    std::vector<uint8_t> framed;
    for (const auto* m : {&members->first, &members->second}) {
        // The length goes in as eight bytes, lowest first: a member of 1,000 bytes (0x3E8) is
        // framed as E8 03 and six zero bytes. The member order, first then second, also counts
        // towards the hash.
        for (int i = 0; i < 8; ++i) framed.push_back(uint8_t(uint64_t(m->size()) >> (8 * i)));
        framed.insert(framed.end(), m->begin(), m->end());
    }
    pkg_gen::write_file(dir / "framed", framed);
    const std::string folder_hash = hash_of(testos::package_folder("nq"));
    EXPECT_EQ(folder_hash, sha256sum(dir / "framed"));
    // The copy has the same member files under another folder name, so a hash that took in the
    // path would differ.
    fs::create_directories(dir / "renamed");
    for (const auto& name : files_in(testos::package_folder("nq")))
        fs::copy_file(testos::package_folder("nq") / name, dir / "renamed" / name);
    EXPECT_EQ(hash_of(dir / "renamed"), folder_hash);
    EXPECT_NE(folder_hash, hash_of(testos::package_zip("nq")));
}

TEST(Startup, AFolderPackageStarts) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto seen = start_and_watch(config_for(testos::package_folder("base"), dir.path()));
    ASSERT_TRUE(std::holds_alternative<Running>(last(seen))) << describe(last(seen));
    // The snapshot is looked up by the folder's hash, which differs from the hash of the ZIP.
    const fs::path snap =
        kwo_engine::cache::snapshot_path_for(dir.path(), hash_of(testos::package_folder("base")), CardMode{});
    EXPECT_TRUE(fs::is_regular_file(snap));
}

TEST(Startup, ProgressOfALongBootStepsByTenths) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto config = config_for(testos::package_zip("base"), dir.path());
    config.boot_cycles = 1'000'000'000;
    auto seen = start_and_watch(config);
    ASSERT_TRUE(std::holds_alternative<Running>(last(seen))) << describe(last(seen));
    std::vector<float> progress;
    for (const auto& s : seen)
        if (auto* b = std::get_if<Booting>(&s)) progress.push_back(b->progress);
    ASSERT_FALSE(progress.empty());
    for (float p : progress) {
        // Rounds to the nearest multiple of ten and allows for float error: 40.004 gives 40 and
        // passes, while 45 gives 50 and fails by 5. Skipped tenths are accepted.
        const float tenth = std::round(p / 10.0f) * 10.0f;
        EXPECT_NEAR(p, tenth, 0.01f) << "progress " << p;
    }
    EXPECT_EQ(progress.back(), 100.0f);
}

// Two card starts share one cache directory. The first has to make the plain snapshot and its own;
// the second loads the plain one and adds its own.
TEST(Startup, CardBootsWriteThePlainSnapshotOnceAndTheirOwn) {
    NEED_PACKAGE("nq");
    testos::TempDir dir;
    const std::string hash = hash_of(testos::package_zip("nq"));
    const fs::path plain = kwo_engine::cache::snapshot_path_for(dir.path(), hash, CardMode{});
    const fs::path md1 = kwo_engine::cache::snapshot_path_for(dir.path(), hash, CardMode{CardMode::MD1});
    const fs::path md2 = kwo_engine::cache::snapshot_path_for(dir.path(), hash, CardMode{CardMode::MD2});

    auto first = start_and_watch(config_for(testos::package_zip("nq"), dir.path(), CardMode{CardMode::MD1}));
    ASSERT_TRUE(std::holds_alternative<Running>(last(first))) << describe(last(first));
    EXPECT_FALSE(std::get<Running>(last(first)).from_snapshot);
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_TRUE(fs::is_regular_file(md1));
    EXPECT_FALSE(fs::exists(md2));
    // Equal times are allowed, as both files may be written within one tick of the file system's
    // clock.
    EXPECT_LE(fs::last_write_time(plain), fs::last_write_time(md1));
    const auto plain_bytes = read_bytes(plain);

    auto second = start_and_watch(config_for(testos::package_zip("nq"), dir.path(), CardMode{CardMode::MD2}));
    ASSERT_TRUE(std::holds_alternative<Running>(last(second))) << describe(last(second));
    // Although the plain snapshot was loaded, from_snapshot stays false, because the card's own
    // snapshot did not exist yet.
    EXPECT_FALSE(std::get<Running>(last(second)).from_snapshot);
    EXPECT_TRUE(saw<Loading>(second)) << "the plain snapshot is loaded";
    // The card switch's progress starts again at 0 and stops at 99.
    float top = 0;
    // A full plain boot ends at 100, so a top of 99 or less also shows that none was reported
    // here.
    for (const auto& s : second)
        if (auto* b = std::get_if<Booting>(&s)) top = std::max(top, b->progress);
    EXPECT_LE(top, 99.0f);
    EXPECT_EQ(read_bytes(plain), plain_bytes);
    EXPECT_TRUE(fs::is_regular_file(md2));
    // The three snapshots were each checked above, so this count rules out any further file.
    EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

TEST(Startup, BothCardModesPublishTheCardAndItsNames) {
    NEED_PACKAGE("nq");
    for (uint8_t card : {CardMode::MD1, CardMode::MD2}) {
        testos::TempDir dir;
        ASSERT_TRUE(copy_warm_cache(dir.path()));
        // The handle is declared after dir and so is destroyed first, before the directory object
        // goes.
        auto h = kwo_engine::Engine::start(config_for(testos::package_zip("nq"), dir.path(), CardMode{card}));
        ASSERT_TRUE(h);
        auto s = wait_started(*h);
        ASSERT_TRUE(std::holds_alternative<Running>(s)) << describe(s);
        EXPECT_TRUE(std::get<Running>(s).from_snapshot);
        // Nobody pulls audio: the pending card traffic keeps the machine running.
        bool complete = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls until the image and the names are both complete or the minute is over. Running out
        // of time just leaves complete false, which the check after the loop reports.
        while (!complete && std::chrono::steady_clock::now() < end) {
            auto image = h->card_image(0);
            auto names = h->card_patch_names(0);
            if (image && names) {
                // The published tuple is put back into a CardImage so that its own is_complete()
                // can judge the known parts. Element 3 must be one less than the card's mode
                // value.
                kwo_engine::CardImage ci(std::get<3>(*image));
                ci.bytes = std::get<0>(*image);
                ci.known = std::get<1>(*image);
                size_t present = 0;
                for (const auto& n : std::get<0>(*names)) present += n.has_value();
                EXPECT_EQ(std::get<3>(*image), card - 1);
                complete = ci.is_complete() && present == 64;
            }
            if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(complete) << "card " << int(card);
    }
}

TEST(Startup, CardFailures) {
    NEED_PACKAGE("nq-nocard");
    NEED_PACKAGE("base");
    struct Case {
        const char* package;
        uint8_t card;
        const char* text;
    };
    const Case cases[] = {
        {"nq-nocard", CardMode::MD1,
         "MD-1 did not start: the Q-Forma OS is still running after the card switch (the Ruze Rovodorur tap "
         "may "
         "have missed)"},
        {"nq-nocard", CardMode::MD2,
         "MD-2 did not start: the Q-Forma OS is still running after the card switch (the Ruze Rovodorur tap "
         "may "
         "have missed)"},
        {"base", CardMode::MD1, "MD-1 and MD-2 cards are only built into Q-Forma NQ OS packages"},
    };
    for (const Case& c : cases) {
        testos::TempDir dir;
        auto seen = start_and_watch(config_for(testos::package_zip(c.package), dir.path(), CardMode{c.card}));
        ASSERT_TRUE(std::holds_alternative<Failed>(last(seen))) << c.package << ": " << describe(last(seen));
        EXPECT_EQ(std::get<Failed>(last(seen)).text, c.text);
        // Only the plain snapshot is left.
        const std::string hash = hash_of(testos::package_zip(c.package));
        // The plain boot is finished and stored before the card step fails, even for the package
        // that has no cards. No snapshot is left under the card's name, so a later start cannot
        // load a failed card boot.
        EXPECT_EQ(files_in(dir.path()),
                  std::vector<std::string>{
                      kwo_engine::cache::snapshot_path_for(dir.path(), hash, CardMode{}).filename().string()})
            << c.package;
    }
}

TEST(Startup, FailureTexts) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    const fs::path missing = dir / "missing.zip";
    const fs::path file = dir / "plain-file";
    // An ordinary file, used below as the parent of a cache directory, which makes creating that
    // directory fail.
    pkg_gen::write_file(file, std::vector<uint8_t>{1, 2, 3});
    const fs::path broken = dir / "broken.zip";
    pkg_gen::write_file(broken, std::vector<uint8_t>(5000, 0x5A));
    // A folder package whose disk holds 1,000 consistent bytes.
    const fs::path small = dir / "small";
    fs::create_directories(small);
    fs::copy_file(testos::package_folder("base") / "Q-Forma.rom", small / "Q-Forma.rom");
    pkg_gen::write_file(small / "Q-FormaDiskImage.bin",
                        pkg_gen::make_disk(pkg_gen::DISK_TAG_BASE, std::vector<uint8_t>(1000, 0)));
    // A folder where the snapshot goes.
    const fs::path blocked = dir / "blocked";
    const fs::path blocked_snap =
        kwo_engine::cache::snapshot_path_for(blocked, hash_of(testos::package_zip("base")), CardMode{});
    // A file cannot be renamed over a directory, so the boot runs through and fails at the last
    // step of storing its snapshot.
    fs::create_directories(blocked_snap);

    struct Case {
        const char* name;
        fs::path package;
        fs::path cache;
        std::string text;  // exact, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {"missing package", missing, dir / "c1",
         "hashing " + missing.string() + ": No such file or directory"},
        {"cache below a file", testos::package_zip("base"), file / "cache",
         "creating " + (file / "cache").string() + ": Not a directory"},
        {"broken package", broken, dir / "c2", "loading " + broken.string() + ": "},
        {"1,000-byte disk", small, dir / "c3", "no SmartMedia geometry matches a 1000-byte disk image"},
        {"folder at the snapshot's name", testos::package_zip("base"), blocked,
         "renaming snapshot to " + blocked_snap.string() + ": "},
    };
    for (const Case& c : cases) {
        auto seen = start_and_watch(config_for(c.package, c.cache));
        ASSERT_TRUE(std::holds_alternative<Failed>(last(seen))) << c.name << ": " << describe(last(seen));
        const std::string& text = std::get<Failed>(last(seen)).text;
        if (c.text.ends_with(": ")) {
            // Here the wording after the prefix is left open, but there must be some: a text that
            // stops at ": " fails.
            EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
    EXPECT_FALSE(any_temporary(blocked)) << "a failed rename removes its temporary file";
}

}  // namespace
