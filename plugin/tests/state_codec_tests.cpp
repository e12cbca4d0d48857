// The saved state's codecs: base64 (its edge cases, and against coreutils),
// the fingerprint (against CPython's SipHash-1-3), UTF-8 mending and JSON
// strings, the state document's writer and reader, the value helpers, and
// the probe's subcommands.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include "plugin/state_codec.h"

namespace {

namespace fs = std::filesystem;
namespace state = kwo_plugin::state;
using state::Base64Error;
using state::NoValue;
using state::ParamValue;
using Bytes = std::vector<uint8_t>;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float FMAX = std::numeric_limits<float>::max();
// Written as 7.038531e-26; the nearest double to that text lies on the
// midpoint between this float and the next, so rounding the double misses it.
constexpr float MIDPOINT = std::bit_cast<float>(uint32_t{0x15ae43fd});
constexpr int32_t I32_MIN = std::numeric_limits<int32_t>::min(),
                  I32_MAX = std::numeric_limits<int32_t>::max();

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the low eight bits of one draw per byte. The generator's sequence is fixed by the C++
// standard and the tests seed it with constants, so a failing run can be repeated exactly.
Bytes random_bytes(std::mt19937_64& rng, size_t n) {
    Bytes out(n);
    for (uint8_t& b : out) b = uint8_t(rng());
    return out;
}

// A scratch folder, removed with the fixture.
class Scratch {
  public:
    // mkdtemp writes the folder's real name over the six X in place, so it needs a writable
    // string. If it fails, path_ stays empty, which the tests check before they use the folder.
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "kwo-state-codec-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    // The empty check keeps a failed construction from removing anything, and the error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a shell command with its standard input from `in`.
Outcome run(const std::string& command, std::span<const uint8_t> in, const fs::path& scratch) {
    // The three file names are fixed and each call writes them afresh, so runs that share a
    // scratch folder must follow one another. Going through files lets binary input and output of
    // a few MiB pass without reading and writing at the same time.
    const fs::path in_file = scratch / "run.in", out_file = scratch / "run.out",
                   err_file = scratch / "run.err";
    write_file(in_file, in);
    const std::string line =
        command + " <'" + in_file.string() + "' >'" + out_file.string() + "' 2>'" + err_file.string() + "'";
    const int raw = std::system(line.c_str());
    Outcome r;
    // system returns a wait status, not an exit code, so an exit with 2 has to be taken out with
    // WEXITSTATUS. A shell ended by a signal gives -1, which matches no expected status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
}

// ---- base64 ----

struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<Bytes> bytes;  // none: the error below
    std::string error;
};

// clang-format off
const DecodeCase DECODE_CASES[] = {
    {"one byte", "QQ==", Bytes{0x41}, ""},
    {"two bytes", "QUI=", Bytes{0x41, 0x42}, ""},
    {"three bytes", "QUJD", Bytes{0x41, 0x42, 0x43}, ""},
    {"padded group then more groups", "QQ==QUJD", Bytes{0x41, 0x41, 0x42, 0x43}, ""},
    {"padded groups in a row", "QQ==QQ==", Bytes{0x41, 0x41}, ""},
    {"blanks between every character", " Q\tQ\n=\f=\r ", Bytes{0x41}, ""},
    {"left-over bits dropped", "QR==", Bytes{0x41}, ""},
    {"left-over bits of one pad dropped", "QUJ=", Bytes{0x41, 0x42}, ""},
    {"empty", "", Bytes{}, ""},
    {"only blanks", " \t\n\f\r", Bytes{}, ""},
    {"short", "QQ=", std::nullopt, "length is not a multiple of four"},
    {"blanks do not count in the length", "QQ= \n", std::nullopt, "length is not a multiple of four"},
    {"length before characters", "Q!!", std::nullopt, "length is not a multiple of four"},
    {"three pads", "Q===", std::nullopt, "misplaced padding"},
    {"four pads", "====", std::nullopt, "misplaced padding"},
    {"pad inside a group", "QQ=Q", std::nullopt, "misplaced padding"},
    {"pad first", "=QQQ", std::nullopt, "misplaced padding"},
    {"padding before a bad character of its group", "!Q=Q", std::nullopt, "misplaced padding"},
    {"earlier group first", "QQ!QQ=QQ", std::nullopt, "character '!' is not base64"},
    {"bad character in a later group", "QUJDQQ-=", std::nullopt, "character '-' is not base64"},
    {"url-safe alphabet", "__8=", std::nullopt, "character '_' is not base64"},
    {"vertical tab is no blank", "QQ\v=", std::nullopt, "character '\\v' is not base64"},
    {"bell", "QQ\a=", std::nullopt, "character '\\a' is not base64"},
    {"backspace", "QQ\b=", std::nullopt, "character '\\b' is not base64"},
    {"apostrophe", "QQ'=", std::nullopt, "character '\\'' is not base64"},
    {"backslash", "QQ\\=", std::nullopt, "character '\\\\' is not base64"},
    {"quotation mark", "QQ\"=", std::nullopt, "character '\"' is not base64"},
    {"nul", std::string("QQ\0=", 4), std::nullopt, "character '\\x00' is not base64"},
    {"escape", "QQ\x1b=", std::nullopt, "character '\\x1b' is not base64"},
    {"delete", "QQ\x7f=", std::nullopt, "character '\\x7f' is not base64"},
    {"high byte", "QQ\x80=", std::nullopt, "character '\\x80' is not base64"},
    {"byte ff", "\xffQQ=", std::nullopt, "character '\\xff' is not base64"},
};
// clang-format on

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

// The cases fix which of several errors is reported. The length without blanks comes first, as in
// Q!!; then groups are taken in order, and within a group misplaced padding precedes a bad
// character, as in !Q=Q. QQ!QQ=QQ splits into QQ!Q and Q=QQ, so the '!' of the first group wins.
// Left-over bits are dropped: QR== starts with 010000 010001, whose first eight bits are 0x41.
TEST_P(Base64Decode, GivesTheBytesOrTheError) {
    const DecodeCase& c = GetParam();
    const auto got = state::decode_base64(c.text);
    if (c.bytes) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *c.bytes);
    } else {
        ASSERT_FALSE(got) << "decoded " << got->size() << " bytes";
        EXPECT_EQ(got.error().message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Decode, testing::ValuesIn(DECODE_CASES), [](const auto& info) {
    std::string name;
    // GoogleTest takes only letters, digits and underscores in a case name, and the names must
    // still differ after this replacement. The cast is needed because isalnum is undefined for
    // negative char values.
    for (char c : std::string(info.param.name)) name += std::isalnum(uint8_t(c)) ? c : '_';
    return name;
});

TEST(Base64Encode, PadsTheLastGroup) {
    EXPECT_EQ(state::encode_base64({}), "");
    EXPECT_EQ(state::encode_base64(bytes_of("A")), "QQ==");
    EXPECT_EQ(state::encode_base64(bytes_of("AB")), "QUI=");
    EXPECT_EQ(state::encode_base64(bytes_of("ABC")), "QUJD");
    // The bits 11111011 11111111 10111111 regroup as 62, 63, 62, 63, the last two characters of
    // the standard alphabet, which a URL-safe encoder would write as - and _.
    EXPECT_EQ(state::encode_base64(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

// Encoding and decoding against coreutils, on random bytes of every length
// of the last group and up to a few MiB; the decoder also reads coreutils'
// text wrapped at 76 columns.
TEST(Base64, AgreesWithCoreutils) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::mt19937_64 rng(20261217);
    // 57 bytes make 76 characters, exactly one line of coreutils' wrapped output, so 56, 57 and 58
    // lie around the first line break. (3 << 20) + 2 leaves two bytes for the last group, a large
    // text that ends in one pad.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(56), size_t(57),
                     size_t(58), size_t(4099), size_t(1) << 20, (size_t(3) << 20) + 2}) {
        SCOPED_TRACE(n);
        const Bytes bytes = random_bytes(rng, n);
        const Outcome flat = run("base64 -w0", bytes, scratch.path());
        ASSERT_EQ(flat.status, 0) << flat.err;
        const std::string ours = state::encode_base64(bytes);
        ASSERT_EQ(ours, flat.out);
        const auto back = state::decode_base64(flat.out);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == bytes);

        const Outcome wrapped = run("base64", bytes, scratch.path());
        ASSERT_EQ(wrapped.status, 0) << wrapped.err;
        const auto unwrapped = state::decode_base64(wrapped.out);
        ASSERT_TRUE(unwrapped) << unwrapped.error().message();
        EXPECT_TRUE(*unwrapped == bytes);

        const Outcome decoded = run("base64 -d", bytes_of(ours), scratch.path());
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_TRUE(to_bytes(decoded.out) == bytes);
    }
}

