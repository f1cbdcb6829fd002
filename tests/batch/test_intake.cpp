// The file-type check and the folder scan.
#include "intake/dir_tree_thread.h"
#include "intake/file_type.h"
#include "intake/wx_path.h"

#include "batch_helpers.h"
#include "codec/frame/codec.h"
#include "sample_jpeg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace batch_test;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

// Checks how a file is classified by its content and how a folder scan turns a tree into pairs of
// input and output names. The classification test writes tiny files and compares the returned
// code. The scan tests build a tree in a TempDir, run a TVDirTreeThread over it, mostly through
// Scan, and compare the pairs it hands out; mode 0 takes files that begin FF D8, mode 1 those that
// begin 'J', 'S'. A scan is started, polled until it stops running, waited for, and then drained.
// The sample bytes need only the right beginning, as nothing here converts them.
const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 'n', 'o', 't', ' ', 'v', 'a', 'l', 'i', 'd'};
const std::vector<uint8_t> kTvk = {'J', 'S', 0x00, 0x01};

TEST(FileType, DecidesByTheFirstTwoBytesOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FileTypeCode expected;
    } cases[] = {
        {"empty.jpg", {}, OtherFile},
        {"one.jpg", {0xFF}, OtherFile},
        {"garbage-after-soi.tvk", {0xFF, 0xD8, 0, 0, 0}, JpegFile},  // extension is ignored
        {"bare-soi", {0xFF, 0xD8}, JpegFile},
        {"signature.jpg", {'J', 'S'}, TvkFile},
        {"lower.tvk", {'j', 's', 1}, OtherFile},
        {"swapped.jpg", {0xD8, 0xFF, 0xFF}, OtherFile},
        {"png.jpg", {0x89, 'P', 'N', 'G'}, OtherFile},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        EXPECT_EQ(TVFileType::GetFileType(dir / c.name), c.expected) << c.name;
    }
    EXPECT_EQ(TVFileType::GetFileType(dir / "missing.jpg"), OtherFile);
    EXPECT_EQ(TVFileType::GetFileType(dir.path()), OtherFile);  // a folder
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs a scan on its thread, with a deadline, and collects its pairs.
Pairs Scan(int mode, const fs::path& root) {
    TVDirTreeThread scan;
    EXPECT_TRUE(scan.Start(mode, root));
    Pairs pairs;
    fs::path in, out;
    const bool ended = WaitFor(
        [&] {
            while (scan.GetNextPair(in, out)) pairs.emplace_back(U(in), U(out));
            return !scan.IsRunning();
        },
        20000);
    if (!ended) {
        std::fprintf(stderr, "folder scan did not end\n");
        std::_Exit(3);
    }
    scan.Wait();
    while (scan.GetNextPair(in, out)) pairs.emplace_back(U(in), U(out));
    return pairs;
}

// Takes a copy and orders it by input, then output, so tests can compare whole lists without
// fixing the order of the walk.
Pairs Sorted(Pairs p) {
    std::sort(p.begin(), p.end());
    return p;
}

// The output root is the scanned folder's name plus a suffix, beside that folder, and the path
// below it is kept: a/sub/y.jpeg becomes a_compressed/sub/y.tvk. Of the seven files written, four
// are taken.
TEST(FolderScan, NamesOutputsInTheSiblingMirror) {
    TempDir tmp;
    const fs::path a = tmp / "a";
    fs::create_directories(a / "sub");
    write_file(a / "x.jpg", kJpeg);
    write_file(a / "notes.txt", {'h', 'i'});
    write_file(a / "sub" / "y.jpeg", kJpeg);
    write_file(a / "photo.png", kJpeg);       // a JPEG file by its bytes
    write_file(a / "fake.jpg", {'n', 'o'});   // not one, whatever its name
    write_file(a / "packed.tvk", kTvk);       // the other kind
    write_file(a / "two.dots.jpg", kJpeg);    // only the last extension goes
    const fs::path o = tmp / "a_compressed";
    // The full lists are compared, so an extra or repeated pair fails the test as surely as a
    // missing one.
    EXPECT_EQ(Sorted(Scan(0, a)), Sorted(Pairs{
                                      {(a / "x.jpg").string(), (o / "x.tvk").string()},
                                      {(a / "sub" / "y.jpeg").string(), (o / "sub" / "y.tvk").string()},
                                      {(a / "photo.png").string(), (o / "photo.tvk").string()},
                                      {(a / "two.dots.jpg").string(), (o / "two.dots.tvk").string()},
                                  }));
    // The scan only names outputs; folders are made when a file is written.
    EXPECT_FALSE(fs::exists(o));
}

