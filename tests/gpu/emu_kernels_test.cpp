// The emulated runtime runs the test kernels (built from the same CUDA source
// as the nvcc build) and must give what a plain loop gives.

#include <gtest/gtest.h>

#include <link.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "gpu/emu/emu_device.h"
#include "tests/gpu/kernels/test_kernels.h"

namespace {

// Deterministic for a given seed, so a failure reproduces; each test passes its own seed.
std::vector<uint32_t> random_values(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (auto& x : v)
        x = rng();
    return v;
}

// The parameter is the emulator's worker-thread count, 0 or 3. With 0, every block runs on the
// launching thread.
class EmulatedKernels : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        // reset comes first, so devices, injected failures and counts start clean before the
        // worker count is set.
        gpu::emu::reset();
        gpu::emu::set_worker_threads(GetParam());
    }
    // Puts back one worker, so tests outside this suite do not inherit 0 or 3.
    void TearDown() override { gpu::emu::set_worker_threads(1); }
};

TEST_P(EmulatedKernels, BarrierSeparatedTreeSums)
{
    // Ranges from a single thread, with no tree level at all, up to 1024, the most a block may
    // have.
    for (unsigned threads : {1u, 32u, 256u, 1024u}) {
        const unsigned blocks = 5;
        // Seeding with the thread count gives each block size different data.
        auto in = random_values(size_t(blocks) * threads, threads);
        std::vector<uint32_t> sums(blocks, 0);
        ASSERT_EQ(gpu::test::run_block_sums(in.data(), blocks, threads, sums.data()), nullptr);
        // Both sides add in 32-bit unsigned arithmetic, so sums that wrap still compare equal.
        for (unsigned b = 0; b < blocks; ++b)
            EXPECT_EQ(sums[b], std::accumulate(in.begin() + b * threads, in.begin() + (b + 1) * threads, 0u))
                << threads << " threads, block " << b;
    }
}

TEST_P(EmulatedKernels, SharedAndGlobalAtomics)
{
    const size_t n = 10007;
    const unsigned wrap = 99;  // tickets run 0..99 and wrap to 0
    auto in = random_values(n, 7);
    uint32_t histogram[64], final_ticket = 0, mask = 0;
    std::vector<uint32_t> tickets(wrap + 1);
    // Six blocks of 128 threads make 768 threads in all, so each thread handles several of the
    // 10,007 elements.
    ASSERT_EQ(gpu::test::run_histogram(in.data(), n, 6, 128, wrap, histogram, &final_ticket, tickets.data(), &mask),
              nullptr);
    uint32_t expect_hist[64] = {}, expect_mask = 0;
    for (uint32_t x : in) {
        ++expect_hist[x & 63];
        expect_mask |= 1u << (x & 31);
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(histogram[i], expect_hist[i]) << i;
    // Each value sets bit x & 31, so the mask collects the low five bits of every value.
    EXPECT_EQ(mask, expect_mask);
    // Tickets 0 to 99 wrap every 100. 10,007 % 100 = 7 is the value left in the counter, and
    // tickets 0 to 6 are taken 101 times while the others are taken 100 times.
    EXPECT_EQ(final_ticket, n % (wrap + 1));
    for (unsigned t = 0; t <= wrap; ++t)
        EXPECT_EQ(tickets[t], n / (wrap + 1) + (t < n % (wrap + 1) ? 1 : 0)) << t;
}

TEST_P(EmulatedKernels, PersistentBlocksShareTheWork)
{
    const unsigned items = 300, blocks = 8;
    auto in = random_values(size_t(items) * 32, 3);
    std::vector<uint64_t> out(in.size(), 0);
    std::vector<uint32_t> per_block(blocks, 0);
    // 24 threads per block cover each item's 32 values by looping, and eight blocks compete for
    // 300 items.
    ASSERT_EQ(gpu::test::run_persistent_squares(in.data(), items, blocks, 24, out.data(), per_block.data()), nullptr);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], uint64_t(in[i]) * in[i]) << i;
    // If each item is taken exactly once, the per-block counts add up to 300; an item taken twice
    // would push the total over.
    EXPECT_EQ(std::accumulate(per_block.begin(), per_block.end(), 0u), items);
}