// ---- fingerprint ----

TEST(Fingerprint, OfNothingHashesTheEightZeroBytesOfTheLength) {
    // The probe's fingerprint subcommand is expected to print the same value for empty input, in
    // PROBE_CASES below, so the two must change together.
    EXPECT_EQ(state::fingerprint({}), 0xbd60acb658c79e45u);
}

// CPython hashes bytes with SipHash-1-3, with zero keys under
// PYTHONHASHSEED=0; hashing the length in front of the data gives our
// fingerprint, except that CPython turns a hash of -1 into -2.
TEST(Fingerprint, AgreesWithCPythonSipHash13) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    // Python's hash algorithm is chosen when it is built, so it is asked for first: with another
    // one the comparisons below would fail for a reason outside our code.
    const Outcome algorithm =
        run("/usr/bin/python3 -c 'import sys; print(sys.hash_info.algorithm)'", {}, scratch.path());
    ASSERT_EQ(algorithm.status, 0) << algorithm.err;
    ASSERT_EQ(algorithm.out, "siphash13\n") << "this Python hashes with another algorithm";

    std::mt19937_64 rng(7);
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= 40; ++n)
        inputs.push_back(random_bytes(rng, n));  // every tail length, a few words
    // 256 is the first length that needs the second byte of the length word, so 255, 256 and 257
    // show whether it is packed low byte first, as Python's <Q does.
    for (size_t n : {255, 256, 257, 4096 + 5, 1 << 20}) inputs.push_back(random_bytes(rng, n));
    std::string hex;
    for (const Bytes& b : inputs) {
        // Two digits a byte and one line an input, so binary data passes through Python's text
        // input unchanged. The empty input becomes an empty line, which bytes.fromhex turns into
        // no bytes.
        for (uint8_t x : b) hex += kwo::strfmt("%02x", x);
        hex += '\n';
    }
    const Outcome python =
        run("PYTHONHASHSEED=0 /usr/bin/python3 -c '\n"
            "import struct, sys\n"
            "for line in sys.stdin:\n"
            "    data = bytes.fromhex(line.strip())\n"
            "    print(\"%016x\" % (hash(struct.pack(\"<Q\", len(data)) + data) & (2**64 - 1)))\n"
            "'",
            bytes_of(hex), scratch.path());
    ASSERT_EQ(python.status, 0) << python.err;
    std::istringstream lines(python.out);
    for (const Bytes& b : inputs) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        uint64_t ours = state::fingerprint(b);
        // Follows CPython's replacement of -1, its error mark, by -2. In unsigned terms all ones
        // becomes all ones but the lowest bit, and other hashes are left as they are.
        if (ours == ~uint64_t{0}) ours = ~uint64_t{1};
        EXPECT_EQ(line, kwo::strfmt("%016" PRIx64, ours)) << "for " << b.size() << " bytes";
    }
}

