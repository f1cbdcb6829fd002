// The window as it opens: controls, texts, ids, initial states; the About
// box's contents; the command line; the placement choices.
#include <wx/aboutdlg.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/display.h>
#include <wx/filepicker.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/statusbr.h>
#include <wx/tooltip.h>

#include <filesystem>

#include <memory>

#include "app/command_line.h"
#include "tarvik_version.h"
#include "gui_test_support.h"

#if defined(__WXMSW__)
#include <windows.h>
#include <commctrl.h>
#endif

wxString TVAboutDescription();
wxAboutDialogInfo TVAboutInfo();

namespace gui_test {
namespace {

// The toolkit's complaints are collected from before the window is made.
class LayoutTest : public FrameTest {
protected:
    void SetUp() override {
        // FrameTest::SetUp opens the window, so a collector made after it would miss the warnings
        // of the opening.
        complaints = std::make_unique<ToolkitComplaints>();
        FrameTest::SetUp();
    }
    void TearDown() override {
        // The window closes while the collector still lives, so complaints made on closing are
        // gathered as well.
        FrameTest::TearDown();
        complaints.reset();
    }
    std::unique_ptr<ToolkitComplaints> complaints;
};

TEST_F(LayoutTest, ControlsCarryTheirIdsAndTexts) {
    EXPECT_EQ(frame->GetId(), ID_MAIN_FRAME);
    EXPECT_EQ(ToStd(frame->GetTitle()), "wxTarvik");
    struct Row {
        int id;
        const char* label;
    };
    const Row rows[] = {
        {ID_COMPRESS, "Compress!"},
        {ID_ABORT_COMPRESSION, "Abort!"},
        {ID_ADD_COMPRESSION_FILES, "Add files..."},
        {ID_REMOVE_COMPRESSION_FILES, "Remove selected files"},
        {ID_CLEAR_COMPRESSION_LIST, "Clear file list"},
        {ID_COMPRESSION_OVERWRITE, "Overwrite existing files"},
        {ID_VERIFY, "Verify"},
        {ID_DECOMPRESS, "Decompress!"},
        {ID_ABORT_DECOMPRESSION, "Abort!"},
        {ID_ADD_DECOMPRESSION_FILES, "Add files..."},
        {ID_REMOVE_DECOMPRESSION_FILES, "Remove selected files"},
        {ID_CLEAR_DECOMPRESSION_LIST, "Clear file list"},
        {ID_DECOMPRESSION_OVERWRITE, "Overwrite existing files"},
    };
    for (const Row& r : rows) {
        wxWindow* w = Control(r.id);
        // The label is read through this pointer, so a missing control must end the test here.
        // Labels alone would not do for finding controls, as both pages have an "Abort!" and an
        // "Add files..." button.
        ASSERT_NE(w, nullptr) << r.id;
        EXPECT_EQ(ToStd(w->GetLabel()), r.label) << r.id;
    }
    for (int id : {ID_COMPRESSION_PAGE, ID_DECOMPRESSION_PAGE, ID_SPLITTER, ID_COMPRESSION_LIST_PANE,
                   ID_COMPRESSION_PREVIEW_PANE, ID_COMPRESSION_GAUGE, ID_DECOMPRESSION_LIST_PANE,
                   ID_DECOMPRESSION_PREVIEW_PANE, ID_DECOMPRESSION_GAUGE, ID_COMPRESSION_FOLDER,
                   ID_DECOMPRESSION_FOLDER}) {
        EXPECT_NE(Control(id), nullptr) << id;
    }

    wxNotebook* book = Notebook();
    ASSERT_EQ(book->GetPageCount(), 2u);
    EXPECT_EQ(ToStd(book->GetPageText(0)), "Compression");
    EXPECT_EQ(ToStd(book->GetPageText(1)), "Decompression");
    EXPECT_EQ(book->GetSelection(), 0);

    auto headings = [&](bool compression) {
        std::vector<std::string> out;
        for (int c = 0; c < List(compression)->GetColumnCount(); ++c) {
            wxListItem item;
            // GetColumn fills in only the parts named by the mask; without it the text would stay
            // empty.
            item.SetMask(wxLIST_MASK_TEXT);
            List(compression)->GetColumn(c, item);
            out.push_back(ToStd(item.GetText()));
        }
        return out;
    };
    EXPECT_EQ(headings(true), (std::vector<std::string>{"File name", "File size", "Compressed size"}));
    EXPECT_EQ(headings(false), (std::vector<std::string>{"File name", "File size", "Uncompressed size"}));

    auto entries = [&](int id) {
        auto* choice = static_cast<wxChoice*>(Control(id));
        std::vector<std::string> out;
        for (unsigned i = 0; i < choice->GetCount(); ++i) out.push_back(ToStd(choice->GetString(i)));
        // Each placement choice must also start on its first entry, saving next to the source
        // file.
        EXPECT_EQ(choice->GetSelection(), 0);
        return out;
    };
    EXPECT_EQ(entries(ID_COMPRESSION_PLACEMENT),
              (std::vector<std::string>{"Save compressed file next to original (suffix .tvk)",
                                        "Save compressed file to new directory"}));
    EXPECT_EQ(entries(ID_DECOMPRESSION_PLACEMENT),
              (std::vector<std::string>{"Save uncompressed file next to compressed",
                                        "Save uncompressed file to new directory"}));

    wxMenuBar* menus = frame->GetMenuBar();
    ASSERT_EQ(menus->GetMenuCount(), 3u);
    // GetMenuLabelText and GetItemLabelText drop the mnemonic marks, so these checks hold
    // whichever letter is underlined.
    EXPECT_EQ(ToStd(menus->GetMenuLabelText(0)), "File");
    EXPECT_EQ(ToStd(menus->GetMenuLabelText(1)), "Advanced");
    EXPECT_EQ(ToStd(menus->GetMenuLabelText(2)), "Help");
    EXPECT_EQ(ToStd(menus->FindItem(wxID_EXIT)->GetItemLabelText()), "Exit");
    EXPECT_EQ(ToStd(menus->FindItem(wxID_ABOUT)->GetItemLabelText()), "About");
    EXPECT_EQ(ToStd(menus->FindItem(ID_IGNORE_WARNINGS)->GetItemLabelText()), "Ignore Warnings");
    EXPECT_EQ(ToStd(menus->FindItem(ID_DISCARD_METADATA)->GetItemLabelText()), "Discard Metadata");
    EXPECT_TRUE(menus->FindItem(ID_IGNORE_WARNINGS)->IsCheckable());
    EXPECT_TRUE(menus->FindItem(ID_DISCARD_METADATA)->IsCheckable());

    ASSERT_NE(frame->GetStatusBar(), nullptr);
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 1);
    EXPECT_EQ(frame->GetStatusBar()->GetId(), ID_STATUS_BAR);
    EXPECT_TRUE(frame->GetIcon().IsOk());
}

TEST_F(LayoutTest, InitialStateAndPlacementChoices) {
    EXPECT_FALSE(Control(ID_COMPRESSION_FOLDER)->IsEnabled());
    EXPECT_FALSE(Control(ID_DECOMPRESSION_FOLDER)->IsEnabled());
    EXPECT_FALSE(Control(ID_ABORT_COMPRESSION)->IsEnabled());
    EXPECT_FALSE(Control(ID_ABORT_DECOMPRESSION)->IsEnabled());
    // The two gauges start out differently, disabled for compression and enabled for
    // decompression. Making them alike fails this test.
    EXPECT_FALSE(Control(ID_COMPRESSION_GAUGE)->IsEnabled());
    EXPECT_TRUE(Control(ID_DECOMPRESSION_GAUGE)->IsEnabled());
    for (int id : {ID_VERIFY, ID_COMPRESSION_OVERWRITE, ID_DECOMPRESSION_OVERWRITE}) {
        EXPECT_FALSE(static_cast<wxCheckBox*>(Control(id))->IsChecked()) << id;
    }
    EXPECT_FALSE(frame->GetMenuBar()->IsChecked(ID_IGNORE_WARNINGS));
    EXPECT_FALSE(frame->GetMenuBar()->IsChecked(ID_DISCARD_METADATA));
    // A full bar is 1000 steps, so one step stands for a tenth of a percent.
    EXPECT_EQ(static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE))->GetRange(), 1000);
    EXPECT_EQ(static_cast<wxGauge*>(Control(ID_DECOMPRESSION_GAUGE))->GetRange(), 1000);

    const struct {
        int choice, picker;
    } pages[] = {{ID_COMPRESSION_PLACEMENT, ID_COMPRESSION_FOLDER},
                 {ID_DECOMPRESSION_PLACEMENT, ID_DECOMPRESSION_FOLDER}};
    // Entry 1 saves to a new directory and needs the folder picker; entry 0 does not. Going back
    // to 0 shows that the picker is disabled again, not just at the start. Choose returns after
    // the event is handled, so nothing has to be pumped.
    for (const auto& p : pages) {
        Choose(p.choice, 1);
        EXPECT_TRUE(Control(p.picker)->IsEnabled());
        Choose(p.choice, 0);
        EXPECT_FALSE(Control(p.picker)->IsEnabled());
    }
}

