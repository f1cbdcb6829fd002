// The file lists: adding with rejections (drops, shell, dialog), duplicates,
// sorting, removing, clearing.
#include <wx/filename.h>
#include <wx/timer.h>

#include <algorithm>

#include "gui_test_support.h"
#include "intake/drop_target.h"

#if defined(__WXMSW__)
#include <windows.h>
#endif

namespace gui_test {
namespace {

using ListTest = FrameTest;

// Gives the last path part, extension included, so expected rows can be written without the
// temporary folder in front of them.
std::string Base(const std::string& path) { return ToStd(wxFileName(wxString::FromUTF8(path)).GetFullName()); }

// Maps Base over a column of full paths and keeps the row order, which the sort and removal tests
// rely on.
std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(Base(p));
    return out;
}

TEST_F(ListTest, DropAddsFilesOfThePagesKindAndAnnouncesTheRestOnce) {
    tarvik_test::TempDir dir;
    wxArrayString paths;
    paths.Add(MakeFile(dir, "photo.jpg", "\xFF\xD8", 3000));
    paths.Add(MakeFile(dir, "packed.tvk", "JS", 100));
    paths.Add(MakeFile(dir, "notes.txt", "no", 10));
    // The name has the right extension but no file is made for it, so a check of the extension
    // alone would let it in.
    paths.Add(wxString::FromUTF8((dir / "missing.jpg").string()));
    paths.Add(wxString::FromUTF8(dir.path().string()));  // a folder is no file

    // Through the window's drop target, as the toolkit delivers a drop.
    auto* target = static_cast<TVDropTarget*>(frame->GetDropTarget());
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->OnDropFiles(0, 0, paths));
    // One of the five paths is listed on the compression page; the other four are rejected, each
    // for a different reason.
    EXPECT_EQ(Names(Column(true, 0)), (std::vector<std::string>{"photo.jpg"}));
    // 3000 bytes / 1024 = 2.93, shown with one decimal.
    EXPECT_EQ(Column(true, 1), (std::vector<std::string>{"2.9 KB"}));
    EXPECT_EQ(Column(true, 2), (std::vector<std::string>{""}));
    EXPECT_EQ(List(false)->GetItemCount(), 0);

    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) >= 1; }));
    // The wait above ends at the first box. Pumping on gives a second one time to appear, so the
    // count of 1 proves that four rejections share one message.
    PumpFor(100);
    ASSERT_EQ(hook.Count(wxT("message")), 1);
    EXPECT_EQ(ToStd(hook.seen[0].title), "Rejected files");
    EXPECT_EQ(ToStd(hook.seen[0].message), "Some files were not added because they were not in the JPEG format.");
    EXPECT_TRUE(hook.seen[0].style & wxICON_EXCLAMATION);

    // The decompression page takes only the TVK file.
    Notebook()->SetSelection(1);
    // Without this, seen[0] would still be the box of the first drop.
    hook.seen.clear();
    // The result is true although four of the five paths are turned away, so it says nothing about
    // rejections.
    EXPECT_TRUE(frame->AddToCurrentList(paths));
    EXPECT_EQ(Names(Column(false, 0)), (std::vector<std::string>{"packed.tvk"}));
    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) >= 1; }));
    EXPECT_EQ(ToStd(hook.seen[0].message), "Some files were not added because they were not in the Tarvik format.");

    // Nothing rejected, nothing shown.
    hook.seen.clear();
    wxArrayString good;
    // This is packed.tvk, which the decompression page already lists. A duplicate counts neither
    // as a rejection nor as a new row.
    good.Add(paths[1]);
    frame->AddToCurrentList(good);
    PumpFor(100);
    EXPECT_EQ(hook.seen.size(), 0u);
    EXPECT_EQ(List(false)->GetItemCount(), 1);  // already listed
}

TEST_F(ListTest, ShellDropChoosesThePageByTheFirstFilesExtension) {
    tarvik_test::TempDir dir;
    wxArrayString tvk;
    // The upper-case extension on the first file checks that the choice of page ignores case.
    tvk.Add(MakeFile(dir, "a.TVK", "JS", 50));
    tvk.Add(MakeFile(dir, "b.tvk", "JS", 60));
    frame->AddChoosingPage(tvk);
    EXPECT_EQ(Notebook()->GetSelection(), 1);
    EXPECT_EQ(List(false)->GetItemCount(), 2);

    wxArrayString jpeg;
    jpeg.Add(MakeFile(dir, "c", "\xFF\xD8", 50));  // no extension: compression
    frame->AddChoosingPage(jpeg);
    EXPECT_EQ(Notebook()->GetSelection(), 0);
    EXPECT_EQ(List(true)->GetItemCount(), 1);
    // An empty list has no first file to choose by; it must be accepted without a message.
    EXPECT_TRUE(frame->AddChoosingPage(wxArrayString()));
    PumpFor(50);
    EXPECT_EQ(hook.seen.size(), 0u);
}