TEST_P(EmulatedKernels, SingleThreadBlock)
{
    auto in = random_values(1000, 11);
    std::vector<uint32_t> out(in.size()), expect(in.size());
    // inclusive_scan wraps the same way as the kernel's 32-bit sum.
    std::inclusive_scan(in.begin(), in.end(), expect.begin());
    ASSERT_EQ(gpu::test::run_serial_prefix_sum(in.data(), unsigned(in.size()), out.data()), nullptr);
    EXPECT_EQ(out, expect);
}

TEST_P(EmulatedKernels, MissingBarrierShowsUp)
{
    const unsigned threads = 128;
    std::vector<uint32_t> in(threads), out(threads), expect(threads);
    for (unsigned t = 0; t < threads; ++t)
        in[t] = 1000 + t;
    // Thread 127 wraps round to read in[0]. The values 1000 + t are all distinct, so a slot read
    // before it was written shows up in the output.
    for (unsigned t = 0; t < threads; ++t)
        expect[t] = in[(t + 1) % threads];
    ASSERT_EQ(gpu::test::run_rotate(in.data(), threads, true, out.data()), nullptr);
    EXPECT_EQ(out, expect);
    // Without the barrier some thread reads its neighbour's slot before the
    // neighbour wrote it, whichever order the threads run in.
    ASSERT_EQ(gpu::test::run_rotate(in.data(), threads, false, out.data()), nullptr);
    // With both worker counts of the fixture, the emulator must make the missing barrier show up
    // in the output.
    EXPECT_NE(out, expect);
}

TEST_P(EmulatedKernels, Intrinsics)
{
    const unsigned n = 200;
    auto a = random_values(n, 5), b = random_values(n, 6);
    // Edge values: the popcount of 0, and 0xFFFFFFFF squared, which is 2^64 − 2^33 + 1 with high
    // word 0xFFFFFFFE, as the last check states.
    a[0] = 0;
    a[1] = 0xFFFFFFFF;
    b[1] = 0xFFFFFFFF;
    std::vector<uint32_t> popc(n), mulhi(n), swapped(n);
    ASSERT_EQ(gpu::test::run_intrinsics(a.data(), b.data(), n, popc.data(), mulhi.data(), swapped.data()), nullptr);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(popc[i], uint32_t(__builtin_popcount(a[i])));
        EXPECT_EQ(mulhi[i], uint32_t((uint64_t(a[i]) * b[i]) >> 32));
        EXPECT_EQ(swapped[i], __builtin_bswap32(a[i]));
    }
    EXPECT_EQ(mulhi[1], 0xFFFFFFFEu);
}

// Runs every EmulatedKernels test once with 0 and once with 3 worker threads.
INSTANTIATE_TEST_SUITE_P(Workers, EmulatedKernels, ::testing::Values(0u, 3u));

// Restores the schedule in force when it goes.
struct ScheduleScope {
    // Captured when the scope is created, so the test may change the schedule freely and still
    // have it restored.
    gpu::emu::Schedule saved = gpu::emu::schedule();
    ~ScheduleScope() { gpu::emu::set_schedule(saved); }
};

TEST(EmulatedSchedules, ThreadsGiveWayAtEveryAtomic)
{
    gpu::emu::reset();
    ScheduleScope scope;
    const unsigned n = 64;
    // In forward order, tickets 0 to 127 go to threads 0 to 63 and then to 0 to 63 again; in
    // reverse order, to 63 down to 0, twice.
    std::vector<uint32_t> forward(2 * n), reverse(2 * n);
    for (unsigned i = 0; i < 2 * n; ++i) {
        forward[i] = i % n;
        reverse[i] = n - 1 - i % n;
    }
    std::vector<uint32_t> order(2 * n);
    gpu::emu::set_schedule(gpu::emu::Schedule::forward);
    ASSERT_EQ(gpu::test::run_ticket_order(n, order.data()), nullptr);
    EXPECT_EQ(order, forward);  // not 0, 0, 1, 1, ...: each thread gave way after its first ticket
    gpu::emu::set_schedule(gpu::emu::Schedule::reverse);
    ASSERT_EQ(gpu::test::run_ticket_order(n, order.data()), nullptr);
    EXPECT_EQ(order, reverse);
    gpu::emu::set_schedule(gpu::emu::Schedule::random);
    ASSERT_EQ(gpu::test::run_ticket_order(n, order.data()), nullptr);
    // A random schedule must differ from both fixed orders, yet each thread must still take
    // exactly two tickets.
    EXPECT_NE(order, forward);
    EXPECT_NE(order, reverse);
    std::vector<unsigned> tickets(n, 0);
    for (uint32_t t : order)
        ++tickets[t < n ? t : 0];
    EXPECT_EQ(tickets, std::vector<unsigned>(n, 2));
}

