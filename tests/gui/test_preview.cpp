// The preview thread serves the latest request only; the canvas fits the
// picture into its area.
#include <cstdlib>
#include <string>

#include <atomic>
#include <mutex>

#include <wx/dcmemory.h>
#include <wx/frame.h>

#include "gui_test_support.h"

namespace gui_test {
namespace {

// Records what the thread loads; the first load waits until released.
class WatchedPreviewThread : public PreviewGeneratorThread {
public:
    // Guards loads, which the preview thread appends to while the test reads it.
    std::mutex m;
    std::vector<std::string> loads;
    // Set by the test and polled by the preview thread, hence atomic. It stays true once set.
    std::atomic<bool> release{false};
    // Tests that want no waiting clear this before Start, so the thread cannot reach the first
    // load too early.
    std::atomic<bool> holdFirst{true};

    // Setting release comes first: Stop joins the thread, and a load still held in LoadPicture
    // would never return. This also covers a test that leaves early through a failed ASSERT.
    ~WatchedPreviewThread() override {
        release = true;
        Stop();  // before this class goes: the thread calls LoadPicture
    }

    // Returns a copy made under the lock, so the caller can compare it while the thread goes on
    // loading.
    std::vector<std::string> Loads() {
        std::lock_guard<std::mutex> g(m);
        return loads;
    }

protected:
    // Runs on the preview thread in place of real decoding. The path is recorded before any
    // waiting, so a test can tell that a load has begun while it is still held.
    bool LoadPicture(const wxString& path, wxImage& picture) override {
        {
            // The lock covers only this block. Holding it through the wait below would block
            // Loads(), and the test could never get as far as setting release.
            std::lock_guard<std::mutex> g(m);
            loads.push_back(ToStd(path));
        }
        // The exchange returns the old value and clears the flag in one step, so just one load is
        // held.
        if (holdFirst.exchange(false)) {
            while (!release) wxMilliSleep(2);
        }
        // Comes after the recording, so a test can wait for the failed load by its count.
        if (path == wxT("bad")) return false;
        picture = wxImage(4, 2);
        return true;
    }
};

TEST(PreviewThread, ServesOnlyTheLatestRequest) {
    WatchedPreviewThread thread;
    ASSERT_TRUE(thread.Start());
    thread.RequestPreview(wxT("1"));
    // Request "1" must be loading before the others come in; otherwise it could be replaced unseen
    // and the list of loads would lack it.
    ASSERT_TRUE(PumpUntil([&] { return thread.Loads().size() == 1; }));
    thread.RequestPreview(wxT("2"));
    // Replaces "2" while the thread is still held in "1", so "2" must never reach LoadPicture.
    thread.RequestPreview(wxT("3"));
    thread.release = true;
    wxImage picture;
    wxString path;
    std::vector<std::string> taken;
    // Whether the outdated picture "1" is handed out is left open; the loop goes on until "3"
    // arrives.
    ASSERT_TRUE(PumpUntil([&] {
        if (thread.TakePreview(picture, path)) taken.push_back(ToStd(path));
        return !taken.empty() && taken.back() == "3";
    }));
    EXPECT_EQ(thread.Loads(), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(picture.IsOk());
    EXPECT_EQ(picture.GetWidth(), 4);
    EXPECT_FALSE(thread.TakePreview(picture, path));  // handed out once
    thread.Stop();
}

TEST(PreviewThread, CancelThrowsAwayThePictureInTheMaking) {
    WatchedPreviewThread thread;
    thread.holdFirst = false;
    ASSERT_TRUE(thread.Start());
    thread.RequestPreview(wxT("a"));
    // Shows only that the load has begun. The cancel may meet it unfinished or just published, and
    // nothing may be handed out in either case.
    ASSERT_TRUE(PumpUntil([&] { return thread.Loads().size() == 1; }));
    thread.CancelPreview();
    // Gives the thread time to publish the cancelled picture if it wrongly would.
    wxMilliSleep(50);
    wxImage picture;
    wxString path;
    EXPECT_FALSE(thread.TakePreview(picture, path));
    EXPECT_FALSE(thread.TakePreview(picture, path));
    // A failed load publishes nothing.
    thread.RequestPreview(wxT("bad"));
    ASSERT_TRUE(PumpUntil([&] { return thread.Loads().size() == 2; }));
    wxMilliSleep(50);
    EXPECT_FALSE(thread.TakePreview(picture, path));
    thread.RequestPreview(wxT("b"));
    // After a cancel and a failed load the thread must still serve new requests.
    ASSERT_TRUE(PumpUntil([&] { return thread.TakePreview(picture, path); }));
    EXPECT_EQ(ToStd(path), "b");
    thread.Stop();  // wakes the waiting thread and joins it
    thread.Stop();  // a second stop is harmless
}

TEST(PreviewThread, LoadsNothingFromFilesOfNoKnownKind) {
    tarvik_test::TempDir dir;
    tarvik_test::write_file(dir / "text.jpg", {'h', 'i'});
    // Begins with the JPEG marker but has no usable content, so it passes a look at the first
    // bytes and has to fail in decoding. The TVK file below does the same for its kind.
    tarvik_test::write_file(dir / "broken.jpg", {0xFF, 0xD8, 0x00, 0x01});
    tarvik_test::write_file(dir / "broken.tvk", {'J', 'S', 0x00});
    wxImage picture;
    // missing.jpg is never written, which covers a file that cannot be opened.
    for (const char* name : {"text.jpg", "broken.jpg", "broken.tvk", "missing.jpg"}) {
        EXPECT_FALSE(PreviewGeneratorThread::LoadPreviewImage(wxString::FromUTF8((dir / name).string()), picture))
            << name;
    }
}

TEST(PreviewCanvas, FittedSize) {
    const struct {
        wxSize client, picture, expected;
    } rows[] = {
        {{400, 400}, {4000, 3000}, {400, 300}},
        {{400, 400}, {100, 50}, {400, 200}},
        {{400, 400}, {50, 100}, {200, 400}},
        {{300, 200}, {300, 200}, {300, 200}},
        {{1000, 1}, {10, 20}, {0, 1}},  // too thin to draw
        {{0, 300}, {100, 100}, {0, 0}},
        {{300, 0}, {100, 100}, {0, 0}},
        {{300, 300}, {0, 0}, {0, 0}},
    };
    for (const auto& r : rows) {
        // The smaller of the two ratios decides, and small pictures grow too: 4000 x 3000 in 400 x
        // 400 takes min(0.1, 0.133) and gives 400 x 300, while 100 x 50 grows fourfold. For 10 x
        // 20 in 1000 x 1 the factor is 1/20, and the width of 0.5 becomes 0.
        wxSize got = PreviewCanvas::FittedSize(r.client, r.picture);
        EXPECT_EQ(got, r.expected) << r.client.x << "x" << r.client.y << " / " << r.picture.x << "x"
                                   << r.picture.y;
    }
}

TEST(PreviewCanvas, DrawsTheFittedPictureAtTheTopLeft) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxT("canvas"));
    auto* canvas = new PreviewCanvas(frame);
    canvas->SetBackgroundColour(*wxBLUE);
    wxImage red(40, 20);
    red.SetRGB(wxRect(0, 0, 40, 20), 255, 0, 0);

