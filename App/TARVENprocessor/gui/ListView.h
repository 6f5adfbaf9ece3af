// CTARVENprocessorView: the task list, one row per task with its name, status, start and
// finish time. The rows are refreshed by RefreshTaskList (TARVENprocessor/TaskList.h).
#pragma once

#include "TARVENprocessor/BatchDocument.h"

#include <wx/listctrl.h>

class CTARVENprocessorView : public wxListCtrl, public BatchView {
public:
    explicit CTARVENprocessorView(wxWindow* parent);

    void RefreshList(CMemoryBlock& tasks) override;
    TaskListControl& List() { return m_List; }

private:
    // The list control's rows and selection as the document sees them.
    class Rows : public TaskListControl {
    public:
        explicit Rows(wxListCtrl& list) : m_Control(list) {}
        int GetItemCount() override;
        void InsertItem(int row, const std::wstring& name) override;
        void DeleteItem(int row) override;
        std::wstring GetItemText(int row, int column) override;
        void SetItemText(int row, int column, const std::wstring& text) override;
        bool IsSelected(int row) override;
        void SetSelected(int row, bool selected) override;

    private:
        wxListCtrl& m_Control;
    };

    void OnSize(wxSizeEvent& event);
    void SetColumnWidths();

    Rows m_List;
};
