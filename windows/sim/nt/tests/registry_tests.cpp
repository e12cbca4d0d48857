// The registry: keys opened and made through object attributes, values set and
// queried with Windows' answers for buffers too small for them, failures per
// key, and the .reg text read and written.
#include <cstring>

#include "windows/sim/nt/registry_text.h"
#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

// The tests append "\\Parameters" or "\\Common" to this for the kernel's own helpers, which take
// narrow strings. The Zw calls need the same path as a UTF-16 literal, so a change here must be
// made in those literals too.
constexpr const char* kService = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360";

// Each helper returns the raw NTSTATUS and asserts nothing, so a test can expect a failure as
// easily as a success. A handle from open or create belongs to the test, which closes it with
// ZwClose.
class RegistryTest : public KernelTest {
  protected:
    // ZwOpenKey or ZwCreateKey of a name, absolute or below root.
    NTSTATUS open(HANDLE* key, const char16_t* name, HANDLE root = nullptr,
                  ACCESS_MASK access = KEY_ALL_ACCESS) {
        // The attributes hold a pointer to u, not a copy, so both must live until the Zw call
        // returns.
        UNICODE_STRING u = text(name);
        OBJECT_ATTRIBUTES attributes;
        // With a null root the name has to be absolute; with a root it is taken relative to that
        // key, and a leading backslash is refused.
        InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwOpenKey(key, access, &attributes);
    }
    // disposition may stay null when a test does not care whether the key was made or only opened.
    NTSTATUS create(HANDLE* key, const char16_t* name, HANDLE root = nullptr, ULONG* disposition = nullptr) {
        UNICODE_STRING u = text(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           disposition);
    }
    NTSTATUS set_dword(HANDLE key, const char16_t* name, ULONG value) {
        UNICODE_STRING u = text(name);
        return ZwSetValueKey(key, &u, 0, REG_DWORD, &value, sizeof value);
    }
};

