#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/memory_allocator.h"

namespace runtime {

// The operating-system calls behind locked memory. The real implementation is
// the default; tests pass a fake to steer mapping, locking, limits and the
// kernel's text files.
class LockedMemorySystem {
public:
    virtual ~LockedMemorySystem() = default;
    virtual int64_t page_size() = 0;
    // A kernel text file ("/proc/meminfo", "/proc/self/status"); null when it
    // cannot be opened.
    virtual std::unique_ptr<std::istream> open_text(const char* path) = 0;
    // Private anonymous read-write mapping; null on failure.
    virtual void* map(uint64_t bytes) = 0;
    virtual void unmap(void* address, uint64_t bytes) = 0;
    // Replaces the range with an inaccessible mapping that is never handed out
    // again, so that a stale user faults instead of writing into a new owner's memory.
    virtual void retire(void* address, uint64_t bytes) = 0;
    // 0 on success, else the errno value.
    virtual int lock(void* address, uint64_t bytes) = 0;
    virtual int get_lock_limit(rlimit& limit) = 0;
    virtual int set_lock_limit(const rlimit& limit) = 0;
};

// The real calls (mmap, mlock, getrlimit/setrlimit on RLIMIT_MEMLOCK, /proc).
LockedMemorySystem& system_locked_memory();

// Memory figures of "/proc/meminfo", in bytes.
struct MemoryFigures {
    int64_t total = -1;
    int64_t available = -1;
    int64_t swap_free = -1;
};

// Reads MemTotal, MemAvailable and SwapFree; throws the codes of a bad unit or
// of a missing value (a null stream counts as unreadable).
MemoryFigures parse_memory_figures(std::istream* in);

// The last "VmRSS:" value of a "/proc/self/status" text in bytes; 0 when none
// is found, the unit is not "kB" or the text cannot be read.
int64_t parse_resident_bytes(std::istream* in);

// The resident size of this process in bytes, 0 when it cannot be read.
int64_t process_resident_bytes();
int64_t process_resident_bytes(LockedMemorySystem& system);

// How much a reservation asks for, before touching shows what really fits.
struct ReservationPlan {
    int64_t wanted = 0;          // W
    int64_t system_reserve = 0;  // R
    int64_t pages = 0;           // pages of the block proper
    int64_t extra_pages = 0;     // pages touched beyond it and unmapped again
};
ReservationPlan plan_reservation(const MemoryFigures& figures, int64_t limit, bool fixed, int64_t page_size);

// The part of a touched (not fixed) mapping that is kept, from the growth of
// the resident size while touching; negative when nothing should be kept.
int64_t kept_after_touching(int64_t available, int64_t system_reserve, int64_t grown, int64_t block_bytes);

// One large block of memory, touched and locked in RAM, from which blocks are
// handed out by bumping an offset. Allocations that do not fit come from the heap.
class LockedArena final : public MemoryAllocator {
public:
    using LogCallback = std::function<void(const std::string&)>;

    explicit LockedArena(LogCallback log, LockedMemorySystem& system = system_locked_memory());
    LockedArena(const LockedArena&) = delete;
    LockedArena& operator=(const LockedArena&) = delete;
    ~LockedArena();

    void* allocate(uint64_t size, uint64_t alignment) override;
    void free(void* pointer) override;

    // Maps, touches and locks as much memory as the machine allows (or
    // `limit` bytes, 0 for no limit). Returns the block size, 0 when no block
    // was kept. `cancel_flag` may be set by another thread to cut it short.
    int64_t reserve(int64_t limit, const std::atomic<uint8_t>* cancel_flag, bool fixed, bool warnings);
    // Unmaps the block. Blocks still handed out are reported and their range
    // is retired so that a late access faults.
    void release();

    uint64_t block_size() const;
    int64_t locked_bytes() const;
    uint64_t overflow_total() const;
    uint64_t live_count() const;

private:
    struct Range {
        uint8_t* base;
        uint64_t size;
    };

    void log(const std::string& line) const;
    int64_t reserve_locked(int64_t limit, const std::atomic<uint8_t>* cancel_flag, bool fixed, bool warnings);

    uint8_t* block_base_ = nullptr;
    uint64_t block_size_ = 0;
    uint64_t bump_offset_ = 0;
    uint64_t overflow_total_ = 0;
    uint64_t live_count_ = 0;
    int64_t locked_bytes_ = 0;
    bool reserved_ = false;
    std::vector<Range> retired_;
    mutable std::mutex mutex_;
    LogCallback log_;
    LockedMemorySystem* system_;
};

}  // namespace runtime
