// The published core lives in a unit of its own: the log sink reads it, and
// reading it must not pull the whole core into programs that never build one.

#include "farm/farm_core.h"
#include "runtime/console.h"

std::atomic<FarmCore*> current_farm_core{nullptr};

void core_log_sink(const std::string& text)
{
    FarmCore* core = current_farm_core.load(std::memory_order_acquire);
    if (core != nullptr && !core->first_scan_pending.load(std::memory_order_acquire)) {
        log_line(text);
    } else {
        write_stdout_line(text);
    }
}