TEST_F(LayoutTest, SplittersPutTheSashInTheMiddleAndListsTakeTheHeight) {
    PumpFor(200);
    auto* splitter = static_cast<wxSplitterWindow*>(Control(ID_COMPRESSION_LIST_PANE)->GetParent());
    const int width = splitter->GetClientSize().x;
    // The tolerance includes the sash's own width. With a client width of 900 and a sash of 5, any
    // position from 442 to 458 passes.
    EXPECT_NEAR(splitter->GetSashPosition(), width / 2, 3 + splitter->GetSashSize());
    const int before = List(true)->GetSize().y;
    const int gauge = Control(ID_COMPRESSION_GAUGE)->GetSize().y;
    frame->SetSize(wxSize(992, 821));
    PumpFor(200);
    // Added height must go to the list, while the gauge keeps its height exactly.
    EXPECT_GT(List(true)->GetSize().y, before + 150);
    EXPECT_EQ(Control(ID_COMPRESSION_GAUGE)->GetSize().y, gauge);
}

// Every control of both pages whole, at the size the window opens with and
// at the smallest it can be made (whatever size is asked for); the window
// opens centred on the screen, with or without a window manager.
TEST_F(LayoutTest, EveryControlIsWholeAtAnySizeAndTheWindowOpensCentred) {
    // GetFromWindow gives wxNOT_FOUND when the window's centre lies on no display. Converted to
    // unsigned, that would be a huge index, so display 0 is used instead.
    const wxRect screen = wxDisplay(wxDisplay::GetFromWindow(frame) == wxNOT_FOUND
                                        ? 0u
                                        : unsigned(wxDisplay::GetFromWindow(frame)))
                              .GetGeometry();
    // Reads the window's place anew on each call, so that PumpUntil notices a later move. The
    // centres may differ by 40 px on each axis: on a 1280 by 1024 screen the window's centre may
    // lie from 600 to 680 across and from 472 to 552 down.
    auto centred = [&] {
        const wxRect r = frame->GetScreenRect();
        const wxPoint c(r.x + r.width / 2, r.y + r.height / 2);
        const wxPoint middle(screen.x + screen.width / 2, screen.y + screen.height / 2);
        return std::abs(c.x - middle.x) <= 40 && std::abs(c.y - middle.y) <= 40;
    };
    EXPECT_TRUE(PumpUntil(centred, 5000)) << "at " << frame->GetScreenRect().x << "," << frame->GetScreenRect().y;

    const wxSize asked[] = {wxSize(992, 621), wxSize(165, 25), wxSize(520, 360)};
    for (const wxSize& size : asked) {
        SCOPED_TRACE(std::to_string(size.x) + "x" + std::to_string(size.y));
        frame->SetSize(size);
        // A window manager answers the request later; wait for the size to settle.
        wxSize last;
        int stable = 0;
        PumpUntil([&] {
            // Counts polls in a row that found the same size; any change sets it back to 0. Ten of
            // them, with a 5 ms sleep between polls, mean at least 50 ms of rest. If the size
            // never settles, PumpUntil gives up after its default 10 seconds and the checks below
            // run on what is there.
            stable = frame->GetSize() == last ? stable + 1 : 0;
            last = frame->GetSize();
            return stable >= 10;
        });
        EXPECT_GE(frame->GetSize().x, std::min(size.x, frame->GetMinSize().x));
        for (int page = 0; page < 2; ++page) {
            // A page is measured while it is the selected one, after a short pump, so that its
            // controls have been laid out for the new size.
            Notebook()->SetSelection(page);
            PumpFor(50);
            const std::vector<std::string> clipped = ClippedControls(Notebook()->GetPage(page));
            EXPECT_TRUE(clipped.empty()) << "page " << page << ": " << ::testing::PrintToString(clipped);
        }
        // Back to the first page, so each size is set with the same page showing.
        Notebook()->SetSelection(0);
    }
    // Smaller than the minimum is refused: the window keeps the minimum.
    EXPECT_GE(frame->GetSize().x, 400);
    EXPECT_GE(frame->GetSize().y, 300);
}

