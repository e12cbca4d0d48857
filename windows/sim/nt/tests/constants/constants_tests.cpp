// Every constant of the stand-ins that crosses to user mode, a bus or another
// driver, and every interface id, has the value of mingw-w64's DDK headers,
// taken at build time through the cross compiler's preprocessor
// (constants/ddk_values.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "windows/sim/portcls/portcls.h"
#include "windows/sim/usb/usb.h"

namespace {

struct DdkValue {
    const char* name;
    unsigned long long value;
    bool found;
};
struct StandInValue {
    const char* name;
    unsigned long long value;
};
struct DdkGuid {
    const char* name;
    GUID ddk;
    bool ddk_found;
    GUID user_mode;  // the same id as the user-mode headers define it
    bool user_mode_found;
};
struct Layout {
    const char* name;  // "TYPE.FIELD" or "sizeof(TYPE)"
    unsigned ddk;
    unsigned stand_in;
    bool found;
};
struct StandInGuid {
    const char* name;
    const GUID* value;
};

const DdkValue kDdkValues[] = {
#include "ddk_values.inc"
};
const StandInValue kStandInValues[] = {
#include "stand_in_values.inc"
};
const DdkGuid kDdkGuids[] = {
#include "ddk_guids.inc"
};
const StandInGuid kStandInGuids[] = {
#include "stand_in_guids.inc"
};
const Layout kLayout[] = {
#include "layout.inc"
};

// Sizes in pointer-sized words: the DDK's value is the i686 image's.
bool pointer_sized(const std::string& name) { return name == "PORT_CLASS_DEVICE_EXTENSION_SIZE"; }

// Where mingw-w64's DDK headers are wrong, the user-mode headers are the
// reference: ddk/punknown.h gives IID_IUnknown with its Data4 bytes shifted
// (00000000-0000-0000-0000-C00000000046).
bool ddk_known_wrong(const std::string& name) { return name == "IID_IUnknown"; }

std::string text(const GUID& g) {
    char out[64];
    std::snprintf(out, sizeof out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return out;
}

TEST(Constants, EveryValueIsTheDdksOwn) {
    static_assert(std::size(kDdkValues) == std::size(kStandInValues));
    EXPECT_GE(std::size(kDdkValues), 150u);  // the stand-in's headers were read
    for (size_t i = 0; i < std::size(kDdkValues); i++) {
        const DdkValue& ddk = kDdkValues[i];
        ASSERT_STREQ(ddk.name, kStandInValues[i].name);
        if (!ddk.found) {
            ADD_FAILURE() << ddk.name << " is not in mingw-w64's DDK headers";
            continue;
        }
        unsigned long long expected = pointer_sized(ddk.name) ? ddk.value / 4 * sizeof(void*) : ddk.value;
        EXPECT_EQ(kStandInValues[i].value, expected) << ddk.name;
    }
}

TEST(Constants, EveryInterfaceIdIsTheDdksOwn) {
    static_assert(std::size(kDdkGuids) == std::size(kStandInGuids));
    for (size_t i = 0; i < std::size(kDdkGuids); i++) {
        const DdkGuid& ddk = kDdkGuids[i];
        ASSERT_STREQ(ddk.name, kStandInGuids[i].name);
        ASSERT_TRUE(ddk.ddk_found) << ddk.name << " is not in mingw-w64's DDK headers";
        const GUID& ours = *kStandInGuids[i].value;
        if (ddk_known_wrong(ddk.name)) {
            ASSERT_TRUE(ddk.user_mode_found) << ddk.name;
            EXPECT_EQ(text(ours), text(ddk.user_mode)) << ddk.name;
            EXPECT_NE(text(ddk.ddk), text(ddk.user_mode))
                << ddk.name << ": mingw-w64's DDK headers are right now";
        } else {
            EXPECT_EQ(text(ours), text(ddk.ddk)) << ddk.name;
        }
    }
}

// The USB driver interface's structures, as the i686 image lays them out from
// the DDK's headers and from the stand-in's: the same field order and types,
// so the Linux build's own layout is that of a 64-bit Windows build.
TEST(Constants, UsbStructuresAreLaidOutAsTheDdksOwn) {
    EXPECT_GE(std::size(kLayout), 90u);
    for (const Layout& field : kLayout) {
        ASSERT_TRUE(field.found) << "the layout probe failed (see the build's output)";
        EXPECT_EQ(field.stand_in, field.ddk) << field.name;
    }
}

}  // namespace
