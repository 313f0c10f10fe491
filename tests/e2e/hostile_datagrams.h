#pragma once

// Datagrams from the pool's own address that the pool never meant, and what
// the client's pool loop reports for each: every one is dropped as the
// protocol says while the link farms on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_pool.h"

namespace e2e {

inline std::vector<uint8_t> truncated(std::vector<uint8_t> datagram, size_t length)
{
    datagram.resize(length);
    return datagram;
}

// Needs a session; the first is the pool's last signage point again.
inline std::vector<std::vector<uint8_t>> hostile_datagrams(const test_support::TestPool& pool,
                                                           const test_support::SignagePointPlan& plan)
{
    const std::vector<uint8_t> signage_point = pool.make_signage_point(plan, 40);
    std::vector<uint8_t> bad_signature = signage_point;
    bad_signature[100] ^= 0x40;
    std::vector<uint8_t> forged_reply = pool.make_session_reply();
    forged_reply[60] ^= 0x01;  // the certificate's signature
    const std::vector<uint8_t> message = pool.make_server_message("Welcome to the test pool", 77);
    std::vector<uint8_t> wrong_tag = pool.make_server_message("never shown", 78);
    wrong_tag[9] ^= 0x01;
    std::vector<uint8_t> unknown_kind(548, 0);
    unknown_kind[0] = 9;
    std::vector<uint8_t> oversized(600, 0);
    oversized[0] = 2;
    return {
        pool.last_sent(2),  // a replayed signage point: acknowledged, not mined again
        bad_signature,
        pool.last_sent(1),  // the session reply again: its hello is answered
        forged_reply,
        wrong_tag,
        message,
        message,  // a replayed server message
        unknown_kind,
        truncated(signage_point, 153),
        truncated(message, 152),
        truncated(pool.last_sent(1), 294),
        {},         // an empty datagram
        oversized,  // cut to the frame
    };
}

// The lines the pool loop prints for them (with verbosity on), and how often.
inline std::vector<std::pair<std::string, size_t>> hostile_datagram_lines()
{
    const std::string error = "Server packet processing error: ";
    return {
        {error + "48acec6f", 1},
        // Neither the replayed nor the forged reply answers the current
        // hello: both are refused before their certificate is looked at.
        {error + "Received old or invalid packet", 2},
        {error + "73493af8", 2},  // the wrong tag, the replay
        {"Welcome to the test pool", 1},
        {error + "66b2a7d1", 1},
        {error + "83ff4ca8", 2},  // truncated, oversized
        {error + "7cfdcc27", 1},
        {error + "e1bc5d1f", 1},
        {error + "e9cac5dd", 1},
    };
}

}  // namespace e2e