// The first window of the program lays nothing out at a negative size.
TEST_F(LayoutTest, OpensWithoutToolkitWarnings) {
    PumpFor(500);
    // The second page is brought up too, so that complaints from showing its controls are caught.
    Notebook()->SetSelection(1);
    PumpFor(200);
    // Only GLib messages reach the collector. In a build without TARVIK_TEST_HAVE_GLIB the list
    // stays empty and this check passes.
    EXPECT_TRUE(complaints->Lines().empty()) << ::testing::PrintToString(complaints->Lines());
}

// Each column shows its whole heading before anything is listed, and the
// whole of its longest text once the list is filled.
TEST_F(LayoutTest, ColumnsShowTheirHeadingsAndTexts) {
    auto heading = [](wxListCtrl* list, int column) {
        wxListItem item;
        item.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(column, item);
        return item.GetText();
    };
    auto check = [&](bool compression) {
        wxListCtrl* list = List(compression);
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            // Ends up as the widest of the heading and all texts in the column, measured in the
            // list's font. With a heading of 60 px and texts of 45 and 110 px, the column needs
            // 110. While the list is empty, the heading alone decides.
            int needed = list->GetTextExtent(heading(list, column)).x;
            for (long row = 0; row < list->GetItemCount(); ++row) {
                needed = std::max(needed, list->GetTextExtent(list->GetItemText(row, column)).x);
            }
            EXPECT_GE(list->GetColumnWidth(column), needed) << "list " << compression << " column " << column;
        }
    };
    check(true);
    check(false);

    tarvik_test::TempDir dir;
    // These files carry only the two leading bytes of their kind and then filler. That is enough
    // for a row in the list, but the compression below cannot succeed.
    frame->AddJpegEntry(MakeFile(dir, "a.jpg", "\xFF\xD8", 50));
    frame->AddTvkEntry(MakeFile(dir, "b.tvk", "JS", 50));
    check(true);
    check(false);
    // A failed conversion writes a long reason into column 2.
    Click(ID_COMPRESS);
    // The reason can be read only after the run has ended, as the conversion goes on after Click
    // returns.
    ASSERT_TRUE(WaitForRun());
    // Makes sure a long text really is in the column; with a short one the width check after it
    // would prove little.
    ASSERT_GT(List(true)->GetItemText(0, 2).length(), 20u);
    check(true);
}