TEST(EmulatedMemory, UnwrittenMemoryIsJunk)
{
    gpu::emu::reset();
    const unsigned blocks = 4;
    const size_t words = 4096;
    // 64 words of shared memory per block, and 4,096 words of fresh device memory.
    std::vector<uint32_t> shared(blocks * 64), fresh(words);
    for (unsigned workers : {0u, 3u}) {
        gpu::emu::set_worker_threads(workers);
        ASSERT_EQ(gpu::test::run_unwritten_memory(blocks, shared.data(), words, fresh.data()), nullptr);
        // Every block starts with junk, even after one that zeroed its words.
        EXPECT_EQ(std::count(shared.begin(), shared.end(), 0u), 0) << workers << " workers";
        // Fresh device memory holds no zeros either.
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0u), 0);
        // Nor is fresh device memory one value repeated over all 4,096 words.
        EXPECT_NE(std::count(fresh.begin(), fresh.end(), fresh[0]), std::ptrdiff_t(words));
    }
    // Puts back one worker thread for the tests that follow.
    gpu::emu::set_worker_threads(1);
}

TEST(EmulatedRuntime, BarrierSkippedByAThreadFailsTheLaunch)
{
    gpu::emu::reset();
    ScheduleScope scope;
    for (auto order : {gpu::emu::Schedule::forward, gpu::emu::Schedule::reverse, gpu::emu::Schedule::random}) {
        gpu::emu::set_schedule(order);
        // Under every schedule, the skipped barrier fails the launch with the runtime's
        // launch-failure text rather than leaving threads waiting.
        EXPECT_STREQ(gpu::test::run_skipped_barrier(64), cudaGetErrorString(cudaErrorLaunchFailure));
    }
    // The threads left waiting were unwound: the next launch runs normally.
    std::vector<uint32_t> sums(1);
    std::vector<uint32_t> in(32, 2);
    ASSERT_EQ(gpu::test::run_block_sums(in.data(), 1, 32, sums.data()), nullptr);
    // 32 values of 2 sum to 64.
    EXPECT_EQ(sums[0], 64u);
    // The failed launches also freed their device buffers.
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST(EmulatedRuntime, LaunchLimitsOfTheOldestDevice)
{
    gpu::emu::reset();
    const char* config = cudaGetErrorString(cudaErrorInvalidConfiguration);
    struct Case {
        unsigned gx, gy, gz, bx, by, bz;
        const char* error;
    };
    // Accepted cases sit at the limits: 1024 threads, 16 × 64 = 1024 with block z at its limit of
    // 64, and grid y at 65,535. Each rejected case goes one step past a limit, or uses zero, and
    // gets the configuration text: 1,025 threads, 32 × 33 = 1,056 threads, block z of 65, a zero
    // dimension, grid y or z of 65,536, and grid x of 2^31.
    const Case cases[] = {
        {1, 1, 1, 1024, 1, 1, nullptr},
        {1, 1, 1, 16, 1, 64, nullptr},
        {2, 65535, 1, 1, 1, 1, nullptr},
        {1, 1, 1, 1025, 1, 1, config},   // threads per block
        {1, 1, 1, 32, 33, 1, config},    // threads per block over two dimensions
        {1, 1, 1, 1, 1, 65, config},     // block z
        {1, 1, 1, 0, 1, 1, config},
        {0, 1, 1, 32, 1, 1, config},
        {1, 65536, 1, 32, 1, 1, config},  // grid y
        {1, 1, 65536, 32, 1, 1, config},  // grid z
        {0x80000000u, 1, 1, 32, 1, 1, config},  // grid x
    };
    for (const Case& c : cases) {
        const char* e = gpu::test::run_shaped_launch(c.gx, c.gy, c.gz, c.bx, c.by, c.bz);
        if (c.error == nullptr)
            EXPECT_EQ(e, nullptr) << c.gx << "x" << c.gy << "x" << c.gz << " of " << c.bx << "x" << c.by << "x" << c.bz;
        else
            EXPECT_STREQ(e, c.error) << c.gx << "x" << c.gy << "x" << c.gz << " of " << c.bx << "x" << c.by << "x"
                                     << c.bz;
    }
    // 48 KiB of shared memory a block, static and dynamic together.
    EXPECT_EQ(gpu::test::run_shared_launch(8 * 1024), nullptr);
    // 40 KiB of static plus 8 KiB of dynamic shared memory is exactly 49,152 bytes and launches.
    // Four more bytes exceed the limit and give the invalid-value text rather than the
    // configuration one.
    EXPECT_STREQ(gpu::test::run_shared_launch(8 * 1024 + 4), cudaGetErrorString(cudaErrorInvalidValue));
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST(EmulatedRuntime, LaunchErrors)
{
    gpu::emu::reset();
    std::vector<uint32_t> in(2048, 1), out(2048);
    // More than 1024 threads in a block is refused before anything runs.
    EXPECT_STREQ(gpu::test::run_rotate(in.data(), 2048, true, out.data()),
                 cudaGetErrorString(cudaErrorInvalidConfiguration));
    gpu::emu::fail_call(gpu::emu::Call::malloc, cudaErrorMemoryAllocation);
    // The injected malloc failure makes the helper's allocation fail, its text is returned, and
    // nothing is left allocated.
    EXPECT_STREQ(gpu::test::run_rotate(in.data(), 4, true, out.data()), cudaGetErrorString(cudaErrorMemoryAllocation));
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST(EmulatedRuntime, DeviceMemoryIsAccountedAndBounded)
{
    gpu::emu::DeviceConfig small;
    small.total_memory = 1 << 20;
    gpu::emu::set_devices({small});
    void* a = nullptr;
    void* b = nullptr;
    // 600 KiB is 614,400 bytes. A second block would bring the total to 1,228,800 bytes, over the
    // device's 1,048,576, so it is refused.
    ASSERT_EQ(cudaMalloc(&a, 600 << 10), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 600 << 10), cudaErrorMemoryAllocation);
    size_t free_bytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(total, size_t(1) << 20);
    // Free memory is 1,048,576 − 614,400 = 434,176 bytes.
    EXPECT_EQ(free_bytes, (size_t(1) << 20) - (600 << 10));
    // The block ends where the inaccessible page begins, up to 256-byte rounding.
    static_cast<char*>(a)[(600 << 10) - 1] = 1;
    // The returned address is aligned to 256 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    // Freeing the same pointer a second time is reported as an invalid device pointer.
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidDevicePointer);

    // A large arena costs nothing until it is touched.
    gpu::emu::DeviceConfig big;
    big.total_memory = 64ull << 30;
    gpu::emu::set_devices({big});
    // Writing the last byte of a 48 GiB block shows that the whole range is mapped and writable on
    // a 64 GiB device.
    ASSERT_EQ(cudaMalloc(&a, 48ull << 30), cudaSuccess);
    static_cast<char*>(a)[(48ull << 30) - 1] = 1;
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    gpu::emu::reset();
}

// Under the address sanitizer: the memory the emulator hands back and the
// thread-local block where shared memory lives carry no stale shadow marks.
// A mark left on freed pages fails whichever thread's block or stack later
// lands on them.
#if defined(__SANITIZE_ADDRESS__)

// The mapping of /proc/self/maps that holds address, as [first, end).
std::pair<uintptr_t, uintptr_t> mapping_of(uintptr_t address)
{
    // Stays {0, 0} when the file cannot be opened or no line holds the address. Only the two hex
    // fields at the start of each line are read.
    std::pair<uintptr_t, uintptr_t> found{0, 0};
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        unsigned long first = 0, end = 0;
        char line[512];
        while (std::fgets(line, sizeof line, maps) != nullptr)
            if (std::sscanf(line, "%lx-%lx", &first, &end) == 2 && first <= address && address < end)
                found = {first, end};
        std::fclose(maps);
    }
    return found;
}

