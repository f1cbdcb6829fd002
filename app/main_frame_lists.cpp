// The two file lists: adding (dialog, drops, shell, scan), rejecting files of
// the wrong kind, removing, clearing, sorting, selection and results.
#include <algorithm>
#include <vector>

#include <wx/choice.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/tooltip.h>

#include "app/main_frame.h"
#include "app/path_util.h"
#include "intake/file_type.h"

#if defined(__WXMSW__)
#include <wx/msw/wrapcctl.h>
#endif

namespace {

const wxChar* const kRejectedCaption = wxT("Rejected files");
const wxChar* const kRejectedJpeg = wxT("Some files were not added because they were not in the JPEG format.");
const wxChar* const kRejectedTvk = wxT("Some files were not added because they were not in the Tarvik format.");

// What a sort compares, by sort key. Column 0 texts are taken before the
// sort starts: while the list control reorders its rows, looking rows up by
// their data would read a half-sorted table.
struct SortContext {
    int column;
    bool ascending;
    const std::vector<uint64_t>* sizes;
    std::vector<wxString> texts;  // by sort key
};

// SortItems hands over the item data of two rows, which are sort keys and not row numbers. With
// sizes {300, 100}, keys 0 and 1 give 1 when ascending, so key 1 goes first, and -1 when
// descending.
int wxCALLBACK CompareEntries(wxIntPtr key1, wxIntPtr key2, wxIntPtr data) {
    const auto* ctx = reinterpret_cast<const SortContext*>(data);
    int result = 0;
    if (ctx->column == 1) {
        auto size = [&](wxIntPtr key) -> uint64_t {
            return key >= 0 && size_t(key) < ctx->sizes->size() ? (*ctx->sizes)[size_t(key)] : 0;
        };
        // Compared, not subtracted: the difference of two 64-bit sizes need not fit the int
        // result.
        uint64_t a = size(key1), b = size(key2);
        result = a < b ? -1 : (a > b ? 1 : 0);
    } else if (ctx->column == 0) {
        auto text = [&](wxIntPtr key) -> const wxString& {
            // The lambda returns a reference, so the fallback must outlive the call.
            static const wxString none;
            return key >= 0 && size_t(key) < ctx->texts.size() ? ctx->texts[size_t(key)] : none;
        };
        // Case counts here, unlike in SameText: "B.jpg" comes before "a.jpg".
        int c = text(key1).compare(text(key2));
        result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return ctx->ascending ? result : -result;
}

}  // namespace

// A column sized to its contents, but never narrower than its heading: an
// empty result column would otherwise shrink to a few pixels.
void TVFitColumn(wxListCtrl* list, int column) {
    list->SetColumnWidth(column, wxLIST_AUTOSIZE);
    const int contents = list->GetColumnWidth(column);
    const int heading = TVHeadingWidth(list, column);
    list->SetColumnWidth(column, std::max(contents, heading));
}

#if defined(__WXMSW__)
// The native list sizes a heading a pixel short of the margins its header
// draws it in (and its last column to the rest of the list, however small):
// the header's own font and margins decide.
int TVHeadingWidth(wxListCtrl* list, int column) {
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, item);
    const wxString text = item.GetText();
    HWND header = ListView_GetHeader(static_cast<HWND>(list->GetHWND()));
    if (!header) return list->GetTextExtent(text).x;
    const int margin = int(SendMessageW(header, HDM_GETBITMAPMARGIN, 0, 0));
    HDC dc = GetDC(header);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(header, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.wc_str(), int(text.length()), &size);
    SelectObject(dc, old);
    ReleaseDC(header, dc);
    return int(size.cx) + 2 * margin + 1;
}

