/*
 * Runs the pool thread's connection loop. Each turn drives the updater, checks the link for
 * silence or session expiry, renews the session and sends keep-alives, and reconnects through
 * reconnect_step when not connected. It then receives one datagram and dispatches it by its first
 * byte. Signage points are acknowledged, skipped when already seen, and checked for signature and
 * age. Gaps are tracked by MissedSignagePoints, and accepted points go to the sink with the
 * thresholds computed here. The loop uses the process-wide pool_session, pool_socket and
 * last_send_time. Failures while processing a datagram are only logged, while other failures of a
 * turn close the socket.
 */
#include "pool/pool_connection_loop.h"

#include <openssl/bn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "crypto/text_encoding.h"
#include "pool/ntp_clock.h"
#include "pool/packet_sender.h"
#include "pool/packets_incoming.h"
#include "pool/packets_outgoing.h"
#include "pool/pool_settings.h"
#include "pool/udp_socket.h"
#include "pool/watchdog.h"
#include "runtime/console.h"
#include "runtime/message_text.h"
#include "runtime/openssl_error.h"
#include "runtime/profile.h"

namespace pool {

namespace {

// Lets unique_ptr release OpenSSL numbers and contexts with the matching free call on every exit,
// including the throws below.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Turns an allocation failure into the OpenSSL error throw, so callers never hold a null Bn.
Bn new_bn()
{
    Bn n(BN_new());
    if (!n) {
        runtime::throw_openssl_error();
    }
    return n;
}

// A failure while processing a received datagram: reported, and the
// connection stays as it was.
class PacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receive errors after which the turn just ends: what an unreachable or
// restarting server leaves on a connected UDP socket.
bool transient_receive_error(int error)
{
    switch (error) {
    case EMSGSIZE:
    case ENETRESET:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Example: iterations 0 and difficulty 1 give 65 x 2^220 - 1, a 227-bit quotient written into the
// last 29 bytes after 3 zero bytes.
std::array<uint8_t, 32> block_threshold(uint64_t iterations, uint64_t difficulty)
{
    // 139586437120 = 65 * 2^31, the constant of the share difficulty.
    constexpr BN_ULONG iteration_scale = 139586437120ull;
    std::array<uint8_t, 32> bound;
    // Stays all 0xFF when the quotient is wider than 32 bytes, because nothing is then written
    // into it.
    bound.fill(0xFF);
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
    if (!context) {
        runtime::throw_openssl_error();
    }
    Bn value = new_bn(), divisor = new_bn(), quotient = new_bn();
    // Each call returns 0 on failure and the short-circuit stops at the first one; a difficulty of
    // 0 fails in BN_div.
    if (!BN_set_word(value.get(), iterations) || !BN_add_word(value.get(), 1) ||
        !BN_mul_word(value.get(), iteration_scale) || !BN_lshift(value.get(), value.get(), 189) ||
        !BN_sub_word(value.get(), 1) || !BN_set_word(divisor.get(), difficulty) ||
        !BN_div(quotient.get(), nullptr, value.get(), divisor.get(), context.get())) {
        runtime::throw_openssl_error();
    }
    if (BN_num_bytes(quotient.get()) <= 32 && BN_bn2binpad(quotient.get(), bound.data(), 32) != 32) {
        runtime::throw_openssl_error();
    }
    return bound;
}

std::array<std::array<uint8_t, 32>, threshold_levels> share_thresholds(const QualityThresholdTable& table,
                                                                      uint16_t pool_column)
{
    // The column is checked before it indexes every row of the table.
    check_pool_column(pool_column);
    std::array<std::array<uint8_t, 32>, threshold_levels> thresholds;
    for (size_t level = 0; level < threshold_levels; ++level) {
        const uint64_t value = table[level][pool_column];
        std::array<uint8_t, 32>& threshold = thresholds[level];
        threshold.fill(0xFF);
        // The most significant byte goes first: 0x0102030405060708 gives bytes 01 to 08, followed
        // by the 24 bytes of 0xFF set above.
        for (int i = 0; i < 8; ++i) {
            threshold[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (56 - 8 * i));
        }
    }
    return thresholds;
}

int MissedSignagePoints::record(int32_t index, int64_t now, int64_t deadline_seconds)
{
    // An index outside the ring, or no previous index after a start or restart, begins a fresh
    // sequence and drops every pending missing point.
    if (index >= ring_size || last_index_ < 0) {
        missing_.clear();
        last_index_ = index;
    } else {
        // The distance forward in the ring; an earlier index out of the ring
        // (a last index above 63) counts as a late point.
        const int32_t gap = ((index - last_index_) % ring_size + ring_size) % ring_size;
        // Example: last 62 and index 2 give gap 4, so 63, 0 and 1 are stored as missing; gap 0 (a
        // repeat) and gap 1 only move the last index.
        if (gap <= 1) {
            last_index_ = index;
        } else if (gap <= largest_gap) {
            for (int32_t i = (last_index_ + 1) % ring_size; i != index; i = (i + 1) % ring_size) {
                missing_[i] = now;
            }
            last_index_ = index;
        }
    }
    // The arriving point is never missing, even when it arrives after being found missing.
    missing_.erase(index);
    int expired = 0;
    for (auto entry = missing_.begin(); entry != missing_.end();) {
        // All pending entries are judged against this point's deadline: found at 100 with a
        // deadline of 30, an entry expires at now 131 and is counted once as it is erased.
        if (entry->second + deadline_seconds < now) {
            entry = missing_.erase(entry);
            ++expired;
        } else {
            ++entry;
        }
    }
    return expired;
}

bool SeenSignagePoints::contains(std::span<const uint8_t, 32> sp_hash) const
{
    // The span is copied because the map is keyed by array.
    std::array<uint8_t, 32> key;
    std::copy(sp_hash.begin(), sp_hash.end(), key.begin());
    return seen_.count(key) != 0;
}

void SeenSignagePoints::insert(std::span<const uint8_t, 32> sp_hash, int32_t server_time, int64_t unix_now)
{
    // Pruning on every insert keeps about the last 600 seconds of server time; server_time widens
    // to 64 bits before the addition.
    std::erase_if(seen_, [unix_now](const auto& entry) { return entry.second + kept_seconds < unix_now; });
    std::array<uint8_t, 32> key;
    std::copy(sp_hash.begin(), sp_hash.end(), key.begin());
    seen_[key] = server_time;
}

void close_pool_socket()
{
    // The exchange takes the descriptor and leaves -1 in one atomic step, so only one caller gets
    // a given descriptor to close.
    int descriptor = pool_socket.exchange(-1);
    close_socket(descriptor);
}

// endpoints_ is built from settings_ and session_setup_ from endpoints_, which relies on the
// members' declaration order.
PoolConnectionLoop::PoolConnectionLoop(PoolLoopFarm& farm, SignagePointSink& sink, PoolLoopSettings settings,
                                       SessionServices& services)
    : farm_(farm),
      sink_(sink),
      settings_(std::move(settings)),
      services_(services),
      endpoints_(settings_.endpoint_sources),
      session_setup_(pool_session, endpoints_, farm_, services_, settings_.trust)
{
    // The defaults are filled here so the rest of the loop can call these callbacks without
    // checking them.
    if (!settings_.on_connected) {
        settings_.on_connected = start_console_printer;
    }
    if (!settings_.watchdog_event) {
        settings_.watchdog_event = raise_watchdog_alarm;
    }
}

// A stop request during a plot keeps the loop farming: only the core ends it.
bool PoolConnectionLoop::should_stop()
{
    return farm_.is_done();
}

void PoolConnectionLoop::pause_unless_stopped(int seconds)
{
    // The stop check comes before each sleep, so a finished core ends the pause within a second.
    for (int i = 0; i < seconds; ++i) {
        if (should_stop()) {
            return;
        }
        services_.sleep_1s();
    }
}

int64_t PoolConnectionLoop::query_clock_offset()
{
    if (settings_.clock_offset) {
        return settings_.clock_offset();
    }
    return ntp_check_disabled ? 0 : query_ntp_offset();
}

void PoolConnectionLoop::report_protocol_error(const std::string& text)
{
    // Closing the socket and clearing connected_ make the next turn reconnect; the 5-second pause
    // keeps repeated failures from cycling quickly.
    services_.log("UDP protocol error: " + text);
    close_pool_socket();
    connected_ = false;
    pause_unless_stopped(5);
}

void PoolConnectionLoop::run()
{
    try {
        // A failed clock query is reported, and the loop then runs with an uncorrected clock.
        clock_offset_ = query_clock_offset();
    } catch (const std::exception& error) {
        clock_offset_ = 0;
        report_protocol_error(error.what());
    }
    connected_ = false;
    first_attempt_ = true;

    // PacketError is caught before std::exception, from which it derives; it keeps the connection,
    // while any other failure goes through report_protocol_error.
    while (!should_stop()) {
        try {
            if (turn() == TurnEnd::end_loop) {
                return;
            }
        } catch (const PacketError& error) {
            services_.log(std::string("Server packet processing error: ") + error.what());
        } catch (const std::exception& error) {
            report_protocol_error(error.what());
        }
    }
}

PoolConnectionLoop::TurnEnd PoolConnectionLoop::turn()
{
    services_.update_step();
    // The updater advances on every turn; the loop ends when an update is ready and request_stop
    // returns 0.
    if (services_.update_state() == UpdateState::ready && farm_.request_stop() == 0) {
        return TurnEnd::end_loop;
    }

    const int64_t now = services_.steady_seconds();
    if (connected_) {
        // Example: with the last accepted packet at 100 and connection_lost_after 60, the
        // connection is lost from now 161; a passed session expiry also drops it.
        if (last_receive_ + settings_.connection_lost_after < now || pool_session.session_expiry < now) {
            services_.log("Connection lost, reconnecting");
            connected_ = false;
        } else {
            // A renewal hello goes out once renewal_time has passed, and at most once per
            // hello_answer_wait seconds.
            if (pool_session.renewal_time != 0 && pool_session.renewal_time < now &&
                last_hello_ + settings_.hello_answer_wait < now) {
                session_setup_.send_hello(clock_offset_);
                // The answer wait runs from the send: the proof may take seconds.
                last_hello_ = services_.steady_seconds();
            }
            if (last_send_time.load() + settings_.keep_alive_after < now) {
                PoolPacket packet;
                build_keep_alive_packet(packet, pool_session);
                send_packet(packet, 1, 2000);
            }
        }
    }
    // A connection found lost just above reconnects within the same turn.
    if (!connected_ && !reconnect_step(now)) {
        return TurnEnd::next_turn;
    }

    PoolPacket packet;
    size_t length = 0;
    if (!receive(packet, length)) {
        return TurnEnd::next_turn;
    }
    // Processing failures become PacketError, so run only logs them and keeps the socket; failures
    // of receive itself close it.
    try {
        return process_datagram(packet, length);
    } catch (const std::exception& error) {
        throw PacketError(error.what());
    }
}

bool PoolConnectionLoop::reconnect_step(int64_t now)
{
    // Runs on every turn without a connection: gap tracking restarts and the cached plot id is
    // zeroed.
    missed_.restart();
    runtime::cached_plot_id.fill(0);
    // A hello sent on the open socket may still be answered.
    if (now <= last_hello_ + settings_.hello_answer_wait && pool_socket.load() != -1) {
        return true;
    }
    if (!first_attempt_) {
        settings_.watchdog_event();
    }
    close_pool_socket();
    if (farm_.first_scan_pending()) {
        pause_unless_stopped(1);
        first_attempt_ = false;
        return false;
    }
    if (farm_.mining_disabled()) {
        // This throw reaches report_protocol_error through run, which closes the socket and pauses
        // 5 seconds.
        throw std::runtime_error("46A20471");
    }
    first_attempt_ = false;
    if (!farm_.has_mineable_plots()) {
        pause_unless_stopped(5);
        return false;
    }
    const std::string host = endpoints_.next_host();
    if (host.empty()) {
        pause_unless_stopped(3);
        return false;
    }
    services_.log("Connecting to " + host);
    int descriptor = -1;
    connect_udp(descriptor, host, settings_.service, settings_.socket_timeout_seconds);
    // Publishes the new descriptor (-1 on failure) and closes whatever was still in the shared
    // slot.
    int previous = pool_socket.exchange(descriptor);
    close_socket(previous);
    if (descriptor == -1) {
        pause_unless_stopped(5);
        return false;
    }
    settings_.on_connected();

    // A fresh offset is queried for each hello, while clock_offset_ keeps the value read in run.
    const int64_t hello_offset = query_clock_offset();
    session_setup_.send_hello(hello_offset);
    last_hello_ = services_.steady_seconds();
    // connected_ becomes true only when process_session_reply accepts the reply.
    connected_ = false;
    return true;
}

bool PoolConnectionLoop::receive(PoolPacket& packet, size_t& length)
{
    // Zeroing first leaves every byte past the received length at 0.
    packet.fill(0);
    const ssize_t received = recv(pool_socket.load(), packet.data(), packet.size(), 0);
    if (received < 0) {
        const int error = errno;
        // Interrupted or timed-out receives end the turn quietly, so timers and the stop check run
        // again.
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            return false;
        }
        if (verbosity > 0) {
            services_.log("recv: " + error_text(error));
        }
        if (transient_receive_error(error)) {
            return false;
        }
        // errno is restored because the logging above may have changed it.
        errno = error;
        throw_errno_error(nullptr);
    }
    length = static_cast<size_t>(received);
    return true;
}

PoolConnectionLoop::TurnEnd PoolConnectionLoop::process_datagram(PoolPacket& packet, size_t length)
{
    // The length is checked before the first byte is read as the packet kind.
    check_received_length(length);
    const int64_t now = services_.steady_seconds();
    switch (static_cast<PacketKind>(packet[0])) {
    case PacketKind::signage_point:
        process_signage_point(packet, length, now);
        return TurnEnd::next_turn;
    case PacketKind::server_message:
        services_.log(open_server_message(packet, length, pool_session, now));
        last_receive_ = now;
        return TurnEnd::next_turn;
    case PacketKind::session_reply:
        return process_session_reply(packet, length, now);
    default:
        // An unknown kind is an error only when verbosity is above 0; otherwise the datagram is
        // dropped.
        if (verbosity > 0) {
            throw std::runtime_error("66b2a7d1");
        }
        return TurnEnd::next_turn;
    }
}

void PoolConnectionLoop::process_signage_point(PoolPacket& packet, size_t length, int64_t now)
{
    check_signage_point_length(length);
    const std::span<const uint8_t, 32> sp_hash = signage_point_sp_hash(packet);

    // Acknowledged before any other check, at most once a second; the first
    // signage point of the run only starts the clock.
    if (!last_acknowledgement_) {
        last_acknowledgement_ = now;
    } else if (*last_acknowledgement_ < now) {
        PoolPacket acknowledgement;
        build_signage_point_ack_packet(acknowledgement, pool_session, sp_hash);
        send_packet(acknowledgement, 1, 1000);
        last_acknowledgement_ = now;
    }

    // A repeated hash stops here, after the acknowledgement and before the signature check, and
    // does not refresh last_receive_.
    if (seen_.contains(sp_hash)) {
        return;
    }
    if (settings_.signage_point_key) {
        verify_signage_point_signature(packet, *settings_.signage_point_key);
    } else {
        verify_signage_point_signature(packet);
    }
    const SignagePointFields fields = read_signage_point_body(signage_point_body(packet));
    // Example: server time 1000 is kept up to a corrected clock of 1060 and ignored from 1061.
    if (int64_t{fields.server_time} + signage_point_max_age < services_.system_seconds() + clock_offset_) {
        services_.log("WARNING: Received very old signage point, ignoring");
        return;
    }

    const int missed = missed_.record(fields.sp_index, now, fields.deadline_seconds);
    if (missed > 0) {
        services_.log("WARNING: Missed " + std::to_string(missed) + " signage point" + (missed == 1 ? "" : "s"));
        settings_.watchdog_event();
    }
    // Only points that passed the signature and age checks are remembered, so a rejected point is
    // checked again if it is resent.
    seen_.insert(sp_hash, fields.server_time, services_.system_seconds());
    services_.log("Signage point " + crypto::short_id_text(fields.sp_hash.data()));

    const std::shared_ptr<SignagePointMessage> message =
        make_signage_point_message(fields, sink_.quality_thresholds());
    const std::array<uint8_t, 32> block_bound = block_threshold(fields.iterations, fields.difficulty);
    const auto thresholds = share_thresholds(sink_.quality_thresholds(), fields.pool_column);
    // The pointers, thresholds and block_bound are locals of this call, valid only until
    // on_signage_point returns.
    std::array<const uint8_t*, threshold_levels> threshold_pointers;
    for (size_t level = 0; level < threshold_levels; ++level) {
        threshold_pointers[level] = thresholds[level].data();
    }
    sink_.on_signage_point(message, message->sp_hash.data(), threshold_pointers.data(), block_bound.data(),
                           uint64_t{fields.deadline_seconds} * 1000);
    // Only an accepted signage point resets the connection-lost timer.
    last_receive_ = now;
}

PoolConnectionLoop::TurnEnd PoolConnectionLoop::process_session_reply(PoolPacket& packet, size_t length,
                                                                      int64_t now)
{
    switch (session_setup_.process_session_reply(packet, length, now, clock_offset_)) {
    case SessionReplyOutcome::ignored:
        break;
    case SessionReplyOutcome::connected:
        if (!connected_) {
            services_.log("Connection established");
        }
        // The keep-alive timer restarts from the hello, so the first keep-alive comes
        // keep_alive_after seconds after it.
        last_send_time.store(last_hello_);
        last_receive_ = now;
        connected_ = true;
        break;
    case SessionReplyOutcome::disconnected:
        // The next turn goes through reconnect_step.
        connected_ = false;
        break;
    case SessionReplyOutcome::end_loop:
        // Nothing more can be mined through this pool: the core stops too
        // (again, after a critical update), so that the program ends.
        farm_.request_stop();
        return TurnEnd::end_loop;
    }
    return TurnEnd::next_turn;
}

}  // namespace pool
