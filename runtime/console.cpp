/*
 * Stamps each log line with the local time, then either queues it on the process-wide
 * ConsolePrinter or writes it at once on the caller's thread. The printer's own thread writes
 * queued lines to a sink in the order they were submitted. start_console_printer builds and starts
 * the printer once and publishes it through an atomic flag. After stop_console_printer the printer
 * refuses lines, and log_line goes back to direct writes. The queue, the skip count and the
 * running flag share one mutex, which the thread releases while the sink writes.
 */
#include "runtime/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>

int verbosity = 0;

namespace {

// The process-wide printer. Once built it lives until the process ends, so a
// line logged during the exit sequence never reaches a destroyed object.
ConsolePrinter* console_printer = nullptr;
std::atomic<bool> console_printer_started{false};
std::mutex console_printer_start_mutex;

std::string time_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[16] = "";
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%H:%M:%S ", &local);
    }
    return text;
}

}  // namespace

void write_stdout_line(const std::string& text)
{
    std::puts(text.c_str());
    std::fflush(stdout);
}

void log_line(const std::string& text)
{
    std::string line = time_stamp() + text;
    // The acquire load pairs with the release store in start_console_printer, so a true flag means
    // the pointer is set. A false from submit means the printer has stopped, and the line is then
    // written here.
    if (console_printer_started.load(std::memory_order_acquire) && console_printer->submit(line)) {
        return;
    }
    write_stdout_line(line);
}

void log_printf(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    // Longer results are cut to 4095 characters. A negative length is an output error, and the
    // line is then logged empty.
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        text[0] = '\0';
    }
    log_line(text);
}

ConsolePrinter::ConsolePrinter(Sink sink) : sink(std::move(sink)) {}

ConsolePrinter::~ConsolePrinter()
{
    stop();
}

void ConsolePrinter::start()
{
    std::lock_guard lock(mutex);
    if (running && !thread.joinable()) {
        thread = std::thread(&ConsolePrinter::thread_main, this);
    }
}

void ConsolePrinter::stop()
{
    {
        std::lock_guard lock(mutex);
        running = false;
    }
    wakeup.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
    // Lines still here were queued while no thread ever ran, so they are dropped. Any later submit
    // is refused.
    std::lock_guard lock(mutex);
    lines.clear();
    skipped_count = 0;
}

bool ConsolePrinter::submit(std::string line)
{
    {
        std::lock_guard lock(mutex);
        if (!running) {
            return false;
        }
        while (lines.size() > max_waiting) {
            lines.pop_front();
            ++skipped_count;
        }
        lines.push_back(std::move(line));
    }
    wakeup.notify_one();
    return true;
}

void ConsolePrinter::thread_main()
{
    try {
        print_queued_lines();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in stdout thread: %s\n", e.what());
        throw;
    } catch (...) {
        std::fputs("exception in stdout thread\n", stderr);
        throw;
    }
}

void ConsolePrinter::print_queued_lines()
{
    // Lines accepted before stop() are all written: the queue is emptied
    // before `running` is looked at, and no line is accepted once it is clear.
    std::unique_lock lock(mutex);
    for (;;) {
        while (!lines.empty()) {
            std::string text = std::move(lines.front());
            lines.pop_front();
            if (skipped_count != 0) {
                // The notice carries its own line end, so a single sink call prints it as a
                // separate line ahead of the line itself.
                text = "(skipped " + std::to_string(skipped_count) + " messages)\n" + text;
                skipped_count = 0;
            }
            // The mutex is released while the sink writes, so submitters never wait on output.
            lock.unlock();
            sink(text);
            lock.lock();
        }
        if (!running) {
            return;
        }
        wakeup.wait(lock);
    }
}

void start_console_printer()
{
    std::lock_guard lock(console_printer_start_mutex);
    if (console_printer_started.load(std::memory_order_relaxed)) {
        return;
    }
    console_printer = new ConsolePrinter();
    console_printer->start();
    console_printer_started.store(true, std::memory_order_release);
}

void stop_console_printer()
{
    if (console_printer_started.load(std::memory_order_acquire)) {
        console_printer->stop();
    }
}
