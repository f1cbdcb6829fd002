#include "codec/tvk/arithmetic_coder.h"

constexpr CoderReciprocals::CoderReciprocals() : value{} {
    // Entries 0 and 1 stay unused: scale 1 divides exactly.
    for (uint64_t d = 2; d < 8192; ++d) value[d] = ~uint64_t{0} / d + 1;
}

constinit const CoderReciprocals kCoderReciprocals;

void ArithmeticCoder::emit_with_pending(uint32_t bits, int n) {
    emit_decision(bits >> (n - 1));
    if (n > 1) put_bits(bits & ((1u << (n - 1)) - 1u), n - 1);
}

ArithmeticCoder::ArithmeticCoder(DataStream* s, int32_t m) : stream(s), mode(m) {
    if (mode == DECODING) {
        code = next_bits(31);
    }
}

ArithmeticCoder::~ArithmeticCoder() {
    if (mode == ENCODING) {
        drain_whole_bytes();
        flush_buffer();
    }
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
    if (bit_count % 8 != 0) put_bits(0, 8 - bit_count % 8);
    drain_whole_bytes();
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
