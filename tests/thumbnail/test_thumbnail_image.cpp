// The thumbnail handler's pictures: the decoder's scale for an asked size,
// the fitted sizes of pictures of every kind, the pixels against djpeg's
// own decoding at the same scale, and refusals of what is no TVK stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shellext/thumbnail_image.h"
#include "tarvik.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The result is copied into a vector before tarvik_free gives the library's buffer back, and the
// handle goes last because the failure text is read from it. A failed call is recorded without
// stopping the test; out and size start as null and zero, so the vector comes out empty if the
// call left them alone.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& jpeg) {
    tarvik_handle* h = tarvik_create();
    void* out = nullptr;
    size_t size = 0;
    EXPECT_EQ(tarvik_compress(h, jpeg.data(), jpeg.size(), &out, &size, nullptr), TARVIK_OK) << tarvik_last_message(h);
    std::vector<uint8_t> tvk(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    tarvik_free(out);
    tarvik_destroy(h);
    return tvk;
}

fs::path Case(const char* name) { return fs::path(TARVIK_GOLDEN_CASES) / name; }

// The scale counts eighths. The rows fit one rule: the smallest count whose share of the longer
// edge, rounded up, reaches the side, with 8 as the ceiling. For 512 at 64, one eighth gives
// exactly 64, while 65 already needs two; for 100 at 13, one eighth is 12.5, rounded up to 13, and
// 14 needs two.
TEST(ThumbnailScale, SmallestEighthsThatCoverTheSide) {
    const struct {
        unsigned width, height, side, scale;
    } rows[] = {
        {512, 384, 128, 2}, {512, 384, 100, 2}, {512, 384, 64, 1},  {512, 384, 65, 2},
        {384, 512, 192, 3}, {512, 384, 512, 8}, {512, 384, 900, 8}, {100, 50, 13, 1},
        {100, 50, 14, 2},   {7, 3, 1, 1},       {1, 1, 256, 8},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(TVThumbnailScale(r.width, r.height, r.side), r.scale)
            << r.width << "x" << r.height << " at " << r.side;
    }
}

// Every kind of picture fits the square, the longer edge at the asked size
// (or the picture's own, never enlarged).
TEST(Thumbnail, FitsTheSquareForEveryKindOfPicture) {
    for (const char* name : {"gray_sequential.jpg", "cmyk_progressive.jpg", "progressive_refined_420.jpg",
                             "sampling_4x1.jpg", "two_components.jpg", "restart_7_optimized.jpg"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> tvk = Compress(tarvik_test::read_file(Case(name)));
        TVThumbnail whole;
        std::string wholeError;
        // A side far above the picture's own size yields its full dimensions, since pictures are
        // not enlarged; they serve as the reference for the sizes below.
        ASSERT_TRUE(TVMakeThumbnail(tvk.data(), tvk.size(), 100000, whole, wholeError)) << wholeError;
        const unsigned own = std::max(whole.width, whole.height);
        // The smallest side asked below is 16, so a picture no larger than that would never be
        // shrunk and the test would prove little.
        ASSERT_GT(own, 16u);
        // A picture whose longer edge is 100 must give 16, 23, 37 and 96 for the first four sides,
        // then 100 for 4000.
        for (unsigned side : {16u, 23u, 37u, 96u, 4000u}) {
            TVThumbnail picture;
            std::string error;
            ASSERT_TRUE(TVMakeThumbnail(tvk.data(), tvk.size(), side, picture, error)) << side << ": " << error;
            // Three bytes a pixel, with no padding at the ends of rows.
            EXPECT_EQ(picture.rgb.size(), size_t(picture.width) * picture.height * 3);
            const unsigned longer = std::max(picture.width, picture.height);
            EXPECT_EQ(longer, std::min(side, own)) << side;
        }
    }
}

// At a size one of the decoder's scales gives, the pixels are djpeg's.
TEST(Thumbnail, PixelsAreThoseOfDjpegAtTheSameScale) {
    // A non-zero status from the shell means that djpeg cannot be run, and the test is skipped,
    // not failed.
    if (std::system("djpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
    tarvik_test::TempDir dir;
    const fs::path jpeg = Case("progressive_refined_420.jpg");
    const std::vector<uint8_t> tvk = Compress(tarvik_test::read_file(jpeg));
    TVThumbnail full;
    std::string error;
    ASSERT_TRUE(TVMakeThumbnail(tvk.data(), tvk.size(), 100000, full, error)) << error;
    // Adding 7 rounds the division up, as the decoder rounds scaled edges: a longer edge of 100
    // gives 307 / 8 = 38. Two eighths would give only 25, so the scale chosen is 3 and the decoded
    // picture already has the asked size, with no resampling to blur the comparison.
    const unsigned side = (std::max(full.width, full.height) * 3 + 7) / 8;  // the 3/8 scale
    TVThumbnail picture;
    ASSERT_TRUE(TVMakeThumbnail(tvk.data(), tvk.size(), side, picture, error)) << error;
    const fs::path ppm = dir / "ref.ppm";
    const std::string cmd = "djpeg -scale 3/8 -ppm -outfile '" + ppm.string() + "' '" + jpeg.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<uint8_t> ref = tarvik_test::read_file(ppm);
    // Comparing the whole PPM header checks width, height and sample depth at once, before any
    // pixel is looked at.
    const std::string header = "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    ASSERT_GE(ref.size(), header.size());
    ASSERT_EQ(std::string(ref.begin(), ref.begin() + long(header.size())), header);
    // Equal lengths keep the index into ref within bounds in the loop below.
    ASSERT_EQ(ref.size() - header.size(), picture.rgb.size());
    int worst = 0;
    for (size_t i = 0; i < picture.rgb.size(); ++i)
        worst = std::max(worst, std::abs(int(picture.rgb[i]) - int(ref[header.size() + i])));
    // A sample may differ from djpeg's by one level; the largest difference over all samples
    // decides.
    EXPECT_LE(worst, 1);
}

// A refusal has three parts, checked for each row: a false result, a message, and no pixels left
// in the picture.
TEST(Thumbnail, RefusesWhatIsNoWholeTvkStream) {
    const std::vector<uint8_t> jpeg = tarvik_test::read_file(Case("gray_sequential.jpg"));
    const std::vector<uint8_t> tvk = Compress(jpeg);
    std::vector<uint8_t> cut(tvk.begin(), tvk.begin() + long(tvk.size() / 2));
    std::vector<uint8_t> noise(4000, 0x5A);
    noise[0] = 'J';
    noise[1] = 'S';
    const struct {
        const char* what;
        // The rows refer to the vectors above without copying them, so those must outlive the
        // table.
        const std::vector<uint8_t>& bytes;
        unsigned side;
    } rows[] = {{"a JPEG stream", jpeg, 64}, {"half a TVK stream", cut, 64}, {"made-up TVK bytes", noise, 64},
                {"no size", tvk, 0}};
    // The last row passes a complete stream with side 0, so only the size can be the cause of its
    // refusal.
    for (const auto& r : rows) {
        TVThumbnail picture;
        std::string error;
        EXPECT_FALSE(TVMakeThumbnail(r.bytes.data(), r.bytes.size(), r.side, picture, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
        EXPECT_TRUE(picture.rgb.empty()) << r.what;
    }
}

}  // namespace
