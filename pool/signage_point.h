#pragma once

// One accepted signage point as the farm core mines it. The pool thread
// builds it from a verified signage-point packet and hands it to the core by
// shared pointer; the core asks it everything that depends on the pool's
// rules: the plot filter and a plot's proof-of-space challenge, whether a
// quality makes a share or may win a block, and how a share is sent.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "pool/packets.h"
#include "pool/packets_incoming.h"
#include "pool/plot_keys.h"

namespace pool {

inline constexpr size_t threshold_levels = 6;     // level bytes 9 to 14
inline constexpr size_t threshold_columns = 1024;  // pool columns 0 to 1023

// The largest first 8 bytes (big-endian) of an sp quality that still make a
// share, by level byte - 9 and pool column. The farm core owns the values.
using QualityThresholdTable = std::array<std::array<uint64_t, threshold_columns>, threshold_levels>;

// Plots whose lookups were abandoned at a time-out, sampled by the pool
// column since the last share; the next share carries the count.
extern std::atomic<uint32_t> skipped_share_count;

// The plot filter on a 32-byte filter hash: 0 when its first `bits` bits are
// all zero (the plot passes), otherwise a nonzero value (for up to 32 bits
// the first four bytes read big-endian and shifted right by 32 - bits).
// 0 bits pass every plot.
uint32_t plot_filter_value(const uint8_t* filter_hash, uint32_t bits);

// The x pair that decides a proof's quality: pair `index` (0 to 31) of the
// proof in canonical order, smaller x first, each 4 bytes big-endian.
std::array<uint8_t, 8> proof_quality_pair(const uint8_t* proof, uint32_t index);

// A share ready to go out: the sealed packet and whether its proof may win
// a block (which sends it with more copies).
struct PreparedShare {
    PoolPacket packet{};
    bool block_candidate = false;
};

class SignagePointMessage {
public:
    // The fields of a signage point whose signature was verified, and the
    // share thresholds it is judged by (kept by reference: the table lives
    // for the whole process).
    SignagePointMessage(const SignagePointFields& fields, const QualityThresholdTable& thresholds);
    virtual ~SignagePointMessage() = default;
    SignagePointMessage(const SignagePointMessage&) = delete;
    SignagePointMessage& operator=(const SignagePointMessage&) = delete;

    // False when the plot fails the filter (the smaller of the server's
    // filter bits and the configured plot_filter_bits); otherwise writes the
    // plot's proof-of-space challenge, SHA-256 of the filter hash, to out.
    virtual bool pos_challenge(const uint8_t* plot_id, uint8_t* out) const;

    // 2 when the block test is asked for and the quality needs fewer
    // iterations than the signage point allows; 1 when the share test is
    // asked for and passes; 0 otherwise.
    virtual int check_quality(const uint8_t* challenge, const uint8_t* x_pair, bool share_test, bool block_test,
                              uint8_t level_byte) const;

    // Builds, encrypts and sends one share for a proof (256 bytes, as the
    // proof job gives it). Returns 0 when sent; a nonzero filter value, with
    // nothing sent, when the plot fails the server's own filter. Throws
    // "cfedb539" for a record of kind 1 or unknown, "Plot keys are
    // inconsistent with plot id" when its secret keys do not give the plot,
    // and the errors of the cryptographic functions; nothing is sent then.
    virtual uint32_t submit_share(const uint8_t* plot_id, const PlotKeyRecord& record, const uint8_t* challenge,
                                  uint8_t level_byte, const uint8_t* proof, const uint8_t* check_result,
                                  uint8_t gpu_plotted) const;

    // For a plot whose lookup was abandoned: when it passes the server's
    // filter, counts it as skipped with a chance of 1 in pool_column.
    virtual void filter_and_sample(const uint8_t* plot_id) const;

    // submit_share without the sending, under the given session: returns the
    // filter value and fills `out` only when it is 0.
    uint32_t prepare_share(const uint8_t* plot_id, const PlotKeyRecord& record, const uint8_t* challenge,
                           uint8_t level_byte, const uint8_t* proof, const uint8_t* check_result, uint8_t gpu_plotted,
                           PoolSession& session, PreparedShare& out) const;

    const std::array<uint8_t, 32> challenge_hash;
    const std::array<uint8_t, 32> sp_hash;
    const uint64_t difficulty;
    const uint64_t iterations;  // proofs below this many iterations may win a block
    const int32_t server_time;
    const uint16_t pool_column;
    const uint8_t sp_index;
    const uint8_t deadline_seconds;
    const uint8_t filter_bits;  // 0: the server filters nothing

private:
    // The filter hash of a plot: SHA-256(plot id || challenge hash || sp hash).
    void filter_hash(const uint8_t* plot_id, uint8_t* out) const;
    // SHA-256(quality || sp hash) of the quality SHA-256(challenge || x pair).
    void sp_quality(const uint8_t* challenge, const uint8_t* x_pair, uint8_t* out) const;

    const QualityThresholdTable& thresholds_;
};

// The shared message of one signage point, in one allocation.
std::shared_ptr<SignagePointMessage> make_signage_point_message(const SignagePointFields& fields,
                                                                const QualityThresholdTable& thresholds);

}  // namespace pool
