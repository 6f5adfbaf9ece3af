/*
 * Holds a list of tasks and runs them as a batch, one child process after another, while the
 * registered views show the list. The batch commands only record a request in m_State; StepBatch
 * acts on it and makes at most one state change per call, so it has to be called again and again
 * for the batch to advance. Reports from the children take another path: BatchMessages::Deliver
 * drains the endpoint into OnWindowMessage, which sets progress or status on the task with the
 * matching process id, and the next StepBatch reads that status. The window pointer may be null,
 * in which case titles, timers and messages are skipped.
 */
#include "TARVENprocessor/BatchDocument.h"

#include "Platform/Paths.h"
#include "Platform/RegularFile.h"
#include "Platform/Text.h"
#include "TARVENprocessor/TaskDialogs.h"
#include "TARVENprocessor/TaskKinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// A file name as the window shows it: the bytes of a name that are not UTF-8 (kept as their
// own code points so that the name opens) show as U+FFFD.
std::wstring ForDisplay(const std::wstring& path)
{
    return platform::Utf8ToWide(platform::WideToUtf8(path));
}

}  // namespace

CTARVENprocessorDoc::CTARVENprocessorDoc(TaskHost& host) : m_Host(host) {}

CTARVENprocessorDoc::~CTARVENprocessorDoc()
{
    // The block destroys the tasks, which ends their children and removes their logs.
    m_Tasks.DeleteAllItems();
}

void CTARVENprocessorDoc::AddView(BatchView* view)
{
    // Null and a view that is already registered are ignored, so no view is refreshed twice. The
    // document does not delete its views, and RefreshViews calls through these pointers: a view
    // has to be removed before it is destroyed.
    if (view && std::find(m_Views.begin(), m_Views.end(), view) == m_Views.end())
        m_Views.push_back(view);
}

void CTARVENprocessorDoc::RemoveView(BatchView* view)
{
    m_Views.erase(std::remove(m_Views.begin(), m_Views.end(), view), m_Views.end());
}

Task* CTARVENprocessorDoc::GetTask(uint32_t index)
{
    // The block stores CMemoryItem pointers; an item that is not a Task comes out as null, which
    // is why callers test the result.
    return dynamic_cast<Task*>(m_Tasks.GetItem(index));
}

void CTARVENprocessorDoc::RefreshViews()
{
    for (BatchView* view : m_Views)
        view->RefreshList(m_Tasks);
}

uint32_t CTARVENprocessorDoc::OnTaskProgress(uint32_t processId, uint32_t percent)
{
    const uint32_t count = m_Tasks.GetItemCnt();
    // No child has the process id 0; tasks that never started carry it.
    if (processId == 0)
        return count;
    for (uint32_t i = 0; i < count; ++i)
        if (Task* task = GetTask(i); task && task->GetProcessId() == processId)
            task->SetProgress(percent / 100.0);
    return count;
}

void CTARVENprocessorDoc::OnTaskFinished(uint32_t processId)
{
    if (processId == 0)
        return;
    for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i)
        if (Task* task = GetTask(i); task && task->GetProcessId() == processId)
            task->SetStatus(TaskFinished);
}

void CTARVENprocessorDoc::OnTaskError(uint32_t processId)
{
    if (processId == 0)
        return;
    for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i)
        if (Task* task = GetTask(i); task && task->GetProcessId() == processId)
            task->SetStatus(TaskError);
}

bool CTARVENprocessorDoc::OnWindowMessage(const platform::Message& message)
{
    // All three task messages carry the child's process id in wParam; only the progress message
    // also uses lParam, for the percent.
    const uint32_t processId = static_cast<uint32_t>(message.wParam);
    switch (message.message) {
    case WM_TASK_PROGRESS:
        OnTaskProgress(processId, static_cast<uint32_t>(message.lParam));
        return true;
    case WM_TASK_FINISHED:
        OnTaskFinished(processId);
        return true;
    case WM_TASK_ERROR:
        OnTaskError(processId);
        return true;
    default:
        return false;
    }
}

