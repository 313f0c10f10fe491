/*
 * Drives the hello and the handling of the session reply for the pool connection loop. send_hello
 * picks a plot, proves it for the challenge of the current second and hands the packet to the
 * re-send machinery. process_session_reply checks the reply with the signer at the hello's clock,
 * adopts the session, and updates the endpoint cache and the token. It then acts on any update
 * announcement or cache-update delay. The farm core and the rest of the process are reached only
 * through SessionFarm and SessionServices, so clocks, sleeps and the updater can be replaced.
 */
#include "pool/session_setup.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool/hello_key.h"
#include "pool/packet_sender.h"
#include "pool/packets_outgoing.h"
#include "pool/pool_keys.h"
#include "pool/pool_random.h"
#include "pool/pool_settings.h"
#include "runtime/console.h"
#include "runtime/lifecycle.h"
#include "runtime/profile.h"

namespace pool {

namespace {

// The hello may prove any of this many of the oldest plots.
constexpr size_t hello_candidate_count = 8;

// The names of the update kinds, by status 1 to 4.
constexpr const char* update_kind_names[] = {"critical", "security", "performance", "new"};

// Connects the session set-up to the real clocks, sleep, console log, profile, updater and quit
// flag; each method forwards to one process call.
class ProcessSessionServices final : public SessionServices {
public:
    int64_t system_seconds() override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Seconds of the steady clock, which has no fixed epoch. Only differences between steady
    // values mean anything, as in the cache-update deadline.
    int64_t steady_seconds() override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_1s() override { std::this_thread::sleep_for(std::chrono::seconds(1)); }
    void log(const std::string& line) override { log_line(line); }
    void save_profile() override { runtime::save_profile(); }
    void start_update_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit,
                               const InfoHash& info_hash) override
    {
        pool::start_update_download(seed_ratio_limit, seed_minutes_limit, info_hash);
    }
    void update_step() override { pool::update_step(); }
    // The updater's state is atomic, and load() takes a single snapshot of it.
    UpdateState update_state() override { return updater().state.load(); }
    bool quit_requested() override { return ::quit_requested.load(); }
};

}  // namespace

SessionServices& process_session_services()
{
    // A single instance for the whole process, built on first use; SessionSetup's default argument
    // takes it.
    static ProcessSessionServices services;
    return services;
}

std::optional<size_t> choose_hello_plot(std::span<const HelloPlotInfo> plots,
                                        const std::array<uint8_t, 32>& cached_plot_id,
                                        std::mt19937_64& generator)
{
    if (plots.empty()) {
        return std::nullopt;
    }
    // A cached plot that is still mineable wins over the age rule, and the first match is taken.
    for (size_t i = 0; i < plots.size(); ++i) {
        if (plots[i].plot_id == cached_plot_id) {
            return i;
        }
    }
    std::vector<size_t> candidates(plots.size());
    std::iota(candidates.begin(), candidates.end(), size_t{0});
    // Only the eight earliest plots by creation time are ordered and kept, with ties going to the
    // lower index. Example: among twelve plots, two made at time 5 at indices 3 and 9 rank 3
    // before 9.
    if (candidates.size() > hello_candidate_count) {
        std::partial_sort(candidates.begin(), candidates.begin() + hello_candidate_count, candidates.end(),
                          [&](size_t a, size_t b) {
                              return plots[a].created != plots[b].created ? plots[a].created < plots[b].created
                                                                          : a < b;
                          });
        candidates.resize(hello_candidate_count);
    }
    // The draw's remainder picks the candidate: with 8 candidates, a draw of 21 picks
    // candidates[5].
    return candidates[generator() % candidates.size()];
}

SessionSetup::SessionSetup(PoolSession& session, PoolEndpoints& endpoints, SessionFarm& farm,
                           SessionServices& services, SessionTrust trust)
    : session_(session), endpoints_(endpoints), farm_(farm), services_(services), trust_(std::move(trust))
{
}

