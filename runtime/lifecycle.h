#pragma once

#include <atomic>
#include <csignal>
#include <mutex>

// Set by the first Ctrl+C during a plot and by main when it returns; read by
// main and the pool connection's threads.
extern std::atomic<bool> quit_requested;

// Held while the published core is used outside its owner's thread (the
// Ctrl+C handling) and while main unpublishes it, so the core is never
// destroyed under a user.
extern std::mutex core_publish_mutex;

// Non-zero while a password prompt keeps the terminal's echo off, so a
// signal that ends the process can switch it back on first.
extern volatile std::sig_atomic_t terminal_echo_off;

// Switches the echo of standard input off or on (no-op without a terminal).
void set_terminal_echo(bool on);

// Switches the terminal's echo of standard input back on. Safe in a signal
// handler.
void restore_terminal_echo();
