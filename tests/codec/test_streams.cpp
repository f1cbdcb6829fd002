/*
 * Checks the edges of the byte and bit streams: how output buffers grow and pass to the caller,
 * when readers report the end of data, and how bits are padded to whole bytes. Each test builds
 * its own stream over small local data, so the tests share no state and can run in any order.
 * Expected values follow from the bytes written or read, with bits taken from the top of a byte
 * downwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec/frame/bit_io.h"
#include "codec/frame/streams.h"

TEST(ByteWriter, EmptyWriterGivesNoData) {
    ByteWriter w(0);
    EXPECT_EQ(w.capacity, 65536);
    EXPECT_EQ(w.get_data(), nullptr);
}

TEST(ByteWriter, GrowsInStepsAndHandsOutExactBytes) {
    ByteWriter w(4);
    for (int i = 0; i < 70000; ++i) w.write_byte(static_cast<uint8_t>(i));
    uint8_t block[100000];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7);
    w.write_bytes(block, sizeof block);
    ASSERT_FALSE(w.error);
    EXPECT_EQ(w.get_size(), 170000);
    // Capacity is the starting 4 plus whole steps of 65536; holding 170,000 bytes takes at least
    // three steps, 196,612.
    EXPECT_EQ((w.capacity - 4) % 65536, 0);
    uint8_t* data = w.get_data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[69999], static_cast<uint8_t>(69999));
    EXPECT_EQ(std::memcmp(data + 70000, block, sizeof block), 0);
    std::free(data);  // the caller owns it; the writer must not free it again
}

TEST(ByteReader, ShortReadSetsEofButExactReadDoesNot) {
    const uint8_t bytes[3] = {1, 2, 3};
    ByteReader r(bytes, 3);
    uint8_t out[8];
    EXPECT_EQ(r.read_bytes(out, 3), 3);
    EXPECT_FALSE(r.eof);
    // Only asking for a byte that is not there sets eof, while an empty reader has it set from
    // construction.
    EXPECT_EQ(r.read_bytes(out, 1), 0);
    EXPECT_TRUE(r.eof);
    ByteReader empty(bytes, 0);
    EXPECT_TRUE(empty.eof);
}

TEST(DataStream, EmptyMemoryInputOpensAndReadsNothing) {
    const uint8_t b = 0;
    DataStream s(&b, DataStream::MEMORY, 0, DataStream::READ);
    EXPECT_FALSE(s.has_error());
    uint8_t out[2];
    EXPECT_EQ(s.read(out, 1, 2), 0);
}

TEST(DataStream, HandedOutBufferSurvivesTheStream) {
    uint8_t* data;
    {
        DataStream s(nullptr, DataStream::MEMORY, 0, DataStream::WRITE);
        ASSERT_FALSE(s.has_error());
        EXPECT_EQ(s.write("abc", 1, 3), 3);
        EXPECT_EQ(s.get_size(), 3);
        // The stream is destroyed before the bytes are compared, so a destructor that still freed
        // the buffer would show here.
        data = s.get_buffer();
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    std::free(data);
}

TEST(DataStream, MissingFileAndBadMediumAreErrors) {
    DataStream missing("/nonexistent/folder/x.jpg", DataStream::FILE_MEDIUM, 0, DataStream::READ);
    EXPECT_TRUE(missing.has_error());
    DataStream bad(nullptr, 7, 0, DataStream::READ);
    EXPECT_TRUE(bad.has_error());
}

TEST(BitReader, EofAfterLastBitAndOverrunCountsMissingBits) {
    const uint8_t byte = 0xA5;
    BitReader r(&byte, 1);
    EXPECT_EQ(r.get(8), 0xA5u);
    // Unlike ByteReader, eof is already true once the last bit is used, without a failed read.
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.overrun(), 0);
    EXPECT_EQ(r.get(3), 0u);
    EXPECT_EQ(r.overrun(), 3);
}

TEST(BitReader, ReadsAcrossBytesAndWindowsAndPadsWithZero) {
    // 20 bytes: more than one 64-bit window, and a tail read byte by byte.
    uint8_t bytes[20];
    // Gives 0x00, 0x11 and so on to 0xFF, then 0x01, 0x12, 0x23, 0x34, so a skipped or repeated
    // byte shows.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0x11 * (i % 16) + i / 16);
    BitReader r(bytes, 20);
    EXPECT_EQ(r.get(4), 0x0u);
    EXPECT_EQ(r.get(8), 0x01u);  // low nibble of byte 0, high of byte 1
    EXPECT_EQ(r.get(0), 0u);
    EXPECT_EQ(r.get(1), 0u);     // 0x11: 0001 0001, bits from position 12
    EXPECT_EQ(r.get(3), 0x1u);
    // 4 + 8 + 0 + 1 + 3 = 16 bits are used, so the reader stands at the start of byte 2.
    for (int i = 2; i < 19; ++i) EXPECT_EQ(r.get(8), bytes[i]) << i;
    EXPECT_FALSE(r.eof());
    EXPECT_EQ(r.get(12), (uint32_t(bytes[19]) << 4));  // four missing zeros
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.overrun(), 4);
    BitReader empty(nullptr, 0);
    EXPECT_TRUE(empty.eof());
    EXPECT_EQ(empty.get(16), 0u);
    EXPECT_EQ(empty.overrun(), 16);
}

TEST(BitReader, SkipPadBitsReturnsFirstFillBit) {
    const uint8_t bytes[2] = {0xE0 | 0x0F, 0x80};  // 1110 1111, 1000 0000
    BitReader r(bytes, 2);
    r.get(3);
    // The argument comes back only when there is nothing to skip; otherwise the first skipped bit
    // does.
    EXPECT_EQ(r.skip_pad_bits(0xFF), 0);  // the bit after 111 is 0
    EXPECT_EQ(r.consumed(), 8);
    EXPECT_EQ(r.skip_pad_bits(7), 7);  // aligned: unchanged
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.skip_pad_bits(1), 0);
    EXPECT_TRUE(r.eof());
    EXPECT_EQ(r.skip_pad_bits(5), 5);  // at the end: unchanged
}

TEST(BitWriter, PadsTheLastByteWithTheFillBit) {
    for (int fill : {1, 0}) {
        BitWriter w(0);
        // The bits 101 and five fill bits give 1011 1111 or 1010 0000.
        w.put(0x5, 3);
        w.pad(fill);
        ASSERT_FALSE(w.error);
        ASSERT_EQ(w.pos, 1u);
        EXPECT_EQ(w.data[0], fill ? 0xBF : 0xA0) << fill;
        w.pad(fill);  // aligned: nothing more
        EXPECT_EQ(w.pos, 1u);
    }
}

TEST(BitWriter, WideFieldsAndUnitsAcrossGrowth) {
    BitWriter w(8);
    for (int i = 0; i < 50000; ++i) {
        // Both branches must give the same four bytes, so one pattern check covers them while the
        // buffer grows from 8 to over 200,000 bytes.
        if (i % 2) {
            w.put(0xDEADBEEFu, 32);
        } else {
            BitWriter::Unit u(w);
            u.put(0xDEADu, 16);
            u.put(0xBEEFu, 16);
        }
    }
    w.put(1, 1);
    w.pad(0);
    ASSERT_FALSE(w.error);
    EXPECT_EQ(w.pos, 200001u);
    EXPECT_EQ(w.data[199996], 0xDE);
    EXPECT_EQ(w.data[199999], 0xEF);
    EXPECT_EQ(w.data[200000], 0x80);
    // Every byte: the pattern, whichever way it was written.
    const uint8_t pattern[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    size_t wrong = 0;
    for (size_t i = 0; i < 200000; ++i) wrong += w.data[i] != pattern[i % 4];
    EXPECT_EQ(wrong, 0u);
}
