// Integer interval coder of the TVK body.
//
// 31-bit bounds, one division per coded symbol (two when decoding), and
// pending ("follow") bits for intervals that straddle the middle of the
// range. Every step decides output bits, so the arithmetic below is exact
// unsigned 32-bit arithmetic in exactly this order.
//
// The coder moves its bytes through a small buffer of its own; the bytes
// reach the stream in the order they were completed, so the stream sees the
// same byte sequence as with one write per byte.
#pragma once

#include <cstdint>

#include "codec/frame/streams.h"

// A symbol's place on a cumulative count scale: it occupies the counts
// low_count .. high_count - 1 of 0 .. scale - 1.
struct SymbolInterval {
    uint32_t low_count;
    uint32_t high_count;
    uint32_t scale;
};

class ArithmeticCoder {
public:
    static constexpr uint32_t TOP = 0x7FFFFFFFu;
    static constexpr uint32_t HALF = 0x40000000u;
    static constexpr uint32_t QUARTER = 0x20000000u;
    static constexpr uint32_t THREE_QUARTERS = 0x60000000u;

    enum Mode : int32_t { DECODING = 0, ENCODING = 1 };

    // In decoding mode the first 31 bits of the coded data are read at once.
    ArithmeticCoder(DataStream* stream, int32_t mode);
    // Hands buffered bytes to the stream (without the final bits of finish).
    ~ArithmeticCoder();
    ArithmeticCoder(const ArithmeticCoder&) = delete;
    ArithmeticCoder& operator=(const ArithmeticCoder&) = delete;

    void encode(const SymbolInterval& iv) {
        step = (high - low + 1) / iv.scale;
        high = low + step * iv.high_count - 1;
        low = low + step * iv.low_count;
        for (;;) {
            if (high < HALF) {
                emit_decision(0);
            } else if (low >= HALF) {
                emit_decision(1);
                low -= HALF;
                high -= HALF;
            } else {
                break;
            }
            low <<= 1;
            high = (high << 1) | 1u;
        }
        while (low >= QUARTER && high < THREE_QUARTERS) {
            ++pending;
            low = (low - QUARTER) << 1;
            high = ((high - QUARTER) << 1) | 1u;
        }
    }

    // The count the code value points at, on the scale of iv. Below the scale
    // for data this coder wrote; damaged data may give the scale or more.
    uint32_t decode_count(const SymbolInterval& iv) {
        step = (high - low + 1) / iv.scale;
        return (code - low) / step;
    }

    // Narrows the interval to iv's counts with the step of the preceding
    // decode_count and renormalises.
    void decode_update(const SymbolInterval& iv) {
        high = low + step * iv.high_count - 1;
        low = low + step * iv.low_count;
        for (;;) {
            if (high < HALF) {
                // nothing to subtract
            } else if (low >= HALF) {
                low -= HALF;
                high -= HALF;
                code -= HALF;
            } else {
                break;
            }
            low <<= 1;
            high = (high << 1) | 1u;
            code = (code << 1) | next_bit();
        }
        while (low >= QUARTER && high < THREE_QUARTERS) {
            low = (low - QUARTER) << 1;
            high = ((high - QUARTER) << 1) | 1u;
            code = ((code - QUARTER) << 1) | next_bit();
        }
    }

    // Encoding: writes the final bits (the short flush) and hands every byte
    // to the stream. Decoding: nothing.
    void finish();

    // Decoding: bytes the coder has taken as zeros because the input had
    // ended. A file written by the encoder needs only its last few.
    uint32_t bytes_past_end() const { return past_end; }

private:
    static constexpr int kBufferSize = 4096;

    // A decided bit followed by the pending bits of the opposite value.
    void emit_decision(uint32_t bit) {
        put_bits(bit, 1);
        while (pending > 0) {
            uint32_t n = pending < 24 ? pending : 24;
            put_bits(bit ? 0u : (1u << n) - 1u, static_cast<int>(n));
            pending -= n;
        }
    }
    // Appends the low n bits of v (n <= 24), most significant first.
    void put_bits(uint32_t v, int n) {
        acc = (acc << n) | v;
        bit_count += n;
        while (bit_count >= 8) {
            bit_count -= 8;
            out[out_pos++] = static_cast<uint8_t>(acc >> bit_count);
            if (out_pos == kBufferSize) flush_buffer();
        }
    }
    uint32_t next_bit() {
        if (bit_count == 0) {
            if (in_pos == in_size) refill();
            bit_buffer = in[in_pos++];
            bit_count = 8;
        }
        --bit_count;
        return (bit_buffer >> bit_count) & 1u;
    }
    void flush_buffer();
    void refill();

    DataStream* stream;
    int32_t mode;
    uint32_t bit_buffer = 0;  // decoding: the last byte read
    int bit_count = 0;        // encoding: bits in acc not yet written; decoding: unread bits
    uint32_t code = 0;
    uint32_t low = 0;
    uint32_t high = TOP;
    uint32_t step = 0;
    uint32_t pending = 0;
    uint64_t acc = 0;
    uint32_t past_end = 0;
    int out_pos = 0;
    int in_pos = 0;
    int in_size = 0;
    uint8_t out[kBufferSize];
    uint8_t in[kBufferSize];
};
