// Runs over real JPEG files from the corpus (TARVIK_CORPUS): compression
// ends with the TVK sizes in column 2 and restoring gives the files back;
// files under reject/ never convert; previews of JPEG and TVK files; remote
// runs that end by closing the window. Also the screenshot scene.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/utils.h>

#include "gui_test_support.h"
#include "intake/file_type.h"

namespace gui_test {
namespace {

namespace fs = std::filesystem;

// Paths are handed over as UTF-8, so non-ASCII names do not depend on the locale. Bytes that are
// not valid UTF-8 would give an empty wxString.
wxString Str(const fs::path& p) { return wxString::FromUTF8(p.string()); }

// A few small accepted files of the corpus, copied into `dir`.
std::vector<fs::path> SmallCorpusFiles(const tarvik_test::TempDir& dir, size_t count, uintmax_t maxBytes,
                                      uintmax_t minBytes = 600) {
    std::vector<fs::path> out;
    for (const auto& f : tarvik_test::corpus_files()) {
        if (f.reject || out.size() >= count) continue;
        std::error_code ec;
        const uintmax_t size = fs::file_size(f.path, ec);
        if (ec || size > maxBytes || size < minBytes) continue;
        if (TVFileType::GetFileType(f.path) != JpegFile) continue;
        std::string name = f.name;
        for (char& c : name) c = c == '/' ? '_' : c;
        fs::copy_file(f.path, dir / name);
        out.push_back(dir / name);
    }
    return out;
}

// Every accepted file of the corpus, copied into `dir`.
std::vector<fs::path> AllCorpusFiles(const tarvik_test::TempDir& dir) {
    return SmallCorpusFiles(dir, SIZE_MAX, UINTMAX_MAX, 0);
}

class CorpusRunTest : public FrameTest {
protected:
    // Compresses the files from the compression list (verified), then
    // restores the TVK files from the decompression list into a folder of
    // their own, and compares them with the originals byte for byte.
    void CompressThenRestore(const tarvik_test::TempDir& dir, const std::vector<fs::path>& inputs, long ms) {
        wxArrayString jpegs;
        for (const auto& p : inputs) jpegs.Add(Str(p));
        frame->AddChoosingPage(jpegs);
        ASSERT_EQ(List(true)->GetItemCount(), long(inputs.size()));
        static_cast<wxCheckBox*>(Control(ID_VERIFY))->SetValue(true);
        Click(ID_COMPRESS);
        ASSERT_TRUE(WaitForRun(ms));
        const std::vector<std::string> status = Column(true, 2);
        for (size_t row = 0; row < inputs.size(); ++row) {
            const fs::path input = fs::path(ToStd(frame->GetEntryPath(true, long(row))));
            fs::path tvk = input;
            tvk.replace_extension(".tvk");
            ASSERT_TRUE(fs::exists(tvk)) << input << ": " << status[row];
            EXPECT_EQ(status[row], ToStd(wxFileName::GetHumanReadableSize(wxULongLong(fs::file_size(tvk)),
                                                                          wxT("Not available"), 1,
                                                                          wxSIZE_CONV_TRADITIONAL)));
            EXPECT_LT(fs::file_size(tvk), fs::file_size(input));
        }
        PumpFor(100);
        EXPECT_EQ(hook.seen.size(), 0u);  // no failures, no summary

        fs::create_directory(dir / "restored");
        wxArrayString tvks;
        for (const auto& p : inputs) tvks.Add(Str(fs::path(p).replace_extension(".tvk")));
        frame->AddChoosingPage(tvks);
        ASSERT_EQ(Notebook()->GetSelection(), 1);
        ASSERT_EQ(List(false)->GetItemCount(), long(inputs.size()));
        Choose(ID_DECOMPRESSION_PLACEMENT, 1);
        static_cast<wxDirPickerCtrl*>(Control(ID_DECOMPRESSION_FOLDER))->SetPath(Str(dir / "restored"));
        Click(ID_DECOMPRESS);
        ASSERT_TRUE(WaitForRun(ms));
        for (const auto& p : inputs) {
            const fs::path back = dir / "restored" / fs::path(p).replace_extension(".jpg").filename();
            ASSERT_TRUE(fs::exists(back)) << back;
            EXPECT_EQ(tarvik_test::read_file(back), tarvik_test::read_file(p)) << p;
        }
        for (const auto& s : Column(false, 2)) EXPECT_EQ(s.find("Error"), std::string::npos) << s;
        PumpFor(100);
        EXPECT_EQ(hook.seen.size(), 0u);
    }
};

TEST_F(CorpusRunTest, CompressThenRestoreGivesTheFilesBack) {
    tarvik_test::TempDir dir;
    const auto inputs = SmallCorpusFiles(dir, 4, 200000);
    if (inputs.empty()) GTEST_SKIP() << "no corpus files";
    CompressThenRestore(dir, inputs, 60000);
}

// The whole corpus through the lists, as a user would drop it.
TEST_F(CorpusRunTest, WholeCorpusCompressedAndRestoredFromTheLists) {
    tarvik_test::TempDir dir;
    const auto inputs = AllCorpusFiles(dir);
    if (inputs.empty()) GTEST_SKIP() << "no corpus files";
    CompressThenRestore(dir, inputs, 600000);
}

TEST_F(CorpusRunTest, RejectFilesNeverConvert) {
    tarvik_test::TempDir dir;
    int added = 0;
    for (const auto& f : tarvik_test::corpus_files()) {
        if (!f.reject) continue;
        const wxString path = Str(f.path);
        const bool jpeg = TVFileType::GetFileType(f.path) == JpegFile;
        // A reject file that does not even begin like a JPEG file is refused
        // when added; the others fail when converted.
        EXPECT_EQ(frame->AddJpegEntry(path), jpeg) << f.name;
        added += jpeg;
    }
    if (added == 0) GTEST_SKIP() << "no reject files that begin like JPEG files";
    Choose(ID_COMPRESSION_PLACEMENT, 1);
    static_cast<wxDirPickerCtrl*>(Control(ID_COMPRESSION_FOLDER))->SetPath(Str(dir.path()));
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    for (const auto& s : Column(true, 2)) EXPECT_EQ(s.rfind("Error (", 0), 0u) << s;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) >= 1; }));
    EXPECT_EQ(ToStd(hook.seen.back().title), "Processing errors");
}