// At the size the window opens with, long paths give way in column 0 (in
// their middle, the whole path in the tooltip) so that the sizes and the
// results fit the pane; after a run with failures the first failed row is
// in view, as the summary's pointer to the list's messages promises; the
// sash can give the list most of the width.
TEST_F(LayoutTest, ResultsFitThePaneAtTheDefaultSizeAndLongPathsGiveWay) {
    PumpFor(200);
    tarvik_test::TempDir dir;
    // The system's own separators, as a file dialog or a drop gives paths.
    const std::filesystem::path folder =
        std::filesystem::path("a-rather-long-folder-name-for-the-photos") / "2024-holiday-in-the-mountains";
    std::filesystem::create_directories(dir.path() / folder);
    std::vector<wxString> paths;
    for (int i = 0; i < 40; ++i) {
        const std::string name = (folder / ("IMG_20240817_1015" + std::to_string(10 + i) + ".jpg")).string();
        // Every third file is a photo; the others begin like one and fail.
        paths.push_back(i % 3 == 0 ? MakeJpeg(dir, name, 16, 16, false) : MakeFile(dir, name, "\xFF\xD8", 300));
        ASSERT_TRUE(frame->AddJpegEntry(paths.back()));
    }
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    PumpFor(200);
    EXPECT_GT(frame->GetErrorCount(), 20);

    wxListCtrl* list = List(true);
    const int w0 = list->GetColumnWidth(0), w1 = list->GetColumnWidth(1), w2 = list->GetColumnWidth(2);
    EXPECT_LE(w0 + w1 + w2, list->GetClientSize().x) << w0 << " + " << w1 << " + " << w2;
    long firstFailed = -1;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        SCOPED_TRACE(row);
        const wxString full = frame->GetEntryPath(true, row);
        const wxString shown = list->GetItemText(row, 0);
        EXPECT_EQ(full, paths[size_t(row)]);
        // The start of the path and its file name stay readable.
        EXPECT_NE(shown, full);
        EXPECT_LE(list->GetTextExtent(shown).x, w0);
        // The folders give way first; a name too long by itself is
        // shortened in its middle.
        const int cut = shown.Find(wxT("..."));
        ASSERT_NE(cut, wxNOT_FOUND) << ToStd(shown);
        const wxString name = wxFileName(full).GetFullName();
        EXPECT_TRUE(full.StartsWith(shown.Left(size_t(cut))) || name.StartsWith(shown.Left(size_t(cut))))
            << ToStd(shown);
        EXPECT_TRUE(full.EndsWith(shown.Mid(size_t(cut) + 3))) << ToStd(shown);
        EXPECT_TRUE(shown.EndsWith(wxT("jpg"))) << ToStd(shown);
        EXPECT_LE(list->GetTextExtent(list->GetItemText(row, 1)).x, w1);
        EXPECT_LE(list->GetTextExtent(list->GetItemText(row, 2)).x, w2);
        if (firstFailed < 0 && list->GetItemText(row, 2).StartsWith(wxT("Error"))) firstFailed = row;
    }
    ASSERT_GE(firstFailed, 0);
    EXPECT_GE(firstFailed, list->GetTopItem());
    EXPECT_LT(firstFailed, list->GetTopItem() + std::max(1, list->GetCountPerPage()));

    // The pointer over a row shows its whole path and its result.
    wxWindow* rows = list;
    for (wxWindow* child : list->GetChildren())
        if (rows == list || child->GetSize().y > rows->GetSize().y) rows = child;
    const long top = list->GetTopItem();
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(top, rect));
    // The row's middle, in the coordinates of the window that draws it.
    wxPoint at = rect.GetPosition() + wxPoint(10, rect.height / 2);
    if (rows != list) at = rows->ScreenToClient(list->ClientToScreen(at));
    int flags = 0;
    if (list->HitTest(at, flags) != top) at = rect.GetPosition() + wxPoint(10, rect.height / 2);
    wxMouseEvent motion(wxEVT_MOTION);
    motion.SetPosition(at);
    motion.SetEventObject(rows);
    rows->GetEventHandler()->ProcessEvent(motion);
    ASSERT_NE(rows->GetToolTip(), nullptr);
    EXPECT_EQ(rows->GetToolTip()->GetTip(),
              frame->GetEntryPath(true, top) + wxT("\n") + list->GetItemText(top, 2));

    // The sash goes far to the right, and column 0 then shows more of the
    // paths.
    const size_t shownBefore = list->GetItemText(0, 0).length();
    auto* splitter = static_cast<wxSplitterWindow*>(Control(ID_COMPRESSION_LIST_PANE)->GetParent());
    const int wanted = splitter->GetClientSize().x - splitter->FromDIP(110);
    splitter->SetSashPosition(wanted);
    PumpFor(300);
    EXPECT_GE(splitter->GetSashPosition(), wanted - 4);
    EXPECT_GT(list->GetItemText(0, 0).length(), shownBefore + 40);
    EXPECT_TRUE(list->GetItemText(0, 0).EndsWith(wxFileName::GetPathSeparator() + wxString(wxT("IMG_20240817_101510.jpg"))))
        << ToStd(list->GetItemText(0, 0));
    EXPECT_LE(list->GetColumnWidth(0) + list->GetColumnWidth(1) + list->GetColumnWidth(2), list->GetClientSize().x);
    // Far to the left it stops where the list's buttons are still whole.
    splitter->SetSashPosition(10);
    PumpFor(300);
    EXPECT_GE(splitter->GetSashPosition(), Control(ID_CLEAR_COMPRESSION_LIST)->GetRect().GetRight());
    const std::vector<std::string> clipped = ClippedControls(Notebook()->GetPage(0));
    EXPECT_TRUE(clipped.empty()) << ::testing::PrintToString(clipped);
}