// The answers for "BufSize2" = dword 6 to every record class and buffer
// length that matters: the name takes 16 bytes, so the full record's data
// starts at 36 and the whole takes 40; the partial record takes 16, the basic
// one 28. Bytes a case says nothing of stay as they were (0xEE).
TEST_F(RegistryTest, QueryAnswersEveryBufferLengthAsWindowsDoes) {
    // Setting the value makes the key as well, which is why the open below finds it.
    kernel.set_registry_dword(kService, "BufSize2", 6);
    HANDLE key;
    ASSERT_EQ(open(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360"),
              STATUS_SUCCESS);
    struct Case {
        KEY_VALUE_INFORMATION_CLASS type;
        ULONG length;
        NTSTATUS status;
        // In a full record this is length minus the 20 fixed bytes, capped at 16: length 28 leaves
        // room for 8, length 39 for all 16.
        ULONG name_bytes_copied;  // of the 16
        bool data;
    };
    // Lengths sit on both sides of each limit. Below the fixed part (20 bytes for full, 12 for the
    // others) the answer is too small; from there to one byte short of the whole it is overflow.
    // At 39 the full record has its name but no data, though three of the four data bytes would
    // fit.
    const Case cases[] = {
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 0, false},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 0, false},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 0, false},
        {KeyValueFullInformation, 28, STATUS_BUFFER_OVERFLOW, 8, false},
        {KeyValueFullInformation, 39, STATUS_BUFFER_OVERFLOW, 16, false},
        {KeyValueFullInformation, 40, STATUS_SUCCESS, 16, true},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 0, false},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 0, false},
        {KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, 0, false},
        {KeyValuePartialInformation, 64, STATUS_SUCCESS, 0, true},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 0, false},
        {KeyValueBasicInformation, 28, STATUS_SUCCESS, 16, false},
    };
    const char16_t name[] = u"BufSize2";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.type << ", length " << c.length);
        unsigned char buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        // A marker no record size equals, so a call that leaves the length unset shows up.
        ULONG result = 0xDEAD;
        UNICODE_STRING u = text(u"bufsize2");  // names compare case-insensitively
        // A length of 0 goes with a null buffer, the usual way for a driver to ask for the size
        // first.
        EXPECT_EQ(ZwQueryValueKey(key, &u, c.type, c.length ? buffer : nullptr, c.length, &result), c.status);
        // The name starts here in the full and basic records. A partial record has no name, and
        // its zero name_bytes_copied makes the comparison below compare nothing.
        ULONG fixed = c.type == KeyValueFullInformation ? 20 : 12;
        // The size needed is reported whatever the status, even when nothing was written: 20 + 16
        // + 4 = 40 for full, 12 + 4 = 16 for partial, 12 + 16 = 28 for basic.
        EXPECT_EQ(result, c.type == KeyValueFullInformation      ? 40u
                          : c.type == KeyValuePartialInformation ? 16u
                                                                 : 28u);
        // Five words cover the 20 fixed bytes of the full record; the other classes are checked
        // only up to the third. Copying them out avoids reading a byte buffer through a ULONG
        // pointer.
        ULONG words[5];
        std::memcpy(words, buffer, sizeof words);
        // Too small means not even the fixed part was written, so the first word still has its
        // fill and there are no fields to check.
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(words[0], 0xEEEEEEEEu);
            continue;
        }
        // The type is the second word in all three classes, and an overflow still fills it in.
        EXPECT_EQ(words[1], static_cast<ULONG>(REG_DWORD));
        if (c.type == KeyValueFullInformation) {
            EXPECT_EQ(words[2], 36u);  // DataOffset
            EXPECT_EQ(words[3], 4u);   // DataLength
            EXPECT_EQ(words[4], 16u);  // NameLength
        } else {
            // The third word is the data length in a partial record and the name length in a basic
            // one.
            EXPECT_EQ(words[2], c.type == KeyValuePartialInformation ? 4u : 16u);
        }
        EXPECT_EQ(std::memcmp(buffer + fixed, name, c.name_bytes_copied), 0);  // the name as it was set
        // The copy must stop at the buffer's end: with length 28, eight name bytes fill 20 to 27
        // and byte 28 keeps its fill.
        if (c.name_bytes_copied < 16 && c.type != KeyValuePartialInformation) {
            EXPECT_EQ(buffer[fixed + c.name_bytes_copied], 0xEE);
        }
        if (c.type == KeyValueBasicInformation) continue;  // no data in it
        ULONG data_at = c.type == KeyValueFullInformation ? 36 : 12;
        ULONG data;
        std::memcpy(&data, buffer + data_at, 4);
        // Data is copied whole or not at all. A partial record of length 15 has room for three of
        // the four bytes, yet all four keep their fill.
        EXPECT_EQ(data, c.data ? 6u : 0xEEEEEEEEu);
    }
    ULONG result = 0xDEAD;
    UNICODE_STRING missing = text(u"MidiInLite");
    unsigned char buffer[64];
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A value that is not found leaves the length alone, unlike a buffer that is too small.
    EXPECT_EQ(result, 0xDEADu);
    ZwClose(key);
}

