/*
 * Starts a kernel, does nothing, and expects empty end checks.
 */
#include <gtest/gtest.h>

#include "windows/sim/nt/kernel.h"

TEST(Smoke, KernelStartsAndEndsClean) {
  winsim::Kernel kernel;
  EXPECT_TRUE(kernel.end_checks().empty());
}
