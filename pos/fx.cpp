/*
 * Runs each f-function of tables 2 to 7 as three steps on one 16-lane batch: pack the messages,
 * hash them all with blake3_one_block_x16, unpack the digests. The kernels come from variant
 * tables with one row per instruction set, AVX-512BW, AVX2, SSSE3 and scalar in that order, and
 * one column per table at index table - 2. Each kernel is looked up through an atomic slot that
 * starts null and is filled from detect_cpu_features on first use.
 */
#include "pos/fx.h"

#include "pos/vector_ops_scalar.h"
#include "pos/fx_tier.h"

namespace pos {

// Step 1 makes the scalar kernels call the lane body once per lane, with first 0, 1 and 2 for a
// count of 3.
POS_FX_DEFINE_TIER(scalar, ScalarOps, 1)

namespace {

#define POS_FX_TIER_ROW(isa)                                                                           \
    {pack_f2_input_##isa, pack_f3_input_##isa, pack_f4_input_##isa,                                   \
     pack_f5_input_##isa, pack_f6_input_##isa, pack_f7_input_##isa}
// Row order must match the values fx_tier returns, 0 for AVX-512BW down to 3 for scalar.
constexpr FxPackFn pack_variants[4][6] = {POS_FX_TIER_ROW(avx512), POS_FX_TIER_ROW(avx2),
                                          POS_FX_TIER_ROW(ssse3), POS_FX_TIER_ROW(scalar)};
#undef POS_FX_TIER_ROW
#define POS_FX_TIER_ROW(isa)                                                                           \
    {unpack_f2_output_##isa, unpack_f3_output_##isa, unpack_f4_output_##isa,                          \
     unpack_f5_output_##isa, unpack_f6_output_##isa, unpack_f7_output_##isa}
constexpr FxUnpackFn unpack_variants[4][6] = {POS_FX_TIER_ROW(avx512), POS_FX_TIER_ROW(avx2),
                                              POS_FX_TIER_ROW(ssse3), POS_FX_TIER_ROW(scalar)};
#undef POS_FX_TIER_ROW

// Row of the variant tables for a feature set.
int fx_tier(CPUFeatures features) {
    // The first flag found wins: a byte of 0x7f gives row 0, while 0x05 (SSE2 and SSE4.1 only)
    // gives row 3.
    if (features & cpu_avx512bw) return 0;
    if (features & cpu_avx2) return 1;
    if (features & cpu_ssse3) return 2;
    return 3;
}

// Indexed by table - 2, the same column order as the variant tables.
std::atomic<FxPackFn>* const pack_slots[6] = {&pack_f2_input_kernel, &pack_f3_input_kernel,
                                              &pack_f4_input_kernel, &pack_f5_input_kernel,
                                              &pack_f6_input_kernel, &pack_f7_input_kernel};
std::atomic<FxUnpackFn>* const unpack_slots[6] = {&unpack_f2_output_kernel, &unpack_f3_output_kernel,
                                                  &unpack_f4_output_kernel, &unpack_f5_output_kernel,
                                                  &unpack_f6_output_kernel, &unpack_f7_output_kernel};

template <int N>
void compute_fx(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count) {
    // Both blocks are on the stack, aligned to 64 bytes; blake3 is told fx_message_length[N] bytes
    // per lane and the count of lanes.
    alignas(64) FxMessageBlock message;
    alignas(64) FxDigestBlock digest;
    fx_pack_kernel(N)(&message, meta_left, meta_right, y_left, count);
    blake3_one_block_x16(&message, &digest, fx_message_length[N], count);
    fx_unpack_kernel(N)(&digest, meta_left, meta_right, meta_out, y_out, count);
}

// Each length is the 38-bit y plus 32 bits per metadata field, rounded up to bytes: for f2, 13
// forces two fields, as (38 + 64 + 7) / 8 = 13.
static_assert(fx_message_length[2] == (38 + 32 * FxLayout<2>::field_count + 7) / 8);
static_assert(fx_message_length[3] == (38 + 32 * FxLayout<3>::field_count + 7) / 8);
static_assert(fx_message_length[4] == (38 + 32 * FxLayout<4>::field_count + 7) / 8);
static_assert(fx_message_length[5] == (38 + 32 * FxLayout<5>::field_count + 7) / 8);
static_assert(fx_message_length[6] == (38 + 32 * FxLayout<6>::field_count + 7) / 8);
static_assert(fx_message_length[7] == (38 + 32 * FxLayout<7>::field_count + 7) / 8);

}  // namespace

std::atomic<FxPackFn> pack_f2_input_kernel{nullptr}, pack_f3_input_kernel{nullptr},
    pack_f4_input_kernel{nullptr}, pack_f5_input_kernel{nullptr}, pack_f6_input_kernel{nullptr},
    pack_f7_input_kernel{nullptr};
std::atomic<FxUnpackFn> unpack_f2_output_kernel{nullptr}, unpack_f3_output_kernel{nullptr},
    unpack_f4_output_kernel{nullptr}, unpack_f5_output_kernel{nullptr}, unpack_f6_output_kernel{nullptr},
    unpack_f7_output_kernel{nullptr};

// table must be 2..7; it selects the column table - 2.
FxPackFn fx_pack_variant_for(int table, CPUFeatures features) {
    return pack_variants[fx_tier(features)][table - 2];
}

FxUnpackFn fx_unpack_variant_for(int table, CPUFeatures features) {
    return unpack_variants[fx_tier(features)][table - 2];
}

// Concurrent first calls may each probe and store; every store is a pointer chosen by the same
// rule and nothing else is published through the slot, so relaxed order is used.
FxPackFn fx_pack_kernel(int table) {
    std::atomic<FxPackFn>& slot = *pack_slots[table - 2];
    FxPackFn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = fx_pack_variant_for(table, detect_cpu_features());
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

FxUnpackFn fx_unpack_kernel(int table) {
    std::atomic<FxUnpackFn>& slot = *unpack_slots[table - 2];
    FxUnpackFn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = fx_unpack_variant_for(table, detect_cpu_features());
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

#define POS_FX_DEFINE_COMPUTE(N)                                                                        \
    void compute_f##N(const std::uint32_t* meta_left, const std::uint32_t* meta_right,                 \
                      const YValue* y_left, std::uint32_t* meta_out, YValue* y_out, std::uint64_t count) { \
        compute_fx<N>(meta_left, meta_right, y_left, meta_out, y_out, count);                         \
    }
POS_FX_DEFINE_COMPUTE(2)
POS_FX_DEFINE_COMPUTE(3)
POS_FX_DEFINE_COMPUTE(4)
POS_FX_DEFINE_COMPUTE(5)
POS_FX_DEFINE_COMPUTE(6)
POS_FX_DEFINE_COMPUTE(7)
#undef POS_FX_DEFINE_COMPUTE

}  // namespace pos