TEST_F(CorpusRunTest, SelectingARowShowsItsPreview) {
    tarvik_test::TempDir dir;
    const auto inputs = SmallCorpusFiles(dir, 2, 200000);
    if (inputs.empty()) GTEST_SKIP() << "no corpus files";
    for (const auto& p : inputs) ASSERT_TRUE(frame->AddJpegEntry(Str(p)));
    // Relies on the canvas being the last child added to the pane. If the layout changes, the cast
    // gives null and the assertion below stops the test.
    auto* canvas = dynamic_cast<PreviewCanvas*>(
        Control(ID_COMPRESSION_PREVIEW_PANE)->GetChildren().GetLast()->GetData());
    ASSERT_NE(canvas, nullptr);
    List(true)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // The picture arrives through the event loop, so it is waited for. Clearing it after the row
    // is deselected must happen at once, with no pumping in between.
    ASSERT_TRUE(PumpUntil([&] { return canvas->HasImage(); }));
    List(true)->SetItemState(0, 0, wxLIST_STATE_SELECTED);
    EXPECT_FALSE(canvas->HasImage());
}

TEST_F(CorpusRunTest, CleanRemoteRunClosesTheWindow) {
    tarvik_test::TempDir dir;
    const auto inputs = SmallCorpusFiles(dir, 2, 100000);
    if (inputs.empty()) GTEST_SKIP() << "no corpus files";
    for (const auto& p : inputs) ASSERT_TRUE(frame->AddJpegEntry(Str(p)));
    frame->RemoteCommand(5, Str(dir.path()));
    // FrameGone() comes first because `frame` must not be touched once the window is closed. The
    // second half ends the wait early when a message keeps the window open.
    ASSERT_TRUE(PumpUntil([&] { return FrameGone() || (!frame->IsRunActive() && hook.seen.size() > 0); }, 60000));
    if (!FrameGone()) {
        FAIL() << "the window stayed: " << ToStd(hook.seen[0].message);
    }
    for (const auto& p : inputs) EXPECT_TRUE(fs::exists(dir / "compressed" / fs::path(p).replace_extension(".tvk").filename()));
}

TEST_F(CorpusRunTest, ScannedFolderIsCompressedIntoItsMirror) {
    tarvik_test::TempDir dir;
    fs::create_directories(dir / "shots" / "day2");
    const auto inputs = SmallCorpusFiles(dir, 3, 100000);
    if (inputs.size() < 2) GTEST_SKIP() << "not enough corpus files";
    fs::rename(inputs[0], dir / "shots" / "one.jpg");
    // One file lies a level deeper and ends in .jpeg, to check that the mirror keeps subfolders
    // and that both extensions turn into .tvk.
    fs::rename(inputs[1], dir / "shots" / "day2" / "two.jpeg");
    frame->RemoteCommand(7, Str(dir / "shots"));
    // Scan and run must both be over: between them the run may not have started yet, and
    // IsRunActive() alone would look finished.
    ASSERT_TRUE(PumpUntil([&] { return FrameGone() || (!frame->IsScanActive() && !frame->IsRunActive() && hook.seen.size() > 0); }, 60000));
    if (!FrameGone()) {
        FAIL() << "the window stayed: " << ToStd(hook.seen[0].message);
    }
    EXPECT_TRUE(fs::exists(dir / "shots_compressed" / "one.tvk"));
    EXPECT_TRUE(fs::exists(dir / "shots_compressed" / "day2" / "two.tvk"));
}

