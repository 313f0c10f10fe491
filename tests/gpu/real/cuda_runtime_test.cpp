// The nvcc build with the real CUDA runtime. On a machine without a driver or
// a GPU every call fails with the runtime's own text, and the client goes on.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/backend_table.h"
#include "tests/gpu/kernels/test_kernels.h"

namespace {

bool have_gpu()
{
    uint64_t count = 0;
    return gpu::client_backend_table()->get_device_count(&count) == nullptr && count > 0;
}

TEST(RealRuntime, WithoutDriverSlotZeroGivesTheRuntimeText)
{
    if (have_gpu())
        GTEST_SKIP() << "this machine has a CUDA device";
    const GPUBackendTable* t = gpu::client_backend_table();
    uint64_t count = 0xABCDEF;
    const char* text = t->get_device_count(&count);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(count, 0xABCDEFu);

    GPUDeviceInfo info;
    std::memset(&info, 0x33, sizeof(info));
    EXPECT_NE(t->get_device_info(0, &info), nullptr);
    EXPECT_EQ(info.total_memory, 0x3333333333333333ull);
    uint64_t free_bytes = 7;
    EXPECT_NE(t->get_free_device_memory(0, &free_bytes), nullptr);
    EXPECT_EQ(free_bytes, 7u);
}

TEST(RealRuntime, TestKernelsBuiltByNvccReportTheMissingDevice)
{
    std::vector<uint32_t> in(64, 1), out(64);
    const char* text = gpu::test::run_rotate(in.data(), 64, true, out.data());
    if (have_gpu()) {
        ASSERT_EQ(text, nullptr);
        EXPECT_EQ(out[0], 1u);
    } else {
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
    }
}

}  // namespace
