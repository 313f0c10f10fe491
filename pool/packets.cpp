#include "pool/packets.h"

#include <algorithm>
#include <stdexcept>

namespace pool {

namespace {

// The pool's signing keys (public halves; the pool server holds the secrets).
constexpr std::array<uint8_t, 32> signage_point_key = {
    0xfc, 0xb7, 0xff, 0xd4, 0x9b, 0x56, 0x00, 0xeb, 0x7d, 0x55, 0x77, 0x30, 0xec, 0xfd, 0x11, 0x90,
    0xc2, 0x57, 0xcd, 0x93, 0x51, 0x6c, 0x0a, 0xb0, 0x11, 0x71, 0x4e, 0x0b, 0xb3, 0xd2, 0x7c, 0xb8,
};

constexpr std::array<uint8_t, 32> update_key = {
    0xa9, 0xca, 0xc6, 0x44, 0x70, 0x3e, 0x59, 0x25, 0xb5, 0xe1, 0x0e, 0xc2, 0x46, 0xef, 0xea, 0xbe,
    0x92, 0xf7, 0xb7, 0xa2, 0xd2, 0xc0, 0x2e, 0x0d, 0xc2, 0x78, 0x40, 0x85, 0x5b, 0x92, 0xf2, 0x91,
};

}  // namespace

PoolSession pool_session;

bool ServerNonceWindow::contains(uint64_t nonce) const
{
    return std::find(nonces_.begin(), nonces_.end(), nonce) != nonces_.end();
}

void ServerNonceWindow::append(uint64_t nonce)
{
    nonces_.push_back(nonce);
}

void ServerNonceWindow::cut(size_t keep)
{
    while (nonces_.size() > keep) {
        nonces_.pop_front();
    }
}

SessionCredentials PoolSession::credentials() const
{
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
    return signage_point_key;
}

std::span<const uint8_t, 32> update_verify_key()
{
    return update_key;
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