// The toolkit counts only the arrow beside the longest entry; the native
// control also draws its text indented and framed within its own part.
void TVFitChoice(wxChoice* choice) {
    choice->SetInitialSize();
    COMBOBOXINFO info = {};
    info.cbSize = sizeof info;
    if (!GetComboBoxInfo(static_cast<HWND>(choice->GetHWND()), &info)) return;
    HWND control = static_cast<HWND>(choice->GetHWND());
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    int longest = 0;
    for (unsigned i = 0; i < choice->GetCount(); ++i) {
        const wxString text = choice->GetString(i);
        SIZE size = {};
        GetTextExtentPoint32W(dc, text.wc_str(), int(text.length()), &size);
        longest = std::max(longest, int(size.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    const int room = int(info.rcItem.right - info.rcItem.left);
    const int needed = longest + 3 * GetSystemMetrics(SM_CXEDGE);
    if (needed > room) choice->SetMinSize(wxSize(choice->GetSize().x + needed - room, -1));
}
#else
int TVHeadingWidth(wxListCtrl* list, int column) {
    const int width = list->GetColumnWidth(column);
    list->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
    const int heading = list->GetColumnWidth(column);
    list->SetColumnWidth(column, width);
    return heading;
}

void TVFitChoice(wxChoice* choice) { choice->SetInitialSize(); }
#endif

namespace {

bool SameText(const wxString& a, const wxString& b) { return a.length() == b.length() && a.CmpNoCase(b) == 0; }

}  // namespace

// The units are steps of 1024 with one decimal, so 1536 becomes "1.5 KB". Zero bytes give "Not
// available".
wxString wxTarvikMainFrame::SizeText(uint64_t bytes) {
    return wxFileName::GetHumanReadableSize(wxULongLong(bytes), wxT("Not available"), 1, wxSIZE_CONV_TRADITIONAL);
}

bool wxTarvikMainFrame::AddJpegEntry(const wxString& path) { return AddEntry(PageOf(true), path); }

bool wxTarvikMainFrame::AddTvkEntry(const wxString& path) { return AddEntry(PageOf(false), path); }

bool wxTarvikMainFrame::AddEntry(const Page& page, const wxString& path) {
    if (TVFileType::GetFileType(TVFsPath(path)) != (page.compression ? JpegFile : TvkFile)) return false;
    wxFileName name(path);
    TVNormalizePath(name);
    const wxString full = name.GetFullPath();
    for (long row = 0; row < page.list->GetItemCount(); ++row) {
        if (SameText(EntryPath(page, row), full)) return true;
    }
    if (TVFileExists(full)) AppendRow(page, full, path);
    FitColumns(page);
    return true;
}

wxString wxTarvikMainFrame::EntryPath(const Page& page, long row) const {
    const wxIntPtr key = page.list->GetItemData(row);
    const std::vector<wxString>& paths = page.state->paths;
    return key >= 0 && size_t(key) < paths.size() ? paths[size_t(key)] : page.list->GetItemText(row, 0);
}

wxString wxTarvikMainFrame::GetEntryPath(bool compression, long row) { return EntryPath(PageOf(compression), row); }

namespace {

// What the list adds around a text when it sizes a column to its contents.
int ColumnPadding(wxListCtrl* list) {
    static int padding = -1;
    if (padding < 0) {
        const wxString probe = wxT("File name");
        wxListCtrl* scratch = new wxListCtrl(list->GetParent(), wxID_ANY, wxDefaultPosition, wxSize(400, 100),
                                             wxLC_REPORT);
        scratch->SetFont(list->GetFont());
        scratch->InsertColumn(0, probe);
        scratch->InsertColumn(1, wxT("x"));
        scratch->InsertItem(0, probe);
        scratch->SetColumnWidth(0, wxLIST_AUTOSIZE);
        padding = std::max(0, scratch->GetColumnWidth(0) - scratch->GetTextExtent(probe).x);
        scratch->Destroy();
    }
    return padding;
}

// A path on one line: control characters (a newline in a name) are shown
// as the replacement character.
wxString OneLine(const wxString& path) {
    wxString shown;
    shown.reserve(path.length());
    for (wxUniChar c : path) shown += (c < 0x20 || c == 0x7f) ? wxUniChar(0xFFFD) : c;
    return shown;
}

// A path shortened to `room` pixels: the folders give way first, in their
// middle ("/home/ann/...pics/IMG_0001.jpg" keeps the start and the file's
// own name); where not even the name fits, the name alone, shortened in its
// middle ("IMG_...01.jpg").
wxString ShortenedPath(const wxString& path, const wxDC& dc, int room) {
    const wxString dots = wxT("...");
    size_t cut = path.find_last_of(wxFileName::GetPathSeparators());
    if (cut == wxString::npos || cut == 0) {
        return wxControl::Ellipsize(path, dc, wxELLIPSIZE_MIDDLE, room, wxELLIPSIZE_FLAGS_NONE);
    }
    const wxString tail = path.Mid(cut);  // the separator and the name
    if (dc.GetTextExtent(dots + tail).x > room) {
        return wxControl::Ellipsize(path.Mid(cut + 1), dc, wxELLIPSIZE_MIDDLE, room, wxELLIPSIZE_FLAGS_NONE);
    }
    // The longest start of the folders that fits before the name.
    size_t low = 0, high = cut;
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (dc.GetTextExtent(path.Left(mid) + dots + tail).x <= room) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return path.Left(low) + dots + tail;
}

wxString HeadingOf(wxListCtrl* list, int column) {
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, item);
    return item.GetText();
}

}  // namespace


void wxTarvikMainFrame::FitColumns(const Page& page) {
    wxListCtrl* list = page.list;
    if (list->GetColumnCount() < 3) return;
    TVListState& state = *page.state;
    const int padding = ColumnPadding(list);
    wxClientDC dc(list);
    dc.SetFont(list->GetFont());
    TVFitColumn(list, 1);
    TVFitColumn(list, 2);
    // The widest whole path, measured once per entry.
    int widest = 0;
    const long rows = list->GetItemCount();
    state.pathWidths.resize(state.paths.size(), -1);
    for (long row = 0; row < rows; ++row) {
        const wxIntPtr key = list->GetItemData(row);
        if (key < 0 || size_t(key) >= state.paths.size()) continue;
        int& width = state.pathWidths[size_t(key)];
        if (width < 0) width = dc.GetTextExtent(OneLine(state.paths[size_t(key)])).x;
        widest = std::max(widest, width);
    }
    const int heading = dc.GetTextExtent(HeadingOf(list, 0)).x + padding;
    // Where the pane is too narrow even for that (long reasons of
    // failures), the sizes and results come first: column 0 keeps its
    // heading, and the sash can give the list more of the window.
    const int least = heading;
    const int need = std::max(heading, widest + padding);
    // Columns 1 and 2 keep their widths; column 0 takes the rest of the
    // pane, and its paths give way in their middle.
    const int pane = list->GetClientSize().x - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) - 2;
    const int room = pane - list->GetColumnWidth(1) - list->GetColumnWidth(2);
    const int width = std::min(need, std::max(least, room));
    for (long row = 0; row < rows; ++row) {
        const wxIntPtr key = list->GetItemData(row);
        if (key < 0 || size_t(key) >= state.paths.size()) continue;
        const wxString path = OneLine(state.paths[size_t(key)]);
        const wxString shown =
            state.pathWidths[size_t(key)] + padding <= width ? path : ShortenedPath(path, dc, width - padding);
        if (list->GetItemText(row, 0) != shown) list->SetItem(row, 0, shown);
    }
    if (list->GetColumnWidth(0) != width) list->SetColumnWidth(0, width);
}

// The whole path of the row under the pointer, and its result, as the
// list's tooltip.
void wxTarvikMainFrame::ShowEntryTip(const Page& page, wxMouseEvent& event) {
    event.Skip();
    wxListCtrl* list = page.list;
    int flags = 0;
    const long row = list->HitTest(event.GetPosition(), flags);
    wxString tip;
    if (row >= 0 && row < list->GetItemCount()) {
        tip = EntryPath(page, row);
        const wxString result = list->GetItemText(row, 2);
        if (!result.empty()) tip += wxT("\n") + result;
    }
    wxWindow* target = static_cast<wxWindow*>(event.GetEventObject());
    if (!target) return;
    const wxToolTip* current = target->GetToolTip();
    if (tip.empty()) {
        if (current) target->UnsetToolTip();
    } else if (!current || current->GetTip() != tip) {
        target->SetToolTip(tip);
    }
}

void wxTarvikMainFrame::BindListSizing(const Page& page) {
    const bool compression = page.compression;
    // The list's own size, and the rows' window inside it where the toolkit
    // draws the rows in a window of its own (the tallest child; the other
    // is the heading row).
    page.list->Bind(wxEVT_SIZE, [this, compression](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this, compression] {
            if (!closePending) FitColumns(PageOf(compression));
        });
    });
    wxWindow* rows = page.list;
    for (wxWindow* child : page.list->GetChildren()) {
        if (!rows || rows == page.list || child->GetSize().y > rows->GetSize().y) rows = child;
    }
    rows->Bind(wxEVT_MOTION, [this, compression](wxMouseEvent& event) { ShowEntryTip(PageOf(compression), event); });
}

