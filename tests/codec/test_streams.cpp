#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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
    EXPECT_EQ(r.read_bits(8), 0xA5u);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.overrun, 0);
    EXPECT_EQ(r.read_bits(3), 0u);
    EXPECT_EQ(r.overrun, 3);
}

TEST(BitReader, ReadsAcrossBytesAndPadsMissingLowBitsWithZero) {
    const uint8_t bytes[2] = {0x12, 0x34};
    BitReader r(bytes, 2);
    EXPECT_EQ(r.read_bits(4), 0x1u);
    EXPECT_EQ(r.read_bits(8), 0x23u);
    EXPECT_EQ(r.read_bits(0), 0u);
    EXPECT_EQ(r.read_bit(), 0u);
    EXPECT_EQ(r.read_bits(6), 0x20u);  // bits 100 then three missing zeros
    EXPECT_EQ(r.overrun, 3);
}

TEST(BitReader, SkipPadBitsReturnsFirstFillBit) {
    const uint8_t bytes[2] = {0xE0 | 0x0F, 0x00};  // 1110 1111
    BitReader r(bytes, 2);
    r.read_bits(3);
    EXPECT_EQ(r.skip_pad_bits(0xFF), 0);  // the bit after 111 is 0
    EXPECT_EQ(r.byte_pos, 1);
    EXPECT_EQ(r.skip_pad_bits(7), 7);  // aligned: unchanged
}

TEST(BitWriter, FillsLastByteWithFillBit) {
    BitWriter w(0);
    w.write_bits(0x5, 3);
    uint8_t* data = w.get_data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0xBF);
    std::free(data);
}

TEST(BitWriter, WritesWideFieldsAcrossGrowth) {
    BitWriter w(8);
    w.fill_bit = 0;
    for (int i = 0; i < 50000; ++i) w.write_bits(0xDEADBEEFu, 32);
    w.write_bits(1, 1);
    ASSERT_FALSE(w.error);
    uint8_t* data = w.get_data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(w.get_position(), 200001);
    EXPECT_EQ(data[199996], 0xDE);
    EXPECT_EQ(data[199999], 0xEF);
    EXPECT_EQ(data[200000], 0x80);
    std::free(data);
}