TEST_F(ListTest, FileDialogIsAskedWithThePagesTitleAndFilter) {
    hook.answer = [](wxDialog*) { return int(wxID_CANCEL); };
    Click(ID_ADD_COMPRESSION_FILES);
    Click(ID_ADD_DECOMPRESSION_FILES);
    ASSERT_EQ(hook.Count(wxT("file")), 2);
    EXPECT_EQ(ToStd(hook.seen[0].title), "Add JPEG files");
    EXPECT_EQ(ToStd(hook.seen[0].message),
              "JPEG files (*.jpg;*.jpeg;*.JPG;*.JPEG)|*.jpg;*.jpeg;*.JPG;*.JPEG|All files(*.*)|*.*");
    EXPECT_TRUE(hook.seen[0].style & wxFD_MULTIPLE);
    EXPECT_TRUE(hook.seen[0].style & wxFD_FILE_MUST_EXIST);
    EXPECT_EQ(ToStd(hook.seen[1].title), "Add Tarvik files");
    EXPECT_EQ(ToStd(hook.seen[1].message), "Tarvik files (*.tvk)|*.tvk|All Files (*.*)|*.*");
    EXPECT_EQ(List(true)->GetItemCount(), 0);
}

#if defined(__WXMSW__)
// Answers the system's open dialog as a user does: types the names into its
// file name box and presses its Open button, once the dialog is up (the
// dialog runs its own message loop, which delivers the timer).
class OpenDialogAnswer {
public:
    explicit OpenDialogAnswer(const std::vector<wxString>& paths) {
        for (const wxString& path : paths) typed += wxT("\"") + path + wxT("\" ");
        timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Try(); });
    }
    void Start() {
        clock.Start();
        timer.Start(100);
    }
    bool Answered() const { return answered; }

private:
    static BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (IsWindowVisible(window) && wcscmp(name, L"#32770") == 0) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }
    static BOOL CALLBACK FindEdit(HWND window, LPARAM found) {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (IsWindowVisible(window) && IsWindowEnabled(window) && _wcsicmp(name, L"Edit") == 0) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }
    void Try() {
        HWND dialog = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), FindDialog, reinterpret_cast<LPARAM>(&dialog));
        if (!dialog) {
            if (clock.Time() > 30000) timer.Stop();
            return;
        }
        HWND edit = nullptr;
        EnumChildWindows(dialog, FindEdit, reinterpret_cast<LPARAM>(&edit));
        timer.Stop();
        if (!edit) {
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        }
        SetWindowTextW(edit, typed.wc_str());
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDOK)));
        answered = true;
    }

    wxString typed;
    wxTimer timer;
    wxStopWatch clock;
    bool answered = false;
};

// "Add files..." through the system's own dialog: the chosen files arrive
// whole, by their full paths, a file of another kind is announced, and the
// toolkit's checks hold throughout (any failed one fails the test).
TEST_F(ListTest, AddFilesTakesTheChosenFilesFromTheSystemsDialog) {
    tarvik_test::TempDir dir;
    const wxString a = MakeFile(dir, "a b.jpg", "\xFF\xD8", 3000);
    const wxString c = MakeFile(dir, "c.jpg", "\xFF\xD8", 1000);
    const wxString t = MakeFile(dir, "d.txt", "no", 10);
    OpenDialogAnswer user({a, c, t});
    hook.answer = [](wxDialog* dialog) {
        return dynamic_cast<wxFileDialog*>(dialog) ? int(wxID_NONE) : int(wxID_OK);  // the file dialog is shown
    };
    hook.during = [&](wxDialog* dialog) {
        if (dynamic_cast<wxFileDialog*>(dialog)) user.Start();
    };
    Click(ID_ADD_COMPRESSION_FILES);
    ASSERT_TRUE(user.Answered());
    std::vector<std::string> listed = Column(true, 0);
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(wxFileName(wxString::FromUTF8(listed[0])).SameAs(wxFileName(a))) << listed[0];
    EXPECT_TRUE(wxFileName(wxString::FromUTF8(listed[1])).SameAs(wxFileName(c))) << listed[1];
    EXPECT_EQ(Column(true, 1), (std::vector<std::string>{"2.9 KB", "1000 B"}));
    EXPECT_EQ(hook.Count(wxT("message")), 1);
    EXPECT_EQ(List(false)->GetItemCount(), 0);
}
#endif

