// Memory below 4 GiB: every byte of the area is reached through its 32-bit
// flat address, and two areas never overlap.
#include <gtest/gtest.h>

#include <cstdint>

#include "windows/sim/nt/low_memory.h"

namespace winsim {
namespace {

uint8_t* from_flat(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

TEST(LowMemoryTest, FlatAddressesReachEveryByteOfTheArea) {
    LowMemory area(10000);
    ASSERT_GE(area.size(), 10000u);
    EXPECT_EQ(area.size() % 4096, 0u);
    EXPECT_LT(reinterpret_cast<uintptr_t>(area.data()) + area.size(), uint64_t{1} << 32);
    for (size_t i = 0; i < area.size(); ++i) ASSERT_EQ(area.data()[i], 0) << "byte " << i;
    for (size_t i = 0; i < area.size(); i += 997) {
        from_flat(area.address(i))[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(area.data()[i], static_cast<uint8_t>(i));
    }
}

TEST(LowMemoryTest, AreasAreApartAndAtLeastAPage) {
    LowMemory a(1), b(1);
    EXPECT_EQ(a.size(), 4096u);
    uint64_t a0 = a.address(), b0 = b.address();
    EXPECT_TRUE(a0 + a.size() <= b0 || b0 + b.size() <= a0);
}

}  // namespace
}  // namespace winsim
