#include "plotter/subbucket_sort.h"

#include <cstring>
#include <stdexcept>

#include "plotter/table_records.h"
#include "runtime/plot_error_texts.h"

namespace plotter {

namespace {

// The key of records of 20 to 29 bytes: the word at offset 4, eight digits of
// one byte from the top.
struct WordKey {
    static constexpr int levels = 8;
    static uint64_t key(const uint8_t* r) { return load_u64(r + 4); }
    static uint32_t digit(const uint8_t* r, int level) { return uint32_t(key(r) >> (64 - 8 * level)) & 0xFF; }
};

// The key of table-7 records: bits 0 to 58 of the first word, seven digits of
// eight bits from bit 51 down and a last digit of bits 0 to 2.
struct Table7Key {
    static constexpr int levels = 8;
    static uint64_t key(const uint8_t* r) { return load_u64(r); }
    static uint32_t digit(const uint8_t* r, int level) {
        return level == levels ? uint32_t(key(r)) & 0x7 : uint32_t(key(r) >> (59 - 8 * level)) & 0xFF;
    }
};

template <uint32_t R, class Key>
void insertion_sort(uint8_t* records, uint64_t count) {
    uint8_t aside[R];
    for (uint64_t i = 1; i < count; ++i) {
        std::memcpy(aside, records + i * R, R);
        const uint64_t k = Key::key(aside);
        uint64_t j = i;
        while (j > 0 && Key::key(records + (j - 1) * R) > k) {
            std::memcpy(records + j * R, records + (j - 1) * R, R);
            --j;
        }
        if (j != i) std::memcpy(records + j * R, aside, R);
    }
}

// Sorts the n records at `from` by digit `level` into the same range of
// `to`, then finishes every digit bucket: small ones by insertion sort, large
// ones by the next level back into `from`. A bucket finished in the buffer
// that is not the destination is copied over to it.
template <uint32_t R, class Key>
void radix_level(uint8_t* from, uint8_t* to, uint64_t n, int level, bool to_is_destination) {
    uint64_t counts[256] = {};
    for (uint64_t i = 0; i < n; ++i) ++counts[Key::digit(from + i * R, level)];
    uint64_t starts[256];
    uint64_t cursor[256];
    uint64_t sum = 0;
    for (uint32_t d = 0; d < 256; ++d) {
        starts[d] = cursor[d] = sum;
        sum += counts[d];
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* r = from + i * R;
        std::memcpy(to + cursor[Key::digit(r, level)]++ * R, r, R);
    }
    for (uint32_t d = 0; d < 256; ++d) {
        const uint64_t c = counts[d];
        if (c == 0) continue;
        uint8_t* in_to = to + starts[d] * R;
        uint8_t* in_from = from + starts[d] * R;
        if (c > small_sort_limit && level < Key::levels) {
            radix_level<R, Key>(in_to, in_from, c, level + 1, !to_is_destination);
            continue;
        }
        if (c > 1) insertion_sort<R, Key>(in_to, c);
        if (!to_is_destination) std::memcpy(in_from, in_to, c * R);
    }
}

// The bytes of a record from offset 12 on as little-endian 32-bit words, the
// last one filled up with zero bytes: word k of the device's items.
template <uint32_t R>
uint32_t tail_word(const uint8_t* r, uint32_t at) {
    uint32_t w = 0;
    std::memcpy(&w, r + at, R - at < 4 ? R - at : 4);
    return w;
}

// The order of two records of one group with equal keys: by position within
// the group, then by their tail words. Records equal in both are equal in
// every byte, so the order is total on what a record holds. Two entries of a
// stored table can share their key (a tuple code or a 4-subset rank code with
// the same x-key bits) and still differ in their y and metadata, which the
// next table's records and their back-pointers tell apart; records that refer
// to a stored table hold their pair in the key, so their keys never tie.
template <uint32_t R>
bool tie_before(const uint8_t* a, const uint8_t* b) {
    const uint32_t pa = load_u32(a) & SubBucketPackedY::position_mask;
    const uint32_t pb = load_u32(b) & SubBucketPackedY::position_mask;
    if (pa != pb) return pa < pb;
    for (uint32_t at = 12; at < R; at += 4) {
        const uint32_t wa = tail_word<R>(a, at), wb = tail_word<R>(b, at);
        if (wa != wb) return wa < wb;
    }
    return false;
}

// Puts every run of equal keys of key-sorted records in tie order. Runs are
// rare and short (about one record in a hundred shares its key), so one pass
// over the keys finds them and an insertion sort finishes each.
template <uint32_t R>
void order_equal_keys(uint8_t* records, uint64_t count) {
    uint64_t run = 0;
    uint64_t run_key = count == 0 ? 0 : WordKey::key(records);
    for (uint64_t i = 1; i <= count; ++i) {
        const uint64_t k = i < count ? WordKey::key(records + i * R) : 0;
        if (i < count && k == run_key) continue;
        if (i - run > 1) {
            uint8_t aside[R];
            for (uint64_t m = run + 1; m < i; ++m) {
                std::memcpy(aside, records + m * R, R);
                uint64_t j = m;
                while (j > run && tie_before<R>(aside, records + (j - 1) * R)) {
                    std::memcpy(records + j * R, records + (j - 1) * R, R);
                    --j;
                }
                if (j != m) std::memcpy(records + j * R, aside, R);
            }
        }
        run = i;
        run_key = k;
    }
}

template <uint32_t R>
void radix_sort_words(uint8_t* source, uint64_t count, uint8_t* destination) {
    if (count == 0) return;
    if (count <= small_sort_limit) {
        std::memcpy(destination, source, count * R);
        insertion_sort<R, WordKey>(destination, count);
    } else {
        radix_level<R, WordKey>(source, destination, count, 1, true);
    }
    order_equal_keys<R>(destination, count);
}

template <uint32_t R>
void small_sort_words(uint8_t* records, uint64_t count) {
    insertion_sort<R, WordKey>(records, count);
    order_equal_keys<R>(records, count);
}

template <uint32_t R, bool KeySort>
void sort_by_group(const SubBucketSort& sort, uint64_t worker, uint32_t j) {
    uint8_t* records = sort.arrays->records(j);
    const uint64_t n = sort.arrays->subbucket_fill[j];
    uint64_t* counts = sort.groups.group_counts + uint64_t{groups_per_sub_bucket} * j;
    uint64_t* starts = sort.groups.group_starts + uint64_t{groups_per_sub_bucket} * j;
    uint8_t* scratch = sort.sort_scratch[worker];

    std::memset(counts, 0, groups_per_sub_bucket * sizeof(uint64_t));
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t g = load_u32(records + i * R) >> SubBucketPackedY::position_bits;
        if (g >= groups_per_sub_bucket) runtime::throw_coded_error(runtime::invalid_temp_file_text, "C2D541B9");
        ++counts[g];
    }
    uint64_t sum = 0;
    for (uint32_t g = 0; g < groups_per_sub_bucket; ++g) {
        starts[g] = sum;
        sum += counts[g];
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* r = records + i * R;
        const uint32_t g = load_u32(r) >> SubBucketPackedY::position_bits;
        std::memcpy(scratch + starts[g]++ * R, r, R);
    }
    for (uint32_t g = 0; g < groups_per_sub_bucket; ++g) starts[g] -= counts[g];