    // Draws into a bitmap filled with green, a colour neither the canvas nor the picture has, so a
    // spot that Draw leaves out shows up in the comparisons.
    auto render = [&](const wxSize& client) {
        wxBitmap bitmap(100, 100, 24);
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxGREEN_BRUSH);
        dc.Clear();
        canvas->Draw(dc, client);
        // The bitmap has to be released from the DC before its pixels are read.
        dc.SelectObject(wxNullBitmap);
        return bitmap.ConvertToImage();
    };
    auto colour = [](const wxImage& img, int x, int y) {
        return std::vector<int>{img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y)};
    };
    const std::vector<int> redC{255, 0, 0}, blueC{0, 0, 255};

    EXPECT_FALSE(canvas->HasImage());
    wxImage empty = render(wxSize(100, 100));
    EXPECT_EQ(colour(empty, 10, 10), blueC);

    canvas->SetImage(red);
    EXPECT_TRUE(canvas->HasImage());
    wxImage drawn = render(wxSize(100, 100));  // 40 x 20 grows to 100 x 50
    // This point and the next lie just inside opposite corners of the 100 x 50 area, clear of any
    // blending at its edges.
    EXPECT_EQ(colour(drawn, 2, 2), redC);
    EXPECT_EQ(colour(drawn, 97, 47), redC);
    // Below the picture. Centred, it would cover rows 25 to 75 and this point would be red.
    EXPECT_EQ(colour(drawn, 50, 60), blueC);
    EXPECT_EQ(colour(drawn, 50, 97), blueC);

    wxImage none = render(wxSize(0, 100));  // no area: background only, no crash
    EXPECT_EQ(colour(none, 10, 10), blueC);

    canvas->ClearImage();
    EXPECT_FALSE(canvas->HasImage());
    EXPECT_EQ(colour(render(wxSize(100, 100)), 10, 10), blueC);
    // Destroy only schedules the deletion, and the canvas goes with its parent; the pumping
    // afterwards lets it happen within this test.
    frame->Destroy();
    PumpFor(20);
}