// Mode 1 mirrors mode 0: the suffix is _uncompressed, the new extension is .jpg, and the JPEG file
// is the one passed over.
TEST(FolderScan, DecompressModeTakesTvkFiles) {
    TempDir tmp;
    const fs::path a = tmp / "packed";
    fs::create_directories(a);
    write_file(a / "data", kTvk);  // no extension: it gains one
    write_file(a / "x.tvk", kTvk);
    write_file(a / "y.jpg", kJpeg);
    const fs::path o = tmp / "packed_uncompressed";
    EXPECT_EQ(Sorted(Scan(1, a)), Sorted(Pairs{
                                      {(a / "data").string(), (o / "data.jpg").string()},
                                      {(a / "x.tvk").string(), (o / "x.jpg").string()},
                                  }));
}

// A TVK file of the sample photo, plain or with the integrity tag, with or
// without the name record.
std::vector<uint8_t> SampleTvk(bool tagged, bool nameRecord) {
    const std::vector<uint8_t> jpeg = tarvik_test::sample_jpeg();
    ConversionOptions options;
    options.integrity_check = tagged;
    options.name_record = nameRecord;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char message[256];
    EXPECT_TRUE(convert_memory(jpeg.data(), jpeg.size(), options, &out, &size, message, sizeof message)) << message;
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// The window's names in a scan: restoring follows the name record of a
// file's first bytes, else keeps a JPEG suffix that is left once ".tvk" is
// gone; compressing replaces the extension.
TEST(FolderScan, WindowNamesFollowTheNameRecord) {
    const std::vector<uint8_t> recorded = SampleTvk(true, true), tagged = SampleTvk(true, false),
                               plain = SampleTvk(false, false);
    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        bool nameRecord;
        const char* restored;
    } rows[] = {
        {"IMG_0001.JPG.tvk", &recorded, true, "IMG_0001.JPG"},
        {"noext.tvk", &recorded, true, "noext"},
        {"u.jpg.bak.tvk", &recorded, true, "u.jpg.bak"},
        {"IMG_0002.JPG.tvk", &plain, false, "IMG_0002.JPG"},  // no record: the suffix left is kept
        {"a.jpeg.tvk", &tagged, false, "a.jpeg"},
        {"photo.tvk", &plain, false, "photo.jpg"},
        {"v.jpg.bak.tvk", &tagged, false, "v.jpg.bak.jpg"},
        {"data", &plain, false, "data.jpg"},
        {"data2", &recorded, true, "data2.jpg"},  // a record vouches only for a ".tvk" it can remove
    };
    TempDir tmp;
    const fs::path a = tmp / "packed";
    fs::create_directories(a);
    Pairs expected;
    const fs::path o = tmp / "packed_uncompressed";
    for (const auto& r : rows) {
        write_file(a / r.name, *r.bytes);
        EXPECT_EQ(TVFileType::ReadHead(a / r.name, nullptr).nameRecord, r.nameRecord) << r.name;
        EXPECT_EQ(TVFileType::ReadHead(a / r.name, nullptr).kind, TvkFile) << r.name;
        expected.emplace_back((a / r.name).string(), (o / r.restored).string());
    }
    EXPECT_EQ(Sorted(Scan(1, a)), Sorted(expected));

    const fs::path j = tmp / "photos";
    fs::create_directories(j);
    const char* names[] = {"IMG_0001.JPG", "a.jpeg", "noext", "my photo.JPE"};
    const char* outputs[] = {"IMG_0001.tvk", "a.tvk", "noext.tvk", "my photo.tvk"};
    Pairs want;
    const fs::path c = tmp / "photos_compressed";
    for (size_t i = 0; i < 4; ++i) {
        write_file(j / names[i], kJpeg);
        want.emplace_back((j / names[i]).string(), (c / outputs[i]).string());
    }
    EXPECT_EQ(Sorted(Scan(0, j)), Sorted(want));
}

// The window's names for names of any bytes (one that is not UTF-8, one
// with a newline): only the suffix changes.
TEST(WindowNames, OnlyTheSuffixChangesWhateverTheBytes) {
    const struct {
        const char* name;
        bool record;
        const char* restored;
    } restoring[] = {
        {"caf\xe9.JPG.tvk", false, "caf\xe9.JPG"},
        {"caf\xe9.tvk", true, "caf\xe9"},
        {"caf\xe9.tvk", false, "caf\xe9.jpg"},
        {"line\nbreak.tvk", false, "line\nbreak.jpg"},
        {"x.TVK", false, "x.jpg"},
    };
    for (const auto& r : restoring)
        EXPECT_EQ(TVPathBytes(TVRestoredName(TVPathFromBytes(r.name), r.record)), r.restored) << r.name;
    const struct {
        const char* name;
        const char* compressed;
    } compressing[] = {
        {"caf\xe9.JPG", "caf\xe9.tvk"},
        {"line\nbreak.jpeg", "line\nbreak.tvk"},
        {"caf\xe9", "caf\xe9.tvk"},
    };
    for (const auto& c : compressing)
        EXPECT_EQ(TVPathBytes(TVWindowCompressedName(TVPathFromBytes(c.name))), c.compressed) << c.name;
}

