// Layout of the main window, in the form a GUI builder generates: the base
// creates every control and routes every control event, through a static
// event table and a forwarder, to a pure virtual handler. The working class
// (wxTarvikMainFrame) implements the handlers.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "preview/preview_canvas.h"

// Control ids of the main window.
enum TVMainFrameId {
    // Control events are matched to the event table by these numbers, so two controls must not
    // share one. The values stay below 4999, where wxWidgets begins its own stock ids.
    ID_MAIN_FRAME = 1000,
    ID_IGNORE_WARNINGS = 1001,
    ID_DISCARD_METADATA = 1002,
    ID_NOTEBOOK = 1003,
    ID_COMPRESSION_PAGE = 1004,
    ID_COMPRESSION_PLACEMENT = 1005,
    ID_COMPRESSION_FOLDER = 1006,
    ID_COMPRESSION_OVERWRITE = 1007,
    ID_VERIFY = 1008,
    // Also the id of a simulated press: remote commands 3 and 5 build a wxEVT_BUTTON event with
    // it, as 4 and 6 do with ID_DECOMPRESS, so those runs take the same path as a click.
    ID_COMPRESS = 1009,
    ID_ABORT_COMPRESSION = 1010,
    ID_SPLITTER = 1011,
    ID_COMPRESSION_LIST_PANE = 1012,
    ID_ADD_COMPRESSION_FILES = 1013,
    ID_REMOVE_COMPRESSION_FILES = 1014,
    ID_CLEAR_COMPRESSION_LIST = 1015,
    ID_COMPRESSION_LIST = 1016,
    ID_COMPRESSION_PREVIEW_PANE = 1017,
    ID_COMPRESSION_GAUGE = 1019,
    ID_DECOMPRESSION_PAGE = 1020,
    ID_DECOMPRESSION_PLACEMENT = 1021,
    ID_DECOMPRESSION_FOLDER = 1022,
    ID_DECOMPRESSION_OVERWRITE = 1023,
    ID_DECOMPRESS = 1024,
    ID_ABORT_DECOMPRESSION = 1025,
    ID_DECOMPRESSION_LIST_PANE = 1026,
    ID_ADD_DECOMPRESSION_FILES = 1027,
    ID_REMOVE_DECOMPRESSION_FILES = 1028,
    ID_CLEAR_DECOMPRESSION_LIST = 1029,
    ID_DECOMPRESSION_LIST = 1030,
    ID_DECOMPRESSION_PREVIEW_PANE = 1031,
    ID_DECOMPRESSION_GAUGE = 1033,
    ID_STATUS_BAR = 1034,
};

class wxTarvikMainFrameBase : public wxFrame {
public:
    // The handlers are still pure virtual while this constructor runs, so nothing in it may
    // trigger an event that reaches a forwarder: there is no derived handler yet to take the call.
    // The same holds in the destructor, when the derived part is already gone.
    wxTarvikMainFrameBase(wxWindow* parent, wxWindowID id = ID_MAIN_FRAME,
                          const wxString& title = wxT("wxTarvik"),
                          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(992, 621),
                          long style = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL);
    ~wxTarvikMainFrameBase() override;

protected:
    // Sets the window's minimum to the size at which every control of both
    // pages is whole; again after the controls' contents change.
    void SettleMinSize();

    // wxWidgets destroys child windows with their parent, and a menu bar its menus, so these raw
    // pointers give access and must not be deleted by a derived class.
    wxMenuBar* menuBar;
    wxMenu* fileMenu;
    wxMenu* advancedMenu;
    wxMenu* helpMenu;
    // Page 0 is compression and page 1 decompression. The derived class passes these indexes to
    // SetSelection and ChangeSelection, so the order in which the pages are added matters.
    wxNotebook* notebook;

    wxPanel* compressionPanel;
    wxBoxSizer* compressionTopSizer;
    wxStaticText* compressionPlacementLabel;
    // Entry 0 turns the folder picker off; with another entry it is on. RouteOutput selects entry
    // 1 after it has set the picker's path, so the position of the entries counts, not their
    // wording.
    wxChoice* compressionPlacementChoice;
    wxDirPickerCtrl* compressionFolderPicker;
    wxBoxSizer* compressionPlacementRow;
    wxCheckBox* compressionOverwriteCheck;
    wxCheckBox* verifyCheck;
    wxButton* compressButton;
    wxButton* abortCompressionButton;
    wxSplitterWindow* compressionSplitter;
    wxPanel* compressionListPane;
    wxButton* addCompressionFilesButton;
    wxButton* removeCompressionFilesButton;
    wxButton* clearCompressionListButton;
    // Column 0 holds the path, column 1 the size and column 2 the result. Rows are found again by
    // the path text, while the item data holds a sort key.
    wxListCtrl* compressionList;
    wxPanel* compressionPreviewPane;
    PreviewCanvas* compressionPreview;
    wxGauge* compressionGauge;

    // The second page mirrors the first except for the verify box. The derived class reaches
    // either set of controls through PageOf, so both sets have to offer what the shared code uses.
    wxPanel* decompressionPanel;
    wxBoxSizer* decompressionTopSizer;
    wxStaticText* decompressionPlacementLabel;
    wxChoice* decompressionPlacementChoice;
    wxDirPickerCtrl* decompressionFolderPicker;
    wxBoxSizer* decompressionPlacementRow;
    wxCheckBox* decompressionOverwriteCheck;
    wxButton* decompressButton;
    wxButton* abortDecompressionButton;
    wxSplitterWindow* decompressionSplitter;
    wxPanel* decompressionListPane;
    wxButton* addDecompressionFilesButton;
    wxButton* removeDecompressionFilesButton;
    wxButton* clearDecompressionListButton;
    wxListCtrl* decompressionList;
    wxPanel* decompressionPreviewPane;
    PreviewCanvas* decompressionPreview;
    wxGauge* decompressionGauge;

