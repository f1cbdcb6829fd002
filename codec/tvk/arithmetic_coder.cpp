#include "codec/tvk/arithmetic_coder.h"

ArithmeticCoder::ArithmeticCoder(DataStream* s, int32_t m) : stream(s), mode(m) {
    if (mode == DECODING) {
        for (int i = 0; i < 31; ++i) code = (code << 1) | next_bit();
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
