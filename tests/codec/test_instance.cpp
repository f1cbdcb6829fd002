/*
 * Drives a codec instance through its public calls and checks what the caller sees: return value,
 * message text, output pointer and files on disk. An instance is created, given options or
 * streams, converted and destroyed within one test, so no state passes between tests. Failures are
 * told apart by comparing the message buffer with the shared message constants.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "test_support.h"
#include "codec/frame/messages.h"

using tarvik_test::TempDir;

TEST(Instance, DefaultsAndOptions) {
    CodecInstance* inst = create_instance();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->pad_bit, 0xFF);
    EXPECT_EQ(inst->input_in_memory, -1);
    EXPECT_EQ(inst->output_in_memory, -1);
    EXPECT_EQ(inst->error_threshold, 1);
    EXPECT_EQ(inst->auto_model_params, 1);
    EXPECT_EQ(inst->noise_thresholds[3], 6);
    EXPECT_EQ(inst->segment_counts[0], 10);
    set_options(inst, 2, 1);
    EXPECT_EQ(inst->error_threshold, 2);
    EXPECT_EQ(inst->discard_metadata, 1);
    // The threshold was set to 2 just before, so a rejected value is seen to keep the current
    // setting and not to fall back to the default of 1.
    for (int bad : {0, 3, -1}) {
        set_options(inst, bad, 0);
        EXPECT_EQ(inst->error_threshold, 2) << bad;
    }
    destroy_instance(inst);
}

TEST(Instance, ConvertWithoutSetupRunsNothingAndSucceeds) {
    CodecInstance* inst = create_instance();
    char msg[64] = "untouched";
    EXPECT_TRUE(convert(inst, nullptr, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "untouched");
    EXPECT_FALSE(convert(nullptr, nullptr, nullptr, msg, sizeof msg));
    destroy_instance(inst);
}

// Nothing is left for an input the codec does not take: the output file
// exists only once a conversion succeeded, and an existing one is kept.
TEST(Instance, UnknownKindFailsAndLeavesNoOutputFile) {
    TempDir dir;
    // Three inputs without a known signature: nothing at all, a lone 0xFF that is only half of a
    // JPEG start marker, and the start of a GIF.
    for (std::string content : {std::string(), std::string("\xFF"), std::string("GIF89a")}) {
        CodecInstance* inst = create_instance();
        auto out = (dir / "out.tvk").string();
        char msg[128] = "";
        setup_streams(inst, content.data(), true, static_cast<int32_t>(content.size()), out.c_str(), false);
        // An address no allocation would return; it is only compared, never dereferenced, and
        // shows that a failed convert leaves the caller's pointer alone.
        uint8_t* buf = reinterpret_cast<uint8_t*>(1);
        int32_t size = -5;
        EXPECT_FALSE(convert(inst, &buf, &size, msg, sizeof msg));
        EXPECT_STREQ(msg, messages::kUnknownFiletype);
        EXPECT_EQ(buf, reinterpret_cast<uint8_t*>(1));
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no temporary file either";
        destroy_instance(inst);
    }
}

TEST(Instance, OpenFailuresAreReported) {
    TempDir dir;
    CodecInstance* inst = create_instance();
    char msg[128];
    EXPECT_FALSE(convert_files(inst, (dir / "missing.jpg").string().c_str(),
                               (dir / "x.tvk").string().c_str(), msg, sizeof msg));
    EXPECT_STREQ(msg, messages::kInputOpen);
    // The input now exists, so the second call gets past opening it and fails on the output, whose
    // folder is missing. The same instance is reused after the first failure.
    tarvik_test::write_file(dir / "in.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    EXPECT_FALSE(convert_files(inst, (dir / "in.jpg").string().c_str(),
                               (dir / "no" / "such" / "x.tvk").string().c_str(), msg, sizeof msg));
    EXPECT_STREQ(msg, messages::kOutputOpen);
    destroy_instance(inst);
}

TEST(Instance, MessageIsCutToTheCallersCapacity) {
    CodecInstance* inst = create_instance();
    setup_streams(inst, "", true, 0, nullptr, true);
    char msg[8];
    // With the buffer full of x, the terminator can only come from convert: seven characters of
    // the message and the zero fill the eight bytes.
    std::memset(msg, 'x', sizeof msg);
    EXPECT_FALSE(convert(inst, nullptr, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, "filetyp");
    destroy_instance(inst);
}

TEST(Instance, VersionString) { EXPECT_STREQ(version_string(), "Tarvik v2.5j"); }
