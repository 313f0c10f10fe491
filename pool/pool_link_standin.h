#pragma once

#include <atomic>
#include <string>
#include <vector>

// Stand-in for the pool link until it exists: no connection, no updates.
// Nothing here pretends to have done the work.

enum class UpdateState : int {
    idle = 0,
    downloading = 1,
    ready = 2,
    failed = 3,
    installed_seeding = 4,
    restart_requested = 5,
};

struct Updater {
    std::vector<std::string> saved_argv;
    std::atomic<UpdateState> state{UpdateState::idle};
};

// The process-wide update object.
Updater& updater();

// Body of the pool thread: without a pool link it starts the console printer,
// says that it cannot connect, and waits until the published core is done.
void pool_connection_loop();

// One step of the automatic update; nothing to do without a pool link.
void update_step();
void stop_update_session();
