// Layout of the main window (see main_frame_base.h).
#include "app/main_frame_base.h"

#include <algorithm>
#include <climits>

// Events are matched by control id, so a handler is reached only if the constructor passes that
// same id to BuildPage. The derived frame's table is searched first, then this one. A new control
// needs an entry here as well as its id.
wxBEGIN_EVENT_TABLE(wxTarvikMainFrameBase, wxFrame)
    EVT_CLOSE(wxTarvikMainFrameBase::ForwardClose)
    EVT_MENU(wxID_EXIT, wxTarvikMainFrameBase::ForwardExit)
    EVT_MENU(wxID_ABOUT, wxTarvikMainFrameBase::ForwardAbout)
    EVT_CHOICE(ID_COMPRESSION_PLACEMENT, wxTarvikMainFrameBase::ForwardCompressionPlacementChoice)
    EVT_BUTTON(ID_COMPRESS, wxTarvikMainFrameBase::ForwardCompress)
    EVT_BUTTON(ID_ABORT_COMPRESSION, wxTarvikMainFrameBase::ForwardAbortCompression)
    EVT_BUTTON(ID_ADD_COMPRESSION_FILES, wxTarvikMainFrameBase::ForwardAddCompressionFiles)
    EVT_BUTTON(ID_REMOVE_COMPRESSION_FILES, wxTarvikMainFrameBase::ForwardRemoveSelectedCompressionFiles)
    EVT_BUTTON(ID_CLEAR_COMPRESSION_LIST, wxTarvikMainFrameBase::ForwardClearCompressionList)
    EVT_LIST_COL_CLICK(ID_COMPRESSION_LIST, wxTarvikMainFrameBase::ForwardCompressionListColClick)
    EVT_LIST_ITEM_DESELECTED(ID_COMPRESSION_LIST, wxTarvikMainFrameBase::ForwardCompressionListItemDeselected)
    EVT_LIST_ITEM_SELECTED(ID_COMPRESSION_LIST, wxTarvikMainFrameBase::ForwardCompressionListItemSelected)
    EVT_LIST_KEY_DOWN(ID_COMPRESSION_LIST, wxTarvikMainFrameBase::ForwardCompressionListKeyDown)
    EVT_CHOICE(ID_DECOMPRESSION_PLACEMENT, wxTarvikMainFrameBase::ForwardDecompressionPlacementChoice)
    EVT_BUTTON(ID_DECOMPRESS, wxTarvikMainFrameBase::ForwardDecompress)
    EVT_BUTTON(ID_ABORT_DECOMPRESSION, wxTarvikMainFrameBase::ForwardAbortDecompression)
    EVT_BUTTON(ID_ADD_DECOMPRESSION_FILES, wxTarvikMainFrameBase::ForwardAddDecompressionFiles)
    EVT_BUTTON(ID_REMOVE_DECOMPRESSION_FILES, wxTarvikMainFrameBase::ForwardRemoveSelectedDecompressionFiles)
    EVT_BUTTON(ID_CLEAR_DECOMPRESSION_LIST, wxTarvikMainFrameBase::ForwardClearDecompressionList)
    EVT_LIST_COL_CLICK(ID_DECOMPRESSION_LIST, wxTarvikMainFrameBase::ForwardDecompressionListColClick)
    EVT_LIST_ITEM_DESELECTED(ID_DECOMPRESSION_LIST, wxTarvikMainFrameBase::ForwardDecompressionListItemDeselected)
    EVT_LIST_ITEM_SELECTED(ID_DECOMPRESSION_LIST, wxTarvikMainFrameBase::ForwardDecompressionListItemSelected)
    EVT_LIST_KEY_DOWN(ID_DECOMPRESSION_LIST, wxTarvikMainFrameBase::ForwardDecompressionListKeyDown)
wxEND_EVENT_TABLE()

