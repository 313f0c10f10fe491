// Finished proofs become shares: the proof's quality pair is checked against
// the quality it came from (or against the share and block rules when there
// was none) and everything the share needs goes to the signage point's
// message, which builds, encrypts and sends the share.

#include <cstring>

#include "farm/farm_core.h"
#include "farm/mining/mining_lines.h"
#include "runtime/message_text.h"
#include "lookup/plot_file.h"
#include "pool/plot_keys.h"
#include "pool/signage_point.h"

void FarmCore::handle_proof_result(SignagePointRecord& record, ProofJob& proof)
{
    PlotFile& plot = *proof.plot();
    uint32_t x_values[64];
    try {
        proof.full_proof(x_values);
    } catch (const OperationCancelled&) {
        return;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!drop_inaccessible_plot(plot)) return;
        const std::string prefix = "ERROR: Failed to read proof from " + quoted_path(plot.path);
        log_failure(log, failure, FailureLine{prefix, "ERROR: F089425A", prefix, "ERROR: D9EF048A"});
        return;
    }
    // The x values arrive big-endian in memory: as bytes they are the proof.
    const uint8_t* proof_bytes = reinterpret_cast<const uint8_t*>(x_values);

    uint8_t plot_id[32];
    std::memcpy(plot_id, plot.header.plot_id, sizeof plot_id);
    uint8_t key_block[plotformat::key_block_bytes];
    {
        std::lock_guard lock(plot.key_mutex);
        std::memcpy(key_block, plot.header.key_block, sizeof key_block);
    }
    const uint8_t* challenge = proof.challenge.data();
    const uint8_t level_byte = plot.header.level_byte;
    const uint8_t gpu_plotted = plot.header.gpu_plotted;
    const std::array<uint8_t, 8> pair = pool::proof_quality_pair(proof_bytes, challenge[31] & 31);

    const uint8_t reason = record.proof_reason(&proof);
    const bool has_check_result = proof.reference_has_check_result();
    bool matches_reference = false;
    if (!proof.has_no_reference_quality()) {
        const uint64_t reference = proof.reference_quality();
        matches_reference = std::memcmp(&reference, pair.data(), pair.size()) == 0;
        if (!matches_reference)
            log_line_or(log, [&] { return "ERROR: invalid plot file " + quoted_path(plot.path) + ": D5426D05"; },
                        "ERROR: 5A0AE8A4");
    }

    // Whether the GPU's check result goes with the share: only with shares,
    // never with block candidates.
    bool with_check_result = false;
    if (matches_reference) {
        with_check_result = reason == 1 && has_check_result;
    } else {
        int verdict = 0;
        try {
            verdict = record.message->check_quality(challenge, pair.data(), level_byte <= 8, true, level_byte);
        } catch (...) {
            log_failure(log, std::current_exception(), "ERROR: 739A72F6", "ERROR: 8C3C24C6");
            return;
        }
        if (verdict == 0 && !has_check_result) return;
        // Not a share by the rules, but the GPU found one for this proof.
        with_check_result = has_check_result && (verdict == 0 || verdict == 1);
    }

    try {
        uint8_t check_result[32];
        if (with_check_result) proof.reference_check_result(check_result);
        const pool::PlotKeyRecord key_record = pool::key_record_from_block(key_block);
        record.message->submit_share(plot_id, key_record, challenge, level_byte, proof_bytes,
                                     with_check_result ? check_result : nullptr, gpu_plotted);
    } catch (...) {
        log_failure(log, std::current_exception(), "ERROR: 4581644A", "ERROR: CAB68E7D");
    }
}
