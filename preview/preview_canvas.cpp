#include "preview/preview_canvas.h"

#include <algorithm>
#include <cmath>

#include <wx/bitmap.h>
#include <wx/dcbuffer.h>

wxBEGIN_EVENT_TABLE(PreviewCanvas, wxWindow)
    EVT_PAINT(PreviewCanvas::OnPaint)
wxEND_EVENT_TABLE()

PreviewCanvas::PreviewCanvas(wxWindow* parent)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, wxT("panel")) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

PreviewCanvas::~PreviewCanvas() = default;

void PreviewCanvas::SetImage(const wxImage& picture) {
    image = picture.Copy();
    hasImage = true;
    Refresh(true);
}

void PreviewCanvas::ClearImage() {
    image = wxImage();
    hasImage = false;
    Refresh(true);
}

wxSize PreviewCanvas::FittedSize(const wxSize& client, const wxSize& picture) {
    if (client.x <= 0 || client.y <= 0 || picture.x <= 0 || picture.y <= 0) return wxSize(0, 0);
    double s = std::min(double(client.x) / picture.x, double(client.y) / picture.y);
    int w = int(std::floor(picture.x * s) + 0.5);
    int h = int(std::floor(picture.y * s) + 0.5);
    return wxSize(w, h);
}

void PreviewCanvas::Draw(wxDC& dc, const wxSize& client) {
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    if (!HasImage()) return;
    wxSize target = FittedSize(client, image.GetSize());
    // A pane without area, or a picture that shrinks to nothing in one
    // direction, draws nothing: scaling to zero size is not defined.
    if (target.x <= 0 || target.y <= 0) return;
    // Scaled to the device's own pixels (twice the window's units on a
    // screen at scale 2), so that the picture stays sharp on any screen.
    const double scale = std::max(1.0, dc.GetContentScaleFactor());
    const int w = std::max(1, int(std::lround(target.x * scale)));
    const int h = std::max(1, int(std::lround(target.y * scale)));
    wxImage scaled = image.Scale(w, h, wxIMAGE_QUALITY_HIGH);
    wxBitmap bitmap(scaled, -1, scale);
    dc.DrawBitmap(bitmap, 0, 0, false);
}

void PreviewCanvas::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    PrepareDC(dc);
    Draw(dc, GetClientSize());
}