    wxStatusBar* statusBar;

    // The implementation either vetoes or destroys: wxTarvikMainFrame vetoes and hides the window
    // while a run or scan is going, and a later Close comes back here to destroy it.
    virtual void OnClose(wxCloseEvent& event) = 0;
    virtual void OnExit(wxCommandEvent& event) = 0;
    virtual void OnAbout(wxCommandEvent& event) = 0;
    virtual void OnCompressionPlacementChoice(wxCommandEvent& event) = 0;
    virtual void OnCompress(wxCommandEvent& event) = 0;
    virtual void OnAbortCompression(wxCommandEvent& event) = 0;
    virtual void OnAddCompressionFiles(wxCommandEvent& event) = 0;
    virtual void OnRemoveSelectedCompressionFiles(wxCommandEvent& event) = 0;
    virtual void OnClearCompressionList(wxCommandEvent& event) = 0;
    virtual void OnCompressionListColClick(wxListEvent& event) = 0;
    virtual void OnCompressionListItemDeselected(wxListEvent& event) = 0;
    virtual void OnCompressionListItemSelected(wxListEvent& event) = 0;
    virtual void OnCompressionListKeyDown(wxListEvent& event) = 0;
    virtual void OnDecompressionPlacementChoice(wxCommandEvent& event) = 0;
    virtual void OnDecompress(wxCommandEvent& event) = 0;
    virtual void OnAbortDecompression(wxCommandEvent& event) = 0;
    virtual void OnAddDecompressionFiles(wxCommandEvent& event) = 0;
    virtual void OnRemoveSelectedDecompressionFiles(wxCommandEvent& event) = 0;
    virtual void OnClearDecompressionList(wxCommandEvent& event) = 0;
    virtual void OnDecompressionListColClick(wxListEvent& event) = 0;
    virtual void OnDecompressionListItemDeselected(wxListEvent& event) = 0;
    virtual void OnDecompressionListItemSelected(wxListEvent& event) = 0;
    virtual void OnDecompressionListKeyDown(wxListEvent& event) = 0;

private:
    // The splitters' first idle event puts the sash in the middle of the
    // laid-out splitter.
    void OnCompressionSplitterIdle(wxIdleEvent& event);
    void OnDecompressionSplitterIdle(wxIdleEvent& event);

    // Forwarders of the static event table.
    void ForwardClose(wxCloseEvent& e) { OnClose(e); }
    // The event goes on by reference, so a Skip or Veto made by the handler acts on the object
    // wxWidgets inspects after the forwarder returns.
    void ForwardExit(wxCommandEvent& e) { OnExit(e); }
    void ForwardAbout(wxCommandEvent& e) { OnAbout(e); }
    void ForwardCompressionPlacementChoice(wxCommandEvent& e) { OnCompressionPlacementChoice(e); }
    void ForwardCompress(wxCommandEvent& e) { OnCompress(e); }
    void ForwardAbortCompression(wxCommandEvent& e) { OnAbortCompression(e); }
    void ForwardAddCompressionFiles(wxCommandEvent& e) { OnAddCompressionFiles(e); }
    void ForwardRemoveSelectedCompressionFiles(wxCommandEvent& e) { OnRemoveSelectedCompressionFiles(e); }
    void ForwardClearCompressionList(wxCommandEvent& e) { OnClearCompressionList(e); }
    void ForwardCompressionListColClick(wxListEvent& e) { OnCompressionListColClick(e); }
    void ForwardCompressionListItemDeselected(wxListEvent& e) { OnCompressionListItemDeselected(e); }
    void ForwardCompressionListItemSelected(wxListEvent& e) { OnCompressionListItemSelected(e); }
    void ForwardCompressionListKeyDown(wxListEvent& e) { OnCompressionListKeyDown(e); }
    void ForwardDecompressionPlacementChoice(wxCommandEvent& e) { OnDecompressionPlacementChoice(e); }
    void ForwardDecompress(wxCommandEvent& e) { OnDecompress(e); }
    void ForwardAbortDecompression(wxCommandEvent& e) { OnAbortDecompression(e); }
    void ForwardAddDecompressionFiles(wxCommandEvent& e) { OnAddDecompressionFiles(e); }
    void ForwardRemoveSelectedDecompressionFiles(wxCommandEvent& e) { OnRemoveSelectedDecompressionFiles(e); }
    void ForwardClearDecompressionList(wxCommandEvent& e) { OnClearDecompressionList(e); }
    void ForwardDecompressionListColClick(wxListEvent& e) { OnDecompressionListColClick(e); }
    void ForwardDecompressionListItemDeselected(wxListEvent& e) { OnDecompressionListItemDeselected(e); }
    void ForwardDecompressionListItemSelected(wxListEvent& e) { OnDecompressionListItemSelected(e); }
    void ForwardDecompressionListKeyDown(wxListEvent& e) { OnDecompressionListKeyDown(e); }

    // The macro changes the access level, so members declared after it would need their own access
    // specifier. One source file has to define the matching table.
    wxDECLARE_EVENT_TABLE();
};
