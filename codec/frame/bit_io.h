// Bit input and output of the Huffman coders, most significant bit first.
//
// BitReader reads a byte buffer through a 64-bit window; past the end of
// the data it is fed zero bits, and the count of bits taken tells the
// overrun and end-of-data state exactly as a bit-by-bit reader would.
// BitWriter collects bits in a buffer from the system allocator that grows
// by doubling; BitWriter::Unit holds its pending bits in registers while a
// unit (one block) is coded. Neither throws: the writer keeps an error flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/frame/builtins.h"

struct BitReader {
    const uint8_t* begin;
    const uint8_t* ptr;
    const uint8_t* end;
    int64_t size_bits;
    uint64_t buf = 0;      // next bits, left-aligned
    int count = 0;         // valid bits in buf
    int64_t zero_bytes = 0;

    BitReader(const uint8_t* data, int32_t size)
        : begin(data), ptr(data), end(data + (data && size > 0 ? size : 0)),
          size_bits(data && size > 0 ? int64_t(size) * 8 : 0) {}

    void refill() {
        if (end - ptr >= 8) {
            buf |= tarvik::load_big_endian(ptr) >> count;
            ptr += (63 - count) >> 3;
            count |= 56;
        } else {
            while (count <= 56) {
                uint64_t b = 0;
                if (ptr < end)
                    b = *ptr++;
                else
                    ++zero_bytes;
                buf |= b << (56 - count);
                count += 8;
            }
        }
    }
    // After need(n) at least n (up to 56) bits are in buf.
    void need(int n) {
        if (count < n) refill();
    }
    // n from 1 to 32, with need() already done.
    uint32_t peek(int n) const { return static_cast<uint32_t>(buf >> (64 - n)); }
    void skip(int n) {
        buf <<= n;
        count -= n;
    }
    uint32_t take(int n) {
        uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // The next n bits, n from 0 to 32.
    uint32_t get(int n) {
        if (n == 0) return 0;
        need(n);
        return take(n);
    }
    int64_t consumed() const { return (ptr - begin + zero_bytes) * 8 - count; }
    // True once every bit of the data has been taken.
    bool eof() const { return consumed() >= size_bits; }
    // Bits taken after the data ran out.
    int64_t overrun() const {
        int64_t over = consumed() - size_bits;
        return over > 0 ? over : 0;
    }
    // Aligns to the next byte boundary; returns the first fill bit, or fill
    // unchanged when already aligned or at the end of the data.
    int skip_pad_bits(int fill) {
        if ((count & 7) == 0 || eof()) return fill;
        need(8);
        int first = static_cast<int>(take(1));
        skip(count & 7);
        return first;
    }
};

struct BitWriter {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t pos = 0;      // complete bytes stored
    uint64_t acc = 0;    // pending bits in the low n bits
    int n = 0;
    bool error = false;
    // The most bytes one Unit may write: one block of a sequential or first
    // AC scan (64 values of at most 16 + 11 bits, 3 ZRL and an end-of-band
    // run code of at most 16 + 14 bits) stays well below this.
    static constexpr size_t kUnitBytes = 512;
    uint8_t scratch[kUnitBytes + 8];

    explicit BitWriter(size_t initial) {
        capacity = initial < 4096 ? 4096 : initial;
        data = static_cast<uint8_t*>(std::malloc(capacity));
        if (!data) {
            capacity = 0;
            error = true;
        }
    }
    ~BitWriter() { std::free(data); }
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    bool grow() {
        if (error) return false;
        size_t cap = capacity * 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(data, cap));
        if (!grown || cap > static_cast<size_t>(INT32_MAX)) {
            if (grown) data = grown;
            error = true;
            return false;
        }
        data = grown;
        capacity = cap;
        return true;
    }
    // Room for at least `bytes` more bytes; where they go. After an
    // allocation failure the bytes of a unit land in a scratch area and are
    // dropped, as put drops them.
    uint8_t* reserve(size_t bytes) {
        // Room left means no error yet: after an error no request fits
        // (the failed one did not, all ask for kUnitBytes, pos only grows).
        if (pos + bytes <= capacity) return data + pos;
        while (!error && pos + bytes > capacity) grow();
        return error ? scratch : data + pos;
    }
    void commit(uint8_t* stop) {
        if (!error) pos = static_cast<size_t>(stop - data);
    }
    // len from 0 to 32; bits below 2^len.
    void put(uint32_t bits, int len) {
        acc = (acc << len) | bits;
        n += len;
        if (n >= 32) {
            n -= 32;
            if (pos + 4 > capacity && !grow()) return;
            uint32_t w = static_cast<uint32_t>(acc >> n);
            data[pos] = static_cast<uint8_t>(w >> 24);
            data[pos + 1] = static_cast<uint8_t>(w >> 16);
            data[pos + 2] = static_cast<uint8_t>(w >> 8);
            data[pos + 3] = static_cast<uint8_t>(w);
            pos += 4;
        }
    }
    // Fills up the last byte with 1-bits (fill_ones) or 0-bits and stores
    // every pending bit.
    void pad(int fill_ones) {
        int k = (8 - (n & 7)) & 7;
        if (k) put(fill_ones ? (1u << k) - 1u : 0u, k);
        while (n >= 8) {
            n -= 8;
            if (pos + 1 > capacity && !grow()) return;
            data[pos++] = static_cast<uint8_t>(acc >> n);
        }
    }

    // The writer's pending bits and write position, held in registers while
    // one unit is coded (the writer's own fields would be stored back after
    // every code). At most kUnitBytes may be written before the writer is
    // used again.
    struct Unit {
        BitWriter& writer;
        uint64_t acc;
        int n;
        uint8_t* dst;

        explicit Unit(BitWriter& w) : writer(w), acc(w.acc), n(w.n), dst(w.reserve(kUnitBytes)) {
            // The writer may hold up to 31 pending bits; take its whole bytes.
            put(0, 0);
        }
        ~Unit() {
            writer.acc = acc;
            writer.n = n;
            writer.commit(dst);
        }
        Unit(const Unit&) = delete;
        Unit& operator=(const Unit&) = delete;
        // Without a branch on the fill level, which no predictor can guess:
        // every call stores 8 bytes (the whole ones count; the rest is
        // overwritten by the next store) and keeps fewer than 8 bits pending.
        void put(uint32_t bits, int len) {
            acc = (acc << len) | bits;
            n += len;  // at most 7 + 32
            // The n pending bits at the top (none when n is 0).
            tarvik::store_big_endian(dst, (acc << 1) << (63 - n));
            dst += n >> 3;
            n &= 7;
        }
    };
};
