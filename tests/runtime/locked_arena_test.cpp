#include "runtime/locked_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace runtime {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kPage = 4096;

// Builds a meminfo text from byte counts, writing each as whole kB, so 8 GiB becomes MemTotal
// 8388608 kB. The MemFree and SwapTotal lines sit between the wanted ones, so the parser has to
// pick its fields by name.
std::string meminfo_text(int64_t total, int64_t available, int64_t swap_free) {
    return "MemTotal:       " + std::to_string(total / 1024) + " kB\nMemFree:  12 kB\nMemAvailable:   " +
           std::to_string(available / 1024) + " kB\nSwapTotal: 0 kB\nSwapFree:       " +
           std::to_string(swap_free / 1024) + " kB\n";
}

// Steers every system call of a reservation. Mappings are real but reserve no
// swap, so only the pages a test touches cost memory.
class FakeMemorySystem final : public LockedMemorySystem {
public:
    // A fixed 4096-byte page makes every size in the tables divide evenly into pages.
    int64_t page_size() override { return kPage; }
    // The meminfo path gets the configured text. Every other path is treated as the process status
    // file and consumes one scripted resident size per open, so a test lists one value for each
    // read the arena makes. An empty queue or a negative value yields no stream, which the arena
    // sees as an unreadable file.
    std::unique_ptr<std::istream> open_text(const char* path) override {
        if (std::string(path) == "/proc/meminfo") return std::make_unique<std::istringstream>(meminfo);
        if (resident_kib.empty()) return nullptr;
        const int64_t kib = resident_kib.front();
        resident_kib.pop_front();
        if (kib < 0) return nullptr;
        return std::make_unique<std::istringstream>("Name: t\nVmRSS:\t" + std::to_string(kib) + " kB\n");
    }
    // Each request size is recorded before the scripted failure count is checked, so map_sizes
    // also shows the back-off attempts that returned null. MAP_NORESERVE keeps the large test
    // mappings from being charged against swap.
    void* map(uint64_t bytes) override {
        map_sizes.push_back(bytes);
        if (map_failures > 0) {
            --map_failures;
            return nullptr;
        }
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Counts bytes even for a zero-length call, but calls munmap only when there is something to
    // unmap.
    void unmap(void* address, uint64_t bytes) override {
        unmapped += bytes;
        if (bytes != 0) munmap(address, bytes);
    }
    // Counts the retired bytes, then hands the range to the real system_locked_memory so that it
    // really stops being usable; the release test checks this with a death test.
    void retire(void* address, uint64_t bytes) override {
        retired += bytes;
        system_locked_memory().retire(address, bytes);
    }
    // Records each lock step size and returns the next scripted errno, with success once the queue
    // runs out; no real mlock happens.
    int lock(void*, uint64_t bytes) override {
        lock_steps.push_back(bytes);
        if (lock_results.empty()) return 0;
        const int r = lock_results.front();
        lock_results.pop_front();
        return r;
    }
    // A nonzero get_limit_error is returned as it is and leaves out untouched.
    int get_lock_limit(rlimit& out) override {
        if (get_limit_error != 0) return get_limit_error;
        out = limit;
        return 0;
    }
    // Every attempt is recorded, even a refused one, and the stored limit changes only on success,
    // so a later get sees the raised value.
    int set_lock_limit(const rlimit& in) override {
        set_calls.push_back(in);
        if (set_limit_error != 0) return set_limit_error;
        limit = in;
        return 0;
    }

    // Default machine: 8 GiB total, 5 GiB available and 2 GiB of free swap, the picture most arena
    // tests plan from.
    std::string meminfo = meminfo_text(8 * kGiB, 5 * kGiB, 2 * kGiB);
    std::deque<int64_t> resident_kib;  // one per read of the status file; negative: unreadable
    int map_failures = 0;
    std::vector<uint64_t> map_sizes;
    uint64_t unmapped = 0;
    uint64_t retired = 0;
    std::deque<int> lock_results;  // errno per mlock call, 0 = success; empty = success
    std::vector<uint64_t> lock_steps;
    // The default lock limit is 64 KiB for both soft and hard values, small against any
    // reservation in these tests.
    rlimit limit{64 * 1024, 64 * 1024};
    int get_limit_error = 0;
    int set_limit_error = 0;
    std::vector<rlimit> set_calls;
};

// Collects every logged line. The callback captures this, so a Log must outlive the arena it is
// given to.
struct Log {
    std::vector<std::string> lines;
    LockedArena::LogCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Expected text of the summary warning, with the kept and locked sizes passed in already formatted
// as GiB.
std::string summary_line(const char* kept, const char* locked) {
    return std::string("WARNING: ") + kept + "GiB of memory allocated but only " + locked +
           "GiB were locked in physical memory to prevent swapping. This usually does not affect performance";
}

// Each row gives the memory figures, a lock limit and whether the size is fixed, then the wanted
// size and system reserve the plan must report. The reserve is 1 GiB on the 8 and 16 GiB machines
// and 2.5 GiB on the 64 GiB one. Pages follow from wanted: 6 GiB / 4096 = 1572864 pages. Extra
// pages come from the reserve only when the size is not fixed: 1 GiB gives 262144.
TEST(ReservationPlan, SizingRuleOverMemoryFigures) {
    struct Case {
        int64_t total, available, swap, limit;
        bool fixed;
        int64_t wanted, reserve;
    };
    const Case cases[] = {
        {8 * kGiB, 5 * kGiB, 2 * kGiB, 0, false, 6 * kGiB, kGiB},       // three quarters of T
        {8 * kGiB, 7 * kGiB, 8 * kGiB, 0, false, 7 * kGiB, kGiB},       // A, capped by T - R
        {64 * kGiB, 60 * kGiB, 0, 0, false, 56 * kGiB, 2 * kGiB + 512 * kMiB},
        {16 * kGiB, 16 * kGiB, 0, 0, false, 14 * kGiB, kGiB},           // the two reserve rules meet
        {8 * kGiB, 5 * kGiB, 2 * kGiB, 7 * kGiB, false, 6 * kGiB, kGiB},  // limit above: ignored
        {8 * kGiB, 5 * kGiB, 2 * kGiB, 2 * kGiB, false, 2 * kGiB, kGiB},  // limit below: taken
        {8 * kGiB, 5 * kGiB, 2 * kGiB, 7 * kGiB, true, 7 * kGiB, kGiB},   // fixed: the limit
        {8 * kGiB, kGiB, 0, 15 * kGiB / 2, true, 7 * kGiB, kGiB},         // fixed, still capped by T - R
        {8 * kGiB, kGiB / 2, kGiB / 4, 0, false, 0, kGiB},                // A + S below R
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "T=" << c.total << " A=" << c.available << " S=" << c.swap
                                        << " limit=" << c.limit << " fixed=" << c.fixed);
        const ReservationPlan plan = plan_reservation({c.total, c.available, c.swap}, c.limit, c.fixed, kPage);
        EXPECT_EQ(plan.wanted, c.wanted);
        EXPECT_EQ(plan.system_reserve, c.reserve);
        EXPECT_EQ(plan.pages, c.wanted / kPage);
        EXPECT_EQ(plan.extra_pages, c.fixed ? 0 : c.reserve / kPage);
    }
    // A one-byte fixed limit checks that a partial page counts as a page instead of truncating to
    // zero.
    EXPECT_EQ(plan_reservation({8 * kGiB, 5 * kGiB, 0}, 1, true, kPage).pages, 1);  // rounded up
}

TEST(ReservationPlan, KeptSizeFollowsResidentGrowth) {
    EXPECT_EQ(kept_after_touching(4 * kGiB, kGiB, 2 * kGiB, 6 * kGiB), 3 * kGiB / 2);
    EXPECT_EQ(kept_after_touching(kGiB + kGiB / 4, kGiB, 4 * kGiB, 6 * kGiB), 3 * kGiB);  // G - R wins
    EXPECT_EQ(kept_after_touching(5 * kGiB, kGiB, 8 * kGiB, 6 * kGiB), 6 * kGiB);         // block caps
    // A growth of only 100 MiB is too small to keep anything, so the result falls below zero.
    EXPECT_LT(kept_after_touching(5 * kGiB, kGiB, 100 * kMiB, 6 * kGiB), 0);
}

// Each bad text breaks a single field: a wrong unit, a non-number, a missing SwapFree line, or no
// text at all. The expected exception text tells which case was hit, and both texts lacking
// SwapFree expect the same one.
TEST(MemoryFigures, ParsesMeminfoAndNamesTheBadValue) {
    std::istringstream good(meminfo_text(8 * kGiB, 5 * kGiB, 2 * kGiB));
    const MemoryFigures f = parse_memory_figures(&good);
    EXPECT_EQ(f.total, 8 * kGiB);
    EXPECT_EQ(f.available, 5 * kGiB);
    EXPECT_EQ(f.swap_free, 2 * kGiB);

    const std::pair<const char*, const char*> bad[] = {
        {"MemTotal: 8 MB\nMemAvailable: 5 kB\nSwapFree: 1 kB\n", "D1D667F2"},
        {"MemTotal: 8 kB\nMemAvailable: 5 MB\nSwapFree: 1 kB\n", "9F6C0884"},
        {"MemTotal: 8 kB\nMemAvailable: 5 kB\nSwapFree: x kB\n", "92DB8B28"},
        {"MemTotal: 8 kB\nMemAvailable: 5 kB\n", "2A5A9CF9"},
        {"", "2A5A9CF9"},
    };
    for (const auto& [text, code] : bad) {
        std::istringstream in(text);
        try {
            parse_memory_figures(&in);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), code) << text;
        }
    }
    // A null stream, which is what open_text returns for an unreadable file, is an error here too.
    EXPECT_THROW(parse_memory_figures(nullptr), std::runtime_error);
}