// ---- UTF-8 and JSON strings ----

struct Utf8Case {
    // An empty mended means the text is valid and must come back unchanged, so a case whose mended
    // form is itself empty cannot be written.
    std::string text, mended;
};

const std::string FFFD = "\xEF\xBF\xBD";

// clang-format off
const Utf8Case UTF8_CASES[] = {
    {"plain ASCII", ""},
    {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", ""},  // each form's ends
    {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", ""},
    {"a\x80" "b", "a" + FFFD + "b"},                                       // stray continuation
    {"\xC0\x80", FFFD + FFFD},                                             // overlong NUL
    {"\xC1\xBF", FFFD + FFFD},
    {"\xE0\x9F\xBF", FFFD + FFFD + FFFD},                                  // overlong 3-byte
    {"\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD},                       // overlong 4-byte
    {"\xED\xA0\x80", FFFD + FFFD + FFFD},                                  // surrogate
    {"\xED\x9F\xBF", ""},                                                  // U+D7FF
    {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},                       // above U+10FFFF
    {"\xF5\x80", FFFD + FFFD},
    {"\xFF", FFFD},
    {"\xF0\x9F\x98", FFFD},                                                // cut short: one mark
    {"\xF0\x9F\x98" "A", FFFD + "A"},
    {"\xE2\x82" "\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},
    {"ASCII words past eight\xFF", "ASCII words past eight" + FFFD},
};
// clang-format on

TEST(Utf8, SanitizeReplacesEachInvalidSequence) {
    // One mark replaces the longest start of a sequence that could still have become valid. F0 9F
    // 98 is such a start and gives one mark; in F0 8F BF BF the 8F cannot follow F0, so each of
    // the four bytes gets its own. The two functions must agree: a text is valid exactly when
    // mending leaves it alone.
    for (const Utf8Case& c : UTF8_CASES) {
        const std::string& want = c.mended.empty() ? c.text : c.mended;
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(state::sanitize_utf8(c.text), want);
        EXPECT_EQ(state::is_valid_utf8(c.text), c.mended.empty());
    }
}

TEST(JsonString, EscapesAndReadsBack) {
    EXPECT_EQ(state::json_string(""), "\"\"");
    EXPECT_EQ(state::json_string("hd"), "\"hd\"");
    EXPECT_EQ(state::json_string("a\"b\\c/\x7f\xC3\xA9"), "\"a\\\"b\\\\c/\x7f\xC3\xA9\"");
    EXPECT_EQ(state::json_string("\xFF"), "\"" + FFFD + "\"");

    // clang-format off
    const std::pair<const char*, std::optional<std::string>> reads[] = {
        {"\"hd\"", "hd"}, {"\"\"", ""}, {" \"a\\u0041\\n\" ", "aA\n"}, {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"hd", std::nullopt}, {"\"a", std::nullopt}, {"\"a\"b\"", std::nullopt}, {"\"\xFF\"", std::nullopt},
        {"\"a\nb\"", std::nullopt}, {"\"\\ud800\"", std::nullopt}, {"5", std::nullopt}, {"", std::nullopt},
        {"[\"a\"]", std::nullopt}, {"\"a\" \"b\"", std::nullopt},
    };
    // clang-format on
    for (const auto& [text, want] : reads) EXPECT_EQ(state::read_json_string(text), want) << text;
}

// ---- the document ----

// What the writer writes, byte for byte: floats in their shortest form, the
// non-finite ones as null, zero without a sign; every escape; text past
// ASCII as it is, invalid UTF-8 mended; the string within a string of a field.
TEST(Document, WriterOutputIsExact) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(char(c));
    state::Document doc;
    doc.version = "0.1.10";
    doc.params = {
        {"zero", 0.0f},      {"minus-zero", -0.0f}, {"neg", -3.7f},      {"tiny", 1e-05f}, {"tenth", 0.1f},
        {"nan", NaN},        {"inf", INF},          {"-inf", -INF},      {"max", FMAX},    {"big", 1e+10f},
        {"c1", int32_t(64)}, {"c2", I32_MIN},       {"none", NoValue{}},
    };
    doc.fields = {
        {"quotes", "say \"hi\" \\o/"},
        {"controls", controls + "\x7f"},
        {"utf8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"broken",
         "a\xC0\x80"
         "b"},
        {"skin", state::json_string("hd")},
        {"\xFF", "key mended"},
    };
    // The entries come in key order, not in the order given above. skin holds a JSON string as its
    // value: json_string puts quotes around hd, and the writer then escapes those quotes once
    // more. FFFD is joined on outside the raw literals because \x escapes have no effect inside
    // them.
    const std::string want =
        R"({"version":"0.1.10","params":{)"
        R"("-inf":{"f32":null},"big":{"f32":1e+10},"c1":{"i32":64},"c2":{"i32":-2147483648},)"
        R"("inf":{"f32":null},"max":{"f32":3.4028235e+38},"minus-zero":{"f32":0},"nan":{"f32":null},)"
        R"("neg":{"f32":-3.7},"none":null,"tenth":{"f32":0.1},"tiny":{"f32":1e-05},"zero":{"f32":0}},)"
        R"("fields":{"broken":"a)" +
        FFFD + FFFD +
        R"(b",)"
        R"("controls":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
        "\x7f\","
        R"("quotes":"say \"hi\" \\o/","skin":"\"hd\"",)"
        "\"utf8\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\","
        "\"" +
        FFFD + "\":\"key mended\"}}";
    EXPECT_EQ(state::write_document(doc), want);
}