#if defined(__WXMSW__)
namespace {

// The width of a text in the font a native control draws with.
int NativeTextWidth(HWND control, const wxString& text) {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.wc_str(), int(text.length()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return int(size.cx);
}

}  // namespace

// Windows draws a heading inside margins of its header's own and a choice's
// text in the part beside its arrow: each has room there for the whole text,
// before and after the lists are filled (the toolkit's measures leave these
// parts out).
TEST_F(LayoutTest, NativeHeadingsAndChoicesShowTheirWholeTexts) {
    auto headings = [&](bool compression) {
        wxListCtrl* list = List(compression);
        HWND header = reinterpret_cast<HWND>(SendMessageW(list->GetHWND(), LVM_GETHEADER, 0, 0));
        ASSERT_NE(header, nullptr);
        const int margin = int(SendMessageW(header, HDM_GETBITMAPMARGIN, 0, 0));
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            wxListItem item;
            item.SetMask(wxLIST_MASK_TEXT);
            list->GetColumn(column, item);
            RECT r = {};
            ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, WPARAM(column), LPARAM(&r)));
            EXPECT_GE(r.right - r.left, NativeTextWidth(header, item.GetText()) + 2 * margin)
                << "list " << compression << " heading '" << ToStd(item.GetText()) << "'";
        }
    };
    headings(true);
    headings(false);
    for (int id : {ID_COMPRESSION_PLACEMENT, ID_DECOMPRESSION_PLACEMENT}) {
        auto* choice = static_cast<wxChoice*>(Control(id));
        COMBOBOXINFO info = {};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetComboBoxInfo(choice->GetHWND(), &info));
        for (unsigned i = 0; i < choice->GetCount(); ++i) {
            // The text starts a pixel or two into its part; a few pixels of
            // room on its right keep it off the arrow.
            EXPECT_LE(NativeTextWidth(choice->GetHWND(), choice->GetString(i)) + 6, info.rcItem.right - info.rcItem.left)
                << ToStd(choice->GetString(i));
        }
    }

    tarvik_test::TempDir dir;
    frame->AddJpegEntry(MakeFile(dir, "a.jpg", "\xFF\xD8", 50));
    frame->AddTvkEntry(MakeFile(dir, "b.tvk", "JS", 50));
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    headings(true);
    headings(false);
}
#endif

