/*
 * Holds the process-wide session and the small routines behind it: the replay window of server
 * nonces (a deque in arrival order), the credential pair copied under a mutex, the pool's
 * verification keys taken from the pool identity, and the length checks run on a received
 * datagram.
 */
#include "pool/packets.h"

#include "pool/identity/pool_identity.h"

#include <algorithm>
#include <stdexcept>

namespace pool {

PoolSession pool_session;

bool ServerNonceWindow::contains(uint64_t nonce) const
{
    // A linear search, kept short because cut trims the window after each message.
    return std::find(nonces_.begin(), nonces_.end(), nonce) != nonces_.end();
}

void ServerNonceWindow::append(uint64_t nonce)
{
    nonces_.push_back(nonce);
}

void ServerNonceWindow::cut(size_t keep)
{
    // append adds at the back, so popping from the front drops the oldest nonces first.
    while (nonces_.size() > keep) {
        nonces_.pop_front();
    }
}

SessionCredentials PoolSession::credentials() const
{
    // The pair is copied under the lock, so a reader never gets a key from one session and an id
    // from another.
    std::lock_guard lock(credentials_mutex_);
    return credentials_;
}

void PoolSession::set_credentials(const SessionCredentials& credentials)
{
    std::lock_guard lock(credentials_mutex_);
    credentials_ = credentials;
}

std::span<const uint8_t, 32> signage_point_verify_key()
{
    return pool_identity.signage_point_key;
}

std::span<const uint8_t, 32> update_verify_key()
{
    return pool_identity.update_key;
}

void check_received_length(size_t length)
{
    detail::require_within_frame(length);
    if (length == 0) {
        throw std::runtime_error("e9cac5dd");
    }
}

namespace detail {

void require_within_frame(size_t length)
{
    if (length > pool_packet_size) {
        throw std::length_error("datagram longer than the 548-byte frame");
    }
}

}  // namespace detail

}  // namespace pool
