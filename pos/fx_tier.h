/*
 * Wraps the lane bodies in loops that cover count lanes in groups of Step, then stamps out one
 * named pack and one named unpack function per table for the instruction set given. The templates
 * sit in an anonymous namespace, so each including file gets its own internal copy.
 */
#pragma once
// Defines the twelve pack and unpack kernels of one instruction set from the
// lane bodies of pos/kernel_rounds.h. A variant file includes its vector
// operations, then this file, and invokes POS_FX_DEFINE_TIER(isa, Ops, step)
// with step the lanes per pass (1, 4 or 8; 16 means one pass whatever count).

#include "pos/fx.h"
#include "pos/kernel_rounds.h"

namespace pos {
namespace {

// Step 16 ignores count and runs one pass from lane 0, so count 0 still packs all sixteen lanes;
// smaller steps round count up to whole groups, e.g. count 10 with Step 4 passes first 0, 4 and 8,
// covering lanes 0 to 11.
template <class Ops, int N, int Step>
inline void fx_pack_tier(FxMessageBlock* message, const std::uint32_t* meta_left,
                         const std::uint32_t* meta_right, const YValue* y_left, std::uint64_t count) {
    if constexpr (Step == 16) {
        fx_pack_lanes<Ops, N>(message->words, meta_left, meta_right, y_left, 0);
    } else {
        for (std::uint64_t first = 0; first < count; first += Step)
            fx_pack_lanes<Ops, N>(message->words, meta_left, meta_right, y_left, first);
    }
}

// Covers exactly the lanes fx_pack_tier covers for the same count and Step.
template <class Ops, int N, int Step>
inline void fx_unpack_tier(const FxDigestBlock* digest, const std::uint32_t* meta_left,
                           const std::uint32_t* meta_right, std::uint32_t* meta_out, YValue* y_out,
                           std::uint64_t count) {
    if constexpr (Step == 16) {
        fx_unpack_lanes<Ops, N>(digest->words, meta_left, meta_right, meta_out, y_out, 0);
    } else {
        for (std::uint64_t first = 0; first < count; first += Step)
            fx_unpack_lanes<Ops, N>(digest->words, meta_left, meta_right, meta_out, y_out, first);
    }
}

}  // namespace
}  // namespace pos

// The names formed here must match the POS_FX_DECLARE_KERNELS declarations in fx.h and the entries
// of the variant tables in fx.cpp.
#define POS_FX_DEFINE_KERNELS(N, isa, Ops, step)                                                        \
    void pack_f##N##_input_##isa(FxMessageBlock* message, const std::uint32_t* meta_left,             \
                                 const std::uint32_t* meta_right, const YValue* y_left,               \
                                 std::uint64_t count) {                                               \
        fx_pack_tier<Ops, N, step>(message, meta_left, meta_right, y_left, count);                    \
    }                                                                                                 \
    void unpack_f##N##_output_##isa(const FxDigestBlock* digest, const std::uint32_t* meta_left,       \
                                    const std::uint32_t* meta_right, std::uint32_t* meta_out,         \
                                    YValue* y_out, std::uint64_t count) {                             \
        fx_unpack_tier<Ops, N, step>(digest, meta_left, meta_right, meta_out, y_out, count);          \
    }
// Expands to all twelve definitions; it must be invoked inside namespace pos, where the templates
// and declarations it names live.
#define POS_FX_DEFINE_TIER(isa, Ops, step)                                                               \
    POS_FX_DEFINE_KERNELS(2, isa, Ops, step)                                                            \
    POS_FX_DEFINE_KERNELS(3, isa, Ops, step)                                                            \
    POS_FX_DEFINE_KERNELS(4, isa, Ops, step)                                                            \
    POS_FX_DEFINE_KERNELS(5, isa, Ops, step)                                                            \
    POS_FX_DEFINE_KERNELS(6, isa, Ops, step)                                                            \
    POS_FX_DEFINE_KERNELS(7, isa, Ops, step)
