#pragma once

#include <atomic>
#include <string>
#include <vector>

// Stand-in for the pool link until it exists: no connection, no delegated
// keys. Nothing here pretends to have done the work.

// Body of the pool thread: without a pool link it starts the console printer,
// says that it cannot connect, and waits until the published core is done.
void pool_connection_loop();

// Deriving a delegated key needs the plot keys, which are not built yet: fails
// with a clear error instead of printing a made-up key.
void register_delegated_password(const std::string& password);
