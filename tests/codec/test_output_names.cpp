// The names of outputs: the tool's ".tvk" appended and removed again, the
// window's extension replaced, and the restored name of a file without the
// tag's name record.
#include "intake/output_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OutputNames, ToolAndWindowCompressedNames) {
    struct Case {
        const char* jpeg;
        const char* tool;
        const char* window;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG.tvk", "IMG_0001.tvk"},
        {"a.jpeg", "a.jpeg.tvk", "a.tvk"},
        {"noext", "noext.tvk", "noext.tvk"},
        {"u.jpg.bak", "u.jpg.bak.tvk", "u.jpg.tvk"},
        {"my photo.JPE", "my photo.JPE.tvk", "my photo.tvk"},
        {"dir.d/noext", "dir.d/noext.tvk", "dir.d/noext.tvk"},
        {".hidden", ".hidden.tvk", ".hidden.tvk"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool_compressed_name(c.jpeg), c.tool) << c.jpeg;
        EXPECT_EQ(window_compressed_name(c.jpeg), c.window) << c.jpeg;
    }
}

TEST(OutputNames, RestoredNames) {
    struct Case {
        const char* tvk;
        bool record;
        const char* restored;
        bool gained;
    };
    const Case cases[] = {
        // With the record: exactly ".tvk" off, whatever is left.
        {"IMG_0001.JPG.tvk", true, "IMG_0001.JPG", false},
        {"noext.tvk", true, "noext", false},
        {"u.jpg.bak.tvk", true, "u.jpg.bak", false},
        {"my photo.JPE.TVK", true, "my photo.JPE", false},
        {"dir.d/a.jpeg.tvk", true, "dir.d/a.jpeg", false},
        // Without: a JPEG suffix left over is kept, else ".jpg" is added.
        {"x.tvk", false, "x.jpg", true},
        {"IMG_0001.JPG.tvk", false, "IMG_0001.JPG", false},
        {"a.jfif.tvk", false, "a.jfif", false},
        {"u.jpg.bak.tvk", false, "u.jpg.bak.jpg", true},
        {"noext.tvk", false, "noext.jpg", true},
        // A name without ".tvk": its extension replaced, record or not.
        {"x.bin", false, "x.jpg", true},
        {"x.bin", true, "x.jpg", true},
        {"x", false, "x.jpg", true},
        {"x.jpg", false, "x.jpg", false},
        {"dir.d/x", false, "dir.d/x.jpg", true},
        // ".tvk" alone is a hidden file's whole name, not a suffix.
        {".tvk", true, ".tvk.jpg", true},
        {"dir/.tvk", false, "dir/.tvk.jpg", true},
    };
    for (const Case& c : cases) {
        bool gained = !c.gained;
        EXPECT_EQ(restored_name(c.tvk, c.record, &gained), c.restored) << c.tvk << " record " << c.record;
        EXPECT_EQ(gained, c.gained) << c.tvk << " record " << c.record;
    }
}

TEST(OutputNames, RoundTripOfTheToolsNamesIsExact) {
    for (const char* name : {"IMG_0001.JPG", "a.jpeg", "noext", "u.jpg.bak", "my photo.JPE", "x.tvk", "\xff\xfe.jpg"})
        EXPECT_EQ(restored_name(tool_compressed_name(name), true), name);
}

TEST(OutputNames, JpegSuffixes) {
    for (const char* yes : {"a.jpg", "a.JPG", "a.jpeg", "a.Jpe", "a.JFIF", "b.tvk.jpg"}) EXPECT_TRUE(has_jpeg_suffix(yes)) << yes;
    for (const char* no : {"a.jpgx", "a.tvk", "jpg", ".jpg", "d.jpg/x", "a.jp"}) EXPECT_FALSE(has_jpeg_suffix(no)) << no;
}

}  // namespace
