// The ASIO requests a host sends before it has a client: the buffer sizes of the active and pending BufSize,
// the latencies (word [0] left as sent) and the vendor request in the unit's traffic.
#include <gmock/gmock.h>

#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

// Each test plugs in unit 1 and runs a script in which a line starting with "=" is the reply
// expected to the command above it; a request given only len= goes out with zero words.
class AsioRequestTest : public KernelTest {};

// With a stream running, the 0x2221EF request that changes BufSize from 4 to 7 is only held: its
// last reply word is 1, 0x222133 still answers 432 and 0x22214F already 1440. Once the stream
// count falls to 0, both answer 1440, the output latency goes from 353 to 3043, and 0x22213B
// reports 2 bytes per sample.
TEST_F(AsioRequestTest, SizesFollowTheActiveAndPendingBufSizeUntilTheLastStop) {
    ASSERT_NE(plug_running(1), nullptr);
    run_script(R"(
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        ioctl a 0x222133 len=16
        = ioctl a 0x00222133 status=0x00000000 info=16 432 9072 432 432
        ioctl a 0x22212B len=12 0x55 1 2
        = ioctl a 0x0022212B status=0x00000000 info=12 85 207 353
        stream start 1
        = stream start 1 count=1
        ioctl a 0x2221EF len=36 1 7 0 1 0 1 0 0
        = ioctl a 0x002221EF status=0x00000000 info=36 1 7 0 1 0 1 0 0 1
        ioctl a 0x222133 len=16
        = ioctl a 0x00222133 status=0x00000000 info=16 432 9072 432 432
        ioctl a 0x22214F len=16
        = ioctl a 0x0022214F status=0x00000000 info=16 1440 8640 1440 1440
        stream stop 1
        = stream stop 1 count=0
        ioctl a 0x222133 len=16
        = ioctl a 0x00222133 status=0x00000000 info=16 1440 8640 1440 1440
        ioctl a 0x22214F len=16
        = ioctl a 0x0022214F status=0x00000000 info=16 1440 8640 1440 1440
        ioctl a 0x22212B len=12
        = ioctl a 0x0022212B status=0x00000000 info=12 0 207 3043
        ioctl a 0x22213B len=8
        = ioctl a 0x0022213B status=0x00000000 info=8 0 2
    )");
}

// The first traffic call's result is dropped so that the closing match sees the vendor request
// alone.
TEST_F(AsioRequestTest, TheVendorRequestCarriesTheLow16BitsOfItsWord) {
    ASSERT_NE(plug_running(1), nullptr);
    traffic(1);
    run_script(R"(
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        ioctl a 0x222147 len=8 0 0x12345
        = ioctl a 0x00222147 status=0x00000000 info=8 0 74565
    )");
    // 0x12345 is cut to 0x2345, or 9029, on the wire, while the reply above keeps all of 74565.
    EXPECT_THAT(traffic(1),
                ::testing::ElementsAre("vendor request=2 value=9029 index=0 -> status=0x00000000"));
}

}  // namespace
}  // namespace tvkd_test
