// Whole outputs or none: the temporary-file writer and the codec's file
// outputs built on it, with full disks, existing files, devices and the
// attributes an output takes from its input.

#include "codec/frame/codec.h"
#include "codec/frame/output_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_memory.h"
#include "fault_support.h"
#include "sample_jpeg.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

using namespace tarvik_test;
namespace fs = std::filesystem;

std::string S(const fs::path& p) { return p.string(); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(OutputFile, TemporaryNamesAreRecognised) {
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {".photo.tvk.tarvik-a1b2c3.tmp", true},
        {"..tarvik-zzzzzz.tmp", true},
        {"photo.tvk.tarvik-a1b2c3.tmp", false},  // not hidden
        {".photo.tvk.tarvik-a1b2c.tmp", false},  // random part too short
        {".photo.tvk.tarvik-A1B2C3.tmp", false},
        {".photo.tvk.tarvik-a1b2c3.tmpx", false},
        {".photo.tmp", false},
        {"photo.jpg", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_temporary_output_name(c.name), c.temporary) << c.name;
}

TEST(OutputFile, WritesBesideTheFinalNameAndRenamesOnCommit) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(S(dir / "result.tvk").c_str()));
    std::fputs("abc", out.stream());
    const std::vector<std::string> during = folder_names(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(is_temporary_output_name(during[0].c_str())) << during[0];
    EXPECT_EQ(during[0].rfind(".result.tvk.", 0), 0u) << during[0];
    EXPECT_EQ(out.commit(nullptr, false), OUTPUT_OK);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"result.tvk"});
    EXPECT_EQ(read_file(dir / "result.tvk"), bytes_of("abc"));
}

// What is at the final name beforehand, and whether it may be replaced.
TEST(OutputFile, ExistingFinalNameIsReplacedOnlyWhenAllowed) {
    struct Case {
        bool replace;
        OutputStatus status;
        const char* after;
    } cases[] = {{false, OUTPUT_EXISTS, "old"}, {true, OUTPUT_OK, "new"}};
    for (const Case& c : cases) {
        TempDir dir;
        OutputFile out;
        ASSERT_TRUE(out.open(S(dir / "x.jpg").c_str()));
        std::fputs("new", out.stream());
        // The file appears while the output is being written (another run).
        write_file(dir / "x.jpg", bytes_of("old"));
        EXPECT_EQ(out.commit(nullptr, c.replace), c.status) << c.replace;
        EXPECT_EQ(read_file(dir / "x.jpg"), bytes_of(c.after)) << c.replace;
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"x.jpg"}) << "no temporary file left";
    }
}

TEST(OutputFile, DiscardRemovesOnlyTheTemporaryFile) {
    TempDir dir;
    write_file(dir / "keep.tvk", bytes_of("existing"));
    {
        OutputFile out;
        ASSERT_TRUE(out.open(S(dir / "keep.tvk").c_str()));
        std::fputs("half", out.stream());
    }  // destroyed uncommitted
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"keep.tvk"});
    EXPECT_EQ(read_file(dir / "keep.tvk"), bytes_of("existing"));
}

TEST(OutputFile, LongestFileNameStillGetsATemporaryFile) {
    // (On Windows the folder's path and the name pass 260 characters.)
    TempDir dir;
    // 255 bytes, with a two-byte character where the name is cut; joined as
    // UTF-8 bytes, the codec's names (a path of the Windows runtime would
    // take them for the ANSI code page).
    std::string name(251, 'a');
    name += "\xC3\xA9.x";
    ASSERT_EQ(name.size(), 255u);
    EXPECT_EQ(write_whole_file((S(dir.path()) + "/" + name).c_str(), "z", 1, nullptr, false), OUTPUT_OK);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{name});
}

TEST(OutputFile, MissingFolderFailsToOpen) {
    TempDir dir;
    OutputFile out;
    EXPECT_FALSE(out.open(S(dir / "no" / "such.tvk").c_str()));
    EXPECT_EQ(out.stream(), nullptr);
    EXPECT_EQ(write_whole_file(S(dir / "no" / "such.tvk").c_str(), "z", 1, nullptr, true), OUTPUT_OPEN_FAILED);
}

#ifndef _WIN32

// Devices and pipes are written in place and never removed.
TEST(OutputFile, SpecialFilesAreWrittenInPlaceAndKept) {
    TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No reader: the write fails at once instead of blocking.
    EXPECT_EQ(write_whole_file(fifo.c_str(), "z", 1, nullptr, true), OUTPUT_OPEN_FAILED);
    EXPECT_TRUE(fs::is_fifo(fifo));

    struct Device {
        const char* name;
        unsigned minor;  // of major 1 (memory devices)
        OutputStatus status;
    } devices[] = {{"null", 3, OUTPUT_OK}, {"full", 7, OUTPUT_WRITE_FAILED}};
    for (const Device& d : devices) {
        const fs::path node = dir / d.name;
        if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, d.minor)) != 0)
            GTEST_SKIP() << "cannot make device nodes here (needs root)";
        std::vector<char> data(100000, 'x');  // more than one buffer
        const OutputStatus s = write_whole_file(node.c_str(), data.data(), data.size(), nullptr, true);
        if (s == OUTPUT_OPEN_FAILED) GTEST_SKIP() << "device nodes cannot be opened on this file system (nodev)";
        EXPECT_EQ(s, d.status) << d.name;
        struct stat st {};
        ASSERT_EQ(::lstat(node.c_str(), &st), 0) << d.name << " was removed";
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << d.name;
    }
}