TEST(Document, KeysThatMendToOneKeepTheFirst) {
    state::Document doc;
    // F0 and 80 are both invalid and mend to the same U+FFFD. Keys compare as unsigned bytes, so
    // the order is 80, EF BF BE, F0; the entry of 80 is written and the later one of F0 is left
    // out, which keeps duplicate keys out of the document.
    doc.fields = {{"\xF0", "second"}, {"\x80", "first"}, {"\xEF\xBF\xBE", "after"}};
    EXPECT_EQ(state::write_document(doc), "{\"version\":\"\",\"params\":{},\"fields\":{\"" + FFFD +
                                              "\":\"first\",\"\xEF\xBF\xBE\":\"after\"}}");
}

struct ParamCase {
    const char* json;
    ParamValue value;
};

// Bitwise for floats, so that a NaN matches a NaN and -0 differs from 0.
bool same(const ParamValue& a, const ParamValue& b) {
    if (a.index() != b.index()) return false;
    if (const float* x = std::get_if<float>(&a)) {
        const float y = std::get<float>(b);
        // NaN differs from itself under ==, and == holds between 0 and -0; both need the opposite
        // treatment here. The payload bits of a NaN are ignored.
        return std::isnan(*x) ? std::isnan(y) : std::memcmp(x, &y, sizeof y) == 0;
    }
    return a == b;
}

