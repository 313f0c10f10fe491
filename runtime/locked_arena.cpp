/*
 * Reserves one large anonymous mapping sized from /proc/meminfo. Unless the size is fixed, it
 * touches the pages to learn how much really becomes resident. It then unmaps what it cannot keep
 * and mlocks the rest in steps, raising RLIMIT_MEMLOCK when locking fails for lack of quota.
 * LockedArena hands out aligned pieces of that block by bumping an offset, counts the live pieces
 * and rewinds to the start once the count reaches zero. Requests that do not fit go to
 * posix_memalign. All system access goes through LockedMemorySystem. Releasing a block that still
 * has live pieces retires it, and free then ignores pointers into retired ranges.
 */
#include "runtime/locked_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "runtime/message_text.h"

namespace runtime {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
// Pages are touched 16 MiB at a time, and the resident size is read after each chunk.
constexpr int64_t kTouchChunk = 16 * kMiB;
// If a 16 MiB chunk adds less than 12 MiB of resident memory, touching stops.
constexpr int64_t kTouchMinGrowth = 12 * kMiB;
// mlock covers 128 MiB per call, and the lock limit is raised by the same amount.
constexpr int64_t kLockStep = 128 * kMiB;
// Each failed map shrinks the request by 128 MiB worth of pages.
constexpr int64_t kMapBackOff = 128 * kMiB;

class RealLockedMemorySystem final : public LockedMemorySystem {
public:
    int64_t page_size() override { return sysconf(_SC_PAGESIZE); }

    std::unique_ptr<std::istream> open_text(const char* path) override {
        auto in = std::make_unique<std::ifstream>(path);
        if (!in->is_open()) return nullptr;
        return in;
    }