    if constexpr (!KeySort) {
        std::memcpy(records, scratch, n * R);
    } else {
        for (uint32_t g = 0; g < groups_per_sub_bucket; ++g)
            if (counts[g] != 0) radix_sort_words<R>(scratch + starts[g] * R, counts[g], records + starts[g] * R);
    }
}

using SortKernel = void (*)(const SubBucketSort&, uint64_t, uint32_t);

SortKernel sort_kernel_for(uint32_t record_size, bool key_sort) {
    if (key_sort) {
        switch (record_size) {
            case 20: return sort_by_group<20, true>;
            case 24: return sort_by_group<24, true>;
            case 25: return sort_by_group<25, true>;
            case 26: return sort_by_group<26, true>;
            case 28: return sort_by_group<28, true>;
            case 29: return sort_by_group<29, true>;
            default: break;
        }
    } else {
        switch (record_size) {
            case 8: return sort_by_group<8, false>;
            case 13: return sort_by_group<13, false>;
            case 14: return sort_by_group<14, false>;
            case 22: return sort_by_group<22, false>;
            case 23: return sort_by_group<23, false>;
            case 25: return sort_by_group<25, false>;
            case 26: return sort_by_group<26, false>;
            default: break;
        }
    }
    throw std::invalid_argument("no sub-bucket sort for this record type");
}

}  // namespace

void radix_sort_entries(uint32_t record_size, uint8_t* source, uint64_t count, uint8_t* destination) {
    switch (record_size) {
        case 20: return radix_sort_words<20>(source, count, destination);
        case 24: return radix_sort_words<24>(source, count, destination);
        case 25: return radix_sort_words<25>(source, count, destination);
        case 26: return radix_sort_words<26>(source, count, destination);
        case 28: return radix_sort_words<28>(source, count, destination);
        case 29: return radix_sort_words<29>(source, count, destination);
        default: throw std::invalid_argument("no radix sort for this record size");
    }
}

void radix_sort_nine_byte_entries(uint8_t* records, uint64_t count, uint8_t* scratch) {
    if (count <= small_sort_limit) {
        insertion_sort<9, Table7Key>(records, count);
        return;
    }
    radix_level<9, Table7Key>(records, scratch, count, 1, false);
}

void small_sort_entries(uint32_t record_size, uint8_t* records, uint64_t count) {
    if (count > small_sort_limit) throw std::invalid_argument("small sort of more than 32 records");
    switch (record_size) {
        case 9: return insertion_sort<9, Table7Key>(records, count);
        case 20: return small_sort_words<20>(records, count);
        case 24: return small_sort_words<24>(records, count);
        case 25: return small_sort_words<25>(records, count);
        case 26: return small_sort_words<26>(records, count);
        case 28: return small_sort_words<28>(records, count);
        case 29: return small_sort_words<29>(records, count);
        default: throw std::invalid_argument("no small sort for this record size");
    }
}

void sort_sub_bucket_task(const SubBucketSort& sort, uint64_t worker, uint64_t sub_bucket) {
    sort_kernel_for(sort.record_size, sort.key_sort)(sort, worker, static_cast<uint32_t>(sub_bucket));
}

void sort_table7_sub_bucket_task(const SubBucketSort& sort, uint64_t worker, uint64_t sub_bucket) {
    radix_sort_nine_byte_entries(sort.arrays->records(static_cast<uint32_t>(sub_bucket)),
                                 sort.arrays->subbucket_fill[sub_bucket], sort.sort_scratch[worker]);
}

}  // namespace plotter