namespace {

// The pieces that differ between the two pages.
struct PageSpec {
    // Filled by position from the two brace lists in the constructor. Many neighbouring fields are
    // window ids of the same type, so two swapped values still compile but send a button's clicks
    // to the wrong handler.
    wxWindowID panelId;
    const wxChar* actionsLabel;
    const wxChar* placementLabel;
    wxWindowID placementId;
    wxWindowID folderId;
    wxWindowID overwriteId;
    // True only for the compression page; otherwise BuildPage creates no "Verify" box.
    bool withVerify;
    const wxChar* startLabel;
    wxWindowID startId;
    wxWindowID abortId;
    wxWindowID listPaneId;
    wxWindowID addId;
    wxWindowID removeId;
    wxWindowID clearId;
    wxWindowID listId;
    wxWindowID previewPaneId;
    wxWindowID gaugeId;
};

// Carries the pointers from BuildPage to the constructor and owns nothing: windows belong to their
// parents, and sizers to the window or sizer they are attached to.
struct PageControls {
    wxPanel* panel;
    wxBoxSizer* topSizer;
    wxStaticText* placementLabel;
    wxChoice* placement;
    wxDirPickerCtrl* folder;
    wxBoxSizer* placementRow;
    wxCheckBox* overwrite;
    // Stays null when PageSpec::withVerify is false, because BuildPage zero-initializes the
    // struct.
    wxCheckBox* verify;
    wxButton* start;
    wxButton* abort;
    wxSplitterWindow* splitter;
    wxPanel* listPane;
    wxButton* add;
    wxButton* remove;
    wxButton* clear;
    wxListCtrl* list;
    wxPanel* previewPane;
    PreviewCanvas* preview;
    wxGauge* gauge;
};

// The list and preview splitter: the list pane (left) keeps the width of
// its button row, the preview pane only a small minimum, so that the sash
// can give the list's columns most of the width. A drag stops at the list's
// minimum, and a narrower window takes the width from the preview first.
class TVListSplitter : public wxSplitterWindow {
public:
    using wxSplitterWindow::wxSplitterWindow;
    void SetListMinimum(int width) { listMinimum = width; }

protected:
    int OnSashPositionChanging(int position) override {
        position = wxSplitterWindow::OnSashPositionChanging(position);
        return position < 0 ? position : std::max(position, Reachable());
    }
    void SizeWindows() override {
        // The base may first apply a position asked for earlier, which is
        // clamped here afterwards (and forgotten, so it is not asked again).
        wxSplitterWindow::SizeWindows();
        if (IsSplit() && m_sashPosition < Reachable()) {
            m_sashPosition = Reachable();
            m_requestedSashPosition = INT_MAX;
            wxSplitterWindow::SizeWindows();
        }
    }

private:
    // The list's minimum, as far as the preview's minimum leaves room for it.
    int Reachable() const {
        const int most = GetClientSize().x - GetMinimumPaneSize() - GetSashSize();
        return std::max(0, std::min(listMinimum, most));
    }
    int listMinimum = 0;
};

PageControls BuildPage(wxNotebook* notebook, const PageSpec& s) {
    // The controls are siblings of their static boxes (children of the page),
    // so that disabling a box during a run leaves "Abort!" usable.
    PageControls c{};
    c.panel = new wxPanel(notebook, s.panelId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    c.topSizer = new wxBoxSizer(wxVERTICAL);

    // Actions: placement row, options row, start and abort row.
    auto* actions = new wxStaticBoxSizer(new wxStaticBox(c.panel, wxID_ANY, s.actionsLabel), wxVERTICAL);
    c.placementRow = new wxBoxSizer(wxHORIZONTAL);
    c.placementLabel = new wxStaticText(c.panel, wxID_ANY, s.placementLabel);
    c.placementLabel->Wrap(-1);
    c.placementRow->Add(c.placementLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    c.placement = new wxChoice(c.panel, s.placementId);
    c.placementRow->Add(c.placement, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    c.folder = new wxDirPickerCtrl(c.panel, s.folderId, wxEmptyString, wxT("Select a folder"),
                                   wxDefaultPosition, wxDefaultSize, wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL);
    // Room for a path to be read, beside its "Browse" button.
    c.folder->SetMinSize(wxSize(std::max(c.folder->GetBestSize().x, c.folder->FromDIP(240)), -1));
    c.placementRow->Add(c.folder, 1, wxALL, 3);
    actions->Add(c.placementRow, 0, wxEXPAND, 5);

    auto* optionsRow = new wxBoxSizer(wxHORIZONTAL);
    c.overwrite = new wxCheckBox(c.panel, s.overwriteId, wxT("Overwrite existing files"));
    optionsRow->Add(c.overwrite, 1, wxALL, 3);
    if (s.withVerify) {
        c.verify = new wxCheckBox(c.panel, ID_VERIFY, wxT("Verify"));
        optionsRow->Add(c.verify, 1, wxALL, 3);
    }
    actions->Add(optionsRow, 0, wxEXPAND, 5);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(0, 0, 1, wxEXPAND, 5);
    c.start = new wxButton(c.panel, s.startId, s.startLabel);
    buttonRow->Add(c.start, 0, wxALL, 3);
    buttonRow->Add(0, 0, 1, wxEXPAND, 5);
    c.abort = new wxButton(c.panel, s.abortId, wxT("Abort!"));
    buttonRow->Add(c.abort, 0, wxALL, 3);
    buttonRow->Add(0, 0, 1, wxEXPAND, 5);
    actions->Add(buttonRow, 1, wxEXPAND, 5);
    c.topSizer->Add(actions, 0, wxEXPAND | wxALL, 3);

    // File list and preview, side by side in a splitter.
    auto* splitterRow = new wxBoxSizer(wxHORIZONTAL);
    c.splitter = new TVListSplitter(c.panel, ID_SPLITTER, wxDefaultPosition, wxDefaultSize, wxSP_3D);

    c.listPane = new wxPanel(c.splitter, s.listPaneId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* listBox = new wxStaticBoxSizer(new wxStaticBox(c.listPane, wxID_ANY, wxT("File list")), wxVERTICAL);
    auto* listButtons = new wxBoxSizer(wxHORIZONTAL);
    c.add = new wxButton(c.listPane, s.addId, wxT("Add files..."));
    listButtons->Add(c.add, 0, wxALL, 3);
    c.remove = new wxButton(c.listPane, s.removeId, wxT("Remove selected files"));
    listButtons->Add(c.remove, 0, wxALL, 3);
    c.clear = new wxButton(c.listPane, s.clearId, wxT("Clear file list"));
    listButtons->Add(c.clear, 0, wxALL, 3);
    listBox->Add(listButtons, 0, 0, 3);
    c.list = new wxListCtrl(c.listPane, s.listId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    listBox->Add(c.list, 1, wxEXPAND | wxALL, 3);
    c.listPane->SetSizer(listBox);
    c.listPane->Layout();
    listBox->Fit(c.listPane);

    c.previewPane = new wxPanel(c.splitter, s.previewPaneId, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* previewBox = new wxStaticBoxSizer(new wxStaticBox(c.previewPane, wxID_ANY, wxT("Preview")), wxVERTICAL);
    c.preview = new PreviewCanvas(c.previewPane);
    previewBox->Add(c.preview, 1, wxEXPAND | wxALL, 3);
    c.previewPane->SetSizer(previewBox);
    c.previewPane->Layout();
    previewBox->Fit(c.previewPane);

    // Each pane keeps at least the width of the list's row of buttons, and
    // the list some rows; the window's minimum size follows from that. The
    // panes share every change of width, so a sash in the middle stays
    // there however often the window is resized (a window manager resizes
    // it once more after it first appears).
    const int listMin = c.listPane->GetBestSize().x;
    // The preview may be made much narrower than the list, so that the sash
    // can give the list's columns most of the width.
    const int previewMin = c.splitter->FromDIP(100);
    c.splitter->SetMinimumPaneSize(previewMin);
    c.splitter->SetMinSize(wxSize(2 * listMin + c.splitter->GetSashSize(), c.splitter->FromDIP(220)));
    c.splitter->SetSashGravity(0.5);
    static_cast<TVListSplitter*>(c.splitter)->SetListMinimum(listMin);
    c.splitter->SplitVertically(c.listPane, c.previewPane, 0);
    splitterRow->Add(c.splitter, 1, wxEXPAND, 5);
    c.topSizer->Add(splitterRow, 1, wxEXPAND, 5);

    // Progress.
    auto* gaugeRow = new wxBoxSizer(wxVERTICAL);
    c.gauge = new wxGauge(c.panel, s.gaugeId, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    c.gauge->SetValue(0);
    c.gauge->SetMinSize(wxSize(-1, 20));
    gaugeRow->Add(c.gauge, 0, wxEXPAND | wxALL, 1);
    c.topSizer->Add(gaugeRow, 0, wxEXPAND, 5);

    c.panel->SetSizer(c.topSizer);
    c.panel->Layout();
    c.topSizer->Fit(c.panel);
    return c;
}

}  // namespace

wxTarvikMainFrameBase::wxTarvikMainFrameBase(wxWindow* parent, wxWindowID id, const wxString& title,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);

    menuBar = new wxMenuBar(0);
    fileMenu = new wxMenu();
    fileMenu->Append(new wxMenuItem(fileMenu, wxID_EXIT, wxT("Exit"), wxEmptyString, wxITEM_NORMAL));
    menuBar->Append(fileMenu, wxT("File"));
    advancedMenu = new wxMenu();
    advancedMenu->Append(
        new wxMenuItem(advancedMenu, ID_IGNORE_WARNINGS, wxT("Ignore Warnings"), wxEmptyString, wxITEM_CHECK));
    advancedMenu->Append(
        new wxMenuItem(advancedMenu, ID_DISCARD_METADATA, wxT("Discard Metadata"), wxEmptyString, wxITEM_CHECK));
    menuBar->Append(advancedMenu, wxT("Advanced"));
    helpMenu = new wxMenu();
    helpMenu->Append(new wxMenuItem(helpMenu, wxID_ABOUT, wxT("About"), wxEmptyString, wxITEM_NORMAL));
    menuBar->Append(helpMenu, wxT("Help"));
    SetMenuBar(menuBar);

    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    notebook = new wxNotebook(this, ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, 0);

    PageControls c = BuildPage(notebook, {ID_COMPRESSION_PAGE, wxT("Compression actions"),
                                          wxT("Save compressed files:"), ID_COMPRESSION_PLACEMENT,
                                          ID_COMPRESSION_FOLDER, ID_COMPRESSION_OVERWRITE, true, wxT("Compress!"),
                                          ID_COMPRESS, ID_ABORT_COMPRESSION, ID_COMPRESSION_LIST_PANE,
                                          ID_ADD_COMPRESSION_FILES, ID_REMOVE_COMPRESSION_FILES,
                                          ID_CLEAR_COMPRESSION_LIST, ID_COMPRESSION_LIST,
                                          ID_COMPRESSION_PREVIEW_PANE, ID_COMPRESSION_GAUGE});
    compressionPanel = c.panel;
    compressionTopSizer = c.topSizer;
    compressionPlacementLabel = c.placementLabel;
    compressionPlacementChoice = c.placement;
    compressionFolderPicker = c.folder;
    compressionPlacementRow = c.placementRow;
    compressionOverwriteCheck = c.overwrite;
    verifyCheck = c.verify;
    compressButton = c.start;
    abortCompressionButton = c.abort;
    compressionSplitter = c.splitter;
    compressionListPane = c.listPane;
    addCompressionFilesButton = c.add;
    removeCompressionFilesButton = c.remove;
    clearCompressionListButton = c.clear;
    compressionList = c.list;
    compressionPreviewPane = c.previewPane;
    compressionPreview = c.preview;
    compressionGauge = c.gauge;
    notebook->AddPage(compressionPanel, wxT("Compression"), false);

    PageControls d = BuildPage(notebook, {ID_DECOMPRESSION_PAGE, wxT("Decompression actions"),
                                          wxT("Save uncompressed files:"), ID_DECOMPRESSION_PLACEMENT,
                                          ID_DECOMPRESSION_FOLDER, ID_DECOMPRESSION_OVERWRITE, false,
                                          wxT("Decompress!"), ID_DECOMPRESS, ID_ABORT_DECOMPRESSION,
                                          ID_DECOMPRESSION_LIST_PANE, ID_ADD_DECOMPRESSION_FILES,
                                          ID_REMOVE_DECOMPRESSION_FILES, ID_CLEAR_DECOMPRESSION_LIST,
                                          ID_DECOMPRESSION_LIST, ID_DECOMPRESSION_PREVIEW_PANE,
                                          ID_DECOMPRESSION_GAUGE});
    decompressionPanel = d.panel;
    decompressionTopSizer = d.topSizer;
    decompressionPlacementLabel = d.placementLabel;
    decompressionPlacementChoice = d.placement;
    decompressionFolderPicker = d.folder;
    decompressionPlacementRow = d.placementRow;
    decompressionOverwriteCheck = d.overwrite;
    decompressButton = d.start;
    abortDecompressionButton = d.abort;
    decompressionSplitter = d.splitter;
    decompressionListPane = d.listPane;
    addDecompressionFilesButton = d.add;
    removeDecompressionFilesButton = d.remove;
    clearDecompressionListButton = d.clear;
    decompressionList = d.list;
    decompressionPreviewPane = d.previewPane;
    decompressionPreview = d.preview;
    decompressionGauge = d.gauge;
    notebook->AddPage(decompressionPanel, wxT("Decompression"), false);

    frameSizer->Add(notebook, 1, wxEXPAND | wxALL, 0);
    SetSizer(frameSizer);
    Layout();
    statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP, ID_STATUS_BAR);
    SettleMinSize();
    Centre(wxBOTH);

#if defined(__WXGTK__)
    // wxGTK holds the first showing back until the window manager has told
    // the size of its frame, and meanwhile gives the window a placeholder
    // size of one or two pixels, which GTK complains about. The frame's size
    // is settled here by the sizers and the minimum size instead.
    m_deferShow = false;
#endif
    // While a window manager maps the window, the toolkit reports a passing
    // client size of a pixel or two; laid out at that size, the controls
    // would be given negative sizes. Only sizes the window can really have
    // (its minimum or more) are laid out.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        const wxSize client = GetClientSize();
        const wxSize least = GetMinClientSize();
        if (client.x < least.x || client.y < least.y) return;
        event.Skip();
    });

    compressionSplitter->Connect(wxEVT_IDLE, wxIdleEventHandler(wxTarvikMainFrameBase::OnCompressionSplitterIdle),
                                 nullptr, this);
    decompressionSplitter->Connect(wxEVT_IDLE,
                                   wxIdleEventHandler(wxTarvikMainFrameBase::OnDecompressionSplitterIdle), nullptr,
                                   this);
}

// Nothing to delete by hand: the frame destroys its child windows, and these take their sizers
// with them.
wxTarvikMainFrameBase::~wxTarvikMainFrameBase() = default;

void wxTarvikMainFrameBase::SettleMinSize() {
    // The window never shrinks below the size at which every control is
    // whole.
    wxSize pageMin = compressionTopSizer->GetMinSize();
    pageMin.IncTo(decompressionTopSizer->GetMinSize());
    // The notebook's own estimate of its border is a few pixels short under
    // some themes; a small margin keeps the pages whole.
    SetMinClientSize(notebook->CalcSizeFromPage(pageMin) + FromDIP(wxSize(4, 4)));
}

void wxTarvikMainFrameBase::OnCompressionSplitterIdle(wxIdleEvent& event) {
    // 0 stands for the middle of the current width: in a splitter 1000 pixels wide the sash lands
    // at about 500.
    compressionSplitter->SetSashPosition(0);
    // Without this the sash would jump back to the middle at each idle event, undoing any drag by
    // the user. The arguments have to match those of Connect, or the handler stays attached.
    compressionSplitter->Disconnect(
        wxEVT_IDLE, wxIdleEventHandler(wxTarvikMainFrameBase::OnCompressionSplitterIdle), nullptr, this);
    // Lets other idle handlers see the event too.
    event.Skip();
}

// A separate method for the second splitter, because each handler centres and disconnects only its
// own; the two may run in either order.
void wxTarvikMainFrameBase::OnDecompressionSplitterIdle(wxIdleEvent& event) {
    decompressionSplitter->SetSashPosition(0);
    decompressionSplitter->Disconnect(
        wxEVT_IDLE, wxIdleEventHandler(wxTarvikMainFrameBase::OnDecompressionSplitterIdle), nullptr, this);
    event.Skip();
}
