// The one conversion from memory to memory and its verify helper: what a
// caller gets back in each outcome.
#include "codec/frame/codec.h"
#include "message_text.h"
#include "sample_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The sample with an unknown marker segment (FF F7) before its scan: a warning.
Bytes with_unknown_segment(Bytes jpeg) {
    const uint8_t sos[] = {0xFF, 0xDA};
    // The segment goes in front of the first FF DA pair found. If there were none, search would
    // return end() and the segment would be appended after the image instead.
    auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos));
    // The length field 00 04 counts its own two bytes plus the payload 'a', 'b', so a parser that
    // skips by length lands exactly on the FF DA that follows.
    const uint8_t segment[] = {0xFF, 0xF7, 0x00, 0x04, 'a', 'b'};
    jpeg.insert(at, std::begin(segment), std::end(segment));
    return jpeg;
}

}  // namespace

TEST(MemoryConversion, OutcomesOfOneCall) {
    const Bytes jpeg = tarvik_test::sample_jpeg();
    const Bytes odd = with_unknown_segment(jpeg);
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    struct Case {
        const char* name;
        const Bytes* input;
        size_t size;  // bytes of input taken
        ConversionOptions options;
        bool ok;
        int32_t level;
        int32_t kind;
        std::string detail;  // the status text; the message line starts with it on failure
    };
    // The two warning rows share one input and both report level 1; only the threshold differs.
    // Level 1 fails under the default options and passes with threshold 2, and the detail text is
    // expected either way. The empty row passes a valid pointer with size 0.
    const Case cases[] = {
        {"plain JPEG", &jpeg, jpeg.size(), {}, true, 0, 1, ""},
        {"unknown kind", &gif, gif.size(), {}, false, 2, 3, messages::kUnknownFiletype},
        {"empty", &gif, 0, {}, false, 2, 3, messages::kUnknownFiletype},
        {"truncated", &jpeg, jpeg.size() / 2, {}, false, 2, 1, messages::kUnexpectedEnd},
        {"warning stops", &odd, odd.size(), {}, false, 1, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xF7)},
        {"warning let through", &odd, odd.size(), {.threshold = 2}, true, 1, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xF7)},
    };
    for (const Case& c : cases) {
        // The outputs start with junk values, so the null pointer and zero size expected on
        // failure must have been written by the call itself.
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        int32_t out_size = -1;
        char message[256] = "untouched";
        ConversionStatus status{};
        const bool ok = convert_memory(c.input->data(), c.size, c.options, &out, &out_size, message,
                                       sizeof message, &status);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << message;
        EXPECT_EQ(status.level, c.level) << c.name;
        EXPECT_EQ(status.file_kind, c.kind) << c.name;
        EXPECT_EQ(status.detail, c.detail) << c.name;
        if (ok) {
            // This has to be an ASSERT, since the memcmp below reads through the pointer.
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_GT(out_size, 2) << c.name;
            EXPECT_EQ(std::memcmp(out, "JS", 2), 0) << c.name;
            EXPECT_EQ(std::string(message).rfind("Compressed to TVK in memory (", 0), 0u) << message;
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
            EXPECT_EQ(out_size, 0) << c.name;
            EXPECT_EQ(message, c.detail) << c.name;
        }
        // The caller owns the result and releases it with free. After a failure the pointer is
        // null, which free ignores.
        std::free(out);
    }
}

TEST(MemoryConversion, RefusesWhatTheCodecCannotAddress) {
    // Never read: the size alone is refused.
    const uint8_t byte = 0xFF;
    uint8_t* out = nullptr;
    int32_t out_size = 0;
    char message[64];
    // The cast comes before the addition, so the sum is 2147483648 in size_t rather than an
    // int32_t overflow. Only one byte really exists behind the pointer.
    EXPECT_FALSE(convert_memory(&byte, size_t(INT32_MAX) + 1, {}, &out, &out_size, message, sizeof message));
    EXPECT_STREQ(message, messages::kInputTooLarge);
    EXPECT_EQ(out, nullptr);
}

TEST(MemoryConversion, VerifyKeepsTheFirstResultOrSaysWhatWentWrong) {
    const Bytes jpeg = tarvik_test::sample_jpeg();
    uint8_t* tvk = nullptr;
    int32_t tvk_size = 0;
    char message[256];
    ASSERT_TRUE(convert_memory(jpeg.data(), jpeg.size(), {}, &tvk, &tvk_size, message, sizeof message));
    const std::string line = message;

    // Level 7 is a marker that no case above produces. Finding it, and the old message line, after
    // a successful verify shows that success leaves both alone.
    ConversionStatus status{.level = 7, .file_kind = 0, .detail = "kept"};
    EXPECT_TRUE(verify_conversion(jpeg.data(), jpeg.size(), tvk, tvk_size, {}, message, sizeof message, &status));
    EXPECT_EQ(message, line);
    EXPECT_EQ(status.level, 7);

    Bytes other = jpeg;
    // Flipping one bit keeps the size equal, so only comparing the contents can reveal the
    // difference.
    other.back() ^= 1;  // the file the TVK stream does not restore
    EXPECT_FALSE(verify_conversion(other.data(), other.size(), tvk, tvk_size, {}, message, sizeof message, &status));
    EXPECT_STREQ(message, "Verify failed");
    EXPECT_EQ(status.level, 2);

    // A damaged result fails on the way back with the codec's own text.
    EXPECT_FALSE(verify_conversion(jpeg.data(), jpeg.size(), tvk, tvk_size / 2, {}, message, sizeof message, &status));
    EXPECT_STRNE(message, "Verify failed");
    EXPECT_EQ(status.level, 2);
    EXPECT_STREQ(status.detail, message);
    std::free(tvk);
}