// Returns the first match in list order, which makes the order of the rows the order of the run. A
// negative `other` switches the second status off; it is an int so that -1 cannot collide with a
// uint8_t status.
Task* CTARVENprocessorDoc::FirstTaskWithStatus(uint8_t status, int other)
{
    for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i) {
        Task* task = GetTask(i);
        if (!task)
            continue;
        // Read once per task, because GetStatus is more than a getter: it polls the child, pumps
        // its log and can change the status when the child has ended.
        const uint8_t s = task->GetStatus();
        if (s == status || (other >= 0 && s == other))
            return task;
    }
    return nullptr;
}

void CTARVENprocessorDoc::StepBatch()
{
    // Remembered so that the active view is repainted only when the state changed, while the lists
    // are refreshed on every step.
    const BatchState before = m_State;
    switch (m_State) {
    // Task::Start also returns true when the child could not be started; the task is then in
    // error, the next step finds nothing running and the one after that takes the next pending
    // task. One failure therefore does not stop the batch.
    case BatchStartNext:
        // A task whose dialog is open waits for it: its change must be what it runs with.
        if (Task* task = FirstTaskWithStatus(TaskPending); !task)
            m_State = BatchIdle;
        else if (task != m_Editing && task->Start())
            m_State = BatchRunning;
        break;
    case BatchRunning:
        if (!FirstTaskWithStatus(TaskRunning))
            m_State = BatchStartNext;
        break;
    // When the running task ended before the request was handled there is nothing to suspend, and
    // the batch goes idle. If Suspend fails, the state stays and the next step tries again.
    case BatchBreakRequested:
        if (Task* task = FirstTaskWithStatus(TaskRunning); !task)
            m_State = BatchIdle;
        else if (task->Suspend())
            m_State = BatchBroken;
        break;
    case BatchResumeRequested:
        if (Task* task = FirstTaskWithStatus(TaskSuspended); !task)
            m_State = BatchStartNext;
        else if (task->Resume())
            m_State = BatchRunning;
        break;
    // A broken batch has a suspended task instead of a running one, so both statuses are looked
    // for. Tasks still pending keep that status and can be run later.
    case BatchAbortRequested:
        if (Task* task = FirstTaskWithStatus(TaskRunning, TaskSuspended); !task)
            m_State = BatchIdle;
        else if (task->Abort())
            m_State = BatchIdle;
        break;
    default:  // Idle, Broken
        break;
    }
    if (m_State != before && m_Window)
        m_Window->RepaintActiveView();
    RefreshViews();
    CollectNotices();
}

void CTARVENprocessorDoc::CollectNotices()
{
    for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i)
        if (Task* task = GetTask(i))
            for (const std::wstring& notice : task->TakeNotices())
                Notify(notice);
}

void CTARVENprocessorDoc::Notify(const std::wstring& text)
{
    // insert().second is true only for a text not seen before, so the same notice from ten tasks
    // is posted once.
    if (m_Noticed.insert(text).second && m_Window)
        m_Window->PostNotice(text);
}

bool CTARVENprocessorDoc::OnNewDocument()
{
    if (m_Window) {
        m_Window->StartTimer(0, 1000);
        m_Window->SetDocumentTitle(L"BATCH");
    }
    return true;
}

bool CTARVENprocessorDoc::OnOpenDocument(const std::wstring& path)
{
    FILE* file = platform::OpenRegularFile(path);
    if (!file) {
        // errno is read straight after the failed open, before another call can overwrite it.
        const std::string reason = platform::DescribeOpenError(errno);
        if (m_Window)
            m_Window->ShowMessage(L"Failed to open document.\n\n" + ForDisplay(path) + L": " +
                                  platform::Utf8ToWide(reason) + L".");
        return false;
    }
    std::fclose(file);
    if (m_Window)
        m_Window->SetDocumentTitle(ForDisplay(platform::FileNameOf(path)));
    return true;
}

void CTARVENprocessorDoc::OnCloseDocument()
{
    if (m_Window)
        m_Window->StopTimer(0);
}

bool CTARVENprocessorDoc::CanCloseFrame()
{
    if (m_State == BatchRunning || m_State == BatchBroken) {
        // A refusal returns before any task is touched. Without a window nobody can be asked and
        // the tasks are aborted.
        if (m_Window && !m_Window->AskAbortRunningTasks())
            return false;
        for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i)
            if (Task* task = GetTask(i))
                task->Abort();
    }
    return true;
}