TEST_F(ListTest, SameFileTwiceGivesOneRow) {
    tarvik_test::TempDir dir;
    const wxString path = MakeFile(dir, "once.jpg", "\xFF\xD8", 10);
    EXPECT_TRUE(frame->AddJpegEntry(path));
    // True means that the file is in the list, not that a row was added; the row count below shows
    // the difference.
    EXPECT_TRUE(frame->AddJpegEntry(path));
    // The same file written another way is recognised once normalized.
    EXPECT_TRUE(frame->AddJpegEntry(wxString::FromUTF8((dir.path() / "." / "once.jpg").string())));
    EXPECT_EQ(List(true)->GetItemCount(), 1);
    // The entry functions check the kind themselves: a JPEG file is refused here even though no
    // page or drop is involved.
    EXPECT_FALSE(frame->AddTvkEntry(path));
    EXPECT_EQ(List(false)->GetItemCount(), 0);
}

TEST_F(ListTest, FileNameWithDollarSignKeepsItsName) {
    tarvik_test::TempDir dir;
    const wxString path = MakeFile(dir, "$HOME.jpg", "\xFF\xD8", 10);
    EXPECT_TRUE(frame->AddJpegEntry(path));
    // Compares the full path, not just the name: expanding $HOME as a variable would change the
    // text of the row.
    EXPECT_EQ(Column(true, 0), (std::vector<std::string>{ToStd(path)}));
}

// Three files whose name order and size order differ.
class SortTest : public FrameTest {
protected:
    // The base set-up must come first, because it provides the frame. The rows go in as b, a, c,
    // which is neither name order (a, b, c) nor size order (a, c, b), so a click that does nothing
    // cannot pass.
    void SetUp() override {
        FrameTest::SetUp();
        frame->AddJpegEntry(MakeFile(dir, "b.jpg", "\xFF\xD8", 3000));
        frame->AddJpegEntry(MakeFile(dir, "a.jpg", "\xFF\xD8", 1000));
        frame->AddJpegEntry(MakeFile(dir, "c.jpg", "\xFF\xD8", 2000));
    }
    // Reads the names from the control as it stands, so a test sees the rows' order on screen.
    std::vector<std::string> Order() { return Names(Column(true, 0)); }
    // A member, so that tests can make further files beside the three from SetUp.
    tarvik_test::TempDir dir;
};

TEST_F(SortTest, ByNameAndBySizeBothWays) {
    using V = std::vector<std::string>;
    // The first click on a column sorts upwards and each further click on it turns the direction
    // round.
    ClickColumn(true, 0);
    EXPECT_EQ(Order(), (V{"a.jpg", "b.jpg", "c.jpg"}));
    ClickColumn(true, 0);
    EXPECT_EQ(Order(), (V{"c.jpg", "b.jpg", "a.jpg"}));
    ClickColumn(true, 1);
    EXPECT_EQ(Order(), (V{"a.jpg", "c.jpg", "b.jpg"}));
    // The size texts must move with their rows: 1000 stays in bytes, 2000 / 1024 = 1.95 gives 2.0
    // KB and 3000 / 1024 gives 2.9 KB.
    EXPECT_EQ(Column(true, 1), (V{"1000 B", "2.0 KB", "2.9 KB"}));
    ClickColumn(true, 1);
    EXPECT_EQ(Order(), (V{"b.jpg", "c.jpg", "a.jpg"}));
    ClickColumn(true, 2);  // the result column does not sort
    EXPECT_EQ(Order(), (V{"b.jpg", "c.jpg", "a.jpg"}));
    ClickColumn(true, 0);  // column 0 kept its own direction: ascending again after two clicks
    EXPECT_EQ(Order(), (V{"a.jpg", "b.jpg", "c.jpg"}));
}

