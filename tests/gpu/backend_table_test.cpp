// The client's backend table on the emulated runtime: the slot conventions,
// the device queries and the stream objects' lifecycle.

#include "gpu/backend_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/backend_contexts.h"
#include "gpu/emu/emu_device.h"
#include "gpu/slot_guard.h"

namespace {

const GPUBackendTable& T() { return *gpu::client_backend_table(); }

class BackendTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::DeviceConfig a;
        a.name = std::string(255, 'N');  // the longest name the properties hold
        a.total_memory = 1ull << 30;
        gpu::emu::DeviceConfig b;
        b.name = std::string(300, 'M');  // truncated by the runtime
        for (int i = 0; i < 16; ++i)
            b.uuid[i] = uint8_t(i * 17);
        b.total_memory = 5ull << 30;
        gpu::emu::set_devices({a, b});
    }
    void TearDown() override { gpu::emu::reset(); }
};

TEST_F(BackendTable, NoSlotIsNull)
{
    const void* const* slots = reinterpret_cast<const void* const*>(&T());
    for (unsigned i = 0; i < slot_count; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(gpu::client_backend_table(), gpu::client_backend_table());
    // The table is preceded by its two zero words; its address is the table's.
    const GPUBackendTableImage& image = gpu::client_backend_table_image();
    EXPECT_EQ(image.leading_zeros[0], 0u);
    EXPECT_EQ(image.leading_zeros[1], 0u);
    EXPECT_EQ(&image.table, gpu::client_backend_table());
    EXPECT_EQ(reinterpret_cast<const char*>(gpu::client_backend_table()) - reinterpret_cast<const char*>(&image), 16);
}

TEST_F(BackendTable, DeviceCountAndInfo)
{
    uint64_t count = 77;
    EXPECT_EQ(T().get_device_count(&count), nullptr);
    EXPECT_EQ(count, 2u);

    GPUDeviceInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(T().get_device_info(0, &info), nullptr);
    EXPECT_EQ(std::string(info.name), std::string(255, 'N'));
    EXPECT_EQ(info.name[255], '\0');
    EXPECT_EQ(std::string(info.uuid, 32), "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    EXPECT_EQ(info.total_memory, 1ull << 30);

    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(T().get_device_info(1, &info), nullptr);
    EXPECT_EQ(std::string(info.name), std::string(255, 'M'));
    // Every byte of the uuid field is a digit: no NUL, and the next field follows.
    EXPECT_EQ(std::string(info.uuid, 32), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(info.total_memory, 5ull << 30);
}

TEST_F(BackendTable, FailedQueriesReturnTheRuntimeTextAndLeaveOutAlone)
{
    GPUDeviceInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    const char* text = T().get_device_info(2, &info);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, cudaGetErrorString(cudaErrorInvalidDevice));
    EXPECT_EQ(info.total_memory, 0x5A5A5A5A5A5A5A5Aull);

    uint64_t out = 42;
    EXPECT_STREQ(T().get_free_device_memory(-1, &out), cudaGetErrorString(cudaErrorInvalidDevice));
    gpu::emu::fail_call(gpu::emu::Call::mem_get_info, cudaErrorUnknown);
    EXPECT_STREQ(T().get_free_device_memory(0, &out), cudaGetErrorString(cudaErrorUnknown));
    EXPECT_EQ(out, 42u);

    // No device: the emulated runtime writes 0 into its own count, the slot
    // passes on the text and nothing else.
    gpu::emu::set_devices({});
    EXPECT_STREQ(T().get_device_count(&out), cudaGetErrorString(cudaErrorNoDevice));
    EXPECT_EQ(out, 42u);
}

TEST_F(BackendTable, FreeMemorySelectsTheDevice)
{
    void* block = nullptr;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&block, 1 << 20), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    uint64_t free_bytes = 0;
    ASSERT_EQ(T().get_free_device_memory(1, &free_bytes), nullptr);
    EXPECT_EQ(free_bytes, (5ull << 30) - (1 << 20));
    EXPECT_EQ(gpu::emu::current_device(), 1);
    EXPECT_EQ(cudaFree(block), cudaSuccess);
}

TEST_F(BackendTable, HostRegistration)
{
    std::vector<char> buffer(1 << 16);
    ASSERT_EQ(T().register_host_memory(buffer.data(), buffer.size()), nullptr);
    // The same range, and one overlapping it, are refused with the runtime's text.
    EXPECT_STREQ(T().register_host_memory(buffer.data(), buffer.size()),
                 cudaGetErrorString(cudaErrorHostMemoryAlreadyRegistered));
    EXPECT_NE(T().register_host_memory(buffer.data() + 100, 100), nullptr);
    EXPECT_EQ(T().unregister_host_memory(buffer.data()), nullptr);
    EXPECT_STREQ(T().unregister_host_memory(buffer.data()), cudaGetErrorString(cudaErrorHostMemoryNotRegistered));
    EXPECT_EQ(gpu::emu::registered_ranges(), 0u);
}

TEST_F(BackendTable, SlotsNotBuiltYetFailWithTheirCodes)
{
    GPUPlotterStreams* s = nullptr;
    const uint8_t key[32] = {};
    uint32_t counts[128] = {};
    const char* texts[] = {
        T().unpack_and_verify(s, 1, 0),       T().generate_first_table(s, key, 0),
        T().run_fused_table_step(s, 1, 0),    T().run_table_step(s, 5, 0, 0, 0),
        T().read_bucket_counts(s, counts, nullptr), T().pack_table(s, 1),
        T().download_entries(s, 1, nullptr, 0, counts), T().upload_data(s, 1, nullptr, 0),
        T().download_items(s, 5, 0, nullptr, 0, 0),
    };
    for (const char* text : texts) {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(text), 8u) << text;
    }
}

