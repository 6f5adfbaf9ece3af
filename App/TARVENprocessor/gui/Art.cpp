/*
 * Draws the pictures as vector shapes on a grid of 32 by 32 units, so one set of coordinates
 * serves any pixel size. Square pictures go through Paint, which prepares a transparent image,
 * hands the painter a context and the scale s, and turns the result into a bitmap; ColumnPicture
 * does these steps itself because its image need not be square. Later shapes cover earlier ones,
 * so a background comes first and its sign after it. Polygon and Bar leave their pen and brush set
 * in the context, and some painters build on that.
 */
#include "Art.h"

#include "TARVENprocessor/BatchDocument.h"
#include "TARVENprocessor/TaskDialogs.h"

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/image.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using Painter = std::function<void(wxGraphicsContext&, double)>;

// The scale is size / 32: at 48 pixels a unit is 1.5 pixels, at 16 it is half a pixel. The painter
// runs before Paint returns. If no context can be made, the result is a fully transparent bitmap,
// not an error.
wxBitmap Paint(int size, const Painter& paint)
{
    wxImage image(size, size);
    image.InitAlpha();
    unsigned char* alpha = image.GetAlpha();
    // InitAlpha starts opaque, so the alpha plane, one byte per pixel, is cleared here; otherwise
    // the ground around the shapes would be black.
    std::fill(alpha, alpha + size * size, 0);
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
        if (gc) {
            gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
            paint(*gc, size / 32.0);
        }
    }  // the context writes into the image when it ends
    return wxBitmap(image);
}

// The disc spans units 2 to 30, centred on (16, 16). Its darker outline is at least one pixel
// wide: at 16 pixels s is 0.5, but the pen stays at 1.
void Disc(wxGraphicsContext& gc, double s, const wxColour& colour)
{
    gc.SetPen(wxPen(colour.ChangeLightness(70), std::max(1.0, s)));
    gc.SetBrush(wxBrush(colour));
    gc.DrawEllipse(2 * s, 2 * s, 28 * s, 28 * s);
}

void Tile(wxGraphicsContext& gc, double s, const wxColour& colour)
{
    gc.SetPen(wxPen(colour.ChangeLightness(70), std::max(1.0, s)));
    gc.SetBrush(wxBrush(colour));
    gc.DrawRoundedRectangle(3 * s, 3 * s, 26 * s, 26 * s, 5 * s);
}

// Points are grid units in drawing order. The path is closed here, so the last point need not
// repeat the first.
void Polygon(wxGraphicsContext& gc, double s, std::initializer_list<wxPoint2DDouble> points, const wxColour& fill)
{
    wxGraphicsPath path = gc.CreatePath();
    bool first = true;
    for (const wxPoint2DDouble& p : points) {
        if (first)
            path.MoveToPoint(p.m_x * s, p.m_y * s);
        else
            path.AddLineToPoint(p.m_x * s, p.m_y * s);
        first = false;
    }
    path.CloseSubpath();
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(fill));
    gc.FillPath(path);
}

// The transparent pen and the fill stay set, so an ellipse drawn straight after a Bar has no
// outline.
void Bar(wxGraphicsContext& gc, double s, double x, double y, double w, double h, const wxColour& fill)
{
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(fill));
    gc.DrawRectangle(x * s, y * s, w * s, h * s);
}

const wxColour kGreen(46, 160, 67), kAmber(230, 160, 20), kRed(204, 50, 45), kBlue(40, 110, 200),
    kGrey(110, 110, 110);

}  // namespace

