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

// Keeps the intervals of an encoder that runs apart from the arithmetic
// coder (on another thread), in chunks that go to a consumer in order; the
// coder codes them later exactly as if they had been coded at once.
// Packed: an interval whose scale is below 1024 takes one word (scale,
// low count, high count, 10 bits each); any other takes three, the first
// with its top bit set.
class IntervalSink {
public:
    virtual ~IntervalSink() = default;
    __attribute__((always_inline)) void encode(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        if (end - pos < 3) next_chunk();
        if (scale < 1024) {
            *pos++ = scale << 20 | low_count << 10 | high_count;
        } else {
            pos[0] = 0x80000000u | low_count;
            pos[1] = high_count;
            pos[2] = scale;
            pos += 3;
        }
    }
    // Codes n packed words with coder.
    template <class Coder>
    __attribute__((always_inline)) static void code(Coder& coder, const uint32_t* words, size_t n) {
        const uint32_t* const stop = words + n;
        while (words < stop) {
            const uint32_t w = *words;
            if (w >> 31) {
                coder.encode(w & 0x7FFFFFFFu, words[1], words[2]);
                words += 3;
            } else {
                coder.encode((w >> 10) & 1023u, w & 1023u, w >> 20);
                ++words;
            }
        }
    }

protected:
    // Hands the words pos has passed over and points pos .. end at free room
    // (at least 3 words).
    virtual void next_chunk() = 0;
    uint32_t* pos = nullptr;
    uint32_t* end = nullptr;
};

__extension__ typedef unsigned __int128 CoderWide;

// Rounded-up reciprocals 2^64 / d of the scales 2 .. 8191.
struct CoderReciprocals {
    uint64_t value[8192];
    constexpr CoderReciprocals();
};
extern const CoderReciprocals kCoderReciprocals;

