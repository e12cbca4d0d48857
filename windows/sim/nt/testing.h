// A GoogleTest fixture over the simulated kernel: each test gets a fresh
// kernel, and its end checks run when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/sim/nt/kernel.h"

namespace winsim {

class KernelTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(kernel.end_checks(), std::vector<std::string>{}); }

    Kernel kernel;
};

}  // namespace winsim
