// Shows one picture fitted into the window with its proportions kept (made
// larger or smaller as needed), at the top left corner; or nothing.
#pragma once

#include <wx/dc.h>
#include <wx/image.h>
#include <wx/window.h>

class PreviewCanvas : public wxWindow {
public:
    explicit PreviewCanvas(wxWindow* parent);
    ~PreviewCanvas() override;

    void SetImage(const wxImage& picture);
    void ClearImage();
    bool HasImage() const { return hasImage && image.IsOk(); }

    // The size a picture of size `picture` is drawn at in a client area of
    // size `client`; 0 x 0 when either has no area.
    static wxSize FittedSize(const wxSize& client, const wxSize& picture);

    // Clears `dc` to the background and draws the fitted picture; the paint
    // handler calls it on a buffered paint context.
    void Draw(wxDC& dc, const wxSize& client);

private:
    void OnPaint(wxPaintEvent& event);

    bool hasImage = false;
    wxImage image;

    wxDECLARE_EVENT_TABLE();
};
