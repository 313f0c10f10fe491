/*
 * Serves as the pool thread's body without any pool connection. It starts the console printer and
 * logs a warning, then polls every 200 ms until the published core is missing or done, or a quit
 * is requested.
 */
#include "pool/pool_link_standin.h"

#include <chrono>
#include <thread>

#include "farm/farm_core.h"
#include "runtime/console.h"
#include "runtime/lifecycle.h"

void pool_connection_loop()
{
    start_console_printer();
    log_line("WARNING: this build has no pool connection; mining is not possible");
    for (;;) {
        FarmCore* core = current_farm_core.load();
        if (core == nullptr || core->is_done() || quit_requested)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
