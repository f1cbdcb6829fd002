#include "codec/tvk/arithmetic_coder.h"

constexpr CoderReciprocals::CoderReciprocals() : value{} {
    // Entries 0 and 1 stay unused: scale 1 divides exactly.
    for (uint64_t d = 2; d < kSmallScales; ++d) value[d] = ~uint64_t{0} / d + 1;
}

constinit const CoderReciprocals kCoderReciprocals;

ArithmeticCoder::ArithmeticCoder(DataStream* s, int32_t m) : stream(s), mode(m) {
    if (mode == DECODING) {
        fill_window(31);
        code <<= 31;
        window_bits -= 31;
    }
}

ArithmeticCoder::~ArithmeticCoder() {
    if (mode == ENCODING) {
        if (bit_count >= 32) put_word();
        release_held(0xFFFFFFFFu);
        while (bit_count >= 8) {
            bit_count -= 8;
            put_byte(static_cast<uint8_t>(acc >> bit_count));
        }
        flush_buffer();
    }
}

void ArithmeticCoder::put_word() {
    bit_count -= 32;
    const uint64_t top = acc >> bit_count;
    if (top >> 32) carry_into_held();
    push_word(static_cast<uint32_t>(top));
    acc &= (uint64_t{1} << bit_count) - 1;
}

void ArithmeticCoder::release_held(uint32_t fill) {
    if (holding) put_word_bytes(held);
    for (; held_ones > 0; --held_ones) put_word_bytes(fill);
    holding = false;
}

void ArithmeticCoder::finish() {
    if (mode != ENCODING) return;
    // A carry of an earlier symbol may wait above the bits of acc.
    if ((acc >> bit_count) != 0) {
        carry_into_held();
        acc &= (uint64_t{1} << bit_count) - 1;
    }
    // The classic flush writes the decided bit and the pending bits of the
    // opposite value, then, for low < QUARTER, one more bit 1; above it the
    // pending zeros are left out (the decoder reads zero bits past the end
    // of the data). Here: low < QUARTER takes one more step and the bit 1;
    // otherwise the decided 1 is the carry into the pending steps' bits, or,
    // without pending steps, a bit 1, and the output ends with the byte that
    // holds it.
    bool carried = false;
    if (low < QUARTER) {
        acc = (acc << 2) | ((low + pending_offset) >> 30 << 1) | 1u;
        bit_count += 2;
    } else if (pending_offset != 0) {
        acc += 1;
        carried = true;
    } else {
        acc = (acc << 1) | 1u;
        bit_count += 1;
    }
    // At most 33 bits wait, with the carry of the decided 1 above them;
    // padded with zero bits to whole bytes.
    const bool carry_out = (acc >> bit_count) != 0;
    uint64_t tail = acc & ((uint64_t{1} << bit_count) - 1);
    const int pad = (8 - bit_count % 8) % 8;
    tail <<= pad;
    int bytes = (bit_count + pad) / 8;
    acc = 0;
    bit_count = 0;
    if (carried && carry_out) {
        // The decided 1 went into the held word; only zeros follow it.
        uint32_t w = held + 1;
        int word_bytes = 4;
        while (word_bytes > 1 && (w & 0xFFu) == 0) {
            w >>= 8;
            --word_bytes;
        }
        for (int i = word_bytes - 1; i >= 0; --i) put_byte(static_cast<uint8_t>(w >> (8 * i)));
        held_ones = 0;
        holding = false;
    } else {
        if (carry_out)
            carry_into_held();
        else
            release_held(0xFFFFFFFFu);
        if (carried) {
            // The decided 1 lies in the tail: its trailing zero bytes go.
            while (bytes > 0 && (tail & 0xFFu) == 0) {
                tail >>= 8;
                --bytes;
            }
        }
        for (int i = bytes - 1; i >= 0; --i) put_byte(static_cast<uint8_t>(tail >> (8 * i)));
    }
    flush_buffer();
}

void ArithmeticCoder::fill_window(int n) {
    if (in_size - in_pos >= 4) {
        // Whole bytes up to 32 bits; a partial byte's bits go in as well and
        // come in again, the same, with the next word.
        const uint32_t w = static_cast<uint32_t>(in[in_pos]) << 24 | static_cast<uint32_t>(in[in_pos + 1]) << 16 |
                           static_cast<uint32_t>(in[in_pos + 2]) << 8 | in[in_pos + 3];
        code |= static_cast<uint64_t>(w) >> window_bits;
        const int bytes = (32 - window_bits) >> 3;
        in_pos += bytes;
        window_bits += 8 * bytes;
        if (window_bits >= n) return;
    }
    while (window_bits < n) {
        if (in_pos == in_size) refill();
        code |= static_cast<uint64_t>(in[in_pos++]) << (24 - window_bits);
        window_bits += 8;
    }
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
