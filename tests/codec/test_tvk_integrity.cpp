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

constexpr size_t kTaggedPrefix = 2 + 4 * 9;  // "JS" and four settings blocks

bool Convert(const Bytes& in, Bytes& out, bool check, std::string* message = nullptr, bool discard = false,
             ConversionStatus* status = nullptr, int32_t threshold = 1, bool record = false) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024] = {0};
    const bool ok = convert_memory(in.data(), in.size(),
                                   {.threshold = threshold,
                                    .discard = static_cast<uint8_t>(discard ? 1 : 0),
                                    .integrity_check = check,
                                    .name_record = record},
                                   &buf, &size, msg, sizeof msg, status);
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
    for (size_t block = 0; block < 4; ++block) EXPECT_EQ(f.tagged[2 + 9 * block], 0) << block;
    EXPECT_EQ(std::string(f.tagged.begin() + 3, f.tagged.begin() + 7), "TVKC");
    EXPECT_EQ(f.tagged[7], 2);
    EXPECT_TRUE(has_integrity_tag(f.tagged.data(), f.tagged.size()));
    EXPECT_FALSE(has_integrity_tag(f.plain.data(), f.plain.size()));
}

TEST(IntegrityTag, ALastBlockWinsReaderRestoresIdentically) {
    // A reader that ignores the tag takes each block as parameters and the
    // last one wins: behind the tag's blocks stands the plain body,
    // parameters and all.
    Files f;
    Bytes back;
    ASSERT_TRUE(Convert(f.tagged, back, false));
    EXPECT_EQ(back, f.jpeg);
    Bytes stripped(f.tagged.begin(), f.tagged.begin() + 2);
    stripped.insert(stripped.end(), f.tagged.begin() + 2 + 3 * 9, f.tagged.end());
    ASSERT_TRUE(Convert(stripped, back, false));
    EXPECT_EQ(back, f.jpeg);
}

TEST(IntegrityTag, FactsFromTheFirstBytes) {
    Files f;
    Bytes named;
    ASSERT_TRUE(Convert(f.jpeg, named, true, nullptr, false, nullptr, 1, true));
    struct Case {
        const Bytes* file;
        IntegrityRead read;
        bool record;
    };
    for (const Case& c : {Case{&f.tagged, INTEGRITY_TAGGED, false}, Case{&named, INTEGRITY_TAGGED, true},
                          Case{&f.plain, INTEGRITY_NONE, false}}) {
        IntegrityFacts facts;
        facts.version = 99;
        // The prefix alone is enough, and so is the whole file.
        for (size_t size : {kIntegrityPrefixBytes, c.file->size()}) {
            ASSERT_EQ(read_integrity_facts(c.file->data(), size, &facts), c.read);
            if (c.read == INTEGRITY_TAGGED) {
                EXPECT_EQ(facts.version, 2);
                EXPECT_EQ(facts.jpeg_size, f.jpeg.size());
                EXPECT_EQ(facts.name_record, c.record);
            } else {
                EXPECT_EQ(facts.version, 0);
            }
        }
        // A prefix that ends inside the tag says nothing yet.
        for (size_t size = 0; size + 1 < kIntegrityPrefixBytes; ++size)
            EXPECT_EQ(read_integrity_facts(c.file->data(), size, &facts), INTEGRITY_NONE) << size;
    }
    // Only the tag block differs between the two, and both restore alike.
    EXPECT_EQ(Bytes(named.begin() + 12, named.end()), Bytes(f.tagged.begin() + 12, f.tagged.end()));
    Bytes back;
    ASSERT_TRUE(Convert(named, back, false));
    EXPECT_EQ(back, f.jpeg);
}

