/*
 * Acts as a fake UDP pool server for client tests: it binds an IPv4 datagram socket and serves it
 * from a background thread. Each loop turn sends a due signage point, polls for up to 50 ms and
 * dispatches any frame-sized datagram by its first byte: 0 hello, 4 keep-alive, 6 acknowledgement,
 * 8 share. One mutex guards all state: the sessions created per new hello, the client address, the
 * reply and signage-point plans, and the counters. Tests change the plans through setters and
 * block in wait_for, which is woken after each datagram handled. The last datagram sent of each
 * kind is kept, so tests can inspect it.
 */
#include "tests/support/test_pool.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crypto/aead.h"
#include "crypto/blake3_hasher.h"
#include "tests/pool/packets_test_server.h"
#include "tests/support/identity/test_pool_identity_secrets.h"
#include "tests/support/proof_checker.h"

namespace test_support {

namespace {

// Every client packet handled here must be exactly this many bytes. Any other length is counted as
// undecryptable.
constexpr size_t frame = 548;

template <size_t N>
std::array<uint8_t, N> random_bytes()
{
    std::array<uint8_t, N> bytes;
    // RAND_bytes returns 1 on success, and any other result throws rather than returning unfilled
    // bytes.
    if (RAND_bytes(bytes.data(), int(N)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

uint64_t random_u64()
{
    const auto bytes = random_bytes<8>();
    return pool::load_u64_le(bytes.data());
}

// The proof-of-space challenge of a plot for a signage point, as the pool
// defines it: SHA-256 of SHA-256(plot id, challenge hash, signage point hash).
Bytes32 plot_challenge(const Bytes32& plot_id, const SentSignagePoint& point)
{
    uint8_t message[96];
    std::memcpy(message, plot_id.data(), 32);
    std::memcpy(message + 32, point.challenge_hash.data(), 32);
    std::memcpy(message + 64, point.sp_hash.data(), 32);
    Bytes32 filter_hash, challenge;
    SHA256(message, sizeof(message), filter_hash.data());
    SHA256(filter_hash.data(), filter_hash.size(), challenge.data());
    return challenge;
}

}  // namespace

TestPool::TestPool(const std::string& address, uint16_t port, std::function<int64_t()> unix_seconds)
    : unix_seconds_(std::move(unix_seconds)),
      server_(std::make_unique<packets_test::FakePoolServer>(test_pool::master_key_seed,
                                                             test_pool::signage_point_secret_key,
                                                             test_pool::update_secret_key))
{
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1)
        throw std::runtime_error("test pool: not an IPv4 address: " + address);
    // Not every call here is checked: the getsockname result is ignored.
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0)
        throw std::runtime_error("test pool: cannot bind " + address + ":" + std::to_string(port));
    socklen_t length = sizeof(bound);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    // Reading the bound address back gives the actual port, so passing port 0 lets the system pick
    // a free one and port_ reports it.
    port_ = ntohs(bound.sin_port);
    // The thread starts last, once the socket is bound and the server is built, because run uses
    // both.
    thread_ = std::thread([this] { run(); });
}

TestPool::~TestPool()
{
    {
        std::lock_guard lock(mutex_);
        // The thread sees the flag at the top of its loop, at most one 50 ms poll later.
        stop_ = true;
    }
    // Joining before close means the thread is never polling a closed or reused descriptor.
    thread_.join();
    ::close(socket_);
}

void TestPool::set_reply(const ReplyPlan& plan)
{
    std::lock_guard lock(mutex_);
    reply_ = plan;
}

void TestPool::start_signage_points(const SignagePointPlan& plan)
{
    std::lock_guard lock(mutex_);
    signage_points_ = plan;
    // Setting the due time to now sends the first point on the thread's next turn, provided a
    // client and a session exist by then.
    next_signage_point_ = std::chrono::steady_clock::now();
}

void TestPool::stop_signage_points()
{
    std::lock_guard lock(mutex_);
    signage_points_.reset();
}

void TestPool::set_silent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void TestPool::skip_signage_points(uint8_t count)
{
    std::lock_guard lock(mutex_);
    // Indices wrap modulo 64. For example, index 60 skipped by 10 becomes 70 % 64 = 6.
    next_sp_index_ = uint8_t((next_sp_index_ + count) % 64);
}

bool TestPool::send_to_client(const std::vector<uint8_t>& datagram)
{
    std::lock_guard lock(mutex_);
    // False until a hello has set the client address. Unlike send_locked, this does not record the
    // datagram in last_sent_.
    if (!client_)
        return false;
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&*client_),
             client_length_);
    return true;
}