// When VmRSS appears twice, the later value is returned, converted from kB to bytes. A missing
// line, another unit or a non-number gives 0 rather than an error.
TEST(ResidentSize, LastVmRssWinsAndAnythingOddGivesZero) {
    const std::pair<const char*, int64_t> cases[] = {
        {"Name: x\nVmRSS:\t  10 kB\nVmRSS: 20 kB\n", 20 * 1024},
        {"Name: x\nVmSize: 10 kB\n", 0},
        {"VmRSS: 10 MB\n", 0},
        {"VmRSS: lots\n", 0},
    };
    for (const auto& [text, expected] : cases) {
        std::istringstream in(text);
        EXPECT_EQ(parse_resident_bytes(&in), expected) << text;
    }
    EXPECT_EQ(parse_resident_bytes(nullptr), 0);
    // Reads the real status file of this process, which must show a nonzero resident size for a
    // running test.
    EXPECT_GT(process_resident_bytes(), 0);
}

// Locking a fixed 512 MiB reservation (four 128 MiB steps) against scripted failures.
TEST(LockedArena, LockLoopWarningsAndLimitRaising) {
    struct Case {
        const char* name;
        std::deque<int> lock_results;
        rlimit limit;
        int get_error, set_error;
        bool warnings;
        int64_t locked;
        std::vector<std::string> lines;
        std::vector<rlimit> set_calls;
    };
    // The 64 KiB default limit lies below every 128 MiB lock step.
    const rlimit small{64 * 1024, 64 * 1024};
    const uint64_t step = 128 * kMiB;
    // With EPERM on the third step, two steps hold, so 256 MiB shows as 0.25 GiB. ENOMEM makes the
    // arena read the limit and raise the soft value by one step: 1 MiB becomes 129 MiB, and the
    // next ENOMEM asks for 257 MiB, cut to the 200 MiB hard value. When soft already equals hard,
    // both are raised together, and a refused set stops locking after three steps (384 MiB, shown
    // as 0.38). An infinite limit is not raised, so ENOMEM ends the loop.
    const std::vector<Case> cases = {
        {"all steps lock", {}, small, 0, 0, true, 512 * kMiB, {}, {}},
        {"other error",
         {0, 0, EPERM},
         small,
         0,
         0,
         true,
         256 * kMiB,
         {"WARNING: Failed to lock physical memory", summary_line("0.50", "0.25")},
         {}},
        {"other error without warnings", {0, 0, EPERM}, small, 0, 0, false, 256 * kMiB, {}, {}},
        {"limit unreadable",
         {ENOMEM},
         small,
         EPERM,
         0,
         true,
         0,
         {"WARNING: Failed to retrive process memory quotas", summary_line("0.50", "0.00")},
         {}},
        {"limit already covers the machine",
         {0, ENOMEM},
         {RLIM_INFINITY, RLIM_INFINITY},
         0,
         0,
         true,
         128 * kMiB,
         {"WARNING: Failed to lock physical memory", summary_line("0.50", "0.12")},
         {}},
        {"soft below hard: soft raised up to hard", {ENOMEM, ENOMEM}, {kMiB, 200 * kMiB}, 0, 0, true, 512 * kMiB, {},
         {{kMiB + step, 200 * kMiB}, {200 * kMiB, 200 * kMiB}}},
        {"soft below unlimited hard", {ENOMEM}, {kMiB, RLIM_INFINITY}, 0, 0, true, 512 * kMiB, {},
         {{kMiB + step, RLIM_INFINITY}}},
        {"soft at hard: both raised, refused",
         {0, 0, 0, ENOMEM},
         {kMiB, kMiB},
         0,
         EPERM,
         true,
         384 * kMiB,
         {"WARNING: Failed to increase process memory quotas", summary_line("0.50", "0.38")},
         {{kMiB + step, kMiB + step}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMemorySystem fake;
        fake.lock_results = c.lock_results;
        fake.limit = c.limit;
        fake.get_limit_error = c.get_error;
        fake.set_limit_error = c.set_error;
        Log log;
        LockedArena arena(log.callback(), fake);
        // reserve returns the full fixed size however little of it got locked; locked_bytes tells
        // the two apart.
        EXPECT_EQ(arena.reserve(512 * kMiB, nullptr, true, c.warnings), 512 * kMiB);
        EXPECT_EQ(arena.block_size(), uint64_t(512 * kMiB));
        EXPECT_EQ(arena.locked_bytes(), c.locked);
        EXPECT_EQ(log.lines, c.lines);
        ASSERT_EQ(fake.set_calls.size(), c.set_calls.size());
        for (size_t i = 0; i < c.set_calls.size(); ++i) {
            EXPECT_EQ(fake.set_calls[i].rlim_cur, c.set_calls[i].rlim_cur) << i;
            EXPECT_EQ(fake.set_calls[i].rlim_max, c.set_calls[i].rlim_max) << i;
        }
        // Every lock call covers exactly one 128 MiB step, whatever failed before it.
        for (uint64_t s : fake.lock_steps) EXPECT_EQ(s, step);
        EXPECT_EQ(fake.map_sizes, std::vector<uint64_t>{uint64_t(512 * kMiB)});  // fixed: no extra pages
    }
}

TEST(LockedArena, TouchingStopsWhenResidentSizeStopsGrowingAndKeepsWhatGrew) {
    FakeMemorySystem fake;  // T 8 GiB, A 5 GiB, S 2 GiB: W 6 GiB, R 1 GiB
    // The resident sizes are in kB, so r0 is 100 MiB. The fake hands them out one per status read,
    // in this order.
    const int64_t r0 = 100 * 1024;
    // r0, r1, after chunk 1 (+16 MiB), after chunk 2 (+1 MiB: stop), r2 = r0 + 2 GiB
    fake.resident_kib = {r0, r0, r0 + 16 * 1024, r0 + 17 * 1024, r0 + 2 * 1024 * 1024};
    Log log;
    LockedArena arena(log.callback(), fake);
    // With a growth of 2 GiB, A − R is 4 GiB and the growth less 512 MiB is 1.5 GiB. So 1.5 GiB is
    // kept, and the other 5.5 GiB of the 7 GiB mapping are unmapped.
    const int64_t kept = arena.reserve(0, nullptr, false, true);
    EXPECT_EQ(kept, 3 * kGiB / 2);  // min(A - R, G - 512 MiB), at least G - R
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(fake.map_sizes, std::vector<uint64_t>{uint64_t(7 * kGiB)});  // W plus R of extra pages
    EXPECT_EQ(fake.unmapped, uint64_t(7 * kGiB - kept));
    EXPECT_EQ(arena.locked_bytes(), kept);

    // The first two chunks carry the pattern page, the third was never touched.
    std::vector<uint8_t> pattern(kPage);
    // A default-seeded engine, drawing one byte per call, must reproduce the page the arena wrote
    // while touching, or the comparisons below fail.
    std::mt19937_64 engine;
    for (auto& b : pattern) b = static_cast<uint8_t>(engine());
    auto* block = static_cast<uint8_t*>(arena.allocate(kept, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, pattern.data(), kPage), 0);
    // Chunks are 16 MiB each, so the last page of the second chunk ends at 32 MiB. The byte right
    // after it lies in the untouched third chunk and still reads zero.
    EXPECT_EQ(std::memcmp(block + 32 * kMiB - kPage, pattern.data(), kPage), 0);
    EXPECT_EQ(block[32 * kMiB], 0);
    arena.free(block);
}

TEST(LockedArena, TouchingOutcomes) {
    const int64_t r0 = 100 * 1024;
    {
        SCOPED_TRACE("resident size unreadable at the end: wanted size kept, with a warning");
        FakeMemorySystem fake;
        // The third reading shows no growth, so touching stops. The final reading fails, so the
        // arena keeps the whole wanted 6 GiB and warns.
        fake.resident_kib = {r0, r0, r0, -1};
        Log log;
        LockedArena arena(log.callback(), fake);
        EXPECT_EQ(arena.reserve(0, nullptr, false, true), 6 * kGiB);
        EXPECT_EQ(log.lines, std::vector<std::string>{"WARNING: Can't get process physical memory size"});
    }
    {
        SCOPED_TRACE("too little growth: nothing kept, no warning, arena reusable");
        FakeMemorySystem fake;
        // No reading ever grows, so the growth is zero and the kept size falls below zero; the
        // whole 7 GiB mapping is unmapped.
        fake.resident_kib = {r0, r0, r0, r0};
        Log log;
        LockedArena arena(log.callback(), fake);
        EXPECT_EQ(arena.reserve(0, nullptr, false, true), 0);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(fake.unmapped, uint64_t(7 * kGiB));
        fake.resident_kib = {r0, r0, r0, r0};
        EXPECT_EQ(arena.reserve(0, nullptr, false, true), 0);  // not left reserved
    }
    {
        SCOPED_TRACE("cancel flag while touching");
        FakeMemorySystem fake;
        fake.resident_kib = {r0, r0, r0 + 16 * 1024, r0 + 32 * 1024};
        // A flag already set makes reserve give up after mapping: the whole mapping is unmapped
        // and locking never starts.
        std::atomic<uint8_t> cancel{1};
        Log log;
        LockedArena arena(log.callback(), fake);
        EXPECT_EQ(arena.reserve(0, &cancel, false, true), 0);
        EXPECT_EQ(fake.unmapped, uint64_t(7 * kGiB));
        EXPECT_TRUE(fake.lock_steps.empty());
        EXPECT_TRUE(log.lines.empty());
    }
    {
        SCOPED_TRACE("too little memory: only the extra pages are mapped");
        FakeMemorySystem fake;
        // 0.5 GiB available plus 0.25 GiB swap is below the 1 GiB reserve, so the plan wants
        // nothing and only the reserve's extra pages are mapped. A null log callback is accepted
        // here.
        fake.meminfo = meminfo_text(8 * kGiB, kGiB / 2, kGiB / 4);
        fake.resident_kib = {r0, r0, r0, r0};
        LockedArena arena(nullptr, fake);
        EXPECT_EQ(arena.reserve(0, nullptr, false, true), 0);
        EXPECT_EQ(fake.map_sizes, std::vector<uint64_t>{uint64_t(kGiB)});
    }
}

TEST(LockedArena, CancelBeforeLockingUnmapsEverything) {
    FakeMemorySystem fake;
    std::atomic<uint8_t> cancel{1};
    LockedArena arena(nullptr, fake);
    // A fixed reservation with the flag set returns 0 and unmaps all 256 MiB. The arena is left
    // without a block, so the next call with the flag cleared succeeds.
    EXPECT_EQ(arena.reserve(256 * kMiB, &cancel, true, true), 0);
    EXPECT_EQ(fake.unmapped, uint64_t(256 * kMiB));
    cancel = 0;
    EXPECT_EQ(arena.reserve(256 * kMiB, &cancel, true, true), 256 * kMiB);
}

TEST(LockedArena, MappingBacksOffIn128MiBSteps) {
    FakeMemorySystem fake;
    // The first two map calls fail and each retry asks for 128 MiB less, so the third request, 256
    // MiB, is the one kept and returned.
    fake.map_failures = 2;
    LockedArena arena(nullptr, fake);
    EXPECT_EQ(arena.reserve(512 * kMiB, nullptr, true, false), 256 * kMiB);
    EXPECT_EQ(fake.map_sizes,
              (std::vector<uint64_t>{uint64_t(512 * kMiB), uint64_t(384 * kMiB), uint64_t(256 * kMiB)}));

    FakeMemorySystem failing;
    failing.map_failures = 100;
    LockedArena empty(nullptr, failing);
    // With every map failing, reserve ends in bad_alloc rather than a zero size. The arena stays
    // empty, so the next call can map again.
    EXPECT_THROW(empty.reserve(200 * kMiB, nullptr, true, false), std::bad_alloc);
    failing.map_failures = 0;
    EXPECT_EQ(empty.reserve(200 * kMiB, nullptr, true, false), 200 * kMiB);  // left without a block
}

// A second reserve on an arena that already holds a block throws, and neither the block nor its
// live allocation is disturbed.
TEST(LockedArena, SecondReservationIsRefusedAndLeavesTheBlock) {
    FakeMemorySystem fake;
    LockedArena arena(nullptr, fake);
    ASSERT_EQ(arena.reserve(kMiB, nullptr, true, false), kMiB);
    void* p = arena.allocate(100, 0);
    try {
        arena.reserve(kMiB, nullptr, true, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "97947AA8");
    }
    EXPECT_EQ(arena.block_size(), uint64_t(kMiB));
    EXPECT_EQ(arena.live_count(), 1u);
    arena.free(p);
}

TEST(LockedArena, BumpAllocationOverflowAndReuse) {
    FakeMemorySystem fake;
    LockedArena arena(nullptr, fake);
    ASSERT_EQ(arena.reserve(kMiB, nullptr, true, false), kMiB);

    // a sits at offset 0 and b at 16, because 10 bytes round up to the 16-byte minimum. rest takes
    // kMiB − 32 bytes from offset 32, so the bump offset ends exactly at the block's end.
    auto* a = static_cast<uint8_t*>(arena.allocate(10, 4));
    auto* b = static_cast<uint8_t*>(arena.allocate(10, 0));
    EXPECT_EQ(b - a, 16);  // alignments below 16 still round to 16
    auto* rest = static_cast<uint8_t*>(arena.allocate(kMiB - 32, 0));
    EXPECT_EQ(rest, a + 32);  // exactly fills the block
    EXPECT_EQ(arena.overflow_total(), 0u);
    void* heap = arena.allocate(1, 0);  // one more byte goes to the heap
    ASSERT_NE(heap, nullptr);
    // overflow_total counts the bytes served from the heap, here the single byte.
    EXPECT_EQ(arena.overflow_total(), 1u);
    void* empty = arena.allocate(0, 0);  // never placed at the block's end
    arena.free(empty);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's heap aborts on such a size instead of returning null
    EXPECT_EQ(arena.allocate(UINT64_MAX - 8, 64), nullptr);  // the bound cannot wrap
#endif
    arena.free(heap);

    arena.free(a);
    arena.free(b);
    EXPECT_EQ(arena.live_count(), 1u);
    void* still_heap = arena.allocate(16, 0);  // freeing all but one does not reset the offset
    EXPECT_TRUE(still_heap < static_cast<void*>(a) || still_heap > static_cast<void*>(a + kMiB));
    arena.free(still_heap);
    arena.free(rest);
    EXPECT_EQ(arena.live_count(), 0u);
    EXPECT_EQ(arena.allocate(16, 0), a);  // all freed: the block is reused from its start
}

// Releasing while a block is still live logs one warning and retires the 1 MiB range instead of
// unmapping it. It also clears the overflow total and the block size.
TEST(LockedArena, ReleaseWithLiveBlocksWarnsAndRetiresTheRange) {
    FakeMemorySystem fake;
    Log log;
    LockedArena arena(log.callback(), fake);
    ASSERT_EQ(arena.reserve(kMiB, nullptr, true, false), kMiB);
    void* overflow = nullptr;
    // stale fills the whole block, so the 64-byte request goes to the heap.
    auto* stale = static_cast<uint8_t*>(arena.allocate(kMiB, 0));
    overflow = arena.allocate(64, 0);
    arena.release();
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARNING: 9C87E507"});
    EXPECT_EQ(fake.retired, uint64_t(kMiB));
    EXPECT_EQ(fake.unmapped, 0u);
    EXPECT_EQ(arena.overflow_total(), 0u);
    EXPECT_EQ(arena.block_size(), 0u);

    // The next reservation gets other addresses, and a stale writer faults.
    ASSERT_EQ(arena.reserve(kMiB, nullptr, true, false), kMiB);
    auto* fresh = static_cast<uint8_t*>(arena.allocate(kMiB, 0));
    // The retired range is not handed out again, so the fresh block cannot overlap the stale one,
    // and a write through stale kills the process.
    EXPECT_TRUE(fresh + kMiB <= stale || fresh >= stale + kMiB);
    EXPECT_DEATH(stale[100] = 1, "");
    arena.free(stale);     // a late give-back of a retired block is ignored
    arena.free(overflow);  // heap blocks stay valid across a release
    arena.free(fresh);
    // With nothing live, this release unmaps the block normally and logs nothing new.
    arena.release();
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(fake.unmapped, uint64_t(kMiB));
}

// Uses the real system. Warnings are off, so the log stays empty whether or not the real lock
// limit lets the 2 MiB be locked; the memset checks that every byte of the block can be written.
TEST(LockedArena, RealSystemFixedReservation) {
    Log log;
    LockedArena arena(log.callback());
    ASSERT_EQ(arena.reserve(2 * kMiB, nullptr, true, false), 2 * kMiB);
    auto* p = static_cast<uint8_t*>(arena.allocate(2 * kMiB, 4096));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 2 * kMiB);
    arena.free(p);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace runtime
