/*
 * Checks and adopts a pool's session reply to a hello. authenticate_session_reply runs the reply's
 * checks cheapest first and returns a SessionGrant without touching the session. adopt_session
 * then installs the grant's key, id and timing and drops the hello key pair. Only after that can
 * open_session_reply_tail decrypt the optional tail, because the tail is encrypted under the new
 * session key that it reads from the session's credentials. verify_update_announcement checks an
 * announcement taken from that tail. The key block and the tail are both decrypted in place inside
 * the packet.
 */
#include "pool/packets_session_reply.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "pool/hello_key.h"
#include "pool/plot_keys.h"
#include "pool/pool_keys.h"
#include "runtime/console.h"

namespace pool {

namespace {

// The RSA key block fills reply bytes 141-268 and ends where the session token begins at 269. It
// decrypts to 80 bytes: the session key from its start and the 64-byte Ed25519 signature from byte
// 16.
constexpr size_t key_block_offset = 141;
constexpr size_t key_block_size = 128;
constexpr size_t key_block_plain_size = 80;

}  // namespace

std::optional<SessionGrant> authenticate_session_reply(PoolPacket& packet, size_t length,
                                                       const PoolSession& session, int64_t certificate_time,
                                                       const bls::G1Element& certificate_signer)
{
    detail::require_within_frame(length);
    if (length < session_reply_min_size) {
        throw std::runtime_error("e1bc5d1f");
    }
    // Bytes 137-140 are sign-extended through int32_t before the compare. adopt_session stores 0
    // in the hello timestamp, so a copy of an already adopted reply, which echoes the earlier
    // nonzero timestamp, takes the nullopt branch.
    const int64_t echoed = static_cast<int32_t>(load_u32_le(packet.data() + 137));
    if (echoed != session.hello_timestamp.load()) {
        if (verbosity > 0) {
            throw std::runtime_error("Received old or invalid packet");
        }
        return std::nullopt;
    }
    // The certificate's pairing check costs milliseconds, so every cheap
    // check comes first: a stream of forged replies must not keep the pool
    // thread busy.
    const uint8_t* certificate = packet.data() + 1;
    // Certificate bytes 0-3 hold its expiry, also sign-extended. An expiry equal to
    // certificate_time already counts as expired.
    if (static_cast<int64_t>(static_cast<int32_t>(load_u32_le(certificate))) <= certificate_time) {
        throw std::runtime_error("6f50e54c");
    }
    if (!session.hello_key_pair) {
        throw std::runtime_error("05282f36");
    }
    uint8_t* key_block = packet.data() + key_block_offset;
    size_t plain_length = 0;
    try {
        // Decrypts into the same 128 bytes, so the plaintext overwrites the start of the
        // ciphertext.
        plain_length = rsa_oaep_decrypt(*session.hello_key_pair, key_block, key_block_size, key_block);
    } catch (const std::runtime_error&) {
        // A block that does not decrypt is the server's fault, not ours.
        ERR_clear_error();
        // Zero never equals the expected 80, so a block that does not decrypt reaches the same
        // throw below as one of the wrong length.
        plain_length = 0;
    }
    if (plain_length != key_block_plain_size) {
        throw std::runtime_error("b452b1f9");
    }
    uint8_t modulus[128];
    rsa_modulus_bytes(*session.hello_key_pair, modulus);
    const uint8_t* session_public_key = certificate + 8;
    // The session's Ed25519 public key starts at certificate byte 8. Its signature over the
    // hello's 128-byte modulus ties this reply to the modulus sent in this session's hello.
    if (!crypto::ed25519_verify(session_public_key, key_block + 16, modulus, sizeof(modulus))) {
        throw std::runtime_error("ab0d4287");
    }
    bool certificate_holds = false;
    try {
        certificate_holds = verify_server_certificate(certificate, certificate_time, certificate_signer);
    } catch (const std::exception&) {
        // A signature that is no curve point does not hold either.
    }
    if (!certificate_holds) {
        throw std::runtime_error("6f50e54c");
    }

    SessionGrant grant;
    // After the key block come the token at 269-284, the cache delay at 285, the resend multiplier
    // at 286 and the session id at 287-294, which is why 295 is the minimum length.
    std::copy_n(key_block, session_key_bytes, grant.session_key.begin());
    // Certificate bytes 4-7.
    grant.lifetime_seconds = static_cast<int32_t>(load_u32_le(certificate + 4));
    std::copy_n(packet.begin() + 269, 16, grant.session_token.begin());
    grant.cache_update_delay = packet[285];
    grant.resend_multiplier = packet[286];
    grant.session_id = static_cast<int64_t>(load_u64_le(packet.data() + 287));
    return grant;
}

void adopt_session(PoolSession& session, const SessionGrant& grant, int64_t now_steady, uint64_t renewal_draw)
{
    session.hello_timestamp.store(0);
    SessionCredentials credentials = session.credentials();
    // The keys are compared, not the ids. A reply that repeats the current key keeps the id and
    // the nonce window. A new key starts an empty window.
    if (credentials.key != grant.session_key) {
        credentials.key = grant.session_key;
        credentials.id = grant.session_id;
        session.set_credentials(credentials);
        session.nonce_window.clear();
    }
    session.session_expiry = now_steady + grant.lifetime_seconds;
    // renewal_draw % 120 is 0-119, so renewal falls 15-134 seconds before expiry. For example, now
    // 1000, lifetime 3600 and draw 250 give 4600 - 10 - 15 = 4575. With lifetime 10 and draw 0 it
    // would be 995, so std::max clamps it to 1000.
    const int64_t renewal = session.session_expiry - static_cast<int64_t>(renewal_draw % 120) - 15;
    session.renewal_time = std::max(renewal, now_steady);
    session.hello_key_pair.reset();
}

SessionReplyTail open_session_reply_tail(PoolPacket& packet, size_t length, PoolSession& session,
                                         uint8_t update_policy)
{
    detail::require_within_frame(length);
    SessionReplyTail tail;
    // Exactly 295 bytes means no tail. Lengths 296-318 cannot hold the 8-byte nonce at 295 and the
    // 16-byte tag at 303, so they are rejected.
    if (length > session_reply_min_size) {
        if (length < session_reply_tail_offset) {
            throw std::runtime_error("d3385a7b");
        }
        const size_t tail_length = length - session_reply_tail_offset;
        const uint64_t nonce = load_u64_le(packet.data() + 295);
        uint8_t* bytes = packet.data() + session_reply_tail_offset;
        const SessionCredentials credentials = session.credentials();
        // An empty tail (exactly 319 bytes) passes null buffers, so only the tag is checked and
        // the status stays -1.
        if (!crypto::aes128_gcm_decrypt(tail_length > 0 ? bytes : nullptr, static_cast<int32_t>(tail_length),
                                credentials.key.data(), nonce, tail_length > 0 ? bytes : nullptr,
                                packet.data() + 303)) {
            throw std::runtime_error("03300cfa");
        }
        // The nonce is recorded only after the tag has checked out.
        session.nonce_window.append(nonce);

        size_t text_offset = 1;
        if (tail_length > 0) {
            tail.status = static_cast<int8_t>(bytes[0]);
        }
        // Example: status 2 with a 100-byte tail copies the 88 announcement bytes from tail byte 1
        // and starts the text at tail byte 89, leaving 11 text bytes.
        if (tail.status >= 1) {
            if (tail_length < update_announcement_tail_size) {
                throw std::runtime_error("80fb618a");
            }
            UpdateAnnouncement announcement;
            std::copy_n(bytes + 1, announcement.bytes.size(), announcement.bytes.begin());
            tail.announcement = announcement;
            text_offset = update_announcement_tail_size;
        }
        if (tail_length > text_offset) {
            char text[session_reply_text_buffer] = {};
            // At most 230 bytes are copied and the last is forced to 0, so the text keeps at most
            // 229 characters and ends at the first embedded zero.
            std::memcpy(text, bytes + text_offset, std::min(tail_length - text_offset, sizeof(text)));
            text[sizeof(text) - 1] = 0;
            tail.text.assign(text, strnlen(text, sizeof(text)));
        }
    }
    // This runs for every reply, with or without a tail. The default status -1 passes a policy of
    // 0 or above.
    if (tail.status > static_cast<int8_t>(update_policy)) {
        throw std::runtime_error("96f9b4b7");
    }
    return tail;
}

void verify_update_announcement(const UpdateAnnouncement& announcement, std::span<const uint8_t, 32> key)
{
    // The signature (tail bytes 23-86) covers the version and the info-hash.
    if (!crypto::ed25519_verify(key.data(), announcement.bytes.data() + 22, announcement.bytes.data(), 22)) {
        throw std::runtime_error("60004891");
    }
    // Equal versions are refused too, so only a strictly newer release passes.
    if (announcement.version() <= client_version) {
        throw std::runtime_error("18618d3c");
    }
}

}  // namespace pool