// The picture is drawn at the device's resolution: a pattern of one-pixel
// stripes, as wide as the pane is in device pixels, keeps every stripe at a
// scale factor of 2 as at 1. The window's own factor is checked too: the
// test runs once more with GDK_SCALE=2.
TEST(PreviewCanvas, DrawsAtTheDevicesResolution) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxT("canvas"));
    auto* canvas = new PreviewCanvas(frame);
    frame->Show();
    // The window has to be on screen before its own scale factor is asked for.
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    const char* env = std::getenv("GDK_SCALE");
    if (env && std::string(env) == "2") {
        EXPECT_EQ(canvas->GetContentScaleFactor(), 2.0);
    }

    const wxSize pane(120, 80);
    // The third value is the window's own factor and may repeat one of the first two.
    for (double scale : {1.0, 2.0, canvas->GetContentScaleFactor()}) {
        SCOPED_TRACE(scale);
        // Device pixels: at a factor of 2 the 120 x 80 pane needs a picture of 240 x 160.
        const int w = int(pane.x * scale), h = int(pane.y * scale);
        wxImage stripes(w, h);
        for (int x = 0; x < w; ++x) {
            const unsigned char v = x % 2 ? 255 : 0;
            stripes.SetRGB(wxRect(x, 0, 1, h), v, v, v);
        }
        canvas->SetImage(stripes);
        wxBitmap bitmap;
        // Takes the size in logical units, so the bitmap has pane times scale pixels while Draw
        // still gets the plain pane size.
        ASSERT_TRUE(bitmap.CreateWithDIPSize(pane, scale, 24));
        {
            // The block ends the DC, and with it its hold on the bitmap, before the conversion
            // below.
            wxMemoryDC dc(bitmap);
            canvas->Draw(dc, pane);
        }
        const wxImage drawn = bitmap.ConvertToImage();
        ASSERT_EQ(drawn.GetWidth(), w);
        int sharp = 0;
        // Along the middle row, neighbouring stripes differ by 255 when kept and by much less when
        // blurred; 150 separates the two.
        for (int x = 1; x < w; ++x) sharp += std::abs(drawn.GetRed(x, h / 2) - drawn.GetRed(x - 1, h / 2)) > 150;
        // At a width of 240 this asks for 215 of 239 edges. A picture shrunk to 120 columns and
        // doubled again would have at most 119.
        EXPECT_GE(sharp, (w - 1) * 9 / 10) << "of " << w - 1 << " stripe edges";
    }
    frame->Destroy();
    PumpFor(20);
}

}  // namespace
}  // namespace gui_test