// An id without a case of its own gets the default picture, an "i" on a blue disc, so a new
// command shows that until a case is added.
wxBitmap CommandBitmap(int command, int size)
{
    return Paint(size, [command](wxGraphicsContext& gc, double s) {
        switch (command) {
        case ID_BATCH_RUN:
            Disc(gc, s, kGreen);
            Polygon(gc, s, {{12, 9}, {24, 16}, {12, 23}}, *wxWHITE);
            break;
        case ID_BATCH_BREAK:
            Disc(gc, s, kAmber);
            Bar(gc, s, 11, 9, 4, 14, *wxWHITE);
            Bar(gc, s, 17, 9, 4, 14, *wxWHITE);
            break;
        case ID_BATCH_ABORT:
            Disc(gc, s, kRed);
            Bar(gc, s, 10, 10, 12, 12, *wxWHITE);
            break;
        case ID_TASK_ADD:
            Tile(gc, s, kBlue);
            Bar(gc, s, 14, 8, 4, 16, *wxWHITE);
            Bar(gc, s, 8, 14, 16, 4, *wxWHITE);
            break;
        case ID_TASK_MOVEUP:
            Tile(gc, s, kBlue);
            // The tip is at (16, 6), the head spans 6 to 26 and the shaft 12 to 20. The arrow for
            // moving down is its mirror, with y replaced by 32 - y: 6 becomes 26 and 17 becomes
            // 15.
            Polygon(gc, s, {{16, 6}, {26, 17}, {20, 17}, {20, 26}, {12, 26}, {12, 17}, {6, 17}}, *wxWHITE);
            break;
        case ID_TASK_MOVEDOWN:
            Tile(gc, s, kBlue);
            Polygon(gc, s, {{16, 26}, {26, 15}, {20, 15}, {20, 6}, {12, 6}, {12, 15}, {6, 15}}, *wxWHITE);
            break;
        case ID_TASK_EDIT:
            Tile(gc, s, kAmber);
            Polygon(gc, s, {{8, 24}, {9, 19}, {21, 7}, {25, 11}, {13, 23}}, *wxWHITE);
            break;
        case ID_TASK_DELETE:
            Tile(gc, s, kRed);
            Polygon(gc, s, {{9, 12}, {12, 9}, {16, 13}, {20, 9}, {23, 12}, {19, 16}, {23, 20}, {20, 23}, {16, 19},
                            {12, 23}, {9, 20}, {13, 16}},
                    *wxWHITE);
            break;
        case ID_TASK_LOG:
            // The sheet needs its own pen for the grey outline and must be drawn before the text
            // lines, because Bar replaces the pen.
            gc.SetPen(wxPen(kGrey, std::max(1.0, s)));
            gc.SetBrush(*wxWHITE_BRUSH);
            gc.DrawRectangle(6 * s, 3 * s, 20 * s, 26 * s);
            // Lines start at y 8, 12, 16, 20 and 24; the last is 8 units wide instead of 14, like
            // the end of a paragraph.
            for (int line = 0; line < 5; ++line)
                Bar(gc, s, 9, 8 + line * 4, line == 4 ? 8 : 14, 2, kGrey);
            break;
        case wxID_EXIT:
            Tile(gc, s, kGrey);
            Polygon(gc, s, {{10, 16}, {17, 9}, {17, 13}, {24, 13}, {24, 19}, {17, 19}, {17, 23}}, *wxWHITE);
            break;
        default:  // wxID_ABOUT and anything else
            Disc(gc, s, kBlue);
            Bar(gc, s, 14, 14, 4, 10, *wxWHITE);
            Bar(gc, s, 14, 8, 4, 4, *wxWHITE);
            break;
        }
    });
}

wxBitmap PanelBitmap(int size)
{
    // Squares start at 5 and 17 and are 10 wide, which leaves a gap of 2 between them and a margin
    // of 5 on both sides.
    return Paint(size, [](wxGraphicsContext& gc, double s) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                Bar(gc, s, 5 + x * 12, 5 + y * 12, 10, 10, kBlue);
    });
}

