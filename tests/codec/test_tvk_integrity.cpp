// The optional integrity tag: leading settings blocks that a reader ignorant
// of them takes as plain model parameters, and a hash of the restored JPEG
// that catches damage the format itself cannot see.
#include "codec/frame/codec.h"
#include "sample_jpeg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t kTaggedPrefix = 2 + 3 * 9;  // "JS" and three settings blocks

bool Convert(const Bytes& in, Bytes& out, bool check, std::string* message = nullptr, bool discard = false) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024] = {0};
    const bool ok = convert_memory(in.data(), in.size(),
                                   {.discard = static_cast<uint8_t>(discard ? 1 : 0), .integrity_check = check},
                                   &buf, &size, msg, sizeof msg);
    out.clear();
    if (ok && buf) out.assign(buf, buf + size);
    std::free(buf);
    if (message) *message = msg;
    return ok;
}

struct Files {
    Bytes jpeg = tarvik_test::sample_jpeg();
    Bytes plain, tagged;
    Files() {
        EXPECT_TRUE(Convert(jpeg, plain, false));
        EXPECT_TRUE(Convert(jpeg, tagged, true));
    }
};

TEST(IntegrityTag, OnlyTheLeadingBlocksDiffer) {
    Files f;
    ASSERT_EQ(f.plain.size() + kTaggedPrefix - 2, f.tagged.size());
    EXPECT_EQ(Bytes(f.plain.begin(), f.plain.begin() + 3), (Bytes{'J', 'S', 25}));
    EXPECT_EQ(Bytes(f.tagged.begin() + kTaggedPrefix, f.tagged.end()), Bytes(f.plain.begin() + 2, f.plain.end()));
    EXPECT_EQ(f.tagged[2], 0);
    EXPECT_EQ(std::string(f.tagged.begin() + 3, f.tagged.begin() + 7), "TVKC");
    EXPECT_EQ(f.tagged[11], 0);
    EXPECT_EQ(f.tagged[20], 0);
    EXPECT_TRUE(has_integrity_tag(f.tagged.data(), f.tagged.size()));
    EXPECT_FALSE(has_integrity_tag(f.plain.data(), f.plain.size()));
}

TEST(IntegrityTag, RestoresIdenticallyWithAndWithoutTheTagHonoured) {
    Files f;
    Bytes back;
    ASSERT_TRUE(Convert(f.tagged, back, false));
    EXPECT_EQ(back, f.jpeg);
    // With the tag's name spoilt the first two blocks are plain settings;
    // the last block (the image's own parameters) wins.
    Bytes ignored = f.tagged;
    ignored[3] = 'X';
    ASSERT_FALSE(has_integrity_tag(ignored.data(), ignored.size()));
    ASSERT_TRUE(Convert(ignored, back, false));
    EXPECT_EQ(back, f.jpeg);
    // A damaged hash of such a file is no longer checked, which shows the
    // hash block is otherwise read as plain parameters too.
    ignored[12] ^= 0xFF;
    ASSERT_TRUE(Convert(ignored, back, false));
    EXPECT_EQ(back, f.jpeg);
}

TEST(IntegrityTag, WrongHashFailsAndLeavesNoFile) {
    Files f;
    Bytes bad = f.tagged;
    bad[12] ^= 0x01;
    Bytes back;
    std::string message;
    EXPECT_FALSE(Convert(bad, back, false, &message));
    EXPECT_TRUE(back.empty());
    EXPECT_NE(message.find("integrity check failed"), std::string::npos) << message;

    tarvik_test::TempDir dir;
    tarvik_test::write_file(dir / "bad.tvk", bad);
    CodecInstance* inst = create_instance();
    char msg[1024];
    const fs::path out = dir / "out.jpg";
    EXPECT_FALSE(convert_files(inst, (dir / "bad.tvk").string().c_str(), out.string().c_str(), msg, sizeof msg));
    destroy_instance(inst);
    EXPECT_FALSE(fs::exists(out));
}

TEST(IntegrityTag, DamageInTheBodyNeverRestoresToOtherBytes) {
    // One flipped bit in every byte of the body: without the tag some of
    // these files restore "fine" to other bytes; with it each either fails
    // or gives the original back.
    Files f;
    int silentWithoutTag = 0;
    const size_t bodyBytes = f.plain.size() - 3;
    for (size_t i = 0; i < bodyBytes; ++i) {
        {
            const int bit = static_cast<int>(i % 8);
            Bytes plain = f.plain, tagged = f.tagged;
            plain[3 + i] ^= static_cast<uint8_t>(1 << bit);
            tagged[kTaggedPrefix + 1 + i] ^= static_cast<uint8_t>(1 << bit);
            Bytes back;
            if (Convert(plain, back, false) && back != f.jpeg) ++silentWithoutTag;
            if (Convert(tagged, back, false)) {
                EXPECT_EQ(back, f.jpeg) << "byte " << i << " bit " << bit;
            }
        }
    }
    EXPECT_GT(silentWithoutTag, 0) << "no flip went unnoticed without the tag; the test shows nothing";
}

TEST(IntegrityTag, BodyOfAnotherMetadataByteIsCaught) {
    // Two JPEG files that differ in one byte of a comment: the body of the
    // second behind the tag of the first restores, without the check, to
    // the second, and is refused with it.
    Bytes jpeg = tarvik_test::sample_jpeg();
    const Bytes comment = {0xFF, 0xFE, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'};
    jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
    Bytes other = jpeg;
    other[10] = 'p';
    Bytes tagged, plainOther;
    ASSERT_TRUE(Convert(jpeg, tagged, true));
    ASSERT_TRUE(Convert(other, plainOther, false));
    Bytes spliced(tagged.begin(), tagged.begin() + kTaggedPrefix);
    spliced.insert(spliced.end(), plainOther.begin() + 2, plainOther.end());
    Bytes back;
    ASSERT_TRUE(Convert(plainOther, back, false));
    EXPECT_EQ(back, other);
    std::string message;
    EXPECT_FALSE(Convert(spliced, back, false, &message));
    EXPECT_NE(message.find("integrity check failed"), std::string::npos) << message;
}

TEST(IntegrityTag, NeedsTheWholeJpeg) {
    Files f;
    Bytes out;
    std::string message;
    EXPECT_FALSE(Convert(f.jpeg, out, true, &message, true));
    EXPECT_NE(message.find("integrity check"), std::string::npos) << message;
}

}  // namespace