TEST(IntegrityTag, VersionOneStillReads) {
    // Version 1: "TVKC", 1, three zero bytes; the hash; the parameters.
    Files f;
    Bytes v1(f.tagged.begin(), f.tagged.begin() + 2);
    const Bytes tag = {0x00, 'T', 'V', 'K', 'C', 1, 0, 0, 0};
    v1.insert(v1.end(), tag.begin(), tag.end());
    v1.insert(v1.end(), f.tagged.begin() + 11, f.tagged.begin() + 20);  // the hash block
    v1.insert(v1.end(), f.tagged.begin() + 29, f.tagged.end());         // parameters and body
    IntegrityFacts facts;
    ASSERT_EQ(read_integrity_facts(v1.data(), v1.size(), &facts), INTEGRITY_TAGGED);
    EXPECT_EQ(facts.version, 1);
    EXPECT_EQ(facts.jpeg_size, 0u);
    Bytes back;
    std::string message;
    ASSERT_TRUE(Convert(v1, back, false, &message)) << message;
    EXPECT_EQ(back, f.jpeg);
    v1[12] ^= 0x10;  // the hash
    EXPECT_FALSE(Convert(v1, back, false, &message));
    EXPECT_NE(message.find("integrity check failed"), std::string::npos) << message;
}

TEST(IntegrityTag, NoFlippedBitOfTheStartRestoresOtherBytes) {
    // Every bit of "JS", the four blocks and the version byte: each flip
    // either fails or restores the original; flips in the tag's own blocks
    // fail, and a spoilt tag reads as damaged, never as a plain file.
    Files f;
    int damaged = 0;
    for (size_t i = 2; i <= kTaggedPrefix; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = f.tagged;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            Bytes back;
            std::string message;
            const bool ok = Convert(bad, back, false, &message);
            if (ok) {
                EXPECT_EQ(back, f.jpeg) << "byte " << i << " bit " << bit;
            }
            if (i < 2 + 3 * 9) {
                EXPECT_FALSE(ok) << "byte " << i << " bit " << bit;
            }
            if (message == "damaged integrity tag") ++damaged;
        }
    }
    EXPECT_GT(damaged, 0);
    Bytes spoilt = f.tagged;
    spoilt[3] = 'X';
    EXPECT_EQ(read_integrity_facts(spoilt.data(), spoilt.size(), nullptr), INTEGRITY_DAMAGED);
    Bytes back;
    std::string message;
    EXPECT_FALSE(Convert(spoilt, back, false, &message));
    EXPECT_EQ(message, "damaged integrity tag");
}