wxIcon ProgramIcon()
{
    const wxBitmap bitmap = Paint(32, [](wxGraphicsContext& gc, double s) {
        Tile(gc, s, kBlue);
        // A scanner head under a panorama band.
        Bar(gc, s, 6, 8, 20, 6, wxColour(170, 210, 250));
        Polygon(gc, s, {{12, 26}, {14, 17}, {18, 17}, {20, 26}}, *wxWHITE);
        // Only the brush is set, since Polygon has left a transparent pen. The circle is centred
        // on (16, 17), on the top edge of the stand.
        gc.SetBrush(*wxWHITE_BRUSH);
        gc.DrawEllipse(13 * s, 14 * s, 6 * s, 6 * s);
    });
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

wxBitmap TaskKindBitmap(int selection, int size)
{
    return Paint(size, [selection](wxGraphicsContext& gc, double s) {
        // Any selection other than scan and lumiray is amber, but the camera is drawn for
        // IDC_SELECT_ORB500 alone.
        const wxColour colour = selection == IDC_SELECT_SCAN ? kBlue : selection == IDC_SELECT_LUMIRAY ? kGreen : kAmber;
        Tile(gc, s, colour);
        if (selection == IDC_SELECT_ORB500) {
            // camera body and lens
            Bar(gc, s, 7, 11, 18, 12, *wxWHITE);
            Bar(gc, s, 11, 8, 6, 3, *wxWHITE);
            // The lens takes the tile's colour, so it looks like a hole in the white body; both
            // are centred on (16, 17).
            gc.SetBrush(wxBrush(colour));
            gc.DrawEllipse(12 * s, 13 * s, 8 * s, 8 * s);
        } else {
            // scanner on its head with a fan of rays
            Polygon(gc, s, {{12, 27}, {14, 18}, {18, 18}, {20, 27}}, *wxWHITE);
            // Polygon left a transparent pen, with which the rays would not show. They run from
            // (16, 16) to x 6, 11, 16, 21 and 26 at y 5.
            gc.SetPen(wxPen(*wxWHITE, std::max(1.0, 1.5 * s)));
            for (int ray = -2; ray <= 2; ++ray)
                gc.StrokeLine(16 * s, 16 * s, (16 + ray * 5) * s, 5 * s);
        }
    });
}

wxBitmap ColumnPicture(int column, int width, int height)
{
    wxImage image(width, height);
    image.InitAlpha();
    unsigned char* alpha = image.GetAlpha();
    std::fill(alpha, alpha + width * height, 0);
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
        if (gc) {
            gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
            // A band fading from the kind's colour to white, with a sign at its left end:
            // files going in, a gear at work, files coming out.
            const wxColour colour = column == kColumnInput ? kBlue : column == kColumnProcessing ? kAmber : kGreen;
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(gc->CreateLinearGradientBrush(0, 0, width, 0, colour, *wxWHITE));
            gc->DrawRoundedRectangle(0, 0, width, height, height / 4.0);
            // The scale comes from the height alone, so the sign keeps its shape in the leftmost
            // 32 units however wide the band is. At 200 by 32 pixels s is 1.
            const double s = height / 32.0;
            if (column == kColumnProcessing) {
                gc->SetBrush(*wxWHITE_BRUSH);
                // Four bars through the centre, turned by 0, 45, 90 and 135 degrees, give eight
                // teeth.
                for (int tooth = 0; tooth < 4; ++tooth) {
                    const double angle = tooth * 3.14159265358979 / 4;
                    // Saving and restoring the state keeps the turns from adding up and leaves the
                    // ellipses below in plain coordinates.
                    gc->PushState();
                    gc->Translate(16 * s, 16 * s);
                    gc->Rotate(angle);
                    gc->DrawRectangle(-2.5 * s, -11 * s, 5 * s, 22 * s);
                    gc->PopState();
                }
                gc->DrawEllipse(8 * s, 8 * s, 16 * s, 16 * s);
                gc->SetBrush(wxBrush(colour));
                gc->DrawEllipse(12.5 * s, 12.5 * s, 7 * s, 7 * s);
            } else {
                // A sheet with an arrow pointing into it (input) or away from it (output).
                const bool input = column == kColumnInput;
                // Both arrows point right. For input the arrow runs from 1 to 15 and the sheet
                // from 18 to 29; for output the sheet runs from 3 to 14 and the arrow from 16 to
                // 30.
                Bar(*gc, s, input ? 18 : 3, 6, 11, 20, *wxWHITE);
                const double x = input ? 1 : 16;
                Polygon(*gc, s, {{x + 14, 16}, {x + 8, 10}, {x + 8, 13.5}, {x, 13.5}, {x, 18.5}, {x + 8, 18.5}, {x + 8, 22}},
                        *wxWHITE);
            }
        }
    }
    return wxBitmap(image);
}