std::string show(const ParamValue& v) {
    if (const float* f = std::get_if<float>(&v)) return kwo::strfmt("f32 %.9g", double(*f));
    if (const int32_t* i = std::get_if<int32_t>(&v)) return kwo::strfmt("i32 %d", *i);
    return "no value";
}

// clang-format off
const ParamCase PARAM_CASES[] = {
    {R"({"f32":1.5})", 1.5f},
    {R"({"f32":0.1})", 0.1f},
    {R"({"f32":-3.7})", -3.7f},
    {R"({"f32":3})", 3.0f},
    {R"({"f32":-0.0})", -0.0f},
    {R"({"f32":16777217})", 16777216.0f},
    {R"({"f32":18446744073709551615})", 18446744073709551615.0f},
    {R"({"f32":1e39})", FMAX},
    {R"({"f32":-1e39})", -FMAX},
    {R"({"f32":null})", NaN},
    {R"({"f32":7.038531e-26})", MIDPOINT},
    {R"({"f32":-7.038531e-26})", -MIDPOINT},
    {R"({"i32":7})", int32_t(7)},
    {R"({"i32":-7})", int32_t(-7)},
    {R"({"i32":2.5})", int32_t(3)},
    {R"({"i32":-2.5})", int32_t(-3)},
    {R"({"i32":2.4999})", int32_t(2)},
    {R"({"i32":1e12})", I32_MAX},
    {R"({"i32":-9999999999})", I32_MIN},
    {R"({"i32":18446744073709551615})", I32_MAX},
    {R"({"i32":null})", NoValue{}},
    {R"({"f32":"1"})", NoValue{}},
    {R"({"f32":true})", NoValue{}},
    {R"({"f32":[1]})", NoValue{}},
    {R"({"f64":1})", NoValue{}},
    {R"({"F32":1})", NoValue{}},
    {R"({"f32":1,"i32":2})", NoValue{}},
    {R"({})", NoValue{}},
    {R"(5)", NoValue{}},
    {R"(null)", NoValue{}},
    {R"("x")", NoValue{}},
    {R"([{"f32":1}])", NoValue{}},
};
// clang-format on