void SessionSetup::pause_3s_unless_stopped()
{
    for (int i = 0; i < 3; ++i) {
        if (farm_.is_done()) {
            return;
        }
        services_.sleep_1s();
    }
}

void SessionSetup::send_hello(int64_t clock_offset)
{
    // A fresh RSA key for every hello; the previous one is freed.
    session_.hello_key_pair = generate_hello_key_pair();
    PoolPacket packet;
    // The packet is begun once per call; only its timestamp and proof change in the loop below.
    begin_hello_packet(packet, *session_.hello_key_pair, runtime::session_token, ::update_policy, session_);

    int64_t timestamp = 0;
    while (!farm_.is_done()) {
        // Each pass stamps the packet with the current second shifted by the loop's clock offset.
        // Storing the stamp in the session lets the reply check and the re-send predicate see
        // which hello is current.
        timestamp = services_.system_seconds() + clock_offset;
        session_.hello_timestamp.store(timestamp);
        session_.hello_clock_offset = clock_offset;
        set_hello_timestamp(packet, static_cast<uint32_t>(timestamp));
        std::array<uint8_t, 32> challenge;
        // The challenge is read from the packet after the stamp is set, so each new second gives a
        // new challenge.
        hello_challenge(packet, challenge.data());
        if (farm_.mining_disabled()) {
            throw std::runtime_error("095DC05B");
        }

        // The same generator draws both the plot and the proof index.
        std::mt19937_64& generator = farm_.hello_generator();
        const std::shared_ptr<HelloPlot> plot = farm_.choose_mineable_plot(
            [&](std::span<const HelloPlotInfo> plots) {
                return choose_hello_plot(plots, runtime::cached_plot_id, generator);
            });
        if (plot) {
            const std::unique_ptr<HelloLookup> lookup = plot->look_up(challenge);
            const uint64_t matches = lookup->result_count();
            if (matches > 0) {
                std::array<uint8_t, hello_proof_bytes> proof;
                // Any of the matches may be sent, and the draw modulo the count picks one: a draw
                // of 10 over 4 matches gives match 2.
                lookup->full_proof(generator() % matches, proof.data());
                const std::array<uint8_t, 32> plot_id = plot->plot_id();
                // Remembering the plot makes choose_hello_plot take it first in later hellos, for
                // as long as it stays mineable.
                runtime::cached_plot_id = plot_id;
                set_hello_proof(packet, plot_id, proof);
                break;
            }
        }
        // No plot, or no proof for this second's challenge: try the next one.
        if (!farm_.is_done()) {
            services_.sleep_1s();
        }
    }

    // The predicate holds a pointer and this hello's own timestamp, so re-sending stops once
    // hello_timestamp takes any other value.
    PoolSession* session = &session_;
    send_packet(packet, 4, 8000, [session, timestamp] { return session->hello_timestamp.load() != timestamp; });
}

void SessionSetup::handle_announcement(int8_t status, const UpdateAnnouncement& announcement)
{
    std::array<uint8_t, 32> key;
    // A trust's update key overrides the built-in one, from which the first 32 bytes are copied.
    if (trust_.update_key) {
        key = *trust_.update_key;
    } else {
        std::copy_n(update_verify_key().begin(), key.size(), key.begin());
    }
    // The announcement is verified before its info-hash is read or any download is started.
    verify_update_announcement(announcement, key);

    InfoHash info_hash;
    std::copy_n(announcement.info_hash().begin(), info_hash.size(), info_hash.begin());
    // The log line appears once per new info-hash, but start_update_download is called for every
    // announcement.
    if (info_hash != announced_info_hash_) {
        // Statuses above 4 map to the last name: status 1 gives critical, and 4 or anything higher
        // gives new. The caller passes only status 1 or more.
        const int kind = std::min<int>(status, 4) - 1;
        services_.log(std::string("Found ") + update_kind_names[kind] + " update, downloading...");
        announced_info_hash_ = info_hash;
    }
    services_.start_update_download(announcement.seed_ratio_limit(), announcement.seed_time_minutes(), info_hash);
}

