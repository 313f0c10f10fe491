#pragma once

#include <atomic>

// Stand-in for the farm core until the real one exists. It holds only what the
// runtime reads of the core and does no work of its own.
class FarmCore {
public:
    FarmCore() = default;
    FarmCore(const FarmCore&) = delete;
    FarmCore& operator=(const FarmCore&) = delete;

    // Set when the core is built, cleared when a directory scan completes. The
    // log sink reads it without a lock.
    std::atomic<bool> first_scan_pending{true};
};

// The one published core; null while none is published. Written only by main.
extern std::atomic<FarmCore*> current_farm_core;
