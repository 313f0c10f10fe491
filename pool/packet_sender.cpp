/*
 * Sends pool datagrams through the shared socket and spreads the extra copies of each packet over
 * a detached thread. send_packet sends the first copy itself and, when multiplier × count exceeds
 * one, counts a thread and starts packet_resend_loop. The loop's RunningResendThread uncounts it
 * on exit, and wait_for_resend_threads blocks on that counter. Each complete send stamps
 * last_send_time.
 */
#include "pool/packet_sender.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <thread>

#include "runtime/console.h"
#include "runtime/lifecycle.h"
#include "runtime/message_text.h"

namespace pool {

std::atomic<int> pool_socket{-1};
std::atomic<int64_t> last_send_time{0};
std::atomic<int64_t> resend_thread_count{0};

namespace {

int64_t steady_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send_once(const PoolPacket& packet)
{
    // The socket is loaded again at each send, so a copy sent late goes to whichever socket is
    // current.
    const ssize_t sent = send(pool_socket.load(), packet.data(), packet.size(), 0);
    if (sent != static_cast<ssize_t>(packet.size())) {
        throw_errno_error("send");
    }
    // Only a send that wrote the whole packet reaches this stamp.
    last_send_time.store(steady_seconds());
}

// Uncounts a re-send thread when it ends, whichever way it ends.
class RunningResendThread {
public:
    RunningResendThread() = default;
    ~RunningResendThread()
    {
        resend_thread_count.fetch_sub(1);
        // Waking waiters lets wait_for_resend_threads re-read the count.
        resend_thread_count.notify_all();
    }
    RunningResendThread(const RunningResendThread&) = delete;
    RunningResendThread& operator=(const RunningResendThread&) = delete;
};

}  // namespace

void send_packet(const PoolPacket& packet, int32_t count, int32_t span_ms, ResendStopTest stop)
{
    if (count <= 0) {
        return;
    }
    try {
        send_once(packet);
        // The multiplier sets the total number of copies. For example, a multiplier of 32 and a
        // count of 2 leave 63 copies for the thread after the first.
        const int64_t copies = static_cast<int64_t>(pool_session.resend_multiplier.load()) * count - 1;
        if (copies <= 0) {
            return;
        }
        // Counted before it starts, so the wait at exit cannot miss a thread
        // that has not been scheduled yet.
        resend_thread_count.fetch_add(1);
        try {
            // std::thread copies its arguments, so the thread owns its own packet even if the
            // caller's buffer is reused.
            std::thread(packet_resend_loop, packet, static_cast<int32_t>(copies), span_ms, std::move(stop))
                .detach();
        } catch (...) {
            // If the thread could not be started, the count taken for it is given back before
            // rethrowing, so the wait at exit does not hang.
            resend_thread_count.fetch_sub(1);
            resend_thread_count.notify_all();
            throw;
        }
    } catch (const std::exception& error) {
        log_printf("ERROR: error sending packet: %s", error.what());
    }
}

void packet_resend_loop(PoolPacket packet, int32_t copies_left, int32_t span_ms, ResendStopTest stop)
{
    RunningResendThread running;
    try {
        if (stop && stop()) {
            return;
        }
        if (copies_left <= 0 || quit_requested.load()) {
            return;
        }
        // Integer division: 1000 ms over 63 copies gives 15 ms steps, so the last copy leaves at
        // 945 ms. A span shorter than the copy count gives 0, and the copies go out back to back.
        const auto interval = std::chrono::milliseconds(span_ms / copies_left);
        for (;;) {
            if (interval.count() > 0) {
                std::this_thread::sleep_for(interval);
            }
            if (stop && stop()) {
                return;
            }
            send_once(packet);
            if (--copies_left <= 0 || quit_requested.load()) {
                return;
            }
        }
    } catch (const std::exception& error) {
        log_printf("ERROR: error sending packet: %s", error.what());
    }
}

void wait_for_resend_threads()
{
    // wait returns as soon as the value differs from `running`, so the loop re-reads until it sees
    // zero.
    for (int64_t running = resend_thread_count.load(); running > 0; running = resend_thread_count.load()) {
        resend_thread_count.wait(running);
    }
}

}  // namespace pool