TEST(Document, ReaderTakesEitherKindAndMarksTheRest) {
    // A number goes to the nearest value its kind can hold. As f32, 16777217 lies midway between
    // two floats and the tie goes to the even 16777216; 1e39 stops at FMAX. As i32, halves round
    // away from zero, so 2.5 gives 3 and -2.5 gives -3, and 1e12 stops at I32_MAX. A null is NaN
    // for f32, matching the writer's form for non-finite floats, but no value for i32.
    for (const ParamCase& c : PARAM_CASES) {
        const std::string text = std::string(R"({"params":{"p":)") + c.json + R"(},"fields":{}})";
        const auto doc = state::read_document(text);
        ASSERT_TRUE(doc) << c.json << ": " << doc.error().display();
        // A value of the wrong shape still keeps its key, with NoValue, so a caller can tell it
        // from a parameter that is absent.
        ASSERT_EQ(doc->params.size(), 1u) << c.json;
        const ParamValue& got = doc->params.at("p");
        EXPECT_TRUE(same(got, c.value)) << c.json << " gave " << show(got) << ", not " << show(c.value);
    }
}

TEST(Document, ReaderTakesTheVersionAndTextFields) {
    // The number, the object and the null among the fields are left out without failing the
    // document, and the unknown extra member is ignored. Members may come in another order than
    // the writer's, here fields first.
    const auto doc = state::read_document(
        R"( {"fields":{"b":"\"x\"","a":"","n":5,"o":{},"z":null,"u":"\u00e9\u0000"},"extra":[1,2],)"
        R"("params":{},"version":"0.1.9"} )");
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->version, "0.1.9");
    const std::map<std::string, std::string> want = {
        {"a", ""}, {"b", "\"x\""}, {"u", std::string("\xC3\xA9\0", 3)}};
    EXPECT_EQ(doc->fields, want);

    for (const char* text : {R"({"params":{},"fields":{}})", R"({"version":3,"params":{},"fields":{}})"}) {
        const auto bare = state::read_document(text);
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(bare->version, "") << text;
    }
}

struct FailCase {
    const char* name;
    std::string text;
    const char* error;
};

const char* const NOT_JSON = "the plug-in state is not valid JSON";
const char* const NO_PARAMS = "the plug-in state's \"params\" is not an object";
const char* const NO_FIELDS = "the plug-in state's \"fields\" is not an object";

// clang-format off
const FailCase FAIL_CASES[] = {
    {"empty", "", NOT_JSON},
    {"not JSON", "machine-state=QQ==", NOT_JSON},
    {"trailing garbage", R"({"params":{},"fields":{}} x)", NOT_JSON},
    {"two documents", R"({"params":{},"fields":{}}{})", NOT_JSON},
    {"trailing comma", R"({"params":{},"fields":{},})", NOT_JSON},
    {"cut short", R"({"params":{},"fields":{"a":"x"})", NOT_JSON},
    {"invalid UTF-8", "{\"params\":{},\"fields\":{\"a\":\"\xFF\"}}", NOT_JSON},
    {"lone surrogate", R"({"params":{},"fields":{"a":"\udc00"}})", NOT_JSON},
    {"number out of range", R"({"params":{"p":{"f32":1e400}},"fields":{}})", NOT_JSON},
    {"an array", R"([{"params":{},"fields":{}}])", "the plug-in state is not a JSON object"},
    {"a text", R"("{}")", "the plug-in state is not a JSON object"},
    {"no params", R"({"fields":{}})", NO_PARAMS},
    {"params an array", R"({"params":[],"fields":{}})", NO_PARAMS},
    {"params null", R"({"params":null,"fields":{}})", NO_PARAMS},
    {"no fields", R"({"params":{}})", NO_FIELDS},
    {"fields a text", R"({"params":{},"fields":"{}"})", NO_FIELDS},
    {"fields an array", R"({"params":{"p":{"i32":1}},"fields":[["a","b"]]})", NO_FIELDS},
};
// clang-format on