void SessionSetup::wait_for_critical_update()
{
    for (;;) {
        // Each round advances the updater and checks for ready. It then pauses about 3 s and
        // advances again before checking for failure or a stop.
        services_.update_step();
        if (services_.update_state() == UpdateState::ready) {
            return;
        }
        pause_3s_unless_stopped();
        services_.update_step();
        // A stopped core no longer pauses, so stop waiting with it.
        if (services_.update_state() == UpdateState::failed || services_.quit_requested() || farm_.is_done()) {
            return;
        }
    }
}

SessionReplyOutcome SessionSetup::process_session_reply(PoolPacket& packet, size_t length, int64_t now,
                                                        int64_t& clock_offset)
{
    // The certificate is checked at the hello's clock, meaning system time plus the offset the
    // hello was stamped with.
    const int64_t certificate_time = services_.system_seconds() + session_.hello_clock_offset;
    const bls::G1Element& signer =
        trust_.certificate_signer != nullptr ? *trust_.certificate_signer : master_public_key();
    const std::optional<SessionGrant> grant =
        authenticate_session_reply(packet, length, session_, certificate_time, signer);
    // A reply that does not authenticate is reported as ignored rather than thrown, leaving the
    // current session untouched.
    if (!grant) {
        return SessionReplyOutcome::ignored;
    }

    // The session is adopted; what follows may still fail, but it stands.
    adopt_session(session_, *grant, now, random_u64());
    // From here on, the loop uses the offset that the accepted hello used.
    clock_offset = session_.hello_clock_offset;
    // Clearing the steps makes the next connection attempt start a fresh round.
    endpoints_.clear_steps();
    // Only a session reached through a resolved name saves its addresses as the cached server
    // list. refill_steps then puts that list first for server_list_lifetime seconds.
    if (endpoints_.current_step_kind() == EndpointStep::named_host) {
        runtime::cached_server_list = endpoints_.last_resolved();
        runtime::cached_server_list_time = services_.system_seconds();
        services_.save_profile();
    }

    const SessionReplyTail tail = open_session_reply_tail(packet, length, session_, ::update_policy);
    if (!tail.text.empty()) {
        services_.log(tail.text);
    }
    // Status 0 means the protocol is unsupported. Negative statuses carry no announcement and fall
    // through to the normal path.
    if (tail.status == 0) {
        services_.log("Unsupported server protocol, please download new version");
        return SessionReplyOutcome::end_loop;
    }
    if (tail.status >= 1) {
        handle_announcement(tail.status, *tail.announcement);
        // For a critical update (status 1), the update is waited for, then the core is stopped and
        // the loop ends, whatever the update's result.
        if (tail.status == 1) {
            wait_for_critical_update();
            farm_.request_stop();
            return SessionReplyOutcome::end_loop;
        }
    }

    // The token is saved only when it changed, which avoids a profile write on each reconnect.
    if (grant->session_token != runtime::session_token) {
        runtime::session_token = grant->session_token;
        services_.save_profile();
    }
    if (grant->cache_update_delay > 0) {
        // One second is added to the server's delay: a delay of 5 logs "reconnect in 6s" with a
        // deadline of now + 6.
        const int64_t wait = int64_t{grant->cache_update_delay} + 1;
        services_.log("Updating cache, reconnect in " + std::to_string(wait) + "s");
        const int64_t deadline = now + wait;
        // Pauses come in 3 s chunks and the check allows equality, so the wait can overshoot.
        // Starting at 100 with a deadline of 106, pauses start at 100, 103 and 106, ending near
        // 109.
        while (!farm_.is_done() && deadline - services_.steady_seconds() >= 0) {
            pause_3s_unless_stopped();
        }
        // The re-send multiplier is not taken in this case.
        return SessionReplyOutcome::disconnected;
    }
    session_.resend_multiplier = grant->resend_multiplier;
    return SessionReplyOutcome::connected;
}

}  // namespace pool
