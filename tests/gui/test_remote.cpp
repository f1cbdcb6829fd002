// Remote commands: routing into a subfolder, page switches, scans and their
// runs, commands that arrive during a run, closing after remote work.
#include <wx/choice.h>
#include <wx/filepicker.h>

#include "app/path_util.h"
#include "gui_test_support.h"

namespace gui_test {
namespace {

namespace fs = std::filesystem;

using RemoteTest = FrameTest;

wxString Str(const fs::path& p) { return wxString::FromUTF8(p.string()); }

TEST_F(RemoteTest, RouteIntoSubfolderThenCompress) {
    tarvik_test::TempDir dir;
    ASSERT_TRUE(frame->AddJpegEntry(MakeFile(dir, "a.jpg", "\xFF\xD8", 100)));
    Notebook()->SetSelection(1);
    frame->RemoteCommand(5, Str(dir.path()));
    EXPECT_TRUE(frame->IsCloseWhenDone());
    EXPECT_TRUE(fs::is_directory(dir / "compressed"));
    EXPECT_EQ(Notebook()->GetSelection(), 0);  // its run shows on its own page
    EXPECT_EQ(static_cast<wxChoice*>(Control(ID_COMPRESSION_PLACEMENT))->GetSelection(), 1);
    EXPECT_TRUE(Control(ID_COMPRESSION_FOLDER)->IsEnabled());
    EXPECT_EQ(ToStd(static_cast<wxDirPickerCtrl*>(Control(ID_COMPRESSION_FOLDER))->GetPath()),
              (dir / "compressed").string());
    // The button press is posted: the run starts on the next turn of the loop.
    ASSERT_TRUE(PumpUntil([&] { return frame->IsRunActive(); }));
    ASSERT_TRUE(WaitForRun());
    // The made-up file fails: the summary is shown and the window stays.
    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) == 1; }));
    EXPECT_EQ(ToStd(hook.seen[0].title), "Processing errors");
    EXPECT_FALSE(frame->IsCloseWhenDone());
    PumpFor(100);
    EXPECT_FALSE(FrameGone());
}

TEST_F(RemoteTest, SubfolderThatCannotBeMadeIsReported) {
    tarvik_test::TempDir dir;
    const wxString bad[] = {Str(dir / "missing" / "deeper"), wxT("relative/folder"), wxString()};
    for (const wxString& folder : bad) {
        hook.seen.clear();
        frame->RemoteCommand(6, folder);
        ASSERT_EQ(hook.Count(wxT("message")), 1) << ToStd(folder);
        EXPECT_EQ(ToStd(hook.seen[0].title), "wxTarvik error");
        EXPECT_EQ(ToStd(hook.seen[0].message), "Could not create uncompressed folder");
        EXPECT_TRUE(hook.seen[0].style & wxICON_ERROR);
        EXPECT_EQ(static_cast<wxChoice*>(Control(ID_DECOMPRESSION_PLACEMENT))->GetSelection(), 0);
        EXPECT_FALSE(Control(ID_DECOMPRESSION_FOLDER)->IsEnabled());
    }
    EXPECT_FALSE(fs::exists("relative"));
    PumpFor(100);
    EXPECT_FALSE(frame->IsRunActive());
}

// Names as the bus carries them, taken whole: a newline, a tab, letters of
// any script, a name that is not valid UTF-8 (which arrives decoded from its
// file:// URI, as bytes). Each is listed once, shown on one line, and
// converted next to itself.
TEST_F(RemoteTest, NamesOfAnyCharactersAreTakenWhole) {
    tarvik_test::TempDir dir;
    const std::string names[] = {"line\nbreak.jpg", "tab\there.jpg", "\xc3\xbcnic\xc3\xb6" "de \xe2\x82\xac.jpg",
                                 "caf\xe9.jpg"};
    wxArrayString paths;
    for (const std::string& name : names) {
        const wxString path = MakeJpeg(dir, "x.jpg", 16, 16, false);
        fs::rename(dir / "x.jpg", dir / name);
        paths.Add(TVPathFromFs(dir / name));
    }
    frame->AddChoosingPage(paths);
    ASSERT_EQ(List(true)->GetItemCount(), long(std::size(names)));
    for (long row = 0; row < List(true)->GetItemCount(); ++row) {
        EXPECT_EQ(frame->GetEntryPath(true, row), paths[size_t(row)]);
        EXPECT_EQ(List(true)->GetItemText(row, 0).Find('\n'), wxNOT_FOUND);
    }
    frame->RemoteCommand(3, wxString());
    ASSERT_TRUE(PumpUntil([&] { return FrameGone() || frame->IsRunActive(); }));
    ASSERT_TRUE(PumpUntil([&] { return FrameGone(); }, 60000)) << ::testing::PrintToString(Column(true, 2));
    for (const std::string& name : names) {
        fs::path tvk = dir / name;
        tvk.replace_extension(".tvk");
        EXPECT_TRUE(fs::exists(tvk)) << name;
    }
}

