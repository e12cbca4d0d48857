// Per BufSize: the length of one USB transfer, and the transfers kept in
// flight from a stream's start. Plain C++ with fixed-width types, so that the
// settings program reads the same table as the kernel.
#pragma once

#include <stdint.h>

constexpr int32_t kBufSizeCount = 8;
struct BufSizeTable {
    int32_t Milliseconds[kBufSizeCount];
    int32_t InFlight[kBufSizeCount];
};
constexpr BufSizeTable kBufSizeTable = {{1, 1, 2, 2, 3, 4, 6, 10}, {2, 3, 2, 3, 3, 4, 5, 7}};