    void* map(uint64_t bytes) override {
        // The anonymous private pages are zero-filled and only become resident when first touched.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }

    void unmap(void* address, uint64_t bytes) override {
        if (bytes != 0) munmap(address, bytes);
    }

    void retire(void* address, uint64_t bytes) override {
        if (bytes == 0) return;
        // A fresh inaccessible mapping drops the pages (and their lock) but
        // keeps the addresses from being handed out again.
        void* p = mmap(address, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        // If the remap fails, the pages are at least made inaccessible.
        if (p == MAP_FAILED) mprotect(address, bytes, PROT_NONE);
    }

    // The errno is returned so the caller can tell a quota failure (ENOMEM) from other failures.
    int lock(void* address, uint64_t bytes) override { return mlock(address, bytes) == 0 ? 0 : errno; }

    int get_lock_limit(rlimit& limit) override { return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 ? 0 : errno; }

    int set_lock_limit(const rlimit& limit) override {
        return setrlimit(RLIMIT_MEMLOCK, &limit) == 0 ? 0 : errno;
    }
};

int64_t clamp_zero(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

LockedMemorySystem& system_locked_memory() {
    static RealLockedMemorySystem instance;
    return instance;
}

MemoryFigures parse_memory_figures(std::istream* in) {
    MemoryFigures kib;
    if (in != nullptr) {
        std::string word;
        while (*in >> word) {
            int64_t* target = nullptr;
            const char* code = nullptr;
            if (word == "MemAvailable:") {
                target = &kib.available;
                code = "9F6C0884";
            } else if (word == "SwapFree:") {
                target = &kib.swap_free;
                code = "92DB8B28";
            } else if (word == "MemTotal:") {
                target = &kib.total;
                code = "D1D667F2";
            } else {
                continue;
            }
            std::string unit;
            // A listed field with no number, or with a unit other than kB, throws that field's
            // code.
            if (!(*in >> *target >> unit) || unit != "kB") throw std::runtime_error(code);
        }
    }
    if (kib.total < 0 || kib.available < 0 || kib.swap_free < 0) throw std::runtime_error("2A5A9CF9");
    // Figures arrive in kB. For example, 16384000 kB becomes 16777216000 bytes.
    return {kib.total * 1024, kib.available * 1024, kib.swap_free * 1024};
}

// The last VmRSS line wins. A missing, malformed or unreadable value gives 0, which callers treat
// as unknown.
int64_t parse_resident_bytes(std::istream* in) {
    if (in == nullptr) return 0;
    try {
        int64_t kib = -1;
        std::string word;
        while (*in >> word) {
            if (word != "VmRSS:") continue;
            int64_t value = 0;
            std::string unit;
            if (!(*in >> value >> unit) || unit != "kB") return 0;
            kib = value;
        }
        return kib < 0 ? 0 : kib * 1024;
    } catch (...) {
        return 0;
    }
}

int64_t process_resident_bytes(LockedMemorySystem& system) {
    try {
        auto in = system.open_text("/proc/self/status");
        return parse_resident_bytes(in.get());
    } catch (...) {
        return 0;
    }
}

int64_t process_resident_bytes() { return process_resident_bytes(system_locked_memory()); }

ReservationPlan plan_reservation(const MemoryFigures& figures, int64_t limit, bool fixed, int64_t page_size) {
    const int64_t t = figures.total;
    const int64_t a = figures.available;
    const int64_t s = figures.swap_free;
    // Example: total 32 GiB, available 20 GiB, swap free 4 GiB. This gives min(24, 24) = 24 GiB,
    // then max with 20 keeps 24, then the cap of 28 keeps 24.
    int64_t w = std::min(t - t / 4, a + s);
    w = std::max(w, a);
    w = std::min(w, t - t / 8);
    // The limit replaces the estimate when it is smaller, and always when fixed is set.
    if (limit != 0 && (limit < w || fixed)) w = limit;
    // The reserve is 1 GiB up to 16 GiB of total memory, otherwise total/32 + 512 MiB. In the
    // example that is 1.5 GiB.
    const int64_t r = t <= 16 * kGiB ? kGiB : t / 32 + 512 * kMiB;
    // Continuing the example: min(24, 24 - 1.5) = 22.5 GiB, then the cap of 30.5 keeps 22.5.
    if (!fixed) w = std::min(w, clamp_zero(a + s - r));
    w = std::min(w, clamp_zero(t - r));
    ReservationPlan plan;
    plan.wanted = w;
    plan.system_reserve = r;
    // 22.5 GiB in 4096-byte pages is 5898240 pages, and the 1.5 GiB reserve gives 393216 extra
    // pages.
    plan.pages = clamp_zero((w + page_size - 1) / page_size);
    plan.extra_pages = fixed ? 0 : r / page_size;
    return plan;
}

int64_t kept_after_touching(int64_t available, int64_t system_reserve, int64_t grown, int64_t block_bytes) {
    // Example: available 20 GiB, reserve 1.5 GiB, growth 10 GiB. min(18.5, 9.5) = 9.5, max with
    // 8.5 keeps 9.5, so 9.5 GiB is kept if the block is larger.
    int64_t k = std::min(available - system_reserve, grown - 512 * kMiB);
    k = std::max(k, grown - system_reserve);
    return std::min(k, block_bytes);
}

LockedArena::LockedArena(LogCallback log, LockedMemorySystem& system) : log_(std::move(log)), system_(&system) {}

LockedArena::~LockedArena() {
    // Exceptions from release, for example from the log callback, are swallowed.
    try {
        release();
    } catch (...) {
    }
}

void LockedArena::log(const std::string& line) const {
    if (log_) log_(line);
}

void* LockedArena::allocate(uint64_t size, uint64_t alignment) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Alignment is at least 16 bytes.
    const uint64_t a = std::max<uint64_t>(alignment, 16);
    // The rounding and the bound are written so that neither can wrap. A block
    // must start inside the block, so even an empty one is never placed at its end.
    const uint64_t rem = bump_offset_ % a;
    const uint64_t pad = rem == 0 ? 0 : a - rem;
    // Example: block 4096, offset 4000, alignment 64. The pad is 32, the piece starts at 4032, and
    // a 64-byte request fills the block exactly. The next request overflows.
    if (bump_offset_ < block_size_ && pad < block_size_ - bump_offset_) {
        const uint64_t offset = bump_offset_ + pad;
        if (size <= block_size_ - offset) {
            ++live_count_;
            bump_offset_ = offset + size;
            return block_base_ + offset;
        }
    }
    // The overflow count adds the requested bytes even when posix_memalign fails.
    overflow_total_ += size;
    void* block = nullptr;
    if (posix_memalign(&block, a, size) != 0) return nullptr;
    return block;
}

void LockedArena::free(void* pointer) {
    if (pointer == nullptr) return;
    auto* p = static_cast<uint8_t*>(pointer);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Freeing a piece inside the block only lowers the count. Its space is reused only when
        // every piece has been freed and the offset returns to 0.
        if (block_base_ != nullptr && p >= block_base_ && p < block_base_ + block_size_) {
            if (live_count_ != 0 && --live_count_ == 0) bump_offset_ = 0;
            return;
        }
        // A block of a retired range: its memory is gone already.
        for (const Range& r : retired_)
            if (p >= r.base && p < r.base + r.size) return;
    }
    // Every other pointer came from posix_memalign.
    std::free(pointer);
}

uint64_t LockedArena::block_size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return block_size_;
}

int64_t LockedArena::locked_bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return locked_bytes_;
}