// A launcher two calls below a slot throws; the slot returns that very code.
void deep_launcher() { throw EEE("C9EF0FFE"); }
void layout_then_launch() { deep_launcher(); }

TEST(SlotGuard, ReturnsTheCodeOfAnEEEOrTheCatchAll)
{
    static const char code[] = "1640353E";
    EXPECT_EQ(gpu::guarded_slot("4559AFEB", [] () -> const char* { throw EEE(code); }), code);
    EXPECT_STREQ(gpu::guarded_slot("4559AFEB", []() -> const char* {
                     layout_then_launch();
                     return nullptr;
                 }),
                 "C9EF0FFE");
    EXPECT_STREQ(gpu::guarded_slot("4559AFEB", []() -> const char* { throw std::bad_alloc(); }), "4559AFEB");
    EXPECT_STREQ(gpu::guarded_slot("4559AFEB", []() -> const char* { throw 7; }), "4559AFEB");
    EXPECT_EQ(gpu::guarded_slot("4559AFEB", []() -> const char* { return nullptr; }), nullptr);
    bool ran = false;
    gpu::release_slot([&] {
        ran = true;
        throw std::runtime_error("x");
    });
    EXPECT_TRUE(ran);
}

// Contexts are opened by hand here: a small arena on the emulated device.
template <class Ctx>
Ctx* make_context(int device)
{
    auto* ctx = new Ctx;
    EXPECT_EQ(cudaGetDeviceProperties(&ctx->properties, device), cudaSuccess);
    ctx->total_memory = ctx->properties.totalGlobalMem;
    ctx->device = uint64_t(device);
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    ctx->arena_size = 1 << 20;
    EXPECT_EQ(cudaMalloc(&ctx->arena, ctx->arena_size), cudaSuccess);
    return ctx;
}

