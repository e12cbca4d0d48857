/*
 * Runs registration and unregistration against a registry in memory and compares its whole text
 * dump with the expected one. The dump shows keys, values and their NULs, so a stray or missing
 * entry fails a test. Later tests make chosen registry calls fail and check both the answer and
 * that the remaining steps still ran. The count of open handles shows whether the steps closed the
 * keys they opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "windows/asio/asio_registration.h"
#include "windows/asio/tests/memory_registry.h"

namespace asio {
namespace {

constexpr const char* kServer = "C:\\windows\\system32\\Tvlx7360.dll";
// Must spell the same class id as kAsioNames, which the registration itself uses; the dump is
// compared as text.
constexpr const char* kClassKey = "HKCR\\CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}";

// What a registration writes into an empty registry, byte for byte (values
// carry their NUL).
const std::string kRegistered = std::string("HKCR\n") + "HKCR\\CLSID\n" + kClassKey + "\n" +
                                "  @=Tavrel Q-FORMA NQ\\x00\n" + kClassKey + "\\InprocServer32\n" +
                                "  @=C:\\windows\\system32\\Tvlx7360.dll\\x00\n" + "  ThreadingModel=Apartment\\x00\n" +
                                "HKLM\n" + "HKLM\\SOFTWARE\n" + "HKLM\\SOFTWARE\\ASIO\n" +
                                "HKLM\\SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ\n" +
                                "  CLSID={9926DBC4-2B13-4660-A435-188B467C8A85}\\x00\n" +
                                "  Description=Tavrel Q-FORMA NQ\\x00\n";

// Registering twice must change nothing, since a host or installer may run it over an existing
// installation.
TEST(AsioRegistration, WritesTheEntriesByteForByteAndAgain) {
    MemoryRegistry registry;
    EXPECT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
    EXPECT_EQ(registry.Dump(), kRegistered);
    EXPECT_EQ(registry.open_handles(), 0);
    // The second run finds its own server, rewrites the class key and the
    // driver's entry with the same values.
    EXPECT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
    EXPECT_EQ(registry.Dump(), kRegistered);
    EXPECT_EQ(registry.open_handles(), 0);
}

// The whole path decides, without regard to case. The same file name in another folder, or another
// file in the same folder, counts as a different server and keeps its class key.
TEST(AsioRegistration, ClassKeyOfAnotherServerIsKeptAndOfTheSameInOtherCaseReplaced) {
    // clang-format off
    const struct { const char* server; bool kept; } cases[] = {
        {"D:\\copy\\Tvlx7360.dll", true},
        {"C:\\windows\\system32\\Tvlx6360.dll", true},
        {"c:\\WINDOWS\\System32\\TVLX7360.DLL", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        MemoryRegistry registry;
        // The class key starts with a foreign description and threading model, so the dump tells a
        // kept key from a rewritten one.
        registry.Put(kClassKey, "", "Someone else", true);
        registry.Put(std::string(kClassKey) + "\\InprocServer32", "", std::string(c.server) + '\0', true);
        registry.Put(std::string(kClassKey) + "\\InprocServer32", "ThreadingModel", std::string("Both") + '\0', true);
        const std::string before = registry.Dump();
        EXPECT_EQ(RegisterServer(registry, kAsioNames, kServer), 0) << c.server;
        const std::string after = registry.Dump();
        if (c.kept) {
            // The class key as it was; the driver's entry written.
            EXPECT_EQ(after.substr(0, after.find("HKLM")), before.substr(0, before.find("HKLM"))) << c.server;
            // The dump lists HKCR before HKLM, so cutting at "HKLM" separates the class key from
            // the driver's entry, which is written even when the class key is kept.
            EXPECT_EQ(after.substr(after.find("HKLM")), kRegistered.substr(kRegistered.find("HKLM"))) << c.server;
        } else {
            // Equality with the full dump also proves that the old "Both" was replaced by
            // "Apartment".
            EXPECT_EQ(after, kRegistered) << c.server;
        }
    }
}

TEST(AsioRegistration, UnreadableServerNamesNoOtherFile) {
    MemoryRegistry registry;
    // Without an InprocServer32 key there is no server to compare, so the class key counts as free
    // to replace, and its old subkeys must go too.
    registry.Put(std::string(kClassKey) + "\\Old\\Deeper", "x", "y", true);
    EXPECT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
    EXPECT_EQ(registry.Dump(), kRegistered);
}

TEST(AsioRegistration, DriverEntryWithValuesAndSubkeysIsReplacedByTwoValues) {
    MemoryRegistry registry;
    const std::string entry = "HKLM\\SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ";
    registry.Put(entry, "CLSID", std::string("{00000000-0000-0000-0000-000000000000}") + '\0', true);
    registry.Put(entry, "Extra", "1", true);
    // Three levels of subkeys make the deletion descend, as a key can only go once its own subkeys
    // have gone.
    registry.Put(entry + "\\Sub\\Sub2\\Sub3", "v", "w", true);
    registry.Put(entry + "\\Other");
    registry.Put("HKLM\\SOFTWARE\\ASIO\\Another Driver", "CLSID", std::string("{1}") + '\0', true);
    EXPECT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
    const std::string dump = registry.Dump();
    // The other driver stays; ours holds exactly its two values.
    std::string wanted = kRegistered;
    // The dump is sorted by name, so "Another Driver" belongs just before "Tavrel".
    wanted.insert(wanted.find("HKLM\\SOFTWARE\\ASIO\\Tavrel"),
                  "HKLM\\SOFTWARE\\ASIO\\Another Driver\n  CLSID={1}\\x00\n");
    EXPECT_EQ(dump, wanted);
}

TEST(AsioRegistration, UnregisterWithAndWithoutTheAsioList) {
    {
        MemoryRegistry registry;
        ASSERT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
        registry.Put("HKLM\\SOFTWARE\\ASIO\\Another Driver");
        EXPECT_EQ(UnregisterServer(registry, kAsioNames), 0);
        // Only the two entries themselves are removed; the shared parents CLSID and ASIO stay, as
        // does the other driver.
        EXPECT_EQ(registry.Dump(), "HKCR\nHKCR\\CLSID\nHKLM\nHKLM\\SOFTWARE\nHKLM\\SOFTWARE\\ASIO\n"
                                   "HKLM\\SOFTWARE\\ASIO\\Another Driver\n");
        // Nothing left to remove: still S_OK.
        EXPECT_EQ(UnregisterServer(registry, kAsioNames), 0);
    }
    {
        // A class key naming any file goes; no SOFTWARE\ASIO: S_OK.
        MemoryRegistry registry;
        // The server named here is not ours: unregistration, unlike registration, does not compare
        // paths.
        registry.Put(std::string(kClassKey) + "\\InprocServer32", "", std::string("D:\\x.dll") + '\0', true);
        EXPECT_EQ(UnregisterServer(registry, kAsioNames), 0);
        EXPECT_EQ(registry.Dump(), "HKCR\nHKCR\\CLSID\nHKLM\n");
        EXPECT_EQ(registry.open_handles(), 0);
    }
}

// Whether a failure of this call must be the answer: the calls that write or
// delete, the deletions' opens and enumerations, and an "exists" open that
// fails for another reason than a missing key. Reading the class key's
// server and closing a key are not.
bool Counts(const MemoryRegistry::Call& call) {
    if (call.kind == "Query" || call.kind == "Close") {
        return false;
    }
    // Separates opens by their access mask: one with kKeyRead (0x20019) does not count, while a
    // deletion's open with kKeyDeleteAccess (0x2001F) does.
    return !(call.kind == "Open" && call.access == kKeyRead);
}

// A clean run first records the calls; then each is made to fail once, on a freshly prepared
// registry. The recorded list tells which call failed and so what the answer must be.
TEST(AsioRegistration, EveryCallFailedInTurnIsTheAnswerAndTheStepsAfterItRun) {
    // Over an empty registry and over an earlier registration (which the
    // steps delete first), for registration and unregistration.
    for (const bool earlier : {false, true}) {
        for (const bool unregister : {false, true}) {
            auto prepare = [&](MemoryRegistry& registry) {
                if (earlier) {
                    RegisterServer(registry, kAsioNames, kServer);
                    // A subkey that registration does not write makes the deletion go one level
                    // deeper, which adds its opens, enumerations and deletions to the calls under
                    // test.
                    registry.Put(std::string(kClassKey) + "\\InprocServer32\\Sub");
                }
            };
            auto run = [&](MemoryRegistry& registry) {
                // The registry also recorded the calls of `prepare`; `skip` marks where those of
                // the run begin.
                const size_t skip = registry.calls().size();
                const int32_t result =
                    unregister ? UnregisterServer(registry, kAsioNames) : RegisterServer(registry, kAsioNames, kServer);
                return std::pair{result, skip};
            };
            MemoryRegistry clean;
            prepare(clean);
            const auto [clean_result, clean_skip] = run(clean);
            ASSERT_EQ(clean_result, 0);
            const std::vector<MemoryRegistry::Call> calls(clean.calls().begin() + clean_skip, clean.calls().end());
            ASSERT_GE(calls.size(), 2u);
            // Some runs never get to the driver's entry even without a failure, such as
            // unregistering when there is no ASIO list; those must not be expected to reach it
            // below.
            const bool clean_reached = std::any_of(calls.begin(), calls.end(), [](const auto& call) {
                return call.target.find("SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ") != std::string::npos;
            });
            for (size_t i = 0; i < calls.size(); ++i) {
                MemoryRegistry registry;
                prepare(registry);
                // A code of its own for each call, so the answer shows which failure was reported.
                // Starting at 1000 keeps clear of 2 and 259, which the steps treat as ordinary
                // outcomes.
                const long error = 1000 + static_cast<long>(i);
                // Calls are numbered from 1 over the registry's whole life: after 5 calls of
                // preparation, i = 0 fails call 6.
                registry.FailCall(static_cast<int>(registry.calls().size() + i + 1), error);
                const auto [result, skip] = run(registry);
                const std::string what = std::string(earlier ? "over a registration, " : "empty, ") +
                                         (unregister ? "unregister, " : "register, ") + "call " + std::to_string(i) +
                                         " " + calls[i].kind + " " + calls[i].target;
                EXPECT_EQ(result, Counts(calls[i]) ? HresultFromWin32(error) : 0) << what;
                // The driver entry's step still ran, unless the failure was
                // its own key's making.
                const auto& made = registry.calls();
                const bool reached = std::any_of(made.begin() + skip, made.end(), [&](const auto& call) {
                    return call.target.find("SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ") != std::string::npos;
                });
                // If unregistration cannot open the ASIO list, it has no parent key through which
                // to reach the driver's entry.
                const bool list_gone = unregister && calls[i].kind == "Open" && calls[i].target == "HKLM\\SOFTWARE\\ASIO";
                if (clean_reached && !list_gone && calls[i].target.find("Tavrel") == std::string::npos) {
                    EXPECT_TRUE(reached) << what;
                }
                // A close made to fail may leave its key counted as open, so the balance is
                // checked for the other calls only.
                if (calls[i].kind != "Close") {
                    EXPECT_EQ(registry.open_handles(), 0) << what;
                }
            }
        }
    }
}

// The error of the deepest deletion must come back through each level to the answer, though the
// step for the driver's entry runs in between.
TEST(AsioRegistration, DeletionFailingThreeLevelsDownPassesUp) {
    for (const bool unregister : {false, true}) {
        MemoryRegistry registry;
        ASSERT_EQ(RegisterServer(registry, kAsioNames, kServer), 0);
        registry.Put(std::string(kClassKey) + "\\A\\B\\C");
        registry.FailDeleteOf("C", 1234);
        const int32_t result =
            unregister ? UnregisterServer(registry, kAsioNames) : RegisterServer(registry, kAsioNames, kServer);
        EXPECT_EQ(result, HresultFromWin32(1234)) << unregister;
        // The class key is still there, and the driver entry's step ran.
        EXPECT_NE(registry.Dump().find(std::string(kClassKey) + "\\A\\B\\C\n"), std::string::npos);
        // Registration has written the driver's entry and unregistration has removed it, each in
        // spite of the failure in the class key.
        EXPECT_EQ(registry.Dump().find("ASIO\\Tavrel") != std::string::npos, !unregister);
        EXPECT_EQ(registry.open_handles(), 0);
    }
}

TEST(AsioRegistration, ServerPathInTheSystemFolder) {
    char path[64];
    // clang-format off
    const struct { const char* directory; const char* path; } cases[] = {
        {"C:\\windows\\system32", "C:\\windows\\system32\\Tvlx7360.dll"},
        {"C:\\", "C:\\Tvlx7360.dll"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The second case already ends in a backslash, as a root folder does, and must not get
        // another.
        ASSERT_TRUE(BuildServerPath(path, sizeof path, c.directory, "Tvlx7360.dll"));
        EXPECT_STREQ(path, c.path);
    }
    // The full path takes 32 characters and a NUL, 33 bytes; 20 hold just the folder's 19 and its
    // NUL.
    EXPECT_FALSE(BuildServerPath(path, 20, "C:\\windows\\system32", "Tvlx7360.dll"));
    // 1021 is 0x3FD, which goes into the low 16 bits under 0x80070000.
    EXPECT_EQ(HresultFromWin32(1021), static_cast<int32_t>(0x800703FD));
}

}  // namespace
}  // namespace asio