void wxTarvikMainFrame::AppendRow(const Page& page, const wxString& sizeOf, const wxString& shownText) {
    uint64_t size = 0;
    const bool known = TVFileSize(sizeOf, size);
    long row = page.list->InsertItem(page.list->GetItemCount(), OneLine(shownText));
    page.list->SetItem(row, 1,
                       known ? SizeText(size)
                             : wxFileName::GetHumanReadableSize(wxInvalidSize, wxT("Not available"), 1,
                                                                wxSIZE_CONV_TRADITIONAL));
    const int32_t key = (*page.sortKeyCounter)++;
    page.list->SetItemData(row, key);
    std::vector<uint64_t>& table = page.state->sizeTable;
    if (size_t(key) >= table.size()) table.resize(size_t(key) + 1, 0);
    table[size_t(key)] = known ? size : 0;
    std::vector<wxString>& paths = page.state->paths;
    if (size_t(key) >= paths.size()) paths.resize(size_t(key) + 1);
    paths[size_t(key)] = shownText;
    page.state->pathWidths.resize(paths.size(), -1);
    page.state->pathWidths[size_t(key)] = -1;
}

bool wxTarvikMainFrame::ReceiveDroppedFiles(const wxArrayString& paths) { return AddToCurrentList(paths); }

bool wxTarvikMainFrame::AddToCurrentList(const wxArrayString& paths) {
    if (paths.empty()) return true;
    const bool compression = IsCompressionPageCurrent();
    int rejected = 0;
    for (const wxString& path : paths) {
        if (!(compression ? AddJpegEntry(path) : AddTvkEntry(path))) ++rejected;
    }
    if (rejected) {
        // Posted, not shown here: the message box is modal, and this way the caller, such as the
        // shell link, gets its return before the box opens. One notice covers the batch, however
        // many files were rejected.
        wxCommandEvent notice(TV_EVT_NOTIFY, compression ? ID_NOTIFY_REJECTED_JPEG : ID_NOTIFY_REJECTED_TVK);
        wxPostEvent(this, notice);
    }
    return true;
}