TEST_F(CorpusRunTest, PageChangeWaitsForTheRunAndAbortEndsIt) {
    // The largest accepted file keeps the workers busy long enough.
    fs::path big;
    uintmax_t bigSize = 0;
    for (const auto& f : tarvik_test::corpus_files()) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(f.path, ec);
        if (!f.reject && !ec && size > bigSize && TVFileType::GetFileType(f.path) == JpegFile) {
            big = f.path;
            bigSize = size;
        }
    }
    if (bigSize < 1000000) GTEST_SKIP() << "no large corpus file";
    tarvik_test::TempDir dir;
    const unsigned jobs = wxThread::GetCPUCount() + 4;
    for (unsigned i = 0; i < jobs; ++i) {
        fs::create_symlink(big, dir / ("big" + std::to_string(i) + ".jpg"));
        ASSERT_TRUE(frame->AddJpegEntry(Str(dir / ("big" + std::to_string(i) + ".jpg"))));
    }
    Click(ID_COMPRESS);
    ASSERT_TRUE(frame->IsRunActive());
    Notebook()->SetSelection(1);
    PumpFor(100);
    EXPECT_EQ(Notebook()->GetSelection(), 0);
    Click(ID_ABORT_COMPRESSION);
    ASSERT_TRUE(WaitForRun(120000));
    // The jobs that no worker had taken were dropped: their rows stay empty
    // and nothing was written for them.
    int empty = 0;
    for (unsigned i = 0; i < jobs; ++i) {
        const std::string s = ToStd(List(true)->GetItemText(long(i), 2));
        if (s.empty()) {
            ++empty;
            EXPECT_FALSE(fs::exists(dir / ("big" + std::to_string(i) + ".tvk")));
        }
    }
    EXPECT_GE(empty, 1);
    Notebook()->SetSelection(1);
    EXPECT_EQ(Notebook()->GetSelection(), 1);
}

// Not a test: the scene of scripts/screenshots. Runs only when
// TARVIK_SCREENSHOT_DIR names the folder for the pictures: each page at
// start, during its run and after it (start-*.png, during-*.png,
// after-*.png), with a few corpus files and some slow-to-convert noise.
// A large photo for the preview: the corpus's smallest file of at least
// 2000 pixels across (from its manifest), else one made with ImageMagick.
fs::path LargePhoto(const tarvik_test::TempDir& dir) {
    std::ifstream manifest(tarvik_test::corpus_dir() / "MANIFEST.tsv");
    std::string line, best;
    uintmax_t bestBytes = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) f.push_back(cell);
        if (f.size() < 16 || f[0] == "file" || f[15] != "accept") continue;
        const uintmax_t bytes = std::strtoull(f[1].c_str(), nullptr, 10);
        const long width = std::strtol(f[6].c_str(), nullptr, 10);
        if (width >= 2000 && (best.empty() || bytes < bestBytes)) {
            best = f[0];
            bestBytes = bytes;
        }
    }
    const fs::path out = dir / "large_photo.jpg";
    std::error_code ec;
    if (!best.empty() && fs::copy_file(tarvik_test::corpus_dir() / best, out, ec)) return out;
    const std::string cmd = "convert -size 2400x1600 -seed 7 plasma:fractal -blur 0x2 -quality 90 '" +
                            out.string() + "'";
    if (wxExecute(wxString::FromUTF8(cmd), wxEXEC_SYNC) == 0 && fs::exists(out)) return out;
    return {};
}

