#pragma once

// A pool server of our own for the whole-program tests: UDP on a loopback
// address, holding the secret halves of the test pool's identity. It answers
// every hello with a session reply whose certificate its master key signs and
// whose key block is encrypted to the hello's key, sends signed signage points
// at a steady pace, counts what the client sends (hellos and whether their
// proofs hold, acknowledgements, keep-alives) and decrypts shares, whose
// proofs its own checker tests. It can fall silent, announce an update and
// send whatever datagram a test makes up.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace packets_test {
struct FakePoolServer;
}

namespace test_support {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;

// What the pool puts into its signage points.
struct SignagePointPlan {
    uint8_t filter_bits = 0;   // 0: every plot passes
    uint64_t difficulty = 1;
    uint64_t iterations = 1;
    uint16_t pool_column = 1;
    uint8_t deadline_seconds = 20;
    std::chrono::milliseconds interval{1500};
};

// An update announcement carried by every session reply.
struct UpdatePlan {
    int8_t status = 4;  // "new"
    uint16_t version = 600;
    std::array<uint8_t, 20> info_hash{};
    uint8_t seed_ratio = 0;
    uint8_t seed_minutes = 0;
};

// What a session reply says besides its keys.
struct ReplyPlan {
    int32_t lifetime = 3600;          // seconds
    uint8_t resend_multiplier = 1;    // copies per send, so the counts stay exact
    std::string text;                 // printed by the client when not empty
    std::optional<UpdatePlan> update;
};

// One signage point as the pool sent it.
struct SentSignagePoint {
    Bytes32 challenge_hash{};
    Bytes32 sp_hash{};
    uint8_t sp_index = 0;
    std::chrono::steady_clock::time_point sent;
};

// One decrypted share.
struct ReceivedShare {
    int64_t session_id = 0;
    std::array<uint8_t, 16> sp_hash_prefix{};
    Bytes32 plot_id{};
    std::array<uint8_t, 256> proof{};
    uint8_t flags = 0;
    uint8_t key_kind = 0;
    uint8_t level_byte = 0;
    // The quality string when the proof holds for the challenge of a signage
    // point this pool sent.
    std::optional<Bytes32> quality;
};

struct PoolCounters {
    int hellos = 0;                    // each answered once
    int hello_copies = 0;              // repeats of an answered hello
    int hellos_with_valid_proof = 0;
    int session_replies = 0;
    int keep_alives = 0;               // authentic ones
    int acknowledgements = 0;          // authentic ones
    int undecryptable = 0;             // client packets that failed their tag
    int hellos_while_silent = 0;       // not answered
    int keep_alives_while_silent = 0;  // authentic ones
    std::map<Bytes32, int> acknowledged;  // sp_hash -> acknowledgements
    std::vector<ReceivedShare> shares;
};

class TestPool {
public:
    // Binds UDP `address`:`port` (0: a free port). `unix_seconds` dates the
    // certificates and signage points; it must read the clock the client's
    // pool thread reads.
    TestPool(const std::string& address, uint16_t port, std::function<int64_t()> unix_seconds);
    ~TestPool();
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    uint16_t port() const { return port_; }

    void set_reply(const ReplyPlan& plan);
    void start_signage_points(const SignagePointPlan& plan);
    void stop_signage_points();
    // A silent pool answers nothing and sends nothing; it still counts the
    // hellos and keep-alives that reach it.
    void set_silent(bool silent);
    // The next signage point skips `count` indices of the ring, as if those
    // points were lost.
    void skip_signage_points(uint8_t count);

    // Sends one datagram to the client, from the pool's address; false before
    // the client has said hello.
    bool send_to_client(const std::vector<uint8_t>& datagram);

    // Datagrams of the pool's own making, for tests that spoil them: a signed
    // signage point with the plan's fields (not remembered as sent), a server
    // message under the current session key, a session reply to the last
    // hello.
    std::vector<uint8_t> make_signage_point(const SignagePointPlan& plan, uint8_t sp_index) const;
    std::vector<uint8_t> make_server_message(const std::string& text, uint64_t nonce) const;
    std::vector<uint8_t> make_session_reply() const;
    // The last datagram of each kind the pool sent of its own accord (empty
    // before).
    std::vector<uint8_t> last_sent(uint8_t kind) const;

    PoolCounters counters() const;
    std::vector<SentSignagePoint> sent_signage_points() const;
    bool has_session() const;

    // Waits up to `limit` for `done` (called under the pool's lock with its
    // counters); false on time-out.
    bool wait_for(const std::function<bool(const PoolCounters&)>& done, std::chrono::milliseconds limit) const;

private:
    struct Session {
        Bytes16 key{};
        int64_t id = 0;
    };

    void run();
    void handle(const uint8_t* datagram, size_t length, const sockaddr_storage& from, socklen_t from_length);
    void answer_hello(const uint8_t* hello);
    void take_acknowledgement(const uint8_t* packet);
    void take_keep_alive(const uint8_t* packet);
    void take_share(const uint8_t* packet);
    void send_signage_point_if_due();
    void send_locked(const std::vector<uint8_t>& datagram);
    const Session* session_of(int64_t id) const;
    std::vector<uint8_t> build_session_reply(const uint8_t* hello, const Session& session) const;

    std::function<int64_t()> unix_seconds_;
    std::unique_ptr<packets_test::FakePoolServer> server_;
    int socket_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    bool silent_ = false;
    ReplyPlan reply_;
    std::optional<SignagePointPlan> signage_points_;
    std::chrono::steady_clock::time_point next_signage_point_;
    uint8_t next_sp_index_ = 0;
    std::optional<sockaddr_storage> client_;
    socklen_t client_length_ = 0;
    std::vector<uint8_t> last_hello_;
    std::vector<Session> sessions_;
    PoolCounters counters_;
    std::vector<SentSignagePoint> sent_;
    std::map<uint8_t, std::vector<uint8_t>> last_sent_;
    std::thread thread_;
};

}  // namespace test_support
