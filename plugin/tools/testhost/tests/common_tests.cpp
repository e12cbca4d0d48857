// kwo-testhost's helpers: the note and number lists of the command line, the
// buffer edit of a state document, the WAV file, host numbers and the
// instance threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "plugin/tools/testhost/common.h"

namespace testhost {
namespace {

// The fractions used here are exact in binary, so plain equality is enough.
TEST(TesthostNotes, ParsesEachFieldOfEveryNote) {
    auto notes = parse_notes("0.5:69:100:0.25,2:60:1:1.5");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_EQ((*notes)[0].start, 0.5);
    EXPECT_EQ((*notes)[0].key, 69);
    EXPECT_EQ((*notes)[0].velocity, 100);
    EXPECT_EQ((*notes)[0].length, 0.25);
    EXPECT_EQ((*notes)[1].start, 2.0);
    EXPECT_EQ((*notes)[1].velocity, 1);
    EXPECT_EQ((*notes)[1].length, 1.5);
    // An empty text is a valid list of no notes, which lets render run without --notes.
    EXPECT_TRUE(parse_notes("")->empty());
}

// Covers too few and too many fields, velocities outside 1 to 127, a key above 127, a negative
// start, a length that is not positive, and the empty item a stray comma makes. One bad note
// refuses the whole list.
TEST(TesthostNotes, RefusesAListWithOneBadNote) {
    for (const char* list :
         {"0:60:100", "0:60:100:1:2", "0:60:0:1", "0:60:128:1", "0:128:100:1", "-1:60:100:1", "0:60:100:0",
          "0:60:100:-1", "x:60:100:1", "0:60:100:1,", ",0:60:100:1", "0:60:100:1,0:60"})
        EXPECT_FALSE(parse_notes(list)) << list;
}

TEST(TesthostNumbers, ParsesAListAndRefusesBadItems) {
    EXPECT_EQ(parse_numbers("512,1024,4096"), (std::vector<uint32_t>{512, 1024, 4096}));
    // Unlike the notes, an empty text is refused here. 4294967296 is 2 to the power of 32, one
    // more than uint32_t holds.
    for (const char* list : {"", "1,,2", "-1", "x", "1,", "4294967296"})
        EXPECT_FALSE(parse_numbers(list)) << list;
}

TEST(TesthostBuffer, ReplacesOrAddsTheField) {
    struct Case {
        const char* document;
        const char* expected;
    };
    // Each field's value is a JSON string that itself holds JSON text, hence the doubled quotation
    // marks. A new field goes in front of the others, with a comma only when some follow, and text
    // without a fields object comes back unchanged.
    const Case cases[] = {
        {R"({"params":{},"fields":{"backlight":"\"\"","buffer":"\"normal\"","card":"\"\""}})",
         R"({"params":{},"fields":{"backlight":"\"\"","buffer":"\"lowest\"","card":"\"\""}})"},
        // An escaped quotation mark inside the old value does not end it.
        {R"({"fields":{"buffer":"\"a\\\"b\""}})", R"({"fields":{"buffer":"\"lowest\""}})"},
        {R"({"params":{},"fields":{}})", R"({"params":{},"fields":{"buffer":"\"lowest\""}})"},
        {R"({"params":{},"fields":{"card":"\"\""}})",
         R"({"params":{},"fields":{"buffer":"\"lowest\"","card":"\"\""}})"},
        {"not a document", "not a document"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_buffer(c.document, "lowest"), c.expected) << c.document;
}

TEST(TesthostWav, WritesInterleavedFloatStereoAtTheRoundedRate) {
    // The process id keeps test runs at the same time from writing the same file.
    const auto path =
        std::filesystem::temp_directory_path() / ("kwo-testhost-wav-" + std::to_string(getpid()));
    std::string error;
    ASSERT_TRUE(write_wav(path.string(), 44'100.4, {0.5f, -1.0f, 0.25f}, {0.125f, 2.0f, -0.5f}, error))
        << error;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Removed before the comparisons, so that a failing one leaves no file behind.
    std::filesystem::remove(path);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    // The RIFF header, the fmt chunk of 8 + 18 bytes, the fact chunk of 8 + 4, the data header,
    // and 3 frames of 2 channels at 4 bytes: 82 in all.
    ASSERT_EQ(bytes.size(), 12u + 26u + 12u + 8u + 24u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own tag and size field, so it is 74 here.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 3);  // IEEE float
    EXPECT_EQ(u16(22), 2);
    EXPECT_EQ(u32(24), 44'100u);
    EXPECT_EQ(u32(28), 44'100u * 8);
    EXPECT_EQ(u16(32), 8);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(bytes.substr(38, 4), "fact");
    // The fact chunk counts frames, so it holds 3 and not the 6 single samples.
    EXPECT_EQ(u32(46), 3u);
    EXPECT_EQ(bytes.substr(50, 4), "data");
    EXPECT_EQ(u32(54), 24u);
    float samples[6];
    // Samples begin at 58, the sum of the four parts ahead of them: 12 + 26 + 12 + 8.
    std::memcpy(samples, bytes.data() + 58, sizeof samples);
    EXPECT_EQ(std::vector<float>(samples, samples + 6),
              (std::vector<float>{0.5f, 0.125f, -1.0f, 2.0f, 0.25f, -0.5f}));
    EXPECT_FALSE(write_wav("/nonexistent-folder/x.wav", 48'000, {}, {}, error));
    EXPECT_NE(error.find("/nonexistent-folder/x.wav"), std::string::npos);
}

TEST(TesthostIds, AreFnv1aWithBit31Cleared) {
    // The hash of an empty text is the FNV-1a start value, and clearing the top bit turns
    // 0x811C9DC5 into 0x011C9DC5.
    EXPECT_EQ(host_id_of(""), 0x811C9DC5u & 0x7FFFFFFFu);
    EXPECT_EQ(host_id_of("a"), 0xE40C292Cu & 0x7FFFFFFFu);
    EXPECT_EQ(host_id_of("foobar"), 0xBF9CF968u & 0x7FFFFFFFu);
}

TEST(TesthostWorker, RunsOnItsOwnThreadAndNestedCallsDirectly) {
    Worker worker;
    EXPECT_FALSE(worker.here());
    EXPECT_NE(worker.id(), std::this_thread::get_id());
    EXPECT_EQ(worker.call([&] { return std::this_thread::get_id(); }), worker.id());
    // A call made on the worker runs at once instead of waiting for itself.
    EXPECT_EQ(worker.call([&] { return worker.call([&] { return worker.here() ? 7 : 0; }); }), 7);
    int runs = 0;
    // runs is a plain int without a lock, so the count is only right if run returns after its task
    // has finished.
    for (int k = 0; k < 100; ++k) worker.run([&] { ++runs; });
    EXPECT_EQ(runs, 100);
}

}  // namespace
}  // namespace testhost
