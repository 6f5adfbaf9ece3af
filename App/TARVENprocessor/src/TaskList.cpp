/*
 * Turns tasks into the text rows of the task list: name, status, start time and finish time.
 * RefreshTaskList matches row i to item i of the task block and suits repeated calls, because it
 * sets a cell only when its text differs. The text functions keep no state.
 */
#include "TARVENprocessor/TaskList.h"

#include "TARVENprocessor/Task.h"

#include <algorithm>
#include <cwchar>

std::wstring StatusText(uint8_t status, double progress)
{
    switch (status) {
    case TaskPending: return L"pending";
    case TaskRunning: {
        wchar_t text[32];
        // A progress of 0.756 gives 75.6 and is shown as "75 %". NaN fails both comparisons below
        // and is shown as 0.
        const double percent = progress * 100.0;
        // Truncated toward zero; a fraction outside any int would not be a percentage.
        const int shown = percent > -2147483648.0 && percent < 2147483648.0 ? static_cast<int>(percent) : 0;
        std::swprintf(text, 32, L"%d %%", shown);
        return text;
    }
    case TaskSuspended: return L"suspended";
    case TaskFinished: return L"finished";
    case TaskError: return L"error";
    default: return L"undefined";
    }
}

namespace {

std::wstring TimeText(const platform::LocalTime& t, const wchar_t* format)
{
    // A zero time means that the event has not happened yet, so the cell stays empty.
    if (t.IsZero())
        return {};
    wchar_t text[64];
    std::swprintf(text, 64, format, t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
    return text;
}

}  // namespace

std::wstring StartTimeText(const platform::LocalTime& time)
{
    return TimeText(time, L"%02d/%02d/%04d %02d:%02d:%02d");
}

std::wstring FinishTimeText(const platform::LocalTime& time)
{
    return TimeText(time, L"%02d/%02d/%04d  %02d:%02d:%02d");
}

std::array<int, 4> ColumnWidths(int clientWidth)
{
    // The name column takes what the other three leave, 70 + 120 + 120 = 310: a width of 600 gives
    // it 290. Below 380 it stays at 70 and the columns exceed the client width.
    return {std::max(70, clientWidth - 310), 70, 120, 120};
}

void RefreshTaskList(TaskListControl& list, CMemoryBlock& tasks)
{
    const int count = static_cast<int>(tasks.GetItemCnt());
    // Surplus rows are deleted from the end, so the remaining row numbers do not shift during the
    // loop.
    for (int row = list.GetItemCount() - 1; row >= count; --row)
        list.DeleteItem(row);
    const auto update = [&](int row, int column, const std::wstring& text) {
        if (list.GetItemText(row, column) != text)
            list.SetItemText(row, column, text);
    };
    for (int i = 0; i < count; ++i) {
        auto* task = dynamic_cast<Task*>(tasks.GetItem(static_cast<uint32_t>(i)));
        if (!task)
            continue;
        const std::wstring name = task->GetName();
        // A new row must be inserted before its other columns can be set below.
        if (i < list.GetItemCount())
            update(i, 0, name);
        else
            list.InsertItem(i, name);
        const uint8_t status = task->GetStatus();
        update(i, 1, StatusText(status, task->GetProgress()));
        update(i, 2, StartTimeText(task->GetStartTime()));
        update(i, 3, FinishTimeText(task->GetFinishTime()));
    }
}
