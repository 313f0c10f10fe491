#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Each "-v" on the command line adds one. Written once before any thread starts.
extern int verbosity;

// Prints one line (without its line end) with the local time "HH:MM:SS " in
// front. Before the console printer runs, and again after it has been stopped,
// the line is written at once by the calling thread; in between it is queued.
void log_line(const std::string& text);

// Formats a line printf-style and prints it through log_line. Results longer
// than 4095 characters are cut.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one text and a line end to standard output and flushes it.
void write_stdout_line(const std::string& text);

// The queue and thread of queued console output. The thread writes the lines
// in the order they were submitted. When more than max_waiting lines wait, the
// oldest are dropped, and the next printed line is preceded by a line
// "(skipped N messages)".
class ConsolePrinter {
public:
    using Sink = std::function<void(const std::string&)>;
    static constexpr size_t max_waiting = 16384;

    // Accepts lines from construction on; they are written once start() runs.
    explicit ConsolePrinter(Sink sink = write_stdout_line);
    ~ConsolePrinter();
    ConsolePrinter(const ConsolePrinter&) = delete;
    ConsolePrinter& operator=(const ConsolePrinter&) = delete;

    // Starts the printer thread; does nothing when it runs or was stopped.
    void start();

    // Stops accepting lines and joins the thread after it has written what
    // was queued. Safe to call more than once.
    void stop();

    // Queues a complete line. Returns false, queuing nothing, once stopped.
    bool submit(std::string line);

private:
    void thread_main();
    void print_queued_lines();

    Sink sink;
    uint32_t skipped_count = 0;
    std::deque<std::string> lines;
    bool running = true;
    std::mutex mutex;
    std::condition_variable wakeup;
    std::thread thread;
};

// Starts the process-wide console printer, once; later calls do nothing. The
// pool connection calls it when it has opened its socket.
void start_console_printer();

// Stops the process-wide console printer at exit; lines logged afterwards are
// written directly again. Does nothing when the printer was never started.
void stop_console_printer();
