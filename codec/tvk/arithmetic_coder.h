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
#include <type_traits>

#include "codec/frame/builtins.h"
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
// with its top bit set. A sequence may have a side sequence, computed apart
// (by another encoder): a word with its top bits 01 stands for the next n
// intervals of the side sequence (n in its low bits).
class IntervalSink;

// The words of a side sequence, as the coder comes to them: pos .. end, and
// more with next (which waits for them).
struct SideWords {
    const uint32_t* pos = nullptr;
    const uint32_t* end = nullptr;
    // Points pos .. end at the next words (at least one whole interval; a
    // sequence that ended early gives intervals that code nothing of use,
    // the run has failed then).
    virtual void next() = 0;

protected:
    ~SideWords() = default;
};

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
    // The same for a scale of 2 .. kSmallScales - 1.
    __attribute__((always_inline)) void encode_small_scale(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        encode(low_count, high_count, scale);
    }
    // At this place of the sequence: the next n (1 .. 2^30 - 1) intervals
    // of the side sequence.
    void side_intervals(uint32_t n) {
        if (end - pos < 3) next_chunk();
        *pos++ = kSideWord | n;
    }
    // Codes n packed words with coder.
    template <class Coder>
    __attribute__((always_inline)) static void code(Coder& coder, const uint32_t* words, size_t n) {
        const uint32_t* const stop = words + n;
        while (words < stop) words = code_one(coder, words);
    }
    // The same for a sequence with a side sequence.
    template <class Coder>
    __attribute__((always_inline)) static void code_with_side(Coder& coder, const uint32_t* words, size_t n,
                                                              SideWords& side) {
        const uint32_t* const stop = words + n;
        while (words < stop) {
            const uint32_t w = *words;
            if ((w >> 30) == 1) {
                for (uint32_t k = w & (kSideWord - 1); k > 0; --k) {
                    if (side.pos == side.end) side.next();
                    side.pos = code_one(coder, side.pos);
                }
                ++words;
            } else {
                words = code_one(coder, words);
            }
        }
    }
    static constexpr uint32_t kSideWord = 0x40000000u;

protected:
    template <class Coder>
    __attribute__((always_inline)) static const uint32_t* code_one(Coder& coder, const uint32_t* words) {
        const uint32_t w = *words;
        if (w >> 31) {
            coder.encode(w & 0x7FFFFFFFu, words[1], words[2]);
            return words + 3;
        }
        coder.encode((w >> 10) & 1023u, w & 1023u, w >> 20);
        return words + 1;
    }
    // Hands the words pos has passed over and points pos .. end at free room
    // (at least 3 words).
    virtual void next_chunk() = 0;
    uint32_t* pos = nullptr;
    uint32_t* end = nullptr;
};

__extension__ typedef unsigned __int128 CoderWide;

// Scales below this have a reciprocal in a table.
constexpr uint32_t kSmallScales = 8192;

// Rounded-up reciprocals 2^64 / d of the scales 2 .. kSmallScales - 1.
struct CoderReciprocals {
    uint64_t value[kSmallScales];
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
        encode_with_step(divide(range, scale), low_count, high_count);
    }
    // The same for a scale of 2 .. kSmallScales - 1, which needs no test.
    __attribute__((always_inline)) void encode_small_scale(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        encode_with_step(divide_small(range, scale), low_count, high_count);
    }

    // The count the code value points at, on the scale of iv. Below the scale
    // for data this coder wrote; damaged data may give the scale or more.
    uint32_t decode_count(const SymbolInterval& iv) {
        step = divide(range, iv.scale);
        return offset() / step;
    }

    // Narrows the interval to iv's counts with the step of the preceding
    // decode_count and renormalises.
    void decode_update(const SymbolInterval& iv) { decode_update(iv.low_count, iv.high_count); }
    __attribute__((always_inline)) void decode_update(uint32_t low_count, uint32_t high_count) {
#ifdef TARVIK_COUNT_CODER_OPERATIONS
        ++coder_operations;
#endif
        const uint32_t below = step * low_count;
        code -= static_cast<uint64_t>(below) << 32;
        low += below;
        range = step * (high_count - low_count);
        renormalise_decoder();
    }

    // The division-free form of decode_count used by the models: sets the
    // step for scale and returns the code's offset a in the interval. The
    // count is at least c exactly when a >= step * c (step * scale never
    // exceeds the interval, so the products fit).
    __attribute__((always_inline)) uint32_t decode_offset(uint32_t scale) {
        step = divide(range, scale);
        return offset();
    }
    __attribute__((always_inline)) uint32_t decode_offset_small_scale(uint32_t scale) {
        step = divide_small(range, scale);
        return offset();
    }
    uint32_t current_step() const { return step; }

    // Encoding: writes the final bits (the short flush) and hands every byte
    // to the stream. Decoding: nothing.
    void finish();

    // Decoding: bytes the coder has taken as zeros because the input had
    // ended. A file written by the encoder needs only its last few.
    uint32_t bytes_past_end() const { return past_end; }

