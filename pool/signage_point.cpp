/*
 * Turns one signage point from the pool into the plot workers' filter, quality and share
 * decisions, and into share packets. The filter hash ties a plot id to the signage point. A plot
 * passes when its filter value is zero, and its proof-of-space challenge is then the hash of that
 * filter hash. check_quality grades a quality against the block and share rules, prepare_share
 * checks the plot keys and builds the packet, and submit_share sends it. filter_and_sample samples
 * passing plots into a shared skipped count, which the next share reports and resets.
 */
#include "pool/signage_point.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

#include "crypto/sha256.h"
#include "crypto/text_encoding.h"
#include "pool/packet_sender.h"
#include "pool/packets_outgoing.h"
#include "pool/pool_random.h"
#include "pool/pool_settings.h"
#include "pool/share_difficulty.h"
#include "pos/canonical_proof.h"
#include "runtime/console.h"
#include "runtime/profile.h"

namespace pool {

// Every prepared share reads and resets this count, reporting at most 255.
std::atomic<uint32_t> skipped_share_count{0};

namespace {

// floor(2^36 / 65): the share rule of old plots compares iterations times
// the pool column with the difficulty times this.
constexpr uint64_t old_plot_share_factor = 1057222719ull;

// Example: load_u32_be reads the bytes 01 02 03 04 as 0x01020304.
uint32_t load_u32_be(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

uint64_t load_u64_be(const uint8_t* p)
{
    return static_cast<uint64_t>(load_u32_be(p)) << 32 | load_u32_be(p + 4);
}

void store_u32_be(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// The digest context of the filter and challenge hashes, one per thread.
EVP_MD_CTX* filter_digest_context()
{
    // The context is thread_local, so workers hashing in parallel never share one.
    thread_local crypto::ThreadDigestContext context;
    return context.get();
}

}  // namespace

uint32_t plot_filter_value(const uint8_t* filter_hash, uint32_t bits)
{
    // Zero bits means no filter: every plot passes.
    if (bits == 0) {
        return 0;
    }
    const uint32_t first = load_u32_be(filter_hash);
    if (bits <= 32) {
        // Keeps the top bits. With 9 bits this is first >> 23, which is zero only when the hash's
        // first 9 bits are all zero.
        return first >> (32 - bits);
    }
    // More than 32 bits: the same rule carried on over the following bits.
    if (first != 0) {
        // Any set bit in the first word already fails the filter, so that nonzero word itself is
        // returned.
        return first;
    }
    bits = std::min<uint32_t>(bits, 256);
    // The remaining bits are checked a byte at a time, with the last byte checked only down to its
    // top width bits. With 36 bits, byte 4 is shifted right by 4. Filters are capped at the hash's
    // 256 bits.
    for (uint32_t bit = 32; bit < bits; bit += 8) {
        const uint32_t width = std::min<uint32_t>(8, bits - bit);
        if ((filter_hash[bit / 8] >> (8 - width)) != 0) {
            return 1;
        }
    }
    return 0;
}

std::array<uint8_t, 8> proof_quality_pair(const uint8_t* proof, uint32_t index)
{
    uint64_t pairs[32];
    pos::canonicalize_proof64(proof, pairs);
    // Only the low five bits of the index choose among the 32 pairs: 0x45 selects pair 5.
    const uint64_t pair = pairs[index & 31];
    std::array<uint8_t, 8> out;
    // The low half is written first and each half is big-endian, so the 8 bytes are not the pair
    // in a single byte order.
    store_u32_be(out.data(), static_cast<uint32_t>(pair));
    store_u32_be(out.data() + 4, static_cast<uint32_t>(pair >> 32));
    return out;
}

SignagePointMessage::SignagePointMessage(const SignagePointFields& fields, const QualityThresholdTable& thresholds)
    : challenge_hash(fields.challenge_hash),
      sp_hash(fields.sp_hash),
      difficulty(fields.difficulty),
      iterations(fields.iterations),
      server_time(fields.server_time),
      pool_column(fields.pool_column),
      sp_index(fields.sp_index),
      deadline_seconds(fields.deadline_seconds),
      filter_bits(fields.filter_bits),
      thresholds_(thresholds)
{
    // The column indexes the thresholds; a message never holds another one.
    check_pool_column(pool_column);
}

void SignagePointMessage::filter_hash(const uint8_t* plot_id, uint8_t* out) const
{
    // The filter hash is SHA-256 over the plot id, challenge hash and signage-point hash, 32 bytes
    // each, in that order.
    crypto::sha256_pieces(filter_digest_context(), out,
                  {{plot_id, 32}, {challenge_hash.data(), 32}, {sp_hash.data(), 32}});
}

void SignagePointMessage::sp_quality(const uint8_t* challenge, const uint8_t* x_pair, uint8_t* out) const
{
    // The quality is first hashed from the challenge and the x pair, then hashed again with the
    // signage-point hash, which ties it to this signage point.
    uint8_t quality[32];
    crypto::sha256_32_8(quality, challenge, x_pair);
    crypto::sha256_2x32(out, quality, sp_hash.data());
}

bool SignagePointMessage::pos_challenge(const uint8_t* plot_id, uint8_t* out) const
{
    uint8_t hash[32];
    filter_hash(plot_id, hash);
    // The smaller of the message's and the configured bit counts is used, and fewer bits let more
    // plots pass.
    if (plot_filter_value(hash, std::min(filter_bits, ::plot_filter_bits)) != 0) {
        return false;
    }
    // The proof-of-space challenge is the hash of the filter hash alone.
    crypto::sha256_pieces(filter_digest_context(), out, {{hash, 32}});
    return true;
}

int SignagePointMessage::check_quality(const uint8_t* challenge, const uint8_t* x_pair, bool share_test,
                                       bool block_test, uint8_t level_byte) const
{
    uint8_t quality[32];
    sp_quality(challenge, x_pair, quality);
    const uint64_t needed = required_iterations(quality, difficulty);
    // Returns 2 for a block, 1 for a share and 0 for neither. The block test comes first, so a
    // block quality is never graded as merely a share.
    if (block_test && needed < iterations) {
        return 2;
    }
    if (!share_test) {
        return 0;
    }
    // Levels up to 8 use the old rule below. At difficulty 1 and pool column 1000, a quality is a
    // share when it needs at most 1057222 iterations.
    if (level_byte > 8) {
        // The thresholds cover the levels that plots are made in; no plot of
        // another level above 8 is ever opened.
        if (level_byte - 9u >= threshold_levels) {
            return 0;
        }
        // Newer plots compare the first 8 bytes of the quality, read big-endian, with the
        // threshold for their level and pool column; the quality is a share when it does not
        // exceed that threshold.
        return thresholds_[level_byte - 9][pool_column] >= load_u64_be(quality) ? 1 : 0;
    }
    // Old plots: both products wrap at 64 bits.
    return needed * pool_column <= difficulty * old_plot_share_factor ? 1 : 0;
}

uint32_t SignagePointMessage::prepare_share(const uint8_t* plot_id, const PlotKeyRecord& record,
                                            const uint8_t* challenge, uint8_t level_byte, const uint8_t* proof,
                                            const uint8_t* check_result, uint8_t gpu_plotted, PoolSession& session,
                                            PreparedShare& out) const
{
    // A nonzero filter value is returned as is, telling the caller the plot failed this message's
    // filter and no share was built.
    if (filter_bits != 0) {
        uint8_t hash[32];
        filter_hash(plot_id, hash);
        if (const uint32_t value = plot_filter_value(hash, filter_bits); value != 0) {
            return value;
        }
    }
    // The keys must agree with the plot id before anything is reported. A mismatch throws and
    // leaves the skipped count untouched.
    check_share_key_kind(record);
    if (!public_key_matches(record.secret_key1, record.public_key1, level_byte, nullptr) ||
        !plot_id_matches(plot_id, record.secret_key0, record.public_key1, level_byte, nullptr)) {
        throw std::runtime_error("Plot keys are inconsistent with plot id");
    }

    // The count is taken and zeroed in one step, so concurrent shares never report the same
    // skipped plots twice. Anything above 255 is dropped.
    const uint32_t skipped = skipped_share_count.exchange(0);
    const ShareContent content{
        .sp_hash = sp_hash,
        .plot_id = std::span<const uint8_t, 32>(plot_id, 32),
        .proof = std::span<const uint8_t, full_proof_bytes>(proof, full_proof_bytes),
        .check_result = check_result,
        .level_byte = level_byte,
        .gpu_plotted = gpu_plotted,
        .key_record = record,
        .payout_puzzle_hash = ::payout_puzzle_hash,
        .worker_name = ::worker_name,
        .worker_id = runtime::worker_id,
        .skipped_share_count = static_cast<uint8_t>(std::min<uint32_t>(skipped, 255)),
    };
    log_line("Share generated using plot " + crypto::short_id_text(plot_id));
    build_share_packet(out.packet, content, session);

    // The quality the pool will check: the pair the challenge selects.
    const std::array<uint8_t, 8> pair = proof_quality_pair(proof, challenge[31]);
    uint8_t quality[32];
    sp_quality(challenge, pair.data(), quality);
    // Uses the same block test as check_quality, but applied to the pair the pool will select from
    // the challenge's last byte.
    out.block_candidate = required_iterations(quality, difficulty) < iterations;
    return 0;
}

uint32_t SignagePointMessage::submit_share(const uint8_t* plot_id, const PlotKeyRecord& record,
                                           const uint8_t* challenge, uint8_t level_byte, const uint8_t* proof,
                                           const uint8_t* check_result, uint8_t gpu_plotted) const
{
    PreparedShare share;
    // Shares go through the process-wide pool_session.
    const uint32_t filtered =
        prepare_share(plot_id, record, challenge, level_byte, proof, check_result, gpu_plotted, pool_session, share);
    if (filtered != 0) {
        return filtered;
    }
    // Block candidates and plain shares call send_packet with different arguments: 32 and 10000
    // against 4 and 4000.
    if (share.block_candidate) {
        send_packet(share.packet, 32, 10000);
    } else {
        send_packet(share.packet, 4, 4000);
    }
    return 0;
}

void SignagePointMessage::filter_and_sample(const uint8_t* plot_id) const
{
    // Only plots that pass the message's own filter are sampled.
    if (filter_bits != 0) {
        uint8_t hash[32];
        filter_hash(plot_id, hash);
        if (plot_filter_value(hash, filter_bits) != 0) {
            return;
        }
    }
    // Column 0 makes almost no quality a share: nothing was missed.
    if (pool_column == 0) {
        return;
    }
    // Each passing plot counts as skipped with a probability of about 1 / pool_column: with column
    // 4, roughly one plot in four.
    if (random_u64() % pool_column == 0) {
        skipped_share_count.fetch_add(1);
    }
}

std::shared_ptr<SignagePointMessage> make_signage_point_message(const SignagePointFields& fields,
                                                                const QualityThresholdTable& thresholds)
{
    // Shared ownership lets each holder keep the message alive for as long as it keeps its
    // pointer.
    return std::make_shared<SignagePointMessage>(fields, thresholds);
}

}  // namespace pool