TEST_F(LayoutTest, MenusHaveNoAcceleratorsAndNothingIsKept) {
    // The casts give the list one element type. The wxID values and the program's own ids are of
    // different enum types, from which the loop could not deduce one.
    for (int id : {int(wxID_EXIT), int(wxID_ABOUT), int(ID_IGNORE_WARNINGS), int(ID_DISCARD_METADATA)}) {
        wxMenuItem* item = frame->GetMenuBar()->FindItem(id);
        ASSERT_NE(item, nullptr) << id;
        EXPECT_EQ(item->GetAccel(), nullptr) << id;
        // In a menu label a tab separates the text from its accelerator, so a label without one
        // declares no shortcut.
        EXPECT_EQ(item->GetItemLabel().Find('\t'), wxNOT_FOUND) << id;
    }
    // No settings: the window never asks for a configuration object.
    CloseFrame();
    // Passing false asks for the current object without creating one. With true, wxWidgets would
    // make a default one, and the check could not tell whether the window had.
    EXPECT_EQ(wxConfigBase::Get(false), nullptr);
}

TEST(AboutBox, NamesTheLinkedToolkitTheCompilerAndTheCodec) {
    wxAboutDialogInfo info = TVAboutInfo();
    EXPECT_EQ(ToStd(info.GetName()), "wxTarvik x86");
    EXPECT_EQ(ToStd(info.GetVersion()), TARVIK_VERSION_TEXT);
    EXPECT_EQ(ToStd(info.GetVersion()), std::to_string(TARVIK_VERSION_MAJOR) + "." + std::to_string(TARVIK_VERSION_MINOR) + "." + std::to_string(TARVIK_VERSION_PATCH));
    EXPECT_TRUE(info.GetIcon().IsOk());
    wxArrayString lines = wxSplit(info.GetDescription(), '\n', 0);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(ToStd(lines[0]), "This program compresses and decompresses JPEG images.");
    EXPECT_TRUE(lines[1].StartsWith(wxT("Built with: ")));
    EXPECT_GT(lines[1].length(), wxString(wxT("Built with: ")).length() + 3);
    EXPECT_EQ(ToStd(lines[2]), "Linked with:");
    EXPECT_EQ(ToStd(lines[3]), " - " + ToStd(wxGetLibraryVersionInfo().GetVersionString()));
    EXPECT_TRUE(lines[3].StartsWith(wxT(" - wxWidgets 3.")));
    EXPECT_EQ(ToStd(lines[4]), " - Tarvik v2.5j");
}