// The caller must hold the mutex and have a client address set. The datagram is stored under its
// first byte, so last_sent returns the newest of each kind.
void TestPool::send_locked(const std::vector<uint8_t>& datagram)
{
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&*client_),
             client_length_);
    if (!datagram.empty())
        last_sent_[datagram[0]] = datagram;
}

std::vector<uint8_t> TestPool::last_sent(uint8_t kind) const
{
    std::lock_guard lock(mutex_);
    const auto found = last_sent_.find(kind);
    return found != last_sent_.end() ? found->second : std::vector<uint8_t>();
}

PoolCounters TestPool::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<SentSignagePoint> TestPool::sent_signage_points() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

bool TestPool::has_session() const
{
    std::lock_guard lock(mutex_);
    return !sessions_.empty();
}

bool TestPool::wait_for(const std::function<bool(const PoolCounters&)>& done, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // The predicate is checked against counters_ under the lock. A false return means the limit
    // ran out first.
    return changed_.wait_for(lock, limit, [&] { return done(counters_); });
}

void TestPool::run()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            send_signage_point_if_due();
        }
        pollfd ready{socket_, POLLIN, 0};
        // The mutex is released during poll and recvfrom, so tests can call setters while the
        // thread waits. The 50 ms timeout also bounds how late a signage point or a stop can be.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        // One byte more than a frame: an oversized datagram is cut to frame + 1 bytes rather than
        // to exactly frame, so the length check still rejects it.
        uint8_t datagram[frame + 1];
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        const ssize_t length =
            ::recvfrom(socket_, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (length <= 0)
            continue;
        std::lock_guard lock(mutex_);
        handle(datagram, size_t(length), from, from_length);
        changed_.notify_all();
    }
}

void TestPool::handle(const uint8_t* datagram, size_t length, const sockaddr_storage& from, socklen_t from_length)
{
    // While silent, nothing is answered or dispatched. Only hellos and keep-alives are counted,
    // and a keep-alive is still checked so that only valid ones count.
    if (silent_) {
        if (length == frame && datagram[0] == 0)
            ++counters_.hellos_while_silent;
        if (length == frame && datagram[0] == 4) {
            const int before = counters_.keep_alives;
            take_keep_alive(datagram);
            counters_.keep_alives_while_silent += counters_.keep_alives - before;
        }
        return;
    }
    if (length != frame) {
        ++counters_.undecryptable;
        return;
    }
    switch (datagram[0]) {
    case 0:
        // Whoever sent the latest hello becomes the client that signage points and replies go to.
        client_ = from;
        client_length_ = from_length;
        answer_hello(datagram);
        break;
    case 4: take_keep_alive(datagram); break;
    case 6: take_acknowledgement(datagram); break;
    case 8: take_share(datagram); break;
    default: ++counters_.undecryptable; break;
    }
}

void TestPool::answer_hello(const uint8_t* hello)
{
    // The client repeats each hello until it is answered; the copies get the
    // one answer the first one got.
    if (!last_hello_.empty() && std::equal(last_hello_.begin(), last_hello_.end(), hello)) {
        ++counters_.hello_copies;
        return;
    }
    ++counters_.hellos;
    uint8_t challenge[32];
    crypto::Blake3Hasher hasher;
    // The 4 bytes at offset 35 are hashed into the challenge for the hello's proof check. The
    // reply also echoes them back as its timestamp.
    hasher.update(hello + 35, 4);
    hasher.finalize(challenge, sizeof(challenge));
    if (check_proof_bytes(hello + 3, challenge, hello + 39))
        ++counters_.hellos_with_valid_proof;

    last_hello_.assign(hello, hello + frame);
    Session session;
    session.key = random_bytes<16>();
    // Shifting off the top bit keeps the id non-negative as an int64_t.
    session.id = int64_t(random_u64() >> 1);
    // Sessions accumulate: older sessions keep working for keep-alives, acknowledgements and
    // shares.
    sessions_.push_back(session);
    send_locked(build_session_reply(hello, session));
    ++counters_.session_replies;
}