TEST(Document, BadDocumentsFailWhole) {
    for (const FailCase& c : FAIL_CASES) {
        const auto doc = state::read_document(c.text);
        // A bad document gives an error and no partial result. 1e400 fails here though 1e39 is
        // clamped above: the first is beyond the range of a double and is refused as a JSON
        // number, while the second overflows only the float.
        ASSERT_FALSE(doc) << c.name;
        EXPECT_EQ(doc.error().display(), c.error) << c.name;
    }
}

// Random bytes that lean towards what needs care: controls, quotes,
// backslashes, bytes past ASCII (valid sequences or not).
std::string random_text(std::mt19937_64& rng, size_t max) {
    static constexpr const char* PIECES[] = {
        "\"",           "\\",   "\n",   "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\xED\xA0\x80", "\xC0", "\x80", "\xFF", "u"};
    std::string out;
    const size_t n = rng() % (max + 1);
    // Pieces are added whole and the longest has four bytes, so the result can pass n by up to
    // three: with n = 6 and five bytes so far it can end at nine.
    while (out.size() < n) {
        // One step in three on average adds a special piece; the others add one printable
        // character from 0x20 to 0x7E. A backslash followed by u looks like the start of an
        // escape, which the writer must not let through as one.
        if (rng() % 3 == 0)
            out += PIECES[rng() % std::size(PIECES)];
        else
            out.push_back(char(' ' + rng() % 95));
    }
    return out;
}

ParamValue random_value(std::mt19937_64& rng) {
    static constexpr float FLOATS[] = {0.0f,   -0.0f,  0.1f, -3.7f,    1e-05f, 12.0f,
                                       -12.0f, 1e-45f, FMAX, MIDPOINT, NaN,    INF};
    switch (rng() % 5) {
        case 0:
            return NoValue{};
        case 1:
            return FLOATS[rng() % std::size(FLOATS)];
        case 2: {
            // Takes 32 random bits as they come, so subnormals, infinities and NaNs with odd
            // payloads can turn up; memcpy reads them as a float without breaking the aliasing
            // rules.
            const uint32_t bits = uint32_t(rng());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        case 3:
            return int32_t(rng() % 256) - 64;
        default:
            return int32_t(uint32_t(rng()));
    }
}

// Whatever the writer wrote reads back, with the fields' texts mended, and
// is written again to the same bytes.
TEST(Document, WriteReadWriteIsStable) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 300; ++round) {
        state::Document doc;
        doc.version = random_text(rng, 8);
        for (size_t n = rng() % 8; n > 0; --n) doc.params[random_text(rng, 6)] = random_value(rng);
        for (size_t n = rng() % 8; n > 0; --n) doc.fields[random_text(rng, 6)] = random_text(rng, 60);

        const std::string text = state::write_document(doc);
        const auto back = state::read_document(text);
        ASSERT_TRUE(back) << back.error().display() << "\n" << text;
        // Compares the second text with the first, not the two documents, since a round trip may
        // change a document: -0 becomes 0, infinities become NaN, and NaN does not equal itself.
        ASSERT_EQ(state::write_document(*back), text);

        EXPECT_EQ(back->version, state::sanitize_utf8(doc.version));
        // An invalid key is mended on writing and may then merge with another, so only keys valid
        // from the start can be looked up unchanged.
        for (const auto& [key, value] : doc.fields)
            if (state::is_valid_utf8(key)) {
                EXPECT_EQ(back->fields.at(key), state::sanitize_utf8(value)) << text;
            }
        for (const auto& [id, value] : doc.params) {
            if (!state::is_valid_utf8(id)) continue;
            // What the written form keeps of a float: non-finite values pass through null and
            // return as NaN, and -0 is written as 0 and loses its sign.
            ParamValue want = value;
            if (const float* f = std::get_if<float>(&value))
                want = !std::isfinite(*f) ? NaN : *f == 0 ? 0.0f : *f;
            EXPECT_TRUE(same(back->params.at(id), want))
                << show(back->params.at(id)) << " for " << show(value);
        }
    }
}