TEST_F(RegistryTest, KeysAreMadeBelowARootKeepingTheirCase) {
    RegistryTree services;
    // The tree ends at Services, so the service key and all below it have to be made by the calls
    // under test.
    services.create(u"SYSTEM\\CurrentControlSet\\Services");
    kernel.set_registry(services);
    HANDLE service, parameters, common, again;
    ULONG disposition = 0;
    ASSERT_EQ(open(&service, u"\\REGISTRY\\MACHINE\\system\\CurrentControlSet\\Services"), STATUS_SUCCESS);
    EXPECT_EQ(open(&again, u"Tvkd7360", service), STATUS_OBJECT_NAME_NOT_FOUND);
    // Only the last name of a path may be new. Tvkd7360 does not exist yet, so the call fails, and
    // the creation below still reports a new key, which shows that nothing was left behind.
    EXPECT_EQ(create(&again, u"Tvkd7360\\Parameters", service),
              STATUS_OBJECT_NAME_NOT_FOUND);  // one at a time
    // The handle is borrowed for the service key and closed before it is reused for Parameters;
    // otherwise the count of open keys below would not reach 0.
    ASSERT_EQ(create(&parameters, u"Tvkd7360", service, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ZwClose(parameters);
    ASSERT_EQ(create(&parameters, u"Tvkd7360\\Parameters", service, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(create(&common, u"Common", parameters, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(set_dword(common, u"BufSize2", 6), STATUS_SUCCESS);
    ZwClose(common);
    // Creating a key that exists under another case opens it, and the disposition tells the two
    // apart.
    ASSERT_EQ(create(&common, u"COMMON", parameters, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    // The set finds the existing value despite its case, so the data becomes 7 while the count
    // stays at one and the name stays as first written.
    EXPECT_EQ(set_dword(common, u"bufsize2", 7), STATUS_SUCCESS);
    for (HANDLE h : {service, parameters, common}) ZwClose(h);
    EXPECT_EQ(kernel.open_registry_keys(), 0u);

    RegistryTree tree = kernel.registry();
    // Paths in the tree start below \\Registry\\Machine, without that prefix.
    const RegistryKey* key = tree.find(u"SYSTEM\\CurrentControlSet\\Services\\TVKD7360\\parameters\\common");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->name, u"Common");
    ASSERT_EQ(key->values.size(), 1u);
    EXPECT_EQ(key->values.begin()->second.name, u"BufSize2");
    EXPECT_EQ(kernel.registry_value(std::string(kService) + "\\Parameters\\Common", "BUFSIZE2")->data,
              (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST_F(RegistryTest, NamesThatReachNoKey) {
    HANDLE key = nullptr, root;
    PDRIVER_OBJECT driver = kernel.load_driver("Tvkd7360", test_entry);  // makes its service key
    ASSERT_EQ(open(&root, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360"),
              STATUS_SUCCESS);
    // A live handle that is not a key, to tell a wrong type from a handle that does not exist.
    HANDLE thread;
    PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
    struct Case {
        const char16_t* name;
        HANDLE root;
        NTSTATUS status;
    };
    // Three kinds of refusal: a well-formed path that leads nowhere is not found, a path whose
    // leading backslash does not fit its root is bad syntax, and an empty name within or at the
    // end is invalid. MachineX shows that the prefix must match as a whole name.
    const Case cases[] = {
        {u"\\Registry\\User\\Software", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\MachineX", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\SYSTEM\\NoSuchSet\\Services", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"SYSTEM", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Parameters", root, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Registry\\Machine\\SYSTEM\\\\CurrentControlSet", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"Parameters\\", root, STATUS_OBJECT_NAME_INVALID},
        {u"Parameters", thread, STATUS_OBJECT_TYPE_MISMATCH},
        {u"Parameters", reinterpret_cast<HANDLE>(0x1234), STATUS_INVALID_HANDLE},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(open(&key, cases[i].name, cases[i].root), cases[i].status);
        // Create answers like open in every case, as none of these names has an existing parent
        // and a valid last name.
        EXPECT_EQ(create(&key, cases[i].name, cases[i].root), cases[i].status);
    }
    // Only root is counted: the failed calls left no handle open, and the thread's handle is not a
    // key.
    EXPECT_EQ(kernel.open_registry_keys(), 1u);
    // The root key itself, opened again by an empty name.
    ASSERT_EQ(open(&key, u"", root), STATUS_SUCCESS);
    ZwClose(key);
    ZwClose(root);
    ZwClose(thread);
    kernel.end_checks();  // the thread ends
    kernel.unload_driver(driver);
}

TEST_F(RegistryTest, HandlesKeepTheirAccess) {
    kernel.set_registry_dword(kService, "BufSize2", 6);
    HANDLE reader, writer;
    ASSERT_EQ(open(&reader, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360", nullptr,
                   KEY_READ),
              STATUS_SUCCESS);
    // KEY_READ covers queries but not KEY_SET_VALUE.
    EXPECT_EQ(set_dword(reader, u"BufSize2", 1), STATUS_ACCESS_DENIED);
    // The new handle gets the access asked for here, not that of the handle it was opened through,
    // so a read-only root can lead to a writer.
    ASSERT_EQ(open(&writer, u"", reader, KEY_SET_VALUE), STATUS_SUCCESS);
    EXPECT_EQ(set_dword(writer, u"BufSize2", 1), STATUS_SUCCESS);
    UNICODE_STRING name = text(u"BufSize2");
    unsigned char buffer[32];
    ULONG result;
    EXPECT_EQ(ZwQueryValueKey(writer, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryValueKey(reader, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    // The data of a partial record starts at byte 12, and a dword's low byte comes first.
    EXPECT_EQ(buffer[12], 1);
    ZwClose(reader);
    ZwClose(writer);
}

// A failure given to a key hits the calls asked for on that key only.
TEST_F(RegistryTest, FailuresHitTheirKeyAndCalls) {
    const std::string parameters = std::string(kService) + "\\Parameters";
    kernel.set_registry_dword(parameters + "\\Common", "BufSize2", 6);
    HANDLE key;
    kernel.fail_registry_key(parameters, STATUS_ACCESS_DENIED, kRegistryOpen | kRegistryCreate);
    EXPECT_EQ(open(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters"),
              STATUS_ACCESS_DENIED);
    // The failure was given for "Parameters" and still hits, so its key is matched without regard
    // to case.
    EXPECT_EQ(create(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\PARAMETERS"),
              STATUS_ACCESS_DENIED);
    // The path runs through Parameters, but only the key a call names can fail, so its child
    // opens.
    ASSERT_EQ(
        open(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common"),
        STATUS_SUCCESS);
    ZwClose(key);

    kernel.clear_failures();
    // Open is not in this mask, so the handle can still be had and the failures come from the
    // query and the set.
    kernel.fail_registry_key(parameters + "\\Common", STATUS_INSUFFICIENT_RESOURCES,
                             kRegistryQuery | kRegistrySet);
    ASSERT_EQ(
        open(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common"),
        STATUS_SUCCESS);
    UNICODE_STRING name = text(u"BufSize2");
    unsigned char buffer[32];
    ULONG result;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(set_dword(key, u"BufSize2", 1), STATUS_INSUFFICIENT_RESOURCES);
    ZwClose(key);
    // The refused set left 6 in place, and the test's own look at the value is not hit by the
    // failure.
    EXPECT_EQ(kernel.registry_value(parameters + "\\Common", "BufSize2")->data,
              (std::vector<uint8_t>{6, 0, 0, 0}));
}

// ---- The .reg text ----------------------------------------------------------

constexpr const char* kSample =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the driver's settings\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common]\r\n"
    "\"BufSize2\"=dword:10007\r\n"
    "\"MidiInLite\"=DWORD:00000001\n"
    "\n"
    "[hkey_local_machine\\SOFTWARE\\Tavrel]\n"
    "@=\"unit \\\"one\\\" at C:\\\\\"\n"
    "\"Blob\"=hex:01,2,\\\n"
    "  ff\n"
    "\"Empty\"=hex:\n"
    "\"Multi\"=hex(7):41,00,00,00,00,00\n"
    "\"Four\"=hex(4):01,00,00,00\n"
    "\"Sz\"=hex(1):41,00\n"
    "\"Ünï\"=\"été\"\n";

// Keys and values come out sorted, each parent key gets a line of its own, and the byte order
// mark, comments and carriage returns are gone. Dwords are padded to eight digits, and hex(4) of
// four bytes becomes a dword. Sz stays hex because its data has no terminating null, which the
// quoted form would add on reading.
constexpr const char* kSampleWritten =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel]\n"
    "@=\"unit \\\"one\\\" at C:\\\\\"\n"
    "\"Blob\"=hex:01,02,ff\n"
    "\"Empty\"=hex:\n"
    "\"Four\"=dword:00000001\n"
    "\"Multi\"=hex(7):41,00,00,00,00,00\n"
    "\"Sz\"=hex(1):41,00\n"
    "\"Ünï\"=\"été\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common]\n"
    "\"BufSize2\"=dword:00010007\n"
    "\"MidiInLite\"=dword:00000001\n"
    "\n";

TEST(RegistryText, ReadsTheSubsetAndWritesItInOrder) {
    RegistryTree tree;
    ASSERT_TRUE(read_registry_text(kSample, tree)) << read_registry_text(kSample, tree).error().display();
    const RegistryKey* tavrel = tree.find(u"SOFTWARE\\Tavrel");
    ASSERT_NE(tavrel, nullptr);
    std::u16string unit = u"unit \"one\" at C:\\";
    std::vector<uint8_t> sz;
    // Strings are stored as little-endian UTF-16 with their terminating null, so the null is
    // appended before the split into bytes.
    for (char16_t c : unit + u'\0') {
        sz.push_back(static_cast<uint8_t>(c));
        sz.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The text's @ is the value with the empty name.
    EXPECT_EQ(*tavrel->value(u""), (RegistryValue{u"", REG_SZ, sz}));
    // The lone digit 2 reads as one byte, and the backslash carries the data on to the next line.
    EXPECT_EQ(*tavrel->value(u"blob"), (RegistryValue{u"Blob", REG_BINARY, {1, 2, 0xFF}}));
    EXPECT_EQ(*tavrel->value(u"Multi"), (RegistryValue{u"Multi", REG_MULTI_SZ, {0x41, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(*tavrel->value(u"Ünï"), (RegistryValue{u"Ünï", REG_SZ, {0xE9, 0, 't', 0, 0xE9, 0, 0, 0}}));
    EXPECT_EQ(write_registry_text(tree), kSampleWritten);
    RegistryTree again;
    ASSERT_TRUE(read_registry_text(write_registry_text(tree), again));
    // What is written reads back as an equal tree, so no type or byte is lost on the way.
    EXPECT_EQ(again, tree);
}

// Bad input: an error naming the line, and the tree as it was.
TEST(RegistryText, RefusesWhatItDoesNotTakeAndKeepsTheTree) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "an empty file, not a registry file"},
        {"REGEDIT5\n", "line 1: not a registry file"},
        {"REGEDIT4\n\"a\"=dword:1\n", "line 2: a value before the first key"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", "line 2: a key outside HKEY_LOCAL_MACHINE"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINEX]\n", "line 2: a key outside HKEY_LOCAL_MACHINE"},
        {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n", "line 2: a key deletion"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", "line 2: a key line without its closing ]"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 2: a key path with an empty name"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\n\"a\"=dword:123456789\n", "line 4: a dword that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:\n", "line 3: a dword that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:1,\n", "line 3: hex data that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:123\n", "line 3: hex data that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex(x):00\n", "line 3: a value type that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\\n\"\n", "line 3: a backslash in a string"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\n", "line 3: a string without its closing quote"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\" x\n", "line 3: text after a string value"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=-\n", "line 3: a value that is neither"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\" =dword:1\n", "line 3: a value name not followed by ="},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"\xC3\x28\"=dword:1\n", "line 3: a string that is not UTF-8"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:01,\\\n\\\n02\n\"b\"\n", "line 6: a value name not"},
        {"REGEDIT4\r[HKEY_LOCAL_MACHINE\\A]\n", "line 1: a carriage return without its line feed"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nvalue\n", "line 3: neither a key, a value nor a comment"},
    };
    RegistryTree tree;
    // The tree starts out filled, so a failed read that cleared it or added a key would show
    // against the copy.
    ASSERT_TRUE(read_registry_text(kSample, tree));
    const RegistryTree before = tree;
    for (auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        kwo::Status status = read_registry_text(input, tree);
        ASSERT_FALSE(status);
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(status.error().display().rfind(message, 0), 0u) << status.error().display();
        EXPECT_EQ(tree, before);
    }
}

TEST(RegistryText, UnicodeBothWays) {
    std::u16string out;
    // One character for each UTF-8 length from one to four bytes; the last becomes a surrogate
    // pair in UTF-16.
    EXPECT_TRUE(utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9", &out));
    EXPECT_EQ(out, u"aé€\U0001F3B9");
    EXPECT_EQ(utf16_to_utf8(out), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9");
    // In order: two overlong forms, an encoded surrogate, a code point above U+10FFFF, a sequence
    // cut short and a continuation byte on its own.
    for (const char* bad :
         {"\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
        EXPECT_FALSE(utf8_to_utf16(bad, &out)) << bad;
    // A surrogate without its partner has no UTF-8 form and comes out as U+FFFD, not as an error.
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST_F(RegistryTest, KernelLoadsAndWritesTheText) {
    ASSERT_TRUE(kernel.load_registry_text(kSample));
    // The sample's dword:10007 is hexadecimal, 0x00010007, so its bytes are 7, 0, 1, 0.
    EXPECT_EQ(kernel.registry_value(std::string(kService) + "\\Parameters\\Common", "BufSize2")->data,
              (std::vector<uint8_t>{7, 0, 1, 0}));
    EXPECT_EQ(kernel.registry_text(), kSampleWritten);
    // The key line is good and the line after it is not; the load is all or nothing, so B must not
    // appear.
    EXPECT_FALSE(kernel.load_registry_text("REGEDIT4\n[HKEY_LOCAL_MACHINE\\B]\nx\n"));
    EXPECT_FALSE(kernel.registry_key_exists("B"));
    // The keys loaded before the failed text are still there.
    EXPECT_TRUE(kernel.registry_key_exists("\\Registry\\Machine\\software\\TAVREL"));
}

}  // namespace
}  // namespace winsim::test