// Remote calls that arrive while a message box is up do not stack boxes on
// it: each later box waits for the one on screen, and one like it folds
// into it.
TEST_F(RemoteTest, MessageBoxesComeOneAtATime) {
    tarvik_test::TempDir dir;
    const wxString notJpeg = MakeFile(dir, "n.jpg", "no", 50);
    const wxString notTvk = MakeFile(dir, "n.tvk", "no", 50);
    int depth = 0, deepest = 0;
    hook.during = [&](wxDialog*) {
        ++depth;
        deepest = std::max(deepest, depth);
        if (hook.seen.size() == 1) {
            // While the first box is up: the same rejection twice, a folder
            // that cannot be made, and a rejection of the other kind.
            frame->AddChoosingPage(wxArrayString(1, &notJpeg));
            frame->AddChoosingPage(wxArrayString(1, &notJpeg));
            frame->RemoteCommand(6, wxT("relative/folder"));
            frame->AddChoosingPage(wxArrayString(1, &notTvk));
            PumpFor(300);
        }
        --depth;
    };
    frame->AddChoosingPage(wxArrayString(1, &notJpeg));
    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) >= 3; }));
    PumpFor(300);
    EXPECT_EQ(deepest, 1);
    std::vector<std::string> texts;
    for (const auto& s : hook.seen) texts.push_back(ToStd(s.message));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Some files were not added because they were not in the JPEG format.",
                         "Could not create uncompressed folder",
                         "Some files were not added because they were not in the Tarvik format.",
                     }));
}

TEST_F(RemoteTest, OtherCodesDoNothingButMarkTheWindow) {
    frame->RemoteCommand(9, wxT("/tmp"));
    frame->RemoteCommand(1, wxT("/tmp"));
    PumpFor(100);
    EXPECT_TRUE(frame->IsCloseWhenDone());
    EXPECT_FALSE(frame->IsRunActive());
    EXPECT_FALSE(frame->IsScanActive());
    EXPECT_EQ(hook.seen.size(), 0u);
}

TEST_F(RemoteTest, ScanThatFindsNothingClosesTheWindow) {
    tarvik_test::TempDir dir;
    MakeFile(dir, "notes.txt", "hi", 10);
    frame->RemoteCommand(8, Str(dir.path()));
    ASSERT_TRUE(PumpUntil([&] { return FrameGone(); }));
    // A relative folder names nothing the caller could mean: nothing found.
    OpenFrame(false);
    frame->RemoteCommand(7, wxT("tests"));
    ASSERT_TRUE(PumpUntil([&] { return FrameGone(); }));
}

TEST_F(RemoteTest, ScanFillsTheListAndRunsIntoTheMirrorFolder) {
    tarvik_test::TempDir dir;
    fs::create_directories(dir / "tree" / "sub");
    tarvik_test::TempDir other;
    const wxString before = MakeFile(other, "listed_before.tvk", "JS", 10);
    ASSERT_TRUE(frame->AddTvkEntry(before));
    MakeFile(dir, "tree/x.tvk", "JS", 100);
    MakeFile(dir, "tree/sub/y.tvk", "JS", 100);
    MakeFile(dir, "tree/z.jpg", "\xFF\xD8", 100);
    frame->RemoteCommand(8, Str(dir / "tree"));
    // A second scan request while the first scan exists is dropped.
    frame->RemoteCommand(8, Str(other.path()));
    ASSERT_TRUE(PumpUntil([&] { return frame->IsScanActive() || frame->IsRunActive(); }));
    EXPECT_EQ(Notebook()->GetSelection(), 1);
    EXPECT_FALSE(Control(ID_DECOMPRESS)->IsEnabled());  // locked through the scan and its run
    ASSERT_TRUE(PumpUntil([&] { return !frame->IsScanActive() && !frame->IsRunActive() && hook.seen.size() == 1; }));
    std::vector<std::string> names = Column(false, 0);
    ASSERT_EQ(names.size(), 3u);
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names[0], ToStd(before));
    EXPECT_EQ(names[1], (dir / "tree/sub/y.tvk").string());
    EXPECT_EQ(names[2], (dir / "tree/x.tvk").string());
    std::vector<std::string> status = Column(false, 2);
    EXPECT_EQ(status[0], "");  // not part of the scan: not converted
    EXPECT_EQ(status[1].rfind("Error (", 0), 0u);
    EXPECT_EQ(status[2].rfind("Error (", 0), 0u);
    EXPECT_EQ(ToStd(hook.seen[0].title), "Processing errors");
    EXPECT_EQ(frame->GetErrorCount(), 2);
    EXPECT_TRUE(Control(ID_DECOMPRESS)->IsEnabled());
    EXPECT_FALSE(frame->IsCloseWhenDone());
    // Failed outputs leave nothing behind, but the workers made the folders.
    EXPECT_TRUE(fs::is_directory(dir / "tree_uncompressed" / "sub"));
    EXPECT_FALSE(fs::exists(dir / "tree_uncompressed" / "x.jpg"));
}

