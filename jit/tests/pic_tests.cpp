// The compiler inside a dlopen'ed module compiles and runs a block.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

TEST(PositionIndependence, AModuleWithTheCompilerRunsACompiledBlock) {
    void* handle = dlopen(JIT_PIC_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Run = std::uint32_t (*)();
    auto run = reinterpret_cast<Run>(dlsym(handle, "jit_pic_run_one_block"));
    ASSERT_NE(run, nullptr) << dlerror();
    EXPECT_EQ(run(), (5u + 3u) << 2);
    dlclose(handle);
}