TEST(JsonString, RandomTextsReadBackMended) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = random_text(rng, 40);
        // The right side must be mended too: json_string mends invalid bytes while it writes, so
        // the original bytes do not come back.
        EXPECT_EQ(state::read_json_string(state::json_string(text)), state::sanitize_utf8(text));
    }
}

// ---- the value helpers ----

TEST(ParamValues, IntegerParametersRoundAndClamp) {
    // clang-format off
    const std::pair<ParamValue, std::optional<int32_t>> cases[] = {
        {int32_t(5), 5},    {int32_t(200), 10},  {I32_MIN, -10},
        {2.5f, 3},          {-2.5f, -3},         {-0.5f, -1},        {0.49999997f, 0},
        {9.5f, 10},         {10.5f, 10},         {1e30f, 10},        {-1e30f, -10},
        {NaN, std::nullopt}, {INF, std::nullopt}, {NoValue{}, std::nullopt},
    };
    // clang-format on
    for (const auto& [value, want] : cases) EXPECT_EQ(state::int_value(value, -10, 10), want) << show(value);
}

// An i32 is accepted for a float parameter and clamped like a float, so -99 gives -12. Infinities
// give no value instead of a limit, so -FMAX clamps to -12 but -INF does not.
TEST(ParamValues, FloatParametersClamp) {
    // clang-format off
    const std::pair<ParamValue, std::optional<float>> cases[] = {
        {-3.5f, -3.5f}, {20.0f, 12.0f}, {-FMAX, -12.0f}, {int32_t(5), 5.0f}, {int32_t(-99), -12.0f},
        {NaN, std::nullopt}, {-INF, std::nullopt}, {NoValue{}, std::nullopt},
    };
    // clang-format on
    for (const auto& [value, want] : cases)
        EXPECT_EQ(state::float_value(value, -12.0f, 12.0f), want) << show(value);
}

// ---- the probe ----

fs::path probe_path() { return KWO_SHELL_PROBE_EXE; }

struct ProbeCase {
    const char* command;  // subcommand and arguments
    std::string in, out, err;
    // 0 for success, 1 for input that cannot be decoded, 2 for a wrong command line.
    int status;
};

// clang-format off
const ProbeCase PROBE_CASES[] = {
    {"base64-encode", "hello", "aGVsbG8=", "", 0},
    {"base64-encode", "", "", "", 0},
    {"base64-decode", "aGVs\nbG8=\n", "hello", "", 0},
    {"base64-decode", std::string("AP8=", 4), std::string("\0\xff", 2), "", 0},
    {"base64-decode", "QQ=", "", "length is not a multiple of four\n", 1},
    {"base64-decode", "Q===", "", "misplaced padding\n", 1},
    {"base64-decode", "QQ\x80=", "", "character '\\x80' is not base64\n", 1},
    {"fingerprint", "", "bd60acb658c79e45\n", "", 0},
    {"base64-encode extra", "", "", "usage: kwo-shell-probe base64-encode < INPUT\n", 2},
};
// clang-format on

TEST(StateProbe, Subcommands) {
    ASSERT_TRUE(fs::exists(probe_path()))
        << "kwo-shell-probe is not built beside the tests: " << probe_path();
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    for (const ProbeCase& c : PROBE_CASES) {
        // The path is quoted but c.command is not, so the shell splits base64-encode extra into a
        // subcommand and an unwanted argument.
        const Outcome r = run("'" + probe_path().string() + "' " + c.command, bytes_of(c.in), scratch.path());
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
    // The fingerprint of a larger input, as the library computes it.
    std::mt19937_64 rng(3);
    const Bytes big = random_bytes(rng, 100000);
    const Outcome r = run("'" + probe_path().string() + "' fingerprint", big, scratch.path());
    EXPECT_EQ(r.out, kwo::strfmt("%016" PRIx64 "\n", state::fingerprint(big)));
}

}  // namespace