TEST_F(SortTest, ClearResetsKeysAndDirections) {
    // Leaves the size column due for a descending sort, so the last click of this test fails if
    // clearing keeps the direction.
    ClickColumn(true, 1);
    Click(ID_CLEAR_COMPRESSION_LIST);
    EXPECT_EQ(List(true)->GetItemCount(), 0);
    frame->AddJpegEntry(MakeFile(dir, "y.jpg", "\xFF\xD8", 500));
    frame->AddJpegEntry(MakeFile(dir, "x.jpg", "\xFF\xD8", 100));
    // The item data is the row's key. SetUp used 0 to 2, so without a reset these two rows would
    // carry 3 and 4.
    EXPECT_EQ(List(true)->GetItemData(0), 0);
    EXPECT_EQ(List(true)->GetItemData(1), 1);
    ClickColumn(true, 1);  // ascending again after the clear
    // The rows went in as y (500 bytes), x (100 bytes). Ascending order has to swap them, while a
    // leftover descending order would leave y first.
    EXPECT_EQ(Order(), (std::vector<std::string>{"x.jpg", "y.jpg"}));
}

TEST_F(ListTest, RemoveSelectedRowsByButtonAndByKey) {
    tarvik_test::TempDir dir;
    for (const char* n : {"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg"}) frame->AddJpegEntry(MakeFile(dir, n, "\xFF\xD8", 10));
    wxListCtrl* list = List(true);
    PressKey(true, WXK_DELETE);  // nothing selected: nothing happens
    EXPECT_EQ(list->GetItemCount(), 5);
    // Two rows that are not neighbours: once row 1 is gone, old row 3 sits at index 2, so removal
    // by outdated indexes would take 4.jpg instead of 3.jpg.
    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    list->SetItemState(3, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Click(ID_REMOVE_COMPRESSION_FILES);
    EXPECT_EQ(Names(Column(true, 0)), (std::vector<std::string>{"0.jpg", "2.jpg", "4.jpg"}));

    // Index 2 is now 4.jpg. It stays selected for the 'A' key, so there is something that key
    // could wrongly remove.
    list->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    PressKey(true, 'A');  // other keys do nothing
    EXPECT_EQ(list->GetItemCount(), 3);
    PressKey(true, WXK_BACK);
    EXPECT_EQ(Names(Column(true, 0)), (std::vector<std::string>{"0.jpg", "2.jpg"}));
    list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    PressKey(true, WXK_DELETE);
    EXPECT_EQ(Names(Column(true, 0)), (std::vector<std::string>{"2.jpg"}));
    // New rows take fresh keys after removals.
    frame->AddJpegEntry(MakeFile(dir, "5.jpg", "\xFF\xD8", 10));
    // The first five files took keys 0 to 4. A key taken from the row count would be 1 here, and
    // the next one would be 2, which 2.jpg still holds.
    EXPECT_EQ(list->GetItemData(1), 5);
}

// The preview goes with the rows it shows: removing them clears it, and a
// picture still being made for them does not arrive afterwards.
TEST_F(ListTest, RemovingThePreviewedRowClearsThePreview) {
    tarvik_test::TempDir dir;
    // These have to be JPEGs that really decode, unlike the two-byte beginnings used elsewhere, or
    // no preview would ever appear.
    ASSERT_TRUE(frame->AddJpegEntry(MakeJpeg(dir, "one.jpg", 64, 48, false)));
    ASSERT_TRUE(frame->AddJpegEntry(MakeJpeg(dir, "two.jpg", 64, 48, false)));
    PreviewCanvas* canvas = Canvas(true);
    ASSERT_NE(canvas, nullptr);
    const struct {
        const char* name;
        bool byKey;
    } ways[] = {{"button", false}, {"Delete key", true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Each round removes row 0, so the second round finds two.jpg there. Two files serve
        // exactly two ways of removing.
        List(true)->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        ASSERT_TRUE(PumpUntil([&] { return canvas->HasImage(); }));
        if (way.byKey) {
            PressKey(true, WXK_DELETE);
        } else {
            Click(ID_REMOVE_COMPRESSION_FILES);
        }
        // Checked before pumping any further: the picture must go with the row, not at some later
        // turn of the loop.
        EXPECT_FALSE(canvas->HasImage());
        PumpFor(300);  // whatever the preview thread still finishes is not shown
        EXPECT_FALSE(canvas->HasImage());
    }
    EXPECT_EQ(List(true)->GetItemCount(), 0);
}

}  // namespace
}  // namespace gui_test