private:
    friend class LocalEncoder;
    static constexpr int kBufferSize = 4096;  // a multiple of 4: whole words fill it exactly

    // floor(range / scale) for range <= 2^31: a multiplication by the
    // rounded-up reciprocal 2^64 / scale gives the exact quotient for every
    // 32-bit numerator (Lemire, Kaser, Kurz 2019), a division otherwise.
    static uint32_t divide(uint32_t range, uint32_t scale) {
        if (scale - 2u < kSmallScales - 2u) return divide_small(range, scale);
        return range / scale;
    }
    static uint32_t divide_small(uint32_t range, uint32_t scale) {
        return static_cast<uint32_t>((static_cast<CoderWide>(kCoderReciprocals.value[scale]) * range) >> 64);
    }

    __attribute__((always_inline)) void encode_with_step(uint32_t r, uint32_t low_count, uint32_t high_count) {
        encode_with_step(*this, r, low_count, high_count);
    }
    // The encoder's step on the state s: the coder's own fields, or a
    // LocalEncoder's copy of them.
    template <class State>
    __attribute__((always_inline)) void encode_with_step(State& s, uint32_t r, uint32_t low_count,
                                                         uint32_t high_count) {
#ifdef TARVIK_COUNT_CODER_OPERATIONS
        ++coder_operations;
#endif
        s.low += r * low_count;
        s.range = r * (high_count - low_count);
        renormalise_encoder(s);
    }

    // The state is the interval's low end and its size (high = low + range
    // - 1), and, decoding, the code value's offset from low.
    //
    // Renormalisation, many steps at a time. While the top bits of low and
    // high agree, each step shifts one decided bit out; the number of such
    // steps n is the count of equal leading bits. Then, while low = 01...
    // and high = 10..., each step drops the bit below the top one (the
    // pending case); the number of those steps k is the run of ones in low
    // and zeros in high below the first differing bit. Every step doubles
    // the range and the offset, so both shift by n + k, and so does low,
    // keeping its bits below HALF. Both counts are 0 for
    // an interval that needs no step, so the code has no branch on whether
    // renormalisation is needed (that branch follows the data and
    // mispredicts often). Inline: it runs after every symbol.
    __attribute__((always_inline)) static int shift_count(uint32_t low, uint32_t range, int* pending_steps) {
        const uint32_t high = low + range - 1;
        // Both below 2^31: the first differing bit decides.
        const int n = tarvik::leading_zeros((low ^ high) | 1u) - 1;
        // The ones of low over zeros of high just below it, at the top after
        // a shift by n + 2 (the low n + 2 bits of the complement are ones, so
        // the argument is never 0).
        const uint32_t straddle = static_cast<uint32_t>(static_cast<uint64_t>(low & ~high) << (n + 2));
        const int k = tarvik::leading_zeros(~straddle);
        *pending_steps = k;
        return n + k;
    }
    // After the steps low < HALF <= high again: a decided step leaves a top
    // bit 0 below high's 1, and a pending step's bit 1 is the HALF that it
    // subtracts.
    __attribute__((always_inline)) static uint32_t shifted_low(uint32_t low, int shift) {
        return (low << shift) & (HALF - 1);
    }

    // The encoder writes the bits of low itself as they leave the top of the
    // interval, with the pending steps' bits as if the interval's bounds
    // were kept exactly: a pending step writes the top bit of low + HALF
    // once a pending step is waiting (of low before the first), and a later
    // interval in the upper half carries one into the bits written since.
    // These are the decided and pending bits of the classic coder: a carry
    // turns 0 1 ... 1 into the decided 1 and its pending zeros, no carry
    // leaves the decided 0 and its pending ones. pending_offset is HALF
    // while pending steps wait, else 0.
    template <class State>
    __attribute__((always_inline)) void renormalise_encoder(State& s) {
        int k;
        const int t = shift_count(s.low, s.range, &k);
        // The t bits leaving low + offset, with its carry above them (a
        // carry needs an interval in the upper half, so t > 0 then).
        s.acc = (s.acc << t) + ((s.low + s.pending_offset) >> (31 - t));
        s.bit_count += t;
        s.low = shifted_low(s.low, t);
        s.range <<= t;
        // k != 0 ? HALF : t != 0 ? 0 : pending_offset, without a branch:
        // whether pending steps occur follows the data, and a branch on it
        // mispredicted often (10.1 against 6.7 ns per packed word).
        s.pending_offset = (s.pending_offset & (0u - static_cast<uint32_t>(t == 0))) |
                           (HALF & (0u - static_cast<uint32_t>(k != 0)));
        if (s.bit_count >= 32) {
            if constexpr (std::is_same_v<State, ArithmeticCoder>) {
                put_word();
            } else {
                // Out of line, on the coder's fields.
                acc = s.acc;
                bit_count = s.bit_count;
                put_word();
                s.acc = acc;
                s.bit_count = bit_count;
            }
        }
    }
    // The decoder keeps the offset of the code value from low in the top
    // half of a 64-bit word and the next input bits below it, so the steps'
    // input bits move in with the same shift.
    __attribute__((always_inline)) void renormalise_decoder() {
        int k;
        const int t = shift_count(low, range, &k);
        (void)k;
        low = shifted_low(low, t);
        range <<= t;
        if (window_bits < t) fill_window(t);
        code <<= t;
        window_bits -= t;
    }
    uint32_t offset() const { return static_cast<uint32_t>(code >> 32); }

    // Moves the top 32 of the bit_count bits of acc (32 to 62) towards the
    // output, with the carry that may sit above them.
    void put_word();
    // Output words wait until no carry can reach them: the last word that is
    // not all ones (a carry stops there) and the all-ones words after it.
    void push_word(uint32_t w) {
        if (w == 0xFFFFFFFFu) {
            ++held_ones;
            return;
        }
        release_held(0xFFFFFFFFu);
        held = w;
        holding = true;
    }
    void carry_into_held() {
        ++held;
        release_held(0);
    }
    // Writes the held word and the words after it (each fill), and holds
    // nothing.
    void release_held(uint32_t fill);
    void put_byte(uint8_t b) {
        out[out_pos++] = b;
        if (out_pos == kBufferSize) flush_buffer();
    }
    // Whole words fill the buffer exactly (single bytes come only at the
    // end of the output).
    void put_word_bytes(uint32_t w) {
        out[out_pos] = static_cast<uint8_t>(w >> 24);
        out[out_pos + 1] = static_cast<uint8_t>(w >> 16);
        out[out_pos + 2] = static_cast<uint8_t>(w >> 8);
        out[out_pos + 3] = static_cast<uint8_t>(w);
        out_pos += 4;
        if (out_pos == kBufferSize) flush_buffer();
    }
    // At least n (1..32) input bits below the offset, zeros past the end of
    // the data. While the buffer holds 4 bytes more, the whole bytes that
    // fit are taken at once; near the end of the buffer bytes come one at a
    // time as they are needed, so the buffer is refilled (and bytes past the
    // end of the data are counted) exactly when a byte beyond it is needed.
    void fill_window(int n);
    void flush_buffer();
    void refill();

    DataStream* stream;
    int32_t mode;
    uint32_t low = 0;
    uint32_t range = TOP + 1u;
    uint32_t step = 0;
    uint32_t pending_offset = 0;  // encoding
    int bit_count = 0;            // encoding: bits in acc not yet moved on (below 32 between symbols)
    uint64_t acc = 0;
    uint64_t code = 0;            // decoding: offset of the code value from low (top half), input bits
    int window_bits = 0;          // decoding: input bits in the low half of code (0 to 32)
    uint32_t past_end = 0;
    uint32_t held = 0;            // encoding: see push_word
    uint32_t held_ones = 0;
    bool holding = false;
    int out_pos = 0;
    int in_pos = 0;
    int in_size = 0;
    uint8_t out[kBufferSize];
    uint8_t in[kBufferSize];
};