TEST_F(BackendTable, ProverStreamLifecycle)
{
    GPUProverContext* ctx = make_context<GPUProverContext>(1);
    ctx->level_mask = 0x3C;
    uint64_t v = 0;
    EXPECT_EQ(T().get_prover_device_index(ctx, &v), nullptr);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(T().get_prover_level_mask(ctx, &v), nullptr);
    EXPECT_EQ(v, 0x3Cu);
    EXPECT_EQ(T().get_prover_total_memory(ctx, &v), nullptr);
    EXPECT_EQ(v, 5ull << 30);

    // A failed create leaves out alone and the context without a stream.
    GPUProverStream* const untouched = reinterpret_cast<GPUProverStream*>(0x10);
    GPUProverStream* stream = untouched;
    gpu::emu::fail_call(gpu::emu::Call::stream_create, cudaErrorUnknown);
    EXPECT_STREQ(T().create_prover_stream(ctx, &stream), "085BB5A4");
    EXPECT_EQ(stream, untouched);
    gpu::emu::fail_call(gpu::emu::Call::set_device, cudaErrorInvalidDevice);
    EXPECT_STREQ(T().create_prover_stream(ctx, &stream), cudaGetErrorString(cudaErrorInvalidDevice));
    EXPECT_EQ(stream, untouched);
    EXPECT_EQ(ctx->stream, nullptr);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(T().create_prover_stream(ctx, &stream), nullptr);
    EXPECT_NE(stream, untouched);
    // Creating binds the thread to the context's device with blocking sync.
    EXPECT_EQ(gpu::emu::current_device(), 1);
    EXPECT_EQ(gpu::emu::device_flags(1) & cudaDeviceScheduleMask, cudaDeviceScheduleBlockingSync);

    GPUProverStream* second = untouched;
    EXPECT_STREQ(T().create_prover_stream(ctx, &second), "2019B7E8");
    EXPECT_EQ(second, untouched);

    // Destroyed before its context: the context can make a new one.
    T().destroy_prover_stream(stream);
    EXPECT_EQ(ctx->stream, nullptr);
    ASSERT_EQ(T().create_prover_stream(ctx, &stream), nullptr);

    // Closed before its stream object: the later destroy does not touch the
    // freed context (the sanitizer build would see it).
    T().close_prover_context(ctx);
    EXPECT_EQ(gpu::emu::allocated_bytes(1), 0u);
    T().destroy_prover_stream(stream);
}

TEST_F(BackendTable, PlotterStreamsLifecycle)
{
    GPUPlotterContext* ctx = make_context<GPUPlotterContext>(0);
    ctx->tier_unfit = true;
    bool unfit = false;
    EXPECT_EQ(T().get_plotter_tier_unfit(ctx, &unfit), nullptr);
    EXPECT_TRUE(unfit);

    // Each of the three stream creations has its own code.
    const char* codes[] = {"6F56C810", "2F3945C6", "F47429D7"};
    for (unsigned i = 0; i < 3; ++i) {
        GPUPlotterStreams* streams = nullptr;
        gpu::emu::fail_call(gpu::emu::Call::stream_create, cudaErrorUnknown, i);
        EXPECT_STREQ(T().create_plotter_streams(ctx, &streams), codes[i]);
        EXPECT_EQ(streams, nullptr);
        EXPECT_EQ(ctx->streams, nullptr);
    }

    GPUPlotterStreams* streams = nullptr;
    ASSERT_EQ(T().create_plotter_streams(ctx, &streams), nullptr);
    GPUPlotterStreams* second = nullptr;
    EXPECT_STREQ(T().create_plotter_streams(ctx, &second), "8C7E8A65");

    // Copies queue on their stream and happen when it is waited for.
    uint32_t src = 0xCAFEF00D, dst = 0;
    ASSERT_EQ(cudaMemcpyAsync(&dst, &src, 4, cudaMemcpyHostToHost, streams->upload), cudaSuccess);
    EXPECT_EQ(dst, 0u);
    EXPECT_EQ(T().sync_download_stream(streams), nullptr);
    EXPECT_EQ(dst, 0u);
    EXPECT_EQ(T().sync_upload_stream(streams), nullptr);
    EXPECT_EQ(dst, 0xCAFEF00Du);
    gpu::emu::fail_call(gpu::emu::Call::stream_synchronize, cudaErrorLaunchFailure);
    EXPECT_STREQ(T().sync_upload_stream(streams), cudaGetErrorString(cudaErrorLaunchFailure));

    T().close_plotter_context(ctx);
    T().destroy_plotter_streams(streams);
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

}  // namespace