TEST(FolderScan, OutputRootNaming) {
    TempDir tmp;
    const std::string t = tmp.path().string();
    struct Case {
        int mode;
        std::string folder, root;
    } cases[] = {
        {0, t + "/photos", t + "/photos_compressed"},
        {0, t + "/photos/", t + "/photos_compressed"},
        {1, t + "/photos", t + "/photos_uncompressed"},
        {0, t + "/photos/2013/../2014", t + "/photos/2014_compressed"},
        {0, "/", "/"},  // a bare volume keeps its name: outputs go next to inputs
    };
    for (const Case& c : cases)
        EXPECT_EQ(U(TVDirTreeThread::OutputRootFor(c.mode, c.folder)), c.root) << c.folder;
#ifndef _WIN32
    // A relative root is taken from the current folder, so "." names a real folder.
    const fs::path here = fs::current_path();
    fs::current_path(tmp.path());
    fs::create_directories(tmp / "rel");
    const std::string dot = U(TVDirTreeThread::OutputRootFor(0, "."));
    const std::string rel = U(TVDirTreeThread::OutputRootFor(0, "rel"));
    fs::current_path(here);
    EXPECT_EQ(fs::path(dot).filename().string(), tmp.path().filename().string() + "_compressed");
    EXPECT_EQ(rel, (fs::canonical(tmp.path()) / "rel_compressed").string());
#endif
}

TEST(FolderScan, WalksDepthFirst) {
    TempDir tmp;
    const fs::path r = tmp / "r";
    for (const char* d : {"s1/deep", "s2", "s3/x/y"}) fs::create_directories(r / d);
    for (const char* f : {"f1.jpg", "f2.jpg", "s1/p.jpg", "s1/q.jpg", "s1/deep/u.jpg", "s2/v.jpg", "s2/w.jpg",
                          "s3/x/y/z.jpg", "s3/t.jpg"})
        write_file(r / f, kJpeg);
    const Pairs pairs = Scan(0, r);
    ASSERT_EQ(pairs.size(), 9u);
    // Each folder's files, with those of its subfolders, form one unbroken
    // stretch of the sequence: a subfolder is finished before its parent goes on.
    for (const char* folder : {"s1", "s1/deep", "s2", "s3", "s3/x"}) {
        // The closing slash keeps s1 from also matching a sibling whose name merely starts with
        // s1.
        const std::string prefix = (r / folder).string() + "/";
        std::vector<size_t> at;
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].first.rfind(prefix, 0) == 0) at.push_back(i);
        // Fatal, because front() and back() below need at least one element.
        ASSERT_FALSE(at.empty()) << folder;
        // The three files under s1 might sit at 2, 3 and 4: 4 - 2 + 1 = 3, the number found. With
        // a foreign file between them, at 2, 3 and 5, the span is 4 and the check fails.
        EXPECT_EQ(at.back() - at.front() + 1, at.size()) << folder << " is not walked in one piece";
    }
}

TEST(FolderScan, LeavesHiddenEntriesOut) {
    TempDir tmp;
    const fs::path r = tmp / "r";
    fs::create_directories(r / ".hidden");
    fs::create_directories(r / "seen");
    write_file(r / ".secret.jpg", kJpeg);
    // The file's own name is an ordinary one, so only its folder's leading dot can keep it out.
    write_file(r / ".hidden" / "inside.jpg", kJpeg);
    write_file(r / "seen" / "ok.jpg", kJpeg);
    const Pairs pairs = Scan(0, r);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, (r / "seen" / "ok.jpg").string());
}

TEST(FolderScan, EmptyOrMissingFoldersEndNormally) {
    TempDir tmp;
    fs::create_directories(tmp / "empty" / "also-empty");
    EXPECT_TRUE(Scan(0, tmp / "empty").empty());
    // Scan also expects Start to succeed, so a missing root is not a failed start but a scan that
    // ends without pairs.
    EXPECT_TRUE(Scan(0, tmp / "missing").empty());
}

#ifndef _WIN32

