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

__extension__ typedef unsigned __int128 CoderWide;

// Rounded-up reciprocals 2^64 / d of the scales 2 .. 8191.
struct CoderReciprocals {
    uint64_t value[8192];
    constexpr CoderReciprocals();
};
extern const CoderReciprocals kCoderReciprocals;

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

    void encode(const SymbolInterval& iv) { encode(iv.low_count, iv.high_count, iv.scale); }
    void encode(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        step = divide(high - low + 1, scale);
        high = low + step * high_count - 1;
        low = low + step * low_count;
        if (!settled()) renormalise_encoder();
    }

    // The count the code value points at, on the scale of iv. Below the scale
    // for data this coder wrote; damaged data may give the scale or more.
    uint32_t decode_count(const SymbolInterval& iv) {
        step = divide(high - low + 1, iv.scale);
        return (code - low) / step;
    }

    // Narrows the interval to iv's counts with the step of the preceding
    // decode_count and renormalises.
    void decode_update(const SymbolInterval& iv) { decode_update(iv.low_count, iv.high_count); }
    void decode_update(uint32_t low_count, uint32_t high_count) {
        high = low + step * high_count - 1;
        low = low + step * low_count;
        if (!settled()) renormalise_decoder();
    }

    // The division-free form of decode_count used by the models: sets the
    // step for scale and returns the code's offset a in the interval. The
    // count is at least c exactly when a >= step * c (step * scale never
    // exceeds the interval, so the products fit).
    uint32_t decode_offset(uint32_t scale) {
        step = divide(high - low + 1, scale);
        return code - low;
    }
    uint32_t current_step() const { return step; }

    // Encoding: writes the final bits (the short flush) and hands every byte
    // to the stream. Decoding: nothing.
    void finish();

    // Decoding: bytes the coder has taken as zeros because the input had
    // ended. A file written by the encoder needs only its last few.
    uint32_t bytes_past_end() const { return past_end; }

private:
    static constexpr int kBufferSize = 4096;
    static constexpr uint32_t kReciprocals = 8192;

    // floor(range / scale) for range <= 2^31: a multiplication by the
    // rounded-up reciprocal 2^64 / scale gives the exact quotient for every
    // 32-bit numerator (Lemire, Kaser, Kurz 2019), a division otherwise.
    static uint32_t divide(uint32_t range, uint32_t scale) {
        if (scale - 2u < kReciprocals - 2u)
            return static_cast<uint32_t>((static_cast<CoderWide>(kCoderReciprocals.value[scale]) * range) >> 64);
        return range / scale;
    }

    // True when the interval needs no renormalisation: it straddles the
    // middle and is not inside the middle half.
    bool settled() const {
        return low < HALF && high >= HALF && (low < QUARTER || high >= THREE_QUARTERS);
    }
    void renormalise_encoder();
    void renormalise_decoder();

    // A decided bit followed by the pending bits of the opposite value.
    void emit_decision(uint32_t bit) {
        put_bits(bit, 1);
        while (pending > 0) {
            uint32_t n = pending < 24 ? pending : 24;
            put_bits(bit ? 0u : (1u << n) - 1u, static_cast<int>(n));
            pending -= n;
        }
    }
    // Appends the low n bits of v (n <= 32), most significant first.
    void put_bits(uint32_t v, int n) {
        acc = (acc << n) | v;
        bit_count += n;
        while (bit_count >= 8) {
            bit_count -= 8;
            out[out_pos++] = static_cast<uint8_t>(acc >> bit_count);
            if (out_pos == kBufferSize) flush_buffer();
        }
    }
    uint32_t next_bit() { return next_bits(1); }
    // The next n (1..31) input bits, first bit most significant; zeros past
    // the end of the data.
    uint32_t next_bits(int n) {
        while (window_bits < n) {
            if (in_pos == in_size) refill();
            window = (window << 8) | in[in_pos++];
            window_bits += 8;
        }
        window_bits -= n;
        return static_cast<uint32_t>(window >> window_bits) & ((1u << n) - 1u);
    }
    void flush_buffer();
    void refill();

    DataStream* stream;
    int32_t mode;
    int bit_count = 0;        // encoding: bits in acc not yet written
    uint32_t code = 0;
    uint32_t low = 0;
    uint32_t high = TOP;
    uint32_t step = 0;
    uint32_t pending = 0;
    uint64_t acc = 0;
    uint64_t window = 0;      // decoding: input bits not yet taken (the low window_bits)
    int window_bits = 0;
    uint32_t past_end = 0;
    int out_pos = 0;
    int in_pos = 0;
    int in_size = 0;
    uint8_t out[kBufferSize];
    uint8_t in[kBufferSize];
};
