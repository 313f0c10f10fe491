// The client's process: options, start-up, the core's life, the exit status.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_line.h"
#include "app/self_tests.h"
#include "crypto/text_encoding.h"
#include "farm/farm_core.h"
#include "farm/mining/session_farm_adapter.h"
#include "gpu/backend_table.h"
#include "pool/delegated_keys.h"
#include "pool/packet_sender.h"
#include "pool/pool_connection_loop.h"
#include "pool/update/self_test_run.h"
#include "pool/update/updater.h"
#include "runtime/console.h"
#include "runtime/lifecycle.h"
#include "runtime/message_text.h"
#include "runtime/profile.h"
#include "runtime/version.h"
#include "runtime/worker_names.h"

namespace {

// Returned from run, and so from main, only when the updater reports ready and no quit was
// requested; every other end of the process gives 0 or 1.
constexpr int update_exit_code = 747;

// The first Ctrl+C is carried out of signal context through this pipe to a
// thread that may take locks and print.
int interrupt_pipe[2] = {-1, -1};

// std::quick_exit skips the atexit teardown, so echo turned off for a password prompt is restored
// here first; the exit status is the signal number itself, for example 15 for SIGTERM.
void on_fatal_signal(int signal_number)
{
    if (terminal_echo_off)
        restore_terminal_echo();
    std::quick_exit(signal_number);
}

// Does only async-signal-safe work: SIGINT is re-armed to exit at once, so a second Ctrl+C ends
// the process, and the signal number is handed to the interrupt thread as one byte; if that write
// fails the process exits here.
void on_interrupt(int signal_number)
{
    ::signal(SIGINT, on_fatal_signal);
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    if (::write(interrupt_pipe[1], &byte, 1) != 1)
        on_fatal_signal(signal_number);
}

void interrupt_thread_main()
{
    unsigned char byte = 0;
    // The read is retried when a signal interrupts it; any other failure ends the thread quietly.
    while (::read(interrupt_pipe[0], &byte, 1) != 1) {
        if (errno != EINTR)
            return;
    }
    const int signal_number = byte;
    // Holding the lock keeps run and at_exit_teardown from unpublishing and deleting the core
    // between the load and request_stop.
    std::lock_guard<std::mutex> lock(core_publish_mutex);
    FarmCore* core = current_farm_core.load();
    if (core == nullptr)
        on_fatal_signal(signal_number);
    // A nonzero answer means the core took a gentle stop; with zero, or with no core published
    // yet, the process exits at once.
    if (core->request_stop() != 0) {
        log_printf("Stop requested. The program will quit after completing the current plot. Press Ctrl+C again to exit.");
        quit_requested = true;
        return;
    }
    on_fatal_signal(signal_number);
}

// After main returns: packet re-sends end, the pool socket is closed, a core
// still published is stopped and freed, then the console printer writes what
// it holds and stops; the profile files are closed later, when their holders
// are destroyed.
void at_exit_teardown()
{
    pool::wait_for_resend_threads();
    pool::close_pool_socket();
    FarmCore* core = nullptr;
    {
        std::lock_guard<std::mutex> lock(core_publish_mutex);
        // Taking the pointer out under the lock means the interrupt thread sees null afterwards,
        // while the delete itself runs without holding the lock.
        core = current_farm_core.exchange(nullptr);
    }
    delete core;
    stop_console_printer();
}

void install_signal_handlers()
{
    for (int s : {SIGPIPE, SIGHUP, SIGTERM, SIGABRT, SIGQUIT})
        ::signal(s, on_fatal_signal);
    // O_CLOEXEC keeps both pipe ends out of any program started with exec. The reader thread
    // starts before SIGINT is rerouted, so a written byte always has a reader; without the pipe,
    // Ctrl+C exits at once.
    if (::pipe2(interrupt_pipe, O_CLOEXEC) == 0) {
        std::thread(interrupt_thread_main).detach();
        ::signal(SIGINT, on_interrupt);
    } else {
        ::signal(SIGINT, on_fatal_signal);
    }
}

// Reads one line at a prompt; false at the end of input.
bool prompt_line(const std::string& prompt, std::string& line)
{
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // The newline is printed whether or not a line was read, since the typed Enter is not echoed
    // while echo is off.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return got;
}

// Registers the delegated-plotting passwords: the given ones first, then
// prompts for the rest. Returns false after a mismatch.
bool register_passwords(const CommandLine& line)
{
    const int count = line.password_count;
    for (int i = 0; i < count; ++i) {
        // Passwords given on the command line fill the first slots and the rest are prompted for;
        // with a count of 3 and one given, the prompts read "Enter password 2: " and then "Enter
        // password 3: ".
        if (size_t(i) < line.passwords.size()) {
            pool::register_delegated_password(line.passwords[size_t(i)]);
            continue;
        }
        const std::string number = count == 1 ? std::string() : " " + std::to_string(i + 1);
        set_terminal_echo(false);
        std::string first, second;
        bool ok = false;
        // Every way out of the prompts, an exception included, turns echo back on.
        try {
            ok = prompt_line("Enter password" + number + ": ", first) &&
                 prompt_line("Retype password" + number + ": ", second) && first == second;
        } catch (...) {
            restore_terminal_echo();
            throw;
        }
        if (!ok) {
            // A mismatch, or the input ended before a line was typed.
            std::fputs("ERROR: Password mismatch\n", stderr);
            restore_terminal_echo();
            return false;
        }
        try {
            pool::register_delegated_password(first);
        } catch (...) {
            restore_terminal_echo();
            throw;
        }
        // Echo comes back on after each password, so the next loop turn switches it off again.
        set_terminal_echo(true);
    }
    return true;
}

void announce_mining_identity(const CommandLine& line)
{
    // address is dereferenced only on the mining path, where run has already checked that it is
    // set.
    std::printf("Mining on address: %s\n", line.address->c_str());
    // The buffer is zeroed, then at most 16 bytes are copied: a 20-byte name keeps its first 16,
    // and a 5-byte name is followed by zeros.
    worker_name.fill(0);
    if (line.worker) {
        std::memcpy(worker_name.data(), line.worker->data(), std::min<size_t>(line.worker->size(), 16));
        std::printf("Worker: %s\n", line.worker->c_str());
    } else {
        const std::string name = generated_worker_name(runtime::worker_id);
        std::memcpy(worker_name.data(), name.data(), std::min<size_t>(name.size(), 16));
        std::printf("Worker: %s (auto generated)\n", name.c_str());
    }
    if (delegated_public_key)
        std::printf("Using public key: %s\n", crypto::encode_public_key_text(delegated_public_key->data()).c_str());
    std::fflush(stdout);
}

int run(const CommandLine& line, int argc, char** argv)
{
    // Every argument, the program name included, is kept in the updater's saved_argv.
    for (int i = 0; i < argc; ++i)
        pool::updater().saved_argv.emplace_back(argv[i]);

    std::printf("%s version %d.%d\n", runtime::program_name, runtime::version_major, runtime::version_minor);
    std::fflush(stdout);

    if (!register_passwords(line))
        return 1;

    // A null path goes in when no profile directory was given, leaving the choice to
    // choose_profile_directory.
    runtime::load_profile(runtime::choose_profile_directory(line.profile_dir ? line.profile_dir->c_str() : nullptr));

    // Mining needs an address and no no_mining setting; without it the core is still built, and
    // run only waits for it to finish.
    const bool mining = line.address && !line.settings.no_mining;
    if (mining) {
        if (line.directories.empty())
            throw std::runtime_error("At least one directory should be specified");
        announce_mining_identity(line);
    }

    FarmCorePlatform platform;
    platform.gpu_table = gpu::client_backend_table();
    FarmCore* core = new FarmCore(line.settings, line.directories, line.mining_gpus, line.plotting_gpu,
                                  [](const std::string& text) { core_log_sink(text); }, platform);
    {
        std::lock_guard<std::mutex> lock(core_publish_mutex);
        // Publishing replaces and deletes any core still published, under the same lock the
        // interrupt thread and teardown take.
        delete current_farm_core.exchange(core);
    }
    // A quit already requested ends the process here with status 0, and quick_exit skips
    // at_exit_teardown.
    if (quit_requested)
        std::quick_exit(0);

    // The pool loop gets a thread of its own, but run joins it at once, so the wait below begins
    // only after the loop returns.
    if (mining)
        std::thread(pool_connection_loop).join();

    while (!core->is_done())
        std::this_thread::sleep_for(std::chrono::seconds(1));

    {
        // The core is unpublished before it is deleted, so neither the interrupt thread nor the
        // teardown can reach a freed core.
        std::lock_guard<std::mutex> lock(core_publish_mutex);
        current_farm_core = nullptr;
    }
    delete core;

    // One more update step; if it leaves the updater ready and no quit was asked, the session
    // stops, the state becomes restart_requested and run returns update_exit_code.
    pool::update_step();
    if (pool::updater().state == pool::UpdateState::ready && !quit_requested) {
        pool::stop_update_session();
        quit_requested = true;
        pool::updater().state = pool::UpdateState::restart_requested;
        return update_exit_code;
    }
    quit_requested = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A self-test's supervisor is this program started afresh; it does
    // nothing else.
    if (argc == 3 && std::strcmp(argv[1], pool::self_test_supervisor_option) == 0)
        pool::run_self_test_supervisor(argv[2]);
    // Registered before parsing, so the teardown also runs after a parse error or a help request
    // returns from main.
    std::atexit(at_exit_teardown);
    install_signal_handlers();
    std::srand(unsigned(std::time(nullptr)));

    CommandLine line;
    ParseOutcome outcome = ParseOutcome::run;
    try {
        // With no arguments the usage is printed and parsing still goes ahead.
        if (argc <= 1)
            print_usage(argv[0]);
        outcome = parse_command_line(argc, argv, line, std::thread::hardware_concurrency());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        print_usage(argv[0]);
        return 1;
    } catch (...) {
        print_usage(argv[0]);
        return 1;
    }
    if (outcome == ParseOutcome::help)
        return 0;
    if (outcome == ParseOutcome::internal_tests)
        return run_self_tests();

    try {
        return run(line, argc, argv);
    } catch (const std::exception& e) {
        log_printf("ERROR: %s", failure_text(e).c_str());
        return 1;
    } catch (...) {
        return 1;
    }
}