#ifdef TARVIK_COUNT_CODER_OPERATIONS
// Coder operations (coded intervals) of this process, for measurements.
inline uint64_t coder_operations = 0;
#endif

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
    // Inline everywhere (always_inline): a call costs about as much as the work.
    __attribute__((always_inline)) void encode(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        const uint32_t r = divide(high - low + 1, scale);
#ifdef TARVIK_COUNT_CODER_OPERATIONS
        ++coder_operations;
#endif
        high = low + r * high_count - 1;
        low = low + r * low_count;
        renormalise_encoder();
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
    __attribute__((always_inline)) void decode_update(uint32_t low_count, uint32_t high_count) {
#ifdef TARVIK_COUNT_CODER_OPERATIONS
        ++coder_operations;
#endif
        high = low + step * high_count - 1;
        low = low + step * low_count;
        renormalise_decoder();
    }

    // The division-free form of decode_count used by the models: sets the
    // step for scale and returns the code's offset a in the interval. The
    // count is at least c exactly when a >= step * c (step * scale never
    // exceeds the interval, so the products fit).
    __attribute__((always_inline)) uint32_t decode_offset(uint32_t scale) {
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
    static constexpr int kBufferSize = 4096;  // a multiple of 4: whole words fill it exactly
    static constexpr uint32_t kReciprocals = 8192;

    // floor(range / scale) for range <= 2^31: a multiplication by the
    // rounded-up reciprocal 2^64 / scale gives the exact quotient for every
    // 32-bit numerator (Lemire, Kaser, Kurz 2019), a division otherwise.
    static uint32_t divide(uint32_t range, uint32_t scale) {
        if (scale - 2u < kReciprocals - 2u)
            return static_cast<uint32_t>((static_cast<CoderWide>(kCoderReciprocals.value[scale]) * range) >> 64);
        return range / scale;
    }

    // The renormalisation loop of the interval coder, taken many steps at a
    // time. While the top bits of low and high agree, each step shifts one
    // decided bit out; the number of such steps n is the count of equal
    // leading bits. Then, while low = 01... and high = 10..., each step drops
    // the bit below the top one and adds a pending bit; the number of those
    // steps k is the run of ones in low and zeros in high below the top bit.
    // Both counts are 0 for an interval that needs no step, and the shifts
    // below leave such an interval as it is, so the code has no branch on
    // whether renormalisation is needed (that branch follows the data and
    // mispredicts often). Inline: it runs after every symbol.
    __attribute__((always_inline)) void renormalise_encoder() {
        const int n = equal_top_bits(low, high);
        // The output of the n steps: the first decided bit, the pending bits
        // of the opposite value, the other n - 1 decided bits; nothing for
        // n = 0. One put while it fits in 31 bits.
        const uint32_t width = n > 0 ? pending + static_cast<uint32_t>(n) : 0u;
        if (width < 32) {
            const uint32_t bits = low >> (31 - n);  // the n decided bits; 0 for n = 0
            const int rest_bits = (n - 1) & 31;     // n - 1, or anything for n = 0 (bits is 0 then)
            const uint32_t first = bits >> rest_bits;
            // For n = 0 the shifts below are masked to stay defined and the
            // value is dropped.
            const uint32_t fill = first ? 0u : (1u << (pending & 31)) - 1u;
            uint32_t v = (first << ((width - 1) & 31)) | (fill << rest_bits) | (bits & ((1u << rest_bits) - 1u));
            v = n > 0 ? v : 0u;
            put_bits(v, static_cast<int>(width));
            pending = n > 0 ? 0u : pending;
        } else {
            emit_with_pending(low >> (31 - n), n);
        }
        low = (low << n) & TOP;
        high = ((high << n) & TOP) | ((1u << n) - 1u);
        // Now low < HALF <= high; for k = 0 the masks below change nothing.
        const int k = straddle_steps(low, high);
        pending += static_cast<uint32_t>(k);
        low = (low << k) & (HALF - 1);
        high = HALF | ((high << k) & (HALF - 1)) | ((1u << k) - 1u);
    }
    // The same steps for the decoder, which moves the code value along;
    // branch-free in the same way (next_bits(0) is 0).
    __attribute__((always_inline)) void renormalise_decoder() {
        const int n = equal_top_bits(low, high);
        low = (low << n) & TOP;
        high = ((high << n) & TOP) | ((1u << n) - 1u);
        code = ((code << n) & TOP) | next_bits(n);
        const int k = straddle_steps(low, high);
        low = (low << k) & (HALF - 1);
        high = HALF | ((high << k) & (HALF - 1)) | ((1u << k) - 1u);
        code = (code & HALF) | ((code << k) & (HALF - 1)) | next_bits(k);
    }
    static int equal_top_bits(uint32_t low, uint32_t high) {
        // Both below 2^31: the first differing bit decides.
        return __builtin_clz((low ^ high) | 1u) - 1;
    }
    static int straddle_steps(uint32_t low, uint32_t high) {
        // The leading ones of low below bit 30 are the leading zeros of
        // ~(low << 2), the leading zeros of high below bit 30 those of
        // high << 2; the smaller count is the leading zeros of the OR. The
        // two lowest bits of ~(low << 2) are set, so the count is at most 30
        // and the argument never 0.
        return __builtin_clz(~(low << 2) | (high << 2));
    }

    // The n (1..31) decided bits when pending bits wait: the first decided
    // bit, the pending bits of the opposite value, then the other n - 1.
    void emit_with_pending(uint32_t bits, int n);
    // A decided bit followed by the pending bits of the opposite value.
    void emit_decision(uint32_t bit) {
        put_bits(bit, 1);
        while (pending > 0) {
            uint32_t n = pending < 24 ? pending : 24;
            put_bits(bit ? 0u : (1u << n) - 1u, static_cast<int>(n));
            pending -= n;
        }
    }
    // Appends the low n bits of v (n <= 32), most significant first. Whole
    // 32-bit words go to the buffer, first byte first; fewer than 32 bits
    // wait in acc.
    void put_bits(uint32_t v, int n) {
        acc = (acc << n) | v;
        bit_count += n;
        if (bit_count >= 32) {
            bit_count -= 32;
            const uint32_t word = static_cast<uint32_t>(acc >> bit_count);
            out[out_pos] = static_cast<uint8_t>(word >> 24);
            out[out_pos + 1] = static_cast<uint8_t>(word >> 16);
            out[out_pos + 2] = static_cast<uint8_t>(word >> 8);
            out[out_pos + 3] = static_cast<uint8_t>(word);
            out_pos += 4;
            if (out_pos == kBufferSize) flush_buffer();
        }
    }
    // Moves the whole bytes waiting in acc to the buffer.
    void drain_whole_bytes() {
        while (bit_count >= 8) {
            bit_count -= 8;
            out[out_pos++] = static_cast<uint8_t>(acc >> bit_count);
            if (out_pos == kBufferSize) flush_buffer();
        }
    }
    // The next n (0..31) input bits, first bit most significant; zeros past
    // the end of the data.
    uint32_t next_bits(int n) {
        if (window_bits < n) fill_window(n);
        window_bits -= n;
        return static_cast<uint32_t>(window >> window_bits) & ((1u << n) - 1u);
    }
    // At least n bits into the window. While the buffer holds 8 bytes more,
    // the window takes as many whole bytes as it holds; near the end of the
    // buffer it takes them one at a time as they are needed, so the buffer is
    // refilled (and bytes past the end of the data are counted) exactly when
    // a byte beyond it is needed.
    void fill_window(int n) {
        if (in_size - in_pos >= 8) {
            while (window_bits <= 56) {
                window = (window << 8) | in[in_pos++];
                window_bits += 8;
            }
            return;
        }
        while (window_bits < n) {
            if (in_pos == in_size) refill();
            window = (window << 8) | in[in_pos++];
            window_bits += 8;
        }
    }
    void flush_buffer();
    void refill();

    DataStream* stream;
    int32_t mode;
    int bit_count = 0;        // encoding: bits in acc not yet written (below 32)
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