// What a scan cannot read gets a row with the reason and counts in the
// summary, whether or not anything else was found.
TEST_F(RemoteTest, ScanReportsWhatItCannotRead) {
    for (bool alsoAFile : {true, false}) {
        SCOPED_TRACE(alsoAFile ? "with a file" : "nothing else");
        OpenFrame(false);  // an empty list for each round
        hook.seen.clear();
        tarvik_test::TempDir dir;
        fs::create_directories(dir / "tree");
        if (alsoAFile) MakeFile(dir, "tree/x.tvk", "JS", 100);
        fs::create_symlink(dir / "nowhere.tvk", dir / "tree" / "gone.tvk");
        frame->RemoteCommand(8, Str(dir / "tree"));
        ASSERT_TRUE(PumpUntil([&] { return !frame->IsScanActive() && !frame->IsRunActive() && hook.seen.size() == 1; }));
        const std::vector<std::string> names = Column(false, 0);
        const std::vector<std::string> status = Column(false, 2);
        const auto gone = std::find(names.begin(), names.end(), (dir / "tree" / "gone.tvk").string());
        ASSERT_NE(gone, names.end());
        EXPECT_EQ(status[size_t(gone - names.begin())], "Error (cannot be read: No such file or directory)");
        const int errors = alsoAFile ? 2 : 1;
        EXPECT_EQ(frame->GetErrorCount(), errors);
        EXPECT_EQ(ToStd(hook.seen[0].title), "Processing errors");
        EXPECT_NE(ToStd(hook.seen[0].message).find("There were " + std::to_string(errors) + " processing errors"),
                  std::string::npos);
        EXPECT_FALSE(frame->IsCloseWhenDone());
        EXPECT_TRUE(Control(ID_DECOMPRESS)->IsEnabled());
    }
}

TEST_F(RemoteTest, CommandDuringARunWaitsForIt) {
    tarvik_test::TempDir dir;
    for (int i = 0; i < 20; ++i) frame->AddJpegEntry(MakeFile(dir, "c" + std::to_string(i) + ".jpg", "\xFF\xD8", 5000));
    ASSERT_TRUE(frame->AddTvkEntry(MakeFile(dir, "d.tvk", "JS", 100)));
    Click(ID_COMPRESS);
    ASSERT_TRUE(frame->IsRunActive());
    frame->RemoteCommand(4, wxString());
    ASSERT_TRUE(PumpUntil([&] { return Column(false, 2).at(0).size() > 0; }, 60000));
    EXPECT_EQ(Notebook()->GetSelection(), 1);
    EXPECT_EQ(Column(false, 2).at(0).rfind("Error (", 0), 0u);
    for (const auto& s : Column(true, 2)) EXPECT_EQ(s.rfind("Error (", 0), 0u);
    ASSERT_TRUE(WaitForRun());
    PumpUntil([&] { return hook.Count(wxT("message")) == 2; });
    EXPECT_EQ(hook.Count(wxT("message")), 2);  // one summary per run
}

TEST_F(RemoteTest, StartedByTheShellComesToTheFront) {
    OpenFrame(true);
    EXPECT_TRUE(frame->IsStartedByCom());
    PumpFor(120);  // the first tick raises it; without a window manager nothing else shows
    EXPECT_TRUE(frame->IsShown());
}

}  // namespace
}  // namespace gui_test