std::vector<uint8_t> TestPool::build_session_reply(const uint8_t* hello, const Session& session) const
{
    packets_test::ReplyContent content;
    const int64_t now = unix_seconds_();
    // The expiry is two hours after the injected clock's current time.
    content.expiry = int32_t(now + 7200);
    content.lifetime = reply_.lifetime;
    content.echoed_timestamp = int32_t(pool::load_u32_le(hello + 35));
    content.session_key = session.key;
    content.token = random_bytes<16>();
    content.resend_multiplier = reply_.resend_multiplier;
    content.session_id = session.id;
    if (reply_.update || !reply_.text.empty()) {
        content.has_tail = true;
        content.tail_nonce = random_u64();
        // When only text is planned, the tail starts with 0xff in place of an update status. Any
        // announcement follows, then the text.
        content.tail.push_back(reply_.update ? uint8_t(reply_.update->status) : uint8_t(0xff));
        if (reply_.update) {
            const std::vector<uint8_t> announcement = server_->announcement(
                reply_.update->version, reply_.update->info_hash, reply_.update->seed_ratio, reply_.update->seed_minutes);
            content.tail.insert(content.tail.end(), announcement.begin(), announcement.end());
        }
        content.tail.insert(content.tail.end(), reply_.text.begin(), reply_.text.end());
    }
    // The client's public key comes from the hello's bytes starting at offset 295.
    const pool::HelloKeyPairPtr client_key = packets_test::public_key_from_modulus(hello + 295);
    pool::PoolPacket packet;
    const size_t length = server_->session_reply(packet, *client_key, content);
    return std::vector<uint8_t>(packet.begin(), packet.begin() + long(length));
}

std::vector<uint8_t> TestPool::make_session_reply() const
{
    std::lock_guard lock(mutex_);
    if (last_hello_.empty() || sessions_.empty())
        return {};
    // Rebuilt for the newest session with a fresh token and tail nonce, so the result is not
    // byte-identical to the reply actually sent.
    return build_session_reply(last_hello_.data(), sessions_.back());
}

const TestPool::Session* TestPool::session_of(int64_t id) const
{
    for (const Session& session : sessions_) {
        // A linear scan that returns null for an unknown id. Callers then count the packet as
        // undecryptable.
        if (session.id == id)
            return &session;
    }
    return nullptr;
}

void TestPool::take_keep_alive(const uint8_t* packet)
{
    const Session* session = session_of(int64_t(pool::load_u64_le(packet + 1)));
    // The packet carries a session id at offset 1 and a nonce at offset 9. With zero bytes to
    // decrypt, the keep-alive counts only if the call accepts the bytes at offset 17 under that
    // session's key and nonce.
    if (session != nullptr &&
        crypto::aes128_gcm_decrypt(nullptr, 0, session->key.data(), pool::load_u64_le(packet + 9), nullptr,
                                   packet + 17)) {
        ++counters_.keep_alives;
    } else {
        ++counters_.undecryptable;
    }
}

void TestPool::take_acknowledgement(const uint8_t* packet)
{
    const Session* session = session_of(int64_t(pool::load_u64_le(packet + 1)));
    Bytes32 sp_hash;
    if (session != nullptr && crypto::aes128_gcm_decrypt(packet + 33, 32, session->key.data(),
                                                         pool::load_u64_le(packet + 9), sp_hash.data(), packet + 17)) {
        ++counters_.acknowledgements;
        // The 32 bytes at offset 33 decrypt to the acknowledged signage point's hash, and each
        // hash keeps its own count.
        ++counters_.acknowledged[sp_hash];
    } else {
        ++counters_.undecryptable;
    }
}

