#include "codec/tvk/arithmetic_coder.h"

constexpr CoderReciprocals::CoderReciprocals() : value{} {
    // Entries 0 and 1 stay unused: scale 1 divides exactly.
    for (uint64_t d = 2; d < 8192; ++d) value[d] = ~uint64_t{0} / d + 1;
}

constinit const CoderReciprocals kCoderReciprocals;

// The renormalisation loops of the interval coder, taken many steps at a
// time. While the top bits of low and high agree, each step shifts one
// decided bit out; the number of such steps is the count of equal leading
// bits. Then, while low = 01... and high = 10..., each step drops the bit
// below the top one and adds a pending bit; the number of those steps is the
// run of ones in low and zeros in high below the top bit.
namespace {

inline int equal_top_bits(uint32_t low, uint32_t high) {
    // Both below 2^31: the first differing bit decides.
    return __builtin_clz((low ^ high) | 1u) - 1;
}

inline int straddle_steps(uint32_t low, uint32_t high) {
    const uint32_t ones = ~(low << 2);   // leading ones of low below bit 30, as leading zeros
    const uint32_t zeros = high << 2;    // leading zeros of high below bit 30
    const int a = ones == 0 ? 30 : __builtin_clz(ones);
    const int b = zeros == 0 ? 30 : __builtin_clz(zeros);
    const int k = a < b ? a : b;
    return k > 30 ? 30 : k;
}

}  // namespace

void ArithmeticCoder::renormalise_encoder() {
    int n = equal_top_bits(low, high);
    if (n > 0) {
        const uint32_t bits = low >> (31 - n);  // the n decided bits
        emit_decision(bits >> (n - 1));
        if (n > 1) put_bits(bits & ((1u << (n - 1)) - 1u), n - 1);
        low = (low << n) & TOP;
        high = ((high << n) & TOP) | ((1u << n) - 1u);
    }
    const int k = straddle_steps(low, high);
    if (k > 0) {
        pending += static_cast<uint32_t>(k);
        low = (low << k) & (HALF - 1);
        high = HALF | ((high << k) & (HALF - 1)) | ((1u << k) - 1u);
    }
}

void ArithmeticCoder::renormalise_decoder() {
    int n = equal_top_bits(low, high);
    if (n > 0) {
        low = (low << n) & TOP;
        high = ((high << n) & TOP) | ((1u << n) - 1u);
        code = ((code << n) & TOP) | next_bits(n);
    }
    const int k = straddle_steps(low, high);
    if (k > 0) {
        low = (low << k) & (HALF - 1);
        high = HALF | ((high << k) & (HALF - 1)) | ((1u << k) - 1u);
        code = (code & HALF) | ((code << k) & (HALF - 1)) | next_bits(k);
    }
}

ArithmeticCoder::ArithmeticCoder(DataStream* s, int32_t m) : stream(s), mode(m) {
    if (mode == DECODING) {
        code = next_bits(31);
    }
}

ArithmeticCoder::~ArithmeticCoder() {
    if (mode == ENCODING) flush_buffer();
}

void ArithmeticCoder::finish() {
    if (mode != ENCODING) return;
    if (low < QUARTER) {
        emit_decision(0);
        put_bits(1, 1);
    } else {
        // The pending zeros of the classic flush are left out: the decoder
        // reads zero bits past the end of the data.
        put_bits(1, 1);
    }
    if (bit_count > 0) put_bits(0, 8 - bit_count);
    flush_buffer();
}

void ArithmeticCoder::flush_buffer() {
    if (out_pos > 0 && stream) stream->write(out, 1, out_pos);
    out_pos = 0;
}

void ArithmeticCoder::refill() {
    in_pos = 0;
    in_size = stream ? stream->read(in, 1, kBufferSize) : 0;
    if (in_size <= 0) {
        // End of data: the coder goes on with zero bits.
        in[0] = 0;
        in_size = 1;
        ++past_end;
    }
}