void CTARVENprocessorDoc::AbortAll()
{
    // Set to idle so that a later StepBatch does not go on to start the pending tasks.
    m_State = BatchIdle;
    for (uint32_t i = 0; i < m_Tasks.GetItemCnt(); ++i)
        if (Task* task = GetTask(i))
            task->Abort();
}

std::vector<int> CTARVENprocessorDoc::SelectedRows()
{
    // Filled in ascending order; the move and delete commands rely on front() being the lowest row
    // and back() the highest.
    std::vector<int> rows;
    TaskListControl* list = m_Window ? m_Window->ActiveList() : nullptr;
    if (!list)
        return rows;
    const int count = list->GetItemCount();
    for (int row = 0; row < count; ++row)
        if (list->IsSelected(row))
            rows.push_back(row);
    return rows;
}

bool CTARVENprocessorDoc::IsCommandEnabled(int command)
{
    // The batch commands and Add are decided here, before the selection is looked at. The handlers
    // call this function too, so a command that arrives while disabled does nothing.
    const bool haveTasks = m_Tasks.GetItemCnt() > 0;
    switch (command) {
    case ID_BATCH_RUN: return haveTasks && (m_State == BatchIdle || m_State == BatchBroken);
    case ID_BATCH_BREAK: return haveTasks && m_State == BatchRunning;
    case ID_BATCH_ABORT: return haveTasks && (m_State == BatchRunning || m_State == BatchBroken);
    case ID_TASK_ADD: return true;
    default: break;
    }
    const std::vector<int> rows = SelectedRows();
    TaskListControl* list = m_Window ? m_Window->ActiveList() : nullptr;
    switch (command) {
    // One selected row at the top edge disables the move for the whole selection; the same holds
    // for the bottom edge below.
    case ID_TASK_MOVEUP: return !rows.empty() && rows.front() != 0;
    case ID_TASK_MOVEDOWN: return !rows.empty() && list && rows.back() != list->GetItemCount() - 1;
    case ID_TASK_DELETE: return !rows.empty();
    case ID_TASK_EDIT:
    case ID_TASK_LOG: {
        if (rows.size() != 1)
            return false;
        Task* task = GetTask(static_cast<uint32_t>(rows.front()));
        if (!task)
            return false;
        // Edit and Log exclude each other: a task can be changed only until it starts, and has a
        // log to show only afterwards.
        const bool pending = task->GetStatus() == TaskPending;
        return command == ID_TASK_EDIT ? pending : !pending;
    }
    default: return false;
    }
}

void CTARVENprocessorDoc::OnCommand(int command)
{
    switch (command) {
    case ID_BATCH_RUN: OnRun(); break;
    case ID_BATCH_BREAK: OnBreak(); break;
    case ID_BATCH_ABORT: OnAbort(); break;
    case ID_TASK_ADD: OnAdd(); break;
    case ID_TASK_MOVEUP: OnMoveUp(); break;
    case ID_TASK_MOVEDOWN: OnMoveDown(); break;
    case ID_TASK_EDIT: OnEdit(); break;
    case ID_TASK_DELETE: OnDelete(); break;
    case ID_TASK_LOG: OnLog(); break;
    default: break;
    }
}

void CTARVENprocessorDoc::OnRun()
{
    if (!IsCommandEnabled(ID_BATCH_RUN))
        return;
    // From idle the next pending task is started; from broken, the only other state let through,
    // the suspended task is resumed first.
    m_State = m_State == BatchIdle ? BatchStartNext : BatchResumeRequested;
}

void CTARVENprocessorDoc::OnBreak()
{
    if (IsCommandEnabled(ID_BATCH_BREAK))
        m_State = BatchBreakRequested;
}

void CTARVENprocessorDoc::OnAbort()
{
    if (IsCommandEnabled(ID_BATCH_ABORT))
        m_State = BatchAbortRequested;
}

void CTARVENprocessorDoc::OnAdd()
{
    if (!m_Host.dialogs)
        return;
    Task* task = CreateTaskForSelection(m_Host.dialogs->SelectProcess(), m_Host);
    if (!task)
        return;
    // The list takes ownership only through AddItem; a task whose dialog is cancelled still
    // belongs to this function and is deleted here.
    if (task->Edit()) {
        m_Tasks.AddItem(task, m_Tasks.GetItemCnt());
        RefreshViews();
    } else {
        delete task;
    }
}

