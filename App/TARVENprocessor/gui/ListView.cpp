/*
 * Shows the batch's tasks in a four-column report list and hides the wxListCtrl behind the small
 * TaskListControl interface. RefreshList passes m_List, a Rows adapter bound to this same control,
 * to RefreshTaskList, so that code reads and changes cells and selection without knowing
 * wxWidgets. The constructor settles the font before it adds the columns, and the columns must
 * exist before SetColumnWidths runs. After that each size event fits the widths again.
 */
#include "ListView.h"

#include "TARVENprocessor/TaskList.h"

CTARVENprocessorView::CTARVENprocessorView(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxBORDER_SIMPLE),
      m_List(*this)
{
    // The Start and Finish columns are 120 pixels wide: the list's font is made small enough
    // for a whole time to fit, as the system's small list font does.
    wxFont font = GetFont();
    int width = 0, height = 0;
    // The text may take 108 pixels, 120 less 12. The font shrinks by half a point per pass, say
    // 9.0, 8.5, 8.0, and stops at 7.0 or below even if the text is still wider, so the loop ends.
    for (;;) {
        GetTextExtent("00/00/0000  00:00:00", &width, &height, nullptr, nullptr, &font);
        if (width <= 120 - 12 || font.GetFractionalPointSize() <= 7.0)
            break;
        font.SetFractionalPointSize(font.GetFractionalPointSize() - 0.5);
    }
    SetFont(font);
    for (int column = 0; column < 4; ++column)
        AppendColumn(kColumnTitles[column], wxLIST_FORMAT_LEFT);
    SetColumnWidths();
    Bind(wxEVT_SIZE, &CTARVENprocessorView::OnSize, this);
}

void CTARVENprocessorView::SetColumnWidths()
{
    const std::array<int, 4> widths = ColumnWidths(GetClientSize().x);
    for (int column = 0; column < 4; ++column)
        if (GetColumnWidth(column) != widths[static_cast<size_t>(column)])
            SetColumnWidth(column, widths[static_cast<size_t>(column)]);
}

void CTARVENprocessorView::OnSize(wxSizeEvent& event)
{
    SetColumnWidths();
    event.Skip();
}

void CTARVENprocessorView::RefreshList(CMemoryBlock& tasks)
{
    RefreshTaskList(m_List, tasks);
}

int CTARVENprocessorView::Rows::GetItemCount() { return m_Control.GetItemCount(); }

void CTARVENprocessorView::Rows::InsertItem(int row, const std::wstring& name)
{
    m_Control.InsertItem(row, name);
}

void CTARVENprocessorView::Rows::DeleteItem(int row) { m_Control.DeleteItem(row); }

std::wstring CTARVENprocessorView::Rows::GetItemText(int row, int column)
{
    return m_Control.GetItemText(row, column).ToStdWstring();
}

void CTARVENprocessorView::Rows::SetItemText(int row, int column, const std::wstring& text)
{
    m_Control.SetItem(row, column, text);
}

bool CTARVENprocessorView::Rows::IsSelected(int row)
{
    return m_Control.GetItemState(row, wxLIST_STATE_SELECTED) != 0;
}

void CTARVENprocessorView::Rows::SetSelected(int row, bool selected)
{
    // The last argument is the mask: it limits the change to the selected bit, so the row's focus
    // stays as it was.
    m_Control.SetItemState(row, selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}
