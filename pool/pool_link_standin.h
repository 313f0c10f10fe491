#pragma once

// Stand-in for the pool link until it exists: no connection. Nothing here
// pretends to have done the work.

// Body of the pool thread: without a pool link it starts the console printer,
// says that it cannot connect, and waits until the published core is done.
void pool_connection_loop();