TEST_F(CorpusRunTest, Screenshots) {
    const char* out = std::getenv("TARVIK_SCREENSHOT_DIR");
    if (!out || !*out) GTEST_SKIP() << "TARVIK_SCREENSHOT_DIR not set";
    fs::create_directories(out);
    auto shoot = [&](const std::string& name) {
        frame->Refresh();
        frame->Update();
        PumpFor(300);
        // The screen is read in device pixels; the window reports its place
        // in its own units.
        const double scale = frame->GetContentScaleFactor();
        const wxRect r = frame->GetScreenRect();
#if defined(__WXMSW__)
        // Under Wine the screen is read through the system's own screen
        // device, into a BMP file (the script makes PNG files of them).
        const std::string file = std::string(out) + "/" + name + ".bmp";
        wxBitmap shot(r.width, r.height, 24);
        {
            wxScreenDC screen;
            wxMemoryDC memory(shot);
            EXPECT_TRUE(memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y)) << name;
        }
        EXPECT_TRUE(shot.SaveFile(wxString::FromUTF8(file), wxBITMAP_TYPE_BMP)) << file;
        (void)scale;
#else
        const std::string file = std::string(out) + "/" + name + ".png";
        const std::string cmd = "import -window root -crop " + std::to_string(int(r.width * scale)) + "x" +
                                std::to_string(int(r.height * scale)) + "+" + std::to_string(int(r.x * scale)) +
                                "+" + std::to_string(int(r.y * scale)) + " +repage '" + file + "'";
        EXPECT_EQ(wxExecute(wxString::FromUTF8(cmd), wxEXEC_SYNC), 0) << cmd;
#endif
        std::printf("saved %s\n", file.c_str());
    };
    // The window as a user finds it: in front and focused (its title bar
    // active under a window manager, the list taking the keys).
    frame->Raise();
    List(true)->SetFocus();
    PumpUntil([&] { return frame->IsActive(); }, 3000);
    for (int page = 0; page < 2; ++page) {
        Notebook()->SetSelection(page);
        List(page == 0)->SetFocus();
        shoot(page == 0 ? "start-compression" : "start-decompression");
    }
    Notebook()->SetSelection(0);

    tarvik_test::TempDir dir;
    const fs::path large = LargePhoto(dir);
    if (!large.empty()) frame->AddJpegEntry(Str(large));
    // Two files that fail, so that the pictures show the reasons in the
    // list that the summary points to.
    frame->AddJpegEntry(MakeFile(dir, "broken_header.jpg", "\xFF\xD8", 4000));
    frame->AddJpegEntry(MakeFile(dir, "cut_short.jpg", "\xFF\xD8", 40));
    const auto inputs = SmallCorpusFiles(dir, 5, 400000, 20000);
    if (inputs.empty()) GTEST_SKIP() << "no corpus files";
    for (const auto& p : inputs) frame->AddJpegEntry(Str(p));
    // Enough slow files that the run is still going when the time left is
    // first shown.
    const unsigned slow = 2 * wxThread::GetCPUCount() + 4;
    for (unsigned i = 0; i < slow; ++i) {
        frame->AddJpegEntry(MakeJpeg(dir, "noise" + std::to_string(i) + ".jpg", 2400, 1600, true));
    }
    auto runAndShoot = [&](int id, const std::string& page) {
        Click(id);
        // A moment into the run, once the status bar has something to say.
        PumpUntil([&] { return !frame->IsRunActive() || frame->GetStatusBar()->GetStatusText(0).Contains(wxT("left")); },
                  60000);
        if (frame->IsRunActive()) shoot("during-" + page);
        ASSERT_TRUE(WaitForRun(120000));
        PumpFor(200);
    };
    runAndShoot(ID_COMPRESS, "compression");
    wxArrayString tvks;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().extension() == ".tvk") tvks.Add(Str(e.path()));
    }
    tvks.Sort();
    fs::create_directory(dir / "restored");
    if (!tvks.empty()) {
        frame->AddChoosingPage(tvks);
        Choose(ID_DECOMPRESSION_PLACEMENT, 1);
        static_cast<wxDirPickerCtrl*>(Control(ID_DECOMPRESSION_FOLDER))->SetPath(Str(dir / "restored"));
        runAndShoot(ID_DECOMPRESS, "decompression");
    }
    hook.seen.clear();
    for (int page = 0; page < 2; ++page) {
        Notebook()->SetSelection(page);
        PumpFor(300);
        wxListCtrl* list = List(page == 0);
        // The large photo's row (the first listed, or the first restored).
        long row = 0;
        for (long r = 0; r < list->GetItemCount(); ++r) {
            if (frame->GetEntryPath(page == 0, r).Contains(wxT("large_photo"))) row = r;
        }
        list->SetFocus();
        if (list->GetItemCount() > 0) {
            list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        }
        PumpUntil([&] { return Canvas(page == 0)->HasImage(); }, 20000);  // decoded, then handed over
        shoot(page == 0 ? "after-compression" : "after-decompression");
    }
}

}  // namespace
}  // namespace gui_test