TEST(OutputFile, TakesTimeAndPermissionBitsOfItsSource) {
    TempDir dir;
    const fs::path source = dir / "photo.jpg";
    write_file(source, bytes_of("src"));
    for (unsigned mode : {0640u, 0600u, 0755u, 0444u}) {
        ASSERT_EQ(::chmod(source.c_str(), mode), 0);
        const struct timespec times[2] = {{1360000000, 0}, {1370000000, 123456789}};  // 2013
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        const fs::path out = dir / "photo.tvk";
        ASSERT_EQ(write_whole_file(out.c_str(), "o", 1, source.c_str(), true), OUTPUT_OK);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(st.st_mtim.tv_sec, 1370000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(OutputFile, WithoutSourceTakesTheUmask) {
    TempDir dir;
    const mode_t mask = ::umask(027);
    ASSERT_EQ(write_whole_file(S(dir / "a").c_str(), "o", 1, nullptr, true), OUTPUT_OK);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(S(dir / "a").c_str(), &st), 0);
    // The mask is read once per process; whichever it was, nothing beyond 0666.
    EXPECT_EQ(st.st_mode & 07111, 0u);
    EXPECT_NE(st.st_mode & 0600, 0u);
}

// --- the codec's file outputs ---------------------------------------------------

std::string convert_file(const fs::path& in, const fs::path& out, bool keep_existing, bool* ok) {
    CodecInstance* inst = create_instance();
    set_keep_existing_output(inst, keep_existing);
    char msg[1024] = "";
    *ok = convert_files(inst, in.c_str(), out.c_str(), msg, sizeof msg);
    destroy_instance(inst);
    return msg;
}

// The disk fills within the last buffer of the output: the conversion must
// fail and leave nothing, in both directions.
TEST(CodecFileOutput, FullDiskAtTheEndFailsAndLeavesNothing) {
    TempDir dir;
    const FullDiskInputs inputs(dir.path());
    const std::vector<uint8_t>& jpeg = inputs.jpeg;
    const std::vector<uint8_t>& tvk = inputs.tvk;
    ASSERT_FALSE(tvk.empty());
    struct Case {
        const char* input;
        const char* output;
        size_t output_size;
    } cases[] = {{"in.jpg", "out.tvk", tvk.size()}, {"in.tvk", "out.jpg", jpeg.size()}};
    for (const Case& c : cases) {
        ASSERT_NE(c.output_size % 4096, 0u);
        ScratchTmpfs disk(dir / (std::string("disk-") + c.output), c.output_size / 4096 * 4096);
        if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        bool ok = true;
        const std::string msg = convert_file(dir / c.input, disk.path() / c.output, false, &ok);
        EXPECT_FALSE(ok) << c.output;
        EXPECT_EQ(msg, "write error, possibly drive is full") << c.output;
        EXPECT_TRUE(folder_names(disk.path()).empty()) << c.output;
    }
}

TEST(CodecFileOutput, KeepExistingRefusesAFileAndLeavesItAlone) {
    TempDir dir;
    write_file(dir / "in.jpg", sample_jpeg());
    write_file(dir / "in.tvk", bytes_of("someone else's"));
    bool ok = true;
    EXPECT_EQ(convert_file(dir / "in.jpg", dir / "in.tvk", true, &ok), "output file exists");
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(dir / "in.tvk"), bytes_of("someone else's"));
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"in.jpg", "in.tvk"}));
    // By default the file is replaced.
    EXPECT_EQ(convert_file(dir / "in.jpg", dir / "in.tvk", false, &ok).rfind("Compressed to ", 0), 0u);
    EXPECT_TRUE(ok);
}

// A failed conversion removes only what it made: an existing output stays.
TEST(CodecFileOutput, FailedConversionKeepsAnExistingOutput) {
    TempDir dir;
    std::vector<uint8_t> broken = sample_jpeg();
    broken.resize(broken.size() / 2);
    write_file(dir / "in.jpg", broken);
    write_file(dir / "in.tvk", bytes_of("earlier result"));
    bool ok = true;
    convert_file(dir / "in.jpg", dir / "in.tvk", false, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(dir / "in.tvk"), bytes_of("earlier result"));
    EXPECT_EQ(folder_names(dir.path()).size(), 2u);
}

TEST(CodecFileOutput, OutputTakesTheInputsAttributesBothWays) {
    TempDir dir;
    write_file(dir / "in.jpg", sample_jpeg());
    ASSERT_TRUE(give_photo_attributes(dir / "in.jpg"));
    bool ok = false;
    convert_file(dir / "in.jpg", dir / "out.tvk", false, &ok);
    ASSERT_TRUE(ok);
    convert_file(dir / "out.tvk", dir / "back.jpg", false, &ok);
    ASSERT_TRUE(ok);
    for (const char* name : {"out.tvk", "back.jpg"}) EXPECT_TRUE(has_photo_attributes(dir / name)) << name;
    EXPECT_EQ(read_file(dir / "back.jpg"), sample_jpeg());
}

#endif  // _WIN32

}  // namespace