// Only its address is used, to identify the grid to launch_grid; the function itself does nothing.
void note_stack_address() {}  // names the test's grid

TEST(EmulatedSanitizerShadow, StacksOfAFinishedThreadLeaveNoMarks)
{
    gpu::emu::reset();
    gpu::emu::set_worker_threads(0);  // every block runs on the launching thread
    std::pair<uintptr_t, uintptr_t> stack{0, 0};
    // Runs on a separate thread, so the fiber stacks belong to that thread and are unmapped when
    // it exits at join.
    std::thread launcher([&stack] {
        uintptr_t local_address = 0;
        // A grid of 2 blocks of 8 threads. Each thread records where its local variable lives,
        // which places the address inside a fiber stack.
        const cudaError_t e = gpu::emu::launch_grid(reinterpret_cast<const void*>(&note_stack_address), dim3(2),
                                                    dim3(8), 0, nullptr, [&local_address] {
                                                        volatile int local = 0;
                                                        local_address = reinterpret_cast<uintptr_t>(&local);
                                                    });
        if (e == cudaSuccess)
            stack = mapping_of(local_address);  // a fiber stack, still in this thread's pool
    });
    launcher.join();  // the thread's fiber stacks are unmapped
    gpu::emu::set_worker_threads(1);
    // A start of zero means the launch failed or no mapping in /proc/self/maps held the recorded
    // address.
    ASSERT_NE(stack.first, 0u) << "the grid did not run, or its stack was not found";
    const auto* first = reinterpret_cast<const char*>(stack.first);
    // __asan_region_is_poisoned returns null when no byte of the range is poisoned, so any mark
    // left on the old stack's range fails this check.
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<char*>(first), stack.second - stack.first), nullptr)
        << "stale marks on the unmapped fiber stack " << static_cast<const void*>(first);
}

