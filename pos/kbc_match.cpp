/*
 * Implements the kBC test for one pair of y values and the PairMatcher that lists all matching
 * pairs between adjacent groups. make_pair_matcher binds even and odd entries once from the
 * feature byte, and match picks one by parity. Vector entries forward to free kernels; the scalar
 * entry indexes the right group in the matcher's slot table and chain pool and leaves the slot
 * table all zero on every exit, its throws included.
 */
#include "pos/kbc_match.h"

#include <cstring>
#include <new>

#include "pos/match_targets.h"
#include "runtime/plot_error_texts.h"

namespace pos {

// For example, with parity 1 and b_left equal to b_right, v is 1, so the pair matches exactly when
// c_right is c_left + 1 mod kc.
bool is_kbc_match(YValue y_left, YValue y_right) {
    const YValue group_left = y_left / kbc;
    const YValue group_right = y_right / kbc;
    if (group_right != group_left + 1) return false;
    const auto parity = static_cast<std::int32_t>(group_left % 2);
    const auto offset_left = static_cast<std::int32_t>(y_left - group_left * kbc);
    const auto offset_right = static_cast<std::int32_t>(y_right - group_right * kbc);
    const std::int32_t b_left = offset_left / kc, c_left = offset_left % kc;
    const std::int32_t b_right = offset_right / kc, c_right = offset_right % kc;
    // v = 2m + p with m = (b_R - b_L) mod kb.
    std::int32_t v = 2 * (b_right - b_left) + parity;
    // Adding 2 * kb to a negative v gives 2 * ((b_R - b_L) mod kb) + p, now in 0 .. 2 * kb - 1.
    if (v < 0) v += 2 * kb;
    // Since p is 0 or 1, this holds exactly when m is at least extra_bits_pow.
    if (v >= 2 * static_cast<std::int32_t>(extra_bits_pow)) return false;
    // Adding kc keeps x positive, so % yields the true residue of v squared + c_L - c_R.
    const std::int32_t x = v * v + c_left - c_right + kc;  // 1 .. 16382
    return x % kc == 0;
}

void throw_corrupt_match_input(const char* code) {
    runtime::throw_coded_error(runtime::invalid_temp_file_text, code);
}

namespace {

inline std::uint32_t read_offset(const std::uint8_t* record) {
    std::uint16_t word;
    std::memcpy(&word, record, sizeof word);
    return word & PackedY::offset_mask;
}

// Caps a count at match_group_limit: 700 gives 512.
inline std::uint32_t taken(std::uint64_t count) {
    return static_cast<std::uint32_t>(count < match_group_limit ? count : match_group_limit);
}

}  // namespace

// The right group is indexed by offset from its last entry to its first, each
// entry put in front of the list of its offset, so that every list runs in
// ascending right index. Every left entry then looks up its 64 target offsets.
std::uint64_t PairMatcher::match_scalar(PairMatcher& matcher, const std::uint8_t* left, std::uint64_t left_count,
                                        const std::uint8_t* right, std::uint64_t right_count, std::uint64_t stride,
                                        MatchPair* out, std::uint64_t capacity, std::uint8_t parity) {
    if (parity > 1) throw_corrupt_match_input("6AE1164A");
    const std::uint32_t hl = taken(left_count);
    const std::uint32_t hr = taken(right_count);
    std::int16_t* const slots = matcher.slot_table.data();
    MatchChainNode* const nodes = matcher.chain_pool.data();

    // Clears the slots of right entries from..hr-1, which are the ones set.
    auto clear_slots = [&](std::uint32_t from) {
        // Only slots of entries from..hr-1 can be set, since the build loop runs j downward and
        // stops at a bad offset.
        for (std::uint32_t j = from; j < hr; ++j) slots[read_offset(right + j * stride)] = 0;
    };

    std::int32_t next_node = 0;  // at most hr nodes are used, within the pool
    // Entries go to the front of their offset's list while j falls, so lists run in ascending
    // index: right entries 5, 2, 0 on one offset give slot 6, then nodes 0 {2, 1} and 1 {5, -1}
    // with slot ~0, then node 2 {0, 0} with slot ~2.
    for (std::uint32_t j = hr; j-- > 0;) {
        const std::uint32_t o = read_offset(right + j * stride);
        if (o >= kbc) {
            clear_slots(j + 1);
            throw_corrupt_match_input("D46755B5");
        }
        const std::int16_t s = slots[o];
        const auto index = static_cast<std::int16_t>(j);
        if (s == 0) {
            slots[o] = static_cast<std::int16_t>(j + 1);
        } else if (s > 0) {
            // Turning a single entry into a list takes two nodes: the new entry, then the old one
            // (index s - 1) as the tail.
            nodes[next_node] = {index, static_cast<std::int16_t>(next_node + 1)};
            nodes[next_node + 1] = {static_cast<std::int16_t>(s - 1), -1};
            slots[o] = static_cast<std::int16_t>(~next_node);
            next_node += 2;
        } else {
            nodes[next_node] = {index, static_cast<std::int16_t>(~s)};
            slots[o] = static_cast<std::int16_t>(~next_node);
            next_node += 1;
        }
    }

    const MatchTargetTable& table = match_target_table();
    std::uint64_t n = 0;
    const bool probing = hr != 0;
    for (std::uint32_t i = 0; i < hl; ++i) {
        const std::uint32_t o = read_offset(left + i * stride);
        if (o >= kbc) {
            clear_slots(0);
            throw_corrupt_match_input("D46755B5");
        }
        if (!probing || n == capacity) continue;  // offsets are still checked
        // Targets are visited in order of m, which fixes the order of one left entry's pairs.
        const std::uint16_t* const targets = table.row(parity, o);
        const auto left_index = static_cast<std::uint16_t>(i);
        for (std::uint32_t m = 0; m < extra_bits_pow && n < capacity; ++m) {
            const std::int16_t s = slots[targets[m]];
            if (s == 0) continue;
            if (s > 0) {
                out[n++] = MatchPair{left_index, static_cast<std::uint16_t>(s - 1)};
                continue;
            }
            // Follows next from node ~s until -1, yielding right indices in ascending order as
            // built.
            for (std::int32_t t = ~s; t >= 0 && n < capacity; t = nodes[t].next) {
                out[n++] = MatchPair{left_index, static_cast<std::uint16_t>(nodes[t].right_index)};
            }
        }
    }
    clear_slots(0);
    return n;
}

// Vector entries drop the matcher and parity; each kernel's parity is fixed by its name.
#define POS_VECTOR_ENTRY(name, kernel)                                                                        \
    std::uint64_t PairMatcher::name(PairMatcher&, const std::uint8_t* left, std::uint64_t left_count,        \
                                    const std::uint8_t* right, std::uint64_t right_count, std::uint64_t stride, \
                                    MatchPair* out, std::uint64_t capacity, std::uint8_t) {                  \
        return kernel(left, left_count, right, right_count, stride, out, capacity);                          \
    }
POS_VECTOR_ENTRY(match_even_sse41, match_pairs_even_sse41)
POS_VECTOR_ENTRY(match_odd_sse41, match_pairs_odd_sse41)
POS_VECTOR_ENTRY(match_even_avx2, match_pairs_even_avx2)
POS_VECTOR_ENTRY(match_odd_avx2, match_pairs_odd_avx2)
POS_VECTOR_ENTRY(match_even_avx512, match_pairs_even_avx512)
POS_VECTOR_ENTRY(match_odd_avx512, match_pairs_odd_avx512)
#undef POS_VECTOR_ENTRY

std::uint64_t PairMatcher::match(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                 std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                 std::uint64_t capacity, std::uint8_t parity) {
    if (parity > 1) throw_corrupt_match_input("6AE1164A");
    const MatchEntry entry = parity == 0 ? even_entry : odd_entry;
    return entry(*this, left, left_count, right, right_count, stride, out, capacity, parity);
}

const char* PairMatcher::variant_name() const {
    if (even_entry == &PairMatcher::match_even_avx512) return "avx512";
    if (even_entry == &PairMatcher::match_even_avx2) return "avx2";
    if (even_entry == &PairMatcher::match_even_sse41) return "sse41";
    return "scalar";
}

void PairMatcherDeleter::operator()(PairMatcher* matcher) const {
    // The object was built with placement new in allocator memory, so its destructor runs
    // explicitly before the memory is freed.
    matcher->~PairMatcher();
    allocator->free(matcher);
}

PairMatcherPtr make_pair_matcher(runtime::MemoryAllocator& allocator, CPUFeatures features) {
    void* const room = allocator.allocate(sizeof(PairMatcher), alignof(PairMatcher));
    if (room == nullptr) throw std::bad_alloc();
    // From here the PairMatcherPtr owns the object, so a later throw destroys and frees it.
    PairMatcherPtr matcher(new (room) PairMatcher(), PairMatcherDeleter{&allocator});
    // The first flag found wins; SSSE3 without SSE4.1 gets the scalar variant here.
    if (features & cpu_avx512bw) {
        matcher->even_entry = &PairMatcher::match_even_avx512;
        matcher->odd_entry = &PairMatcher::match_odd_avx512;
    } else if (features & cpu_avx2) {
        matcher->even_entry = &PairMatcher::match_even_avx2;
        matcher->odd_entry = &PairMatcher::match_odd_avx2;
    } else if (features & cpu_sse41) {
        matcher->even_entry = &PairMatcher::match_even_sse41;
        matcher->odd_entry = &PairMatcher::match_odd_sse41;
    } else {
        matcher->even_entry = &PairMatcher::match_scalar;
        matcher->odd_entry = &PairMatcher::match_scalar;
        // Only the scalar variant gets the slot table, zeroed as match_scalar requires, and the
        // chain pool.
        matcher->slot_table.allocate_zeroed(PairMatcher::slot_count, allocator);
        matcher->chain_pool.allocate(PairMatcher::chain_pool_size, allocator);
    }
    return matcher;
}

PairMatcherPtr make_pair_matcher(runtime::MemoryAllocator& allocator) {
    return make_pair_matcher(allocator, detect_cpu_features());
}

}  // namespace pos
