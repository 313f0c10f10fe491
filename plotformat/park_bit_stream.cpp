/*
 * Slow paths of the park bit streams. The reader's refill loads the next lower 8 bytes, or the
 * stream's first bytes, and joins them below the bits left in its buffer. The writer stores
 * pending bits as whole bytes, or jumps over bytes that are supplied elsewhere.
 */
#include "plotformat/park_bit_stream.h"

namespace plotformat {

uint64_t ParkBitReader::read_with_refill(uint32_t n) {
    const uint32_t need = n - valid_bits_;  // 1 to 64
    // The buffer's leftover valid bits become the top of the result, above the need bits taken
    // from the new word.
    const uint64_t high = valid_bits_ == 0 ? 0 : bit_buffer_ >> (64 - valid_bits_);
    uint64_t word;
    uint32_t loaded_bits;
    if (bytes_left_ >= 8) {
        cursor_ -= 8;
        bytes_left_ -= 8;
        std::memcpy(&word, cursor_, 8);
        loaded_bits = 64;
    } else {
        if (need == 64) throw std::runtime_error("8D8EC4C6");
        // With fewer than 8 bytes left, those bytes must still cover the need bits still missing.
        if (bytes_left_ < (need + 7) / 8) throw std::runtime_error("92C4226E");
        // The first bytes of the stream, placed at the top of the word.
        const uint32_t bytes = static_cast<uint32_t>(bytes_left_);
        cursor_ -= bytes;
        bytes_left_ = 0;
        word = 0;
        std::memcpy(&word, cursor_, bytes);
        // Moving the short load to the top keeps the rule that the highest bits are read first, as
        // for a full word.
        word <<= 64 - 8 * bytes;
        loaded_bits = 8 * bytes;
    }
    const uint64_t low = word >> (64 - need);
    bit_buffer_ = need == 64 ? 0 : word << need;
    valid_bits_ = loaded_bits - need;
    // need == 64 only with nothing left in the buffer, so high is 0 then.
    return need == 64 ? low : (high << need) | low;
}

uint32_t ParkBitWriter::flush() {
    if (pending_bits_ == 0) return 0;
    const uint32_t bytes = (pending_bits_ + 7) / 8;
    if (space_left_ < static_cast<int64_t>(bytes)) throw std::runtime_error("297BA646");
    std::memcpy(cursor_, &accumulator_, bytes);
    cursor_ += bytes;
    space_left_ -= bytes;
    // The unused high bits of the last byte; e.g. 13 pending bits take 2 bytes and leave 3 fill
    // bits.
    const uint32_t fill = 8 * bytes - pending_bits_;
    accumulator_ = 0;
    pending_bits_ = 0;
    return fill;
}

void ParkBitWriter::skip_bytes(uint64_t bytes) {
    // Skipping works only on a byte boundary, so pending bits must be flushed before the skip.
    if (pending_bits_ != 0 || space_left_ < 0 || bytes > static_cast<uint64_t>(space_left_)) {
        throw std::runtime_error("DB5D2C99");
    }
    cursor_ += bytes;
    space_left_ -= static_cast<int64_t>(bytes);
}

}  // namespace plotformat