// The first path picks the page for the whole batch. With a.tvk followed by a JPEG file, page 1
// comes to the front and the JPEG file is rejected there.
bool wxTarvikMainFrame::AddChoosingPage(const wxArrayString& paths) {
    if (paths.empty()) return true;
    const wxString ext = wxFileName(paths[0]).GetExt();
    if (!ext.empty() && ext.CmpNoCase(wxT("TVK")) == 0) {
        // SetSelection sends the page-change events, so a busy window can veto the switch;
        // AddToCurrentList then works with the page that is in front.
        if (IsCompressionPageCurrent()) notebook->SetSelection(1);
    } else {
        if (!IsCompressionPageCurrent()) notebook->SetSelection(0);
    }
    return AddToCurrentList(paths);
}

void wxTarvikMainFrame::ShowRejectedBox(bool compression) {
    ShowBox(compression ? kRejectedJpeg : kRejectedTvk, kRejectedCaption, wxOK | wxICON_EXCLAMATION);
}

void wxTarvikMainFrame::OnRejectedJpegFiles(wxCommandEvent&) { ShowRejectedBox(true); }

void wxTarvikMainFrame::OnRejectedTvkFiles(wxCommandEvent&) { ShowRejectedBox(false); }

void wxTarvikMainFrame::AddFilesByDialog(const Page& page) {
    wxFileDialog dialog(this, page.compression ? wxT("Add JPEG files") : wxT("Add Tarvik files"), wxEmptyString,
                        wxEmptyString,
                        page.compression
                            ? wxT("JPEG files (*.jpg;*.jpeg;*.JPG;*.JPEG)|*.jpg;*.jpeg;*.JPG;*.JPEG|All files(*.*)|*.*")
                            : wxT("Tarvik files (*.tvk)|*.tvk|All Files (*.*)|*.*"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_MULTIPLE, wxDefaultPosition, wxDefaultSize,
                        wxT("filedlg"));
    if (dialog.ShowModal() != wxID_OK) return;
    // The dialog's own full paths: on Windows its file names may already
    // carry their folder, and joining them to it again is an error.
    wxArrayString paths;
    dialog.GetPaths(paths);
    int rejected = 0;
    for (const wxString& path : paths) {
        if (TVFileType::GetFileType(TVFsPath(path)) != (page.compression ? JpegFile : TvkFile)) {
            ++rejected;
        } else {
            AddEntry(page, path);
        }
    }
    if (rejected) ShowRejectedBox(page.compression);
}

void wxTarvikMainFrame::RemoveSelected(const Page& page) {
    std::vector<long> selected;
    for (long row = 0; row < page.list->GetItemCount(); ++row) {
        if (page.list->GetItemState(row, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED) selected.push_back(row);
    }
    // Back to front, because deleting a row moves the later ones up. With rows 1 and 3 selected,
    // deleting 1 first would leave the old row 4 at index 3. The remaining rows keep their keys,
    // so the size table needs no change.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) page.list->DeleteItem(*it);
    // The preview shows a selected row; once it is gone, so is its picture,
    // and a picture still being made for it is not shown.
    if (!selected.empty()) {
        previewThread.CancelPreview();
        page.preview->ClearImage();
    }
}

void wxTarvikMainFrame::ClearList(const Page& page) {
    page.list->DeleteAllItems();
    page.state->sizeTable.clear();
    page.state->paths.clear();
    page.state->pathWidths.clear();
    *page.sortKeyCounter = 0;
    page.state->ascending[0] = page.state->ascending[1] = true;
    page.preview->ClearImage();
}

void wxTarvikMainFrame::SortList(const Page& page, int column) {
    if (column != 0 && column != 1) return;
    SortContext ctx{column, page.state->ascending[column], &page.state->sizeTable, {}};
    if (column == 0) ctx.texts = page.state->paths;
    page.list->SortItems(CompareEntries, reinterpret_cast<wxIntPtr>(&ctx));
    page.state->ascending[column] = !page.state->ascending[column];
}

void wxTarvikMainFrame::SelectEntry(const Page& page, long row) {
    if (row < 0 || row >= page.list->GetItemCount()) return;
    previewThread.RequestPreview(EntryPath(page, row));
}

void wxTarvikMainFrame::ShowRowStatus(const Page& page, long row, const wxString& text) {
    page.list->SetItem(row, 2, text);
    page.list->EnsureVisible(row);
    FitColumns(page);
}

void wxTarvikMainFrame::WriteResult(const Page& page, const wxString& input, const wxString& output,
                                    const wxString& message, bool succeeded, const wxString& warning) {
    if (!succeeded) ++errorCount;
    // A file converted with a warning passed over counts in the summary's
    // warnings and shows the warning after its size.
    if (succeeded && !warning.empty()) ++warningCount;
    long match = -1;
    for (long row = 0; row < page.list->GetItemCount(); ++row) {
        if (SameText(EntryPath(page, row), input)) match = row;
    }
    if (match < 0) return;
    wxString text;
    if (succeeded) {
        uint64_t size = 0;
        if (!TVFileSize(output, size)) {
            text = wxT("Error");
        } else {
            text = SizeText(size);
            if (!warning.empty()) text += wxT(" (Warning: ") + warning + wxT(")");
        }
    } else {
        text = wxT("Error (") + message + wxT(")");
    }
    // The list stays where the user scrolled it: during a run it does not
    // jump to each row that finishes (the status bar tells the progress).
    page.list->SetItem(match, 2, text);
    FitColumns(page);
}

// --- Handlers -----------------------------------------------------------

void wxTarvikMainFrame::OnAddCompressionFiles(wxCommandEvent&) { AddFilesByDialog(PageOf(true)); }

void wxTarvikMainFrame::OnAddDecompressionFiles(wxCommandEvent&) { AddFilesByDialog(PageOf(false)); }

void wxTarvikMainFrame::OnRemoveSelectedCompressionFiles(wxCommandEvent&) { RemoveSelected(PageOf(true)); }

void wxTarvikMainFrame::OnRemoveSelectedDecompressionFiles(wxCommandEvent&) { RemoveSelected(PageOf(false)); }

void wxTarvikMainFrame::OnClearCompressionList(wxCommandEvent&) { ClearList(PageOf(true)); }

void wxTarvikMainFrame::OnClearDecompressionList(wxCommandEvent&) { ClearList(PageOf(false)); }

void wxTarvikMainFrame::OnCompressionListColClick(wxListEvent& event) { SortList(PageOf(true), event.GetColumn()); }

void wxTarvikMainFrame::OnDecompressionListColClick(wxListEvent& event) {
    SortList(PageOf(false), event.GetColumn());
}

void wxTarvikMainFrame::OnCompressionListItemSelected(wxListEvent& event) {
    SelectEntry(PageOf(true), event.GetIndex());
}

void wxTarvikMainFrame::OnDecompressionListItemSelected(wxListEvent& event) {
    SelectEntry(PageOf(false), event.GetIndex());
}

void wxTarvikMainFrame::OnCompressionListItemDeselected(wxListEvent&) { compressionPreview->ClearImage(); }

void wxTarvikMainFrame::OnDecompressionListItemDeselected(wxListEvent&) { decompressionPreview->ClearImage(); }

// Delete and Backspace remove the selected rows; every other key goes on to
// the list, which moves the selection with it.
void wxTarvikMainFrame::ListKeyDown(const Page& page, wxListEvent& event) {
    // The removal covers the whole selection, not just the row named in the event. The key is not
    // skipped, so the list does not handle it as well.
    if (event.GetKeyCode() == WXK_DELETE || event.GetKeyCode() == WXK_BACK) {
        RemoveSelected(page);
    } else {
        event.Skip();
    }
}

void wxTarvikMainFrame::OnCompressionListKeyDown(wxListEvent& event) { ListKeyDown(PageOf(true), event); }

void wxTarvikMainFrame::OnDecompressionListKeyDown(wxListEvent& event) { ListKeyDown(PageOf(false), event); }