TEST(IntegrityTag, WrongHashFailsAndLeavesNoFile) {
    Files f;
    Bytes bad = f.tagged;
    bad[12] ^= 0x01;  // the hash block, which the tag's own checksum covers
    Bytes back;
    std::string message;
    EXPECT_FALSE(Convert(bad, back, false, &message));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(message, "damaged integrity tag");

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

TEST(IntegrityTag, PlainWhereTheTagCannotDescribeTheResult) {
    // A file that converts with a warning may restore to other bytes, also
    // with its metadata discarded: written plain, with the reason in the
    // status, never refused. (Discarding metadata alone is tagged: the tag
    // then describes the shortened JPEG.)
    Files f;
    Bytes warned = f.jpeg;
    const Bytes odd = {0xFF, 0xF0, 0x00, 0x04, 0x12, 0x34};
    warned.insert(warned.begin() + 2, odd.begin(), odd.end());
    struct Case {
        const Bytes* jpeg;
        bool discard;
        int32_t threshold;
        int32_t tag;
    };
    for (const Case& c : {Case{&f.jpeg, true, 1, INTEGRITY_TAG_WRITTEN},
                          Case{&warned, false, 2, INTEGRITY_TAG_PLAIN_WARNING},
                          Case{&warned, true, 2, INTEGRITY_TAG_PLAIN_WARNING},
                          Case{&f.jpeg, false, 1, INTEGRITY_TAG_WRITTEN}}) {
        Bytes out, plain;
        ConversionStatus status{};
        std::string message;
        ASSERT_TRUE(Convert(*c.jpeg, out, true, &message, c.discard, &status, c.threshold)) << message;
        EXPECT_EQ(status.tag, c.tag);
        ASSERT_TRUE(Convert(*c.jpeg, plain, false, nullptr, c.discard, nullptr, c.threshold));
        EXPECT_EQ(has_integrity_tag(out.data(), out.size()), c.tag == INTEGRITY_TAG_WRITTEN);
        if (c.tag != INTEGRITY_TAG_WRITTEN) {
            EXPECT_EQ(out, plain);
        }
    }
    // The check not asked for: nothing to say.
    Bytes out;
    ConversionStatus status{};
    ASSERT_TRUE(Convert(f.jpeg, out, false, nullptr, false, &status));
    EXPECT_EQ(status.tag, INTEGRITY_TAG_NOT_ASKED);
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The tag of a file whose metadata is discarded describes the JPEG that
// restoring gives, the shortened one: restoring checks it, from memory and
// from files, wherever the dropped segments stood.
TEST(IntegrityTag, MetadataDiscardedOutputsAreTaggedWithTheShortenedJpeg) {
    const Bytes sample = tarvik_test::sample_jpeg();
    const Bytes soi(sample.begin(), sample.begin() + 2);
    const Bytes rest(sample.begin() + 2, sample.end() - 2);  // the segments and the scan
    const Bytes eoi = {0xFF, 0xD9};
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0x00, 0x00};
    const Bytes com = {0xFF, 0xFE, 0x00, 0x05, 'n', 'o', 't'};
    const Bytes app15 = {0xFF, 0xEF, 0x00, 0x02};
    Bytes bare;  // the sample without its metadata, as -m restores it
    {
        Bytes tvk;
        ASSERT_TRUE(Convert(sample, tvk, false, nullptr, true));
        ASSERT_TRUE(Convert(tvk, bare, false));
        ASSERT_LT(bare.size(), sample.size());
    }
    struct Case {
        const char* name;
        Bytes jpeg;
    };
    const Case cases[] = {
        {"the sample", sample},
        {"segments after SOI", Joined({soi, app1, com, rest, eoi})},
        {"a segment before EOI", Joined({soi, rest, com, eoi})},
        {"segments on both sides and bytes after EOI", Joined({soi, app15, rest, app1, app15, eoi, {'x', 'y'}})},
        {"nothing to drop", bare},
    };
    tarvik_test::TempDir dir;
    for (const Case& c : cases) {
        Bytes tagged, plain, back, expected;
        ConversionStatus status{};
        std::string message;
        ASSERT_TRUE(Convert(c.jpeg, tagged, true, &message, true, &status)) << c.name << ": " << message;
        EXPECT_EQ(status.tag, INTEGRITY_TAG_WRITTEN) << c.name;
        // What the plain -m file restores to is what the tag must describe.
        ASSERT_TRUE(Convert(c.jpeg, plain, false, nullptr, true));
        ASSERT_TRUE(Convert(plain, expected, false));
        IntegrityFacts facts;
        ASSERT_EQ(read_integrity_facts(tagged.data(), tagged.size(), &facts), INTEGRITY_TAGGED) << c.name;
        EXPECT_EQ(facts.jpeg_size, expected.size()) << c.name;
        ASSERT_TRUE(Convert(tagged, back, false, &message)) << c.name << ": " << message;
        EXPECT_EQ(back, expected) << c.name;
        // Restoring with metadata discarded again drops nothing more.
        ASSERT_TRUE(Convert(tagged, back, false, &message, true)) << c.name << ": " << message;
        EXPECT_EQ(back, expected) << c.name;
        // Only the leading blocks differ from the plain -m file.
        EXPECT_EQ(Bytes(tagged.begin() + kTaggedPrefix, tagged.end()), Bytes(plain.begin() + 2, plain.end()))
            << c.name;
        // From a file (read in pieces) the same bytes, and restoring from a
        // file checks the tag as well.
        tarvik_test::write_file(dir / "in.jpg", c.jpeg);
        CodecInstance* inst = create_instance();
        set_options(inst, 1, 1);
        set_integrity_check(inst, true);
        char msg[1024];
        ASSERT_TRUE(convert_files(inst, (dir / "in.jpg").string().c_str(), (dir / "in.tvk").string().c_str(), msg,
                                  sizeof msg))
            << c.name << ": " << msg;
        EXPECT_EQ(instance_integrity_tag(inst), INTEGRITY_TAG_WRITTEN) << c.name;
        EXPECT_EQ(tarvik_test::read_file(dir / "in.tvk"), tagged) << c.name;
        set_options(inst, 1, 0);
        set_integrity_check(inst, false);
        ASSERT_TRUE(convert_files(inst, (dir / "in.tvk").string().c_str(), (dir / "back.jpg").string().c_str(), msg,
                                  sizeof msg))
            << c.name << ": " << msg;
        destroy_instance(inst);
        EXPECT_EQ(tarvik_test::read_file(dir / "back.jpg"), expected) << c.name;
        // The tag of the whole JPEG would not do: restoring refuses it.
        if (expected != c.jpeg) {
            Bytes whole;
            ASSERT_TRUE(Convert(c.jpeg, whole, true));
            Bytes spliced(whole.begin(), whole.begin() + kTaggedPrefix);
            spliced.insert(spliced.end(), plain.begin() + 2, plain.end());
            EXPECT_FALSE(Convert(spliced, back, false, &message)) << c.name;
            EXPECT_NE(message.find("integrity check failed"), std::string::npos) << c.name << ": " << message;
        }
    }
}

TEST(IntegrityTag, DamageInTheBodyOfAMetadataDiscardedOutputIsCaught) {
    // As for whole files: one flipped bit in every byte of the body of a -m
    // output either fails or restores the shortened JPEG.
    const Bytes jpeg = tarvik_test::sample_jpeg();
    Bytes plain, tagged, expected;
    ASSERT_TRUE(Convert(jpeg, plain, false, nullptr, true));
    ASSERT_TRUE(Convert(jpeg, tagged, true, nullptr, true));
    ASSERT_TRUE(Convert(plain, expected, false));
    ASSERT_TRUE(has_integrity_tag(tagged.data(), tagged.size()));
    int silentWithoutTag = 0, caught = 0;
    for (size_t i = 0; i + 3 < plain.size(); ++i) {
        const int bit = static_cast<int>(i % 8);
        Bytes p = plain, t = tagged, back;
        p[3 + i] ^= static_cast<uint8_t>(1 << bit);
        t[kTaggedPrefix + 1 + i] ^= static_cast<uint8_t>(1 << bit);
        const bool plainOk = Convert(p, back, false) && back != expected;
        if (plainOk) ++silentWithoutTag;
        if (Convert(t, back, false)) {
            EXPECT_EQ(back, expected) << "byte " << i << " bit " << bit;
        } else if (plainOk) {
            ++caught;
        }
    }
    EXPECT_GT(silentWithoutTag, 0) << "no flip went unnoticed without the tag; the test shows nothing";
    EXPECT_EQ(caught, silentWithoutTag);
}

// Restoring a tagged file with metadata discarded: the tag describes the
// JPEG with its metadata, and is checked on it; the output goes without.
TEST(IntegrityTag, RestoringWithoutMetadataStillChecksTheTag) {
    Files f;
    Bytes expected, back;
    ASSERT_TRUE(Convert(f.plain, expected, false, nullptr, true));
    ASSERT_LT(expected.size(), f.jpeg.size());
    std::string message;
    ASSERT_TRUE(Convert(f.tagged, back, false, &message, true)) << message;
    EXPECT_EQ(back, expected);
    int silentWithoutTag = 0, caught = 0;
    for (size_t i = 0; i + 3 < f.plain.size(); ++i) {
        const int bit = static_cast<int>(i % 8);
        Bytes p = f.plain, t = f.tagged;
        p[3 + i] ^= static_cast<uint8_t>(1 << bit);
        t[kTaggedPrefix + 1 + i] ^= static_cast<uint8_t>(1 << bit);
        // What the damaged body gives with its metadata, unchecked.
        Bytes whole;
        const bool silent = Convert(p, whole, false) && whole != f.jpeg;
        if (silent) ++silentWithoutTag;
        if (Convert(t, back, false, nullptr, true)) {
            EXPECT_EQ(back, expected) << "byte " << i << " bit " << bit;
        } else if (silent) {
            ++caught;
        }
    }
    EXPECT_GT(silentWithoutTag, 0) << "no flip went unnoticed without the tag; the test shows nothing";
    EXPECT_EQ(caught, silentWithoutTag);
}

}  // namespace