TEST(EmulatedSanitizerShadow, StaleMarksOnANewThreadsBlockDoNotFailItsFirstGrid)
{
    gpu::emu::reset();
    gpu::emu::set_worker_threads(0);
    const char* error = "not run";
    std::vector<uint32_t> in(64, 3), sums(2, 0);
    std::thread launcher([&] {
        // Stands for what a freed stack left on the pages this thread's
        // thread-local block now occupies.
        struct Block {
            void* first = nullptr;
            size_t bytes = 0;
        } block;
        // The callback returns 1 after the first object it is given, so only that object's TLS
        // segment size and this thread's TLS block for it are recorded.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* arg) {
                auto* b = static_cast<Block*>(arg);
                b->first = info->dlpi_tls_data;
                for (size_t i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        b->bytes = info->dlpi_phdr[i].p_memsz;
                return 1;
            },
            &block);
        // Without a TLS block for that object there is nothing to poison. The thread returns
        // early, error stays "not run", and the ASSERT below fails.
        if (block.first == nullptr || block.bytes == 0)
            return;
        // Poisons the whole block, then runs a grid on this same thread; the grid must still
        // succeed despite the marks.
        ASAN_POISON_MEMORY_REGION(block.first, block.bytes);
        error = gpu::test::run_block_sums(in.data(), 2, 32, sums.data());  // reduces in shared memory
    });
    launcher.join();
    gpu::emu::set_worker_threads(1);
    ASSERT_EQ(error, nullptr);
    // Two blocks of 32 threads, each summing values of 3, give 96 per block.
    EXPECT_EQ(sums, (std::vector<uint32_t>{96, 96}));
}

#endif

}  // namespace