TEST(CommandLine, SwitchesDecideHowTheProgramStarts) {
    // One or two dashes and any of the listed spellings in upper or lower case do the same.
    // Registering wins over unregistering in either order. A parameter or an unknown switch gives
    // Normal, even next to a valid switch, as in "--Embedding /tmp/photo.jpg".
    const struct {
        const char* line;
        TVStartMode mode;
    } rows[] = {
        {"", TVStartMode::Normal},
        {"--Embedding", TVStartMode::Embedding},
        {"-Embedding", TVStartMode::Embedding},
        {"-regserver", TVStartMode::Register},
        {"--RegServer", TVStartMode::Register},
        {"-unregserver", TVStartMode::Unregister},
        {"--UnRegserver", TVStartMode::Unregister},
        {"-regserver -unregserver", TVStartMode::Register},
        {"-unregserver -regserver", TVStartMode::Register},
        {"/tmp/photo.jpg", TVStartMode::Normal},        // parameters are refused
        {"--Embedding /tmp/photo.jpg", TVStartMode::Normal},
        {"--no-such-switch", TVStartMode::Normal},
    };
    for (const auto& r : rows) {
        // A new parser for each row, so no switches or results carry over from the line before.
        wxCmdLineParser parser;
        parser.SetCmdLine(wxString::FromUTF8(r.line));
        EXPECT_EQ(int(ParseStartCommandLine(parser, false)), int(r.mode)) << r.line;
    }
}

}  // namespace
}  // namespace gui_test