TEST(FolderScan, LinksBackIntoTheTreeDoNotLoop) {
    TempDir tmp;
    const fs::path r = tmp / "r";
    fs::create_directories(r / "a" / "b");
    write_file(r / "top.jpg", kJpeg);
    write_file(r / "a" / "b" / "deep.jpg", kJpeg);
    fs::create_directory_symlink(r, r / "a" / "b" / "up");  // back to the root
    fs::create_directory_symlink(r / "a", r / "a" / "self");   // to its own folder
    fs::create_directory_symlink(tmp / "r", r / "loop2");
    const Pairs pairs = Scan(0, r);
    std::map<std::string, int> seen;
    // A file may be reached through a link, so paths are resolved first; otherwise r/top.jpg and
    // r/loop2/top.jpg would count as two files.
    for (const auto& p : pairs) ++seen[fs::canonical(p.first).string()];
    EXPECT_EQ(seen.size(), 2u);
    for (const auto& [path, count] : seen) EXPECT_EQ(count, 1) << path;
}

// A link to a folder is not walked, wherever it leads (out of the tree
// too); a link to a file is that file. With a namer the outputs take its
// names, and the scan counts what it found of either kind.
TEST(FolderScan, LinksToFoldersAreNotFollowed) {
    TempDir tmp;
    const fs::path r = tmp / "r";
    fs::create_directories(r / "sub");
    fs::create_directories(tmp / "outside");
    write_file(r / "sub" / "in.JPG", kJpeg);
    write_file(r / "sub" / "other.tvk", kTvk);
    write_file(tmp / "outside" / "far.jpg", kJpeg);
    fs::create_directory_symlink(tmp / "outside", r / "away");
    fs::create_symlink(tmp / "outside" / "far.jpg", r / "link.jpg");
    TVDirTreeThread scan;
    scan.SetOutputNamer([](const fs::path& in, const fs::path& folder) {
        return folder / (in.filename().string() + ".tvk");
    });
    Pairs pairs;
    scan.SetPairSink([&](const fs::path& in, const fs::path& out) { pairs.emplace_back(U(in), U(out)); });
    scan.Scan(0, r);
    const fs::path root = tmp / "r_compressed";
    EXPECT_EQ(Sorted(pairs), Sorted({{(r / "link.jpg").string(), (root / "link.jpg.tvk").string()},
                                     {(r / "sub" / "in.JPG").string(), (root / "sub" / "in.JPG.tvk").string()}}));
    EXPECT_EQ(scan.FoundCount(), 2u);
    EXPECT_EQ(scan.OtherKindCount(), 1u);
}

TEST(FolderScan, UnreadableFolderIsSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir tmp;
    const fs::path r = tmp / "r";
    fs::create_directories(r / "locked");
    write_file(r / "ok.jpg", kJpeg);
    write_file(r / "locked" / "hidden.jpg", kJpeg);
    fs::permissions(r / "locked", fs::perms::none);
    const Pairs pairs = Scan(0, r);
    // Given back before the fatal check, which could leave the test early, so that the TempDir can
    // still be cleared.
    fs::permissions(r / "locked", fs::perms::owner_all);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, (r / "ok.jpg").string());
}

#endif  // _WIN32

}  // namespace

namespace {

#ifndef _WIN32

// What the scan cannot read is reported with the reason, never left out in
// silence; odd names are found byte for byte; temporary files of outputs
// being written are not inputs.
TEST(FolderScan, ReportsWhatItCannotReadAndTakesEveryName) {
    TempDir tmp;
    const fs::path r = tmp / "r";
    fs::create_directories(r);
    write_file(r / "caf\xe9.jpg", kJpeg);
    write_file(r / ".x.tvk.tarvik-abc123.tmp", kJpeg);
    fs::create_symlink(tmp / "nowhere.jpg", r / "dangling.jpg");

    TVDirTreeThread scan;
    ASSERT_TRUE(scan.Start(0, r));
    ASSERT_TRUE(WaitFor([&] { return !scan.IsRunning(); }));
    scan.Wait();
    Pairs pairs;
    fs::path a, b;
    while (scan.GetNextPair(a, b)) pairs.emplace_back(U(a), U(b));
    std::vector<std::pair<std::string, std::string>> problems;
    std::string reason;
    while (scan.GetNextProblem(a, reason)) problems.emplace_back(U(a), reason);

    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, (r / "caf\xe9.jpg").string());
    EXPECT_EQ(pairs[0].second, (tmp / "r_compressed" / "caf\xe9.tvk").string());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].first, (r / "dangling.jpg").string());
    EXPECT_EQ(problems[0].second, "No such file or directory");

    // A folder that is not there is a problem too.
    TVDirTreeThread missing;
    ASSERT_TRUE(missing.Start(0, tmp / "gone"));
    ASSERT_TRUE(WaitFor([&] { return !missing.IsRunning(); }));
    missing.Wait();
    EXPECT_TRUE(missing.GetNextProblem(a, reason));
    EXPECT_EQ(U(a), (tmp / "gone").string() + "/");
}

#endif  // _WIN32

}  // namespace