void CTARVENprocessorDoc::OnMoveUp()
{
    if (!IsCommandEnabled(ID_TASK_MOVEUP))
        return;
    // No null test is needed: the command is enabled only with selected rows, and those come from
    // this list.
    TaskListControl* list = m_Window->ActiveList();
    // Goes from the first row to the last, so a block stays together: with rows 2 and 3 selected,
    // 2 moves to 1, then 3 moves into the free place 2.
    for (int row : SelectedRows()) {
        list->SetSelected(row - 1, true);
        list->SetSelected(row, false);
        if (CMemoryItem* item = m_Tasks.ExcludeItem(static_cast<uint32_t>(row)))
            m_Tasks.AddItem(item, static_cast<uint32_t>(row - 1));
    }
    RefreshViews();
}

void CTARVENprocessorDoc::OnMoveDown()
{
    if (!IsCommandEnabled(ID_TASK_MOVEDOWN))
        return;
    TaskListControl* list = m_Window->ActiveList();
    // From the last selected row to the first, so a block of rows moves down as a block.
    std::vector<int> rows = SelectedRows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const int row = *it;
        list->SetSelected(row + 1, true);
        list->SetSelected(row, false);
        if (CMemoryItem* item = m_Tasks.ExcludeItem(static_cast<uint32_t>(row)))
            m_Tasks.AddItem(item, static_cast<uint32_t>(row + 1));
    }
    RefreshViews();
}

void CTARVENprocessorDoc::OnEdit()
{
    if (!IsCommandEnabled(ID_TASK_EDIT))
        return;
    for (int row : SelectedRows())
        if (Task* task = GetTask(static_cast<uint32_t>(row)); task && task->GetStatus() == TaskPending) {
            // Marks the task while its dialog is open, so that a StepBatch running in the meantime
            // leaves it pending instead of starting it.
            m_Editing = task;
            task->Edit();
            m_Editing = nullptr;
        }
}

void CTARVENprocessorDoc::OnDelete()
{
    if (!IsCommandEnabled(ID_TASK_DELETE))
        return;
    TaskListControl* list = m_Window->ActiveList();
    int deleted = 0;
    for (int row : SelectedRows()) {
        list->SetSelected(row, false);
        // Each deletion shifts the later tasks up by one, while the row numbers were taken
        // beforehand. For rows 1, 3 and 4 the indexes deleted are 1, 2 and 2.
        m_Tasks.DeleteItem(static_cast<uint32_t>(row - deleted));
        ++deleted;
    }
    RefreshViews();
}

void CTARVENprocessorDoc::OnLog()
{
    if (!IsCommandEnabled(ID_TASK_LOG))
        return;
    // ShowLog fails both when no viewer starts and when the task never got a log file; HasLog
    // picks the message that fits.
    for (int row : SelectedRows())
        if (Task* task = GetTask(static_cast<uint32_t>(row)); task && task->GetStatus() != TaskPending)
            if (!task->ShowLog() && m_Window)
                m_Window->ShowMessage(task->HasLog() ? LogNotShownMessage(task->GetShowLogError(), task->GetLogPath())
                                                     : L"This task has no log: " +
                                                           platform::Utf8ToWide(task->GetShowLogError()) + L".");
}

BatchMessages::BatchMessages(CTARVENprocessorDoc& document) : m_Document(document) {}

bool BatchMessages::Open()
{
    // May be called repeatedly: an endpoint that is already open is kept.
    return m_Endpoint.IsOpen() || m_Endpoint.Create();
}

size_t BatchMessages::Deliver()
{
    // A task may ask for delivery while a message is being handed over; the outer call
    // hands over the rest.
    if (m_Delivering || !m_Endpoint.IsOpen())
        return 0;
    m_Delivering = true;
    std::vector<platform::Message> messages;
    m_Endpoint.Drain(messages);
    for (const platform::Message& message : messages)
        m_Document.OnWindowMessage(message);
    m_Delivering = false;
    // Counts every message drained, including those the document did not recognise.
    return messages.size();
}