// The encoder's state in locals for a run of encoding operations: the
// compiler can keep it in registers instead of loading and storing the
// coder's fields around every operation. Taken from the coder when made and
// handed back when it ends; in between the coder itself is used only through
// saved() and load().
class LocalEncoder {
public:
    explicit LocalEncoder(ArithmeticCoder& c) : home(c) { load(); }
    ~LocalEncoder() { saved(); }
    LocalEncoder(const LocalEncoder&) = delete;
    LocalEncoder& operator=(const LocalEncoder&) = delete;

    // The coder, brought up to date.
    ArithmeticCoder& saved() {
        home.low = low;
        home.range = range;
        home.pending_offset = pending_offset;
        home.bit_count = bit_count;
        home.acc = acc;
        return home;
    }
    // Takes the coder's state back (after an operation of the coder's own).
    void load() {
        low = home.low;
        range = home.range;
        pending_offset = home.pending_offset;
        bit_count = home.bit_count;
        acc = home.acc;
    }

    // As ArithmeticCoder's.
    __attribute__((always_inline)) void encode(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        home.encode_with_step(*this, ArithmeticCoder::divide(range, scale), low_count, high_count);
    }
    __attribute__((always_inline)) void encode_small_scale(uint32_t low_count, uint32_t high_count, uint32_t scale) {
        home.encode_with_step(*this, ArithmeticCoder::divide_small(range, scale), low_count, high_count);
    }

private:
    friend class ArithmeticCoder;
    ArithmeticCoder& home;
    uint32_t low, range, pending_offset;
    int bit_count;
    uint64_t acc;
};
