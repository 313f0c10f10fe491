#pragma once

// Sending datagrams to the pool server. Every packet goes out several
// times: one copy at once, the others spread evenly over a time span by a
// short-lived detached thread. The copies are the caller's count times the
// session's re-send multiplier, so the server sets the redundancy.

#include <atomic>
#include <cstdint>
#include <functional>

#include "pool/packets.h"

namespace pool {

// The connected UDP socket of the pool connection, -1 while closed. Read at
// every send, so re-send threads follow a reconnection.
extern std::atomic<int> pool_socket;

// Steady-clock seconds of the last datagram sent by anyone.
extern std::atomic<int64_t> last_send_time;

// Re-send threads running now.
extern std::atomic<int64_t> resend_thread_count;

// Asked before every further copy; true stops the re-sending.
using ResendStopTest = std::function<bool()>;

// Sends the first copy now and hands the rest (multiplier x count - 1) to a
// detached thread that sends them over span_ms. A count of 0 or less sends
// nothing. Never throws: a failure is logged as "ERROR: error sending
// packet: ..." and the remaining copies are dropped.
void send_packet(const PoolPacket& packet, int32_t count, int32_t span_ms, ResendStopTest stop = {});

// Body of a re-send thread: `copies_left` more copies, one every
// span_ms / copies_left milliseconds, until the stop test answers true or
// quit_requested is set. The thread was counted in resend_thread_count by
// its starter; it is uncounted when this returns. Never throws.
void packet_resend_loop(PoolPacket packet, int32_t copies_left, int32_t span_ms, ResendStopTest stop);

// Returns once no re-send thread runs any more; run at process exit.
void wait_for_resend_threads();

}  // namespace pool