uint64_t LockedArena::overflow_total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return overflow_total_;
}

uint64_t LockedArena::live_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return live_count_;
}

int64_t LockedArena::reserve(int64_t limit, const std::atomic<uint8_t>* cancel_flag, bool fixed, bool warnings) {
    std::lock_guard<std::mutex> guard(mutex_);
    return reserve_locked(limit, cancel_flag, fixed, warnings);
}

int64_t LockedArena::reserve_locked(int64_t limit, const std::atomic<uint8_t>* cancel_flag, bool fixed,
                                    bool warnings) {
    const int64_t page = system_->page_size();
    // The page copied into every touched page: the low bytes of the standard
    // 64-bit Mersenne twister in its default state, the same on every call.
    std::vector<uint8_t> pattern(static_cast<size_t>(page));
    {
        std::mt19937_64 engine;
        for (auto& b : pattern) b = static_cast<uint8_t>(engine());
    }

    // A second reserve needs a release first.
    if (reserved_) throw std::runtime_error("97947AA8");
    block_size_ = 0;
    bump_offset_ = 0;
    live_count_ = 0;

    MemoryFigures figures;
    {
        auto in = system_->open_text("/proc/meminfo");
        figures = parse_memory_figures(in.get());
    }
    const ReservationPlan plan = plan_reservation(figures, limit, fixed, page);
    const int64_t reserve_bytes = plan.system_reserve;
    int64_t pages = plan.pages;
    const int64_t extra = plan.extra_pages;

    // This is the resident size before mapping; growth after touching is measured from it.
    const int64_t r0 = process_resident_bytes(*system_);

    uint8_t* base = nullptr;
    int64_t mapped = 0;
    for (;;) {
        mapped = (pages + extra) * page;
        base = static_cast<uint8_t*>(system_->map(static_cast<uint64_t>(mapped)));
        if (base != nullptr) break;
        pages -= kMapBackOff / page;
        // After repeated failures the page count falls below zero and reserve gives up with
        // bad_alloc.
        if (pages < 0) throw std::bad_alloc();
    }

    // Unmaps the whole current mapping and returns 0. reserved_ is false at each return through
    // here, so reserve may be called again.
    auto abandon = [&]() {
        system_->unmap(base, static_cast<uint64_t>(mapped));
        block_base_ = nullptr;
        return int64_t{0};
    };
    auto cancelled = [&]() { return cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed) != 0; };

    if (!fixed) {
        int64_t r1 = process_resident_bytes(*system_);
        for (int64_t start = 0; start < mapped; start += kTouchChunk) {
            const int64_t end = std::min(mapped, start + kTouchChunk);
            for (int64_t at = start; at < end; at += page) std::memcpy(base + at, pattern.data(), pattern.size());
            const int64_t r = process_resident_bytes(*system_);
            // An unreadable resident size (0) does not end touching.
            if (r != 0 && r - r1 < kTouchMinGrowth) break;
            if (cancelled()) return abandon();
            r1 = r;
        }
    }

    int64_t kept = pages * page;
    if (!fixed) {
        const int64_t r2 = process_resident_bytes(*system_);
        if (r0 != 0 && r2 != 0) {
            // The growth passed in is the resident increase since before mapping.
            kept = kept_after_touching(figures.available, reserve_bytes, r2 - r0, pages * page);
            if (kept < 0) return abandon();
        } else if (warnings) {
            log("WARNING: Can't get process physical memory size");
        }
    }

    // kept never exceeds pages * page, so the extra pages are always unmapped here along with any
    // untouched tail.
    kept -= kept % page;
    system_->unmap(base + kept, static_cast<uint64_t>(mapped - kept));
    mapped = kept;
    reserved_ = true;
    // With nothing kept the arena still counts as reserved, and every allocation goes to
    // posix_memalign.
    if (kept == 0) {
        block_base_ = nullptr;
        block_size_ = 0;
        locked_bytes_ = 0;
        return 0;
    }
    block_base_ = base;

    uint8_t* cursor = base;
    int64_t left = kept;
    const char* stop = nullptr;
    while (left > 0) {
        if (cancelled()) {
            reserved_ = false;
            return abandon();
        }
        const int64_t step = std::min(kLockStep, left);
        for (;;) {
            const int err = system_->lock(cursor, static_cast<uint64_t>(step));
            if (err == 0) break;
            if (err != ENOMEM) {
                stop = "WARNING: Failed to lock physical memory";
                break;
            }
            rlimit lim{};
            if (system_->get_lock_limit(lim) != 0) {
                stop = "WARNING: Failed to retrive process memory quotas";
                break;
            }
            // Once the limit already reaches total memory, raising it further cannot help.
            if (lim.rlim_cur >= static_cast<rlim_t>(figures.total)) {
                stop = "WARNING: Failed to lock physical memory";
                break;
            }
            const rlim_t raised = lim.rlim_cur + static_cast<rlim_t>(kLockStep);
            // Below the hard limit, only the soft limit moves: 64 MiB with an 8 GiB hard limit
            // becomes 192 MiB. At the hard limit, both are raised, which needs privilege.
            if (lim.rlim_cur < lim.rlim_max) {
                lim.rlim_cur = std::min(raised, lim.rlim_max);
            } else {
                lim.rlim_cur = raised;
                lim.rlim_max = raised;
            }
            if (system_->set_lock_limit(lim) != 0) {
                stop = "WARNING: Failed to increase process memory quotas";
                break;
            }
        }
        if (stop != nullptr) break;
        cursor += step;
        left -= step;
    }

    // Bytes left after a stop stay mapped and usable, just not locked.
    locked_bytes_ = kept - left;
    block_size_ = static_cast<uint64_t>(kept);
    if (stop != nullptr && warnings) {
        log(stop);
        log("WARNING: " + format_gib(static_cast<uint64_t>(kept)) + "GiB of memory allocated but only " +
            format_gib(static_cast<uint64_t>(locked_bytes_)) +
            "GiB were locked in physical memory to prevent swapping. This usually does not affect performance");
    }
    return kept;
}

void LockedArena::release() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!reserved_) return;
    if (block_base_ != nullptr) {
        // Pieces still live: retiring keeps their addresses reserved, so a later free of them is
        // recognised and never reaches std::free.
        if (live_count_ != 0) {
            log("WARNING: 9C87E507");
            system_->retire(block_base_, block_size_);
            retired_.push_back({block_base_, block_size_});
        } else {
            system_->unmap(block_base_, block_size_);
        }
    }
    overflow_total_ = 0;
    block_base_ = nullptr;
    block_size_ = 0;
    bump_offset_ = 0;
    reserved_ = false;
}

}  // namespace runtime