void TestPool::take_share(const uint8_t* packet)
{
    const Session* session = session_of(int64_t(pool::load_u64_le(packet + 1)));
    uint8_t plain[510];
    if (session == nullptr || !crypto::aes128_gcm_decrypt(packet + 33, sizeof(plain), session->key.data(),
                                                          pool::load_u64_le(packet + 9), plain, packet + 17)) {
        ++counters_.undecryptable;
        return;
    }
    ReceivedShare share;
    share.session_id = session->id;
    std::copy_n(plain, 16, share.sp_hash_prefix.begin());
    std::copy_n(plain + 16, 32, share.plot_id.begin());
    std::copy_n(plain + 48, 256, share.proof.begin());
    share.flags = plain[336];
    share.key_kind = plain[337];
    // The decrypted share is read at fixed offsets: hash prefix 0, plot id 16, proof 48, flags
    // 336, key kind 337 and level 506.
    share.level_byte = plain[506];
    for (const SentSignagePoint& point : sent_) {
        // The proof is checked only against a sent point whose hash starts with the share's
        // 16-byte prefix. If several match, the last one's result stands.
        if (std::equal(share.sp_hash_prefix.begin(), share.sp_hash_prefix.end(), point.sp_hash.begin())) {
            const Bytes32 challenge = plot_challenge(share.plot_id, point);
            share.quality = check_proof_bytes(share.plot_id.data(), challenge.data(), share.proof.data());
        }
    }
    counters_.shares.push_back(share);
}

std::vector<uint8_t> TestPool::make_signage_point(const SignagePointPlan& plan, uint8_t sp_index) const
{
    uint8_t body[89] = {};
    // Each signage point gets fresh random challenge and signage point hashes.
    const Bytes32 challenge_hash = random_bytes<32>(), sp_hash = random_bytes<32>();
    std::memcpy(body, challenge_hash.data(), 32);
    std::memcpy(body + 32, sp_hash.data(), 32);
    pool::store_u64_le(body + 64, plan.difficulty);
    pool::store_u64_le(body + 72, plan.iterations);
    pool::store_u32_le(body + 80, uint32_t(unix_seconds_()));
    pool::store_u16_le(body + 84, plan.pool_column);
    body[86] = sp_index;
    body[87] = plan.deadline_seconds;
    body[88] = plan.filter_bits;
    pool::PoolPacket packet;
    const size_t length = server_->signage_point(packet, body);
    return std::vector<uint8_t>(packet.begin(), packet.begin() + long(length));
}

std::vector<uint8_t> TestPool::make_server_message(const std::string& text, uint64_t nonce) const
{
    std::lock_guard lock(mutex_);
    if (sessions_.empty())
        return {};
    pool::PoolPacket packet;
    // Uses the newest session's key and returns an empty packet before any hello.
    const size_t length = packets_test::FakePoolServer::server_message(packet, sessions_.back().key, nonce, text);
    return std::vector<uint8_t>(packet.begin(), packet.begin() + long(length));
}

void TestPool::send_signage_point_if_due()
{
    // Runs under the lock from run. It sends nothing without a plan, while silent, or before a
    // client has a session.
    if (!signage_points_ || silent_ || !client_ || sessions_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_signage_point_)
        return;
    // The next due time counts from now, not from the missed due time, so a late turn does not
    // cause a burst of catch-up points.
    next_signage_point_ = now + signage_points_->interval;
    const std::vector<uint8_t> datagram = make_signage_point(*signage_points_, next_sp_index_);
    SentSignagePoint point;
    // The challenge hash is read from datagram bytes 1 to 32 and the signage point hash from bytes
    // 33 to 64, so that shares can later be matched to this point.
    std::copy_n(datagram.begin() + 1, 32, point.challenge_hash.begin());
    std::copy_n(datagram.begin() + 33, 32, point.sp_hash.begin());
    point.sp_index = next_sp_index_;
    point.sent = now;
    sent_.push_back(point);
    next_sp_index_ = uint8_t((next_sp_index_ + 1) % 64);
    send_locked(datagram);
}

}  // namespace test_support
