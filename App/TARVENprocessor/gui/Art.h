// The program's pictures, drawn in code: ribbon command images, the program icon and the
// pictures of the dialogs.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>

// The image of a ribbon or menu command (BatchCommand ids, wxID_EXIT, wxID_ABOUT), size x
// size pixels with transparency.
wxBitmap CommandBitmap(int command, int size);
// The image of a collapsed ribbon panel.
wxBitmap PanelBitmap(int size);
wxIcon ProgramIcon();
// The picture of a task kind on the select-process buttons (IDC_SELECT_* ids).
wxBitmap TaskKindBitmap(int selection, int size);
// The picture over a column of a task dialog: kColumnInput, kColumnProcessing or
// kColumnOutput, width x height pixels.
inline constexpr int kColumnInput = 316, kColumnProcessing = 317, kColumnOutput = 318;
wxBitmap ColumnPicture(int column, int width, int height);
