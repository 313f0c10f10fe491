#pragma once

// The two bit streams of a park. A park's stream is written forward, least
// significant bit first (bit 8i + j of the stream is bit j of byte i), and
// read backward: each read takes the highest unread bits as one number.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace plotformat {

// Backward reader over the stream bytes [start, start + byte_count).
class ParkBitReader {
public:
    ParkBitReader(const uint8_t* start, uint64_t byte_count)
        : cursor_(start + byte_count), bytes_left_(byte_count) {}

    // The n highest unread bits (0 <= n <= 64) as a number; 0 bits read as 0.
    // Throws "92C4226E" when the stream has fewer bits left than asked for and
    // "8D8EC4C6" when a whole 64-bit word must come from fewer than 8 bytes.
    uint64_t read(uint32_t n) {
        if (n <= valid_bits_) {
            if (n == 0) return 0;
            const uint64_t result = bit_buffer_ >> (64 - n);
            bit_buffer_ = n == 64 ? 0 : bit_buffer_ << n;
            valid_bits_ -= n;
            return result;
        }
        return read_with_refill(n);
    }

    // Bits not yet read, loaded or not.
    uint64_t bits_left() const { return valid_bits_ + 8 * bytes_left_; }

    uint64_t read_raw38() { return read(38); }
    uint64_t read_raw39() { return read(39); }
    uint64_t read_raw47() { return read(47); }
    uint64_t read_raw52() { return read(52); }
    uint64_t read_raw55() { return read(55); }
    uint64_t read_raw63() { return read(63); }
    // 10 high bits, then 32 low bits.
    uint64_t read_raw42() {
        const uint64_t high = read(10);
        return (high << 32) | read(32);
    }
    // 10 high bits, then 64 low bits.
    void read_raw74(uint64_t& low, uint16_t& high) {
        high = static_cast<uint16_t>(read(10));
        low = read(64);
    }

private:
    uint64_t read_with_refill(uint32_t n);

    const uint8_t* cursor_;   // just above the lowest byte loaded so far
    uint64_t bytes_left_;     // stream bytes below the cursor not yet loaded
    uint64_t bit_buffer_ = 0; // unread loaded bits at the most significant end
    uint32_t valid_bits_ = 0;
};

// Forward writer into a caller-given byte area.
class ParkBitWriter {
public:
    ParkBitWriter(uint8_t* start, int64_t space) : start_(start), cursor_(start), space_left_(space) {}

    // Appends the n low bits of v (0 <= n <= 64; v must be below 2^n). A full
    // word needs 8 bytes of space, else "DB5D2C99".
    void write(uint64_t v, uint32_t n) {
        if (n == 0) return;
        accumulator_ |= v << pending_bits_;
        const uint32_t total = pending_bits_ + n;
        if (total < 64) {
            pending_bits_ = total;
            return;
        }
        store_word(accumulator_);
        pending_bits_ = total - 64;
        accumulator_ = pending_bits_ == 0 ? 0 : v >> (n - pending_bits_);
    }

    // Bits 0 to 31, then bits 32 to 41.
    void write_raw42(uint64_t value) {
        write(value & 0xFFFFFFFFu, 32);
        write((value >> 32) & 0x3FF, 10);
    }
    // The 64-bit low part, then the low 10 bits of the high part.
    void write_raw74(uint64_t low, uint16_t high) {
        write(low, 64);
        write(high & 0x3FFu, 10);
    }

    // Stores the pending bits in whole bytes; returns the fill bits of the last
    // byte (0 to 7). Throws "297BA646" when those bytes do not fit.
    uint32_t flush();

    // Moves past `bytes` bytes that somebody else supplies; only on a byte
    // boundary. Throws "DB5D2C99" when they do not fit.
    void skip_bytes(uint64_t bytes);

    // Bytes stored so far (whole words, flushed bytes and skipped bytes).
    uint64_t byte_offset() const { return static_cast<uint64_t>(cursor_ - start_); }
    uint64_t bit_offset() const { return 8 * byte_offset() + pending_bits_; }
    uint32_t pending_bits() const { return pending_bits_; }

private:
    void store_word(uint64_t word) {
        if (space_left_ < 8) throw std::runtime_error("DB5D2C99");
        std::memcpy(cursor_, &word, 8);
        cursor_ += 8;
        space_left_ -= 8;
    }

    uint8_t* start_;
    uint8_t* cursor_;
    int64_t space_left_;
    uint64_t accumulator_ = 0;
    uint32_t pending_bits_ = 0;
};

}  // namespace plotformat
