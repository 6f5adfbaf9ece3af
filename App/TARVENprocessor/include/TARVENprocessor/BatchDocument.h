// CTARVENprocessorDoc: the batch. An ordered list of tasks and the state machine that runs
// them one after another. The window's one-second timer calls StepBatch; Run, Break and Abort
// only request a state that the next step carries out; Add, Move Up, Move Down, Edit, Delete
// and Log work on the rows selected in the list. Child messages reach the document through
// OnWindowMessage (or BatchMessages) and are handed to the task with that process id.
//
// The document knows its window only through BatchWindow and its list through
// TaskListControl, so everything here runs without a display.
// Threads: one thread (the window's) uses the document.
#pragma once

#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Messages.h"
#include "TARVENprocessor/Task.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum BatchState : int32_t {
    BatchStartNext = 0,
    BatchRunning = 1,
    BatchBreakRequested = 2,
    BatchBroken = 3,
    BatchResumeRequested = 4,
    BatchAbortRequested = 5,
    BatchIdle = 6,
};

// Command ids of the ribbon and the application menu.
enum BatchCommand : int {
    ID_BATCH_RUN = 32771,
    ID_BATCH_BREAK = 32772,
    ID_BATCH_ABORT = 32773,
    ID_TASK_ADD = 32774,
    ID_TASK_MOVEUP = 32775,
    ID_TASK_MOVEDOWN = 32776,
    ID_TASK_EDIT = 32777,
    ID_TASK_DELETE = 32778,
    ID_TASK_LOG = 32779,
};

// The child messages (posted to the window handle given as "hwnd").
inline constexpr uint32_t WM_TASK_PROGRESS = platform::WM_APP;      // wParam pid, lParam percent
inline constexpr uint32_t WM_TASK_FINISHED = platform::WM_APP + 1;  // wParam pid
inline constexpr uint32_t WM_TASK_ERROR = platform::WM_APP + 2;     // wParam pid

// The rows, cells and selection of a list view: row i shows task i; columns 0 "Process",
// 1 "Status", 2 "Start", 3 "Finish".
class TaskListControl {
public:
    virtual ~TaskListControl() = default;
    virtual int GetItemCount() = 0;
    virtual void InsertItem(int row, const std::wstring& name) = 0;
    virtual void DeleteItem(int row) = 0;
    virtual std::wstring GetItemText(int row, int column) = 0;
    virtual void SetItemText(int row, int column, const std::wstring& text) = 0;
    virtual bool IsSelected(int row) = 0;
    virtual void SetSelected(int row, bool selected) = 0;
};

// A view of the document.
class BatchView {
public:
    virtual ~BatchView() = default;
    virtual void RefreshList(CMemoryBlock& tasks) = 0;
};

// What the document needs of its main window.
class BatchWindow {
public:
    virtual ~BatchWindow() = default;
    virtual void StartTimer(int id, unsigned milliseconds) = 0;
    virtual void StopTimer(int id) = 0;
    virtual void SetDocumentTitle(const std::wstring& title) = 0;
    virtual void RepaintActiveView() = 0;
    // The list of the active view; null when there is none.
    virtual TaskListControl* ActiveList() = 0;
    // "Some tasks are still running. Do you want to abort them ?" with Yes and No; true for Yes.
    virtual bool AskAbortRunningTasks() = 0;
    // A message box with OK that tells the user why something failed.
    virtual void ShowMessage(const std::wstring& text) = 0;
    // The same box for what comes up while the batch runs: shown once the window is free
    // (after the box before it), never from within the caller, which goes on at once.
    virtual void PostNotice(const std::wstring& text) = 0;
};

class CTARVENprocessorDoc {
public:
    explicit CTARVENprocessorDoc(TaskHost& host);
    virtual ~CTARVENprocessorDoc();
    CTARVENprocessorDoc(const CTARVENprocessorDoc&) = delete;
    CTARVENprocessorDoc& operator=(const CTARVENprocessorDoc&) = delete;

    void SetWindow(BatchWindow* window) { m_Window = window; }
    void AddView(BatchView* view);
    void RemoveView(BatchView* view);

    virtual void RefreshViews();
    // For every task with that process id: progress percent / 100. Returns the task count.
    virtual uint32_t OnTaskProgress(uint32_t processId, uint32_t percent);
    virtual void OnTaskFinished(uint32_t processId);
    virtual void OnTaskError(uint32_t processId);

    // One step of the state machine (the timer's).
    void StepBatch();
    // Routes WM_TASK_PROGRESS, WM_TASK_FINISHED and WM_TASK_ERROR; false for other messages.
    bool OnWindowMessage(const platform::Message& message);

    // New: starts the window's timer 0 at 1000 ms and sets the title "BATCH". The task list
    // stays as it is.
    bool OnNewDocument();
    // Open: the batch file holds nothing, so only the title changes (to the file's name).
    // Only a regular file is opened (a named pipe or a device would never answer); otherwise
    // false, after "Failed to open document." with the file and the reason was shown.
    bool OnOpenDocument(const std::wstring& path);
    // Close: stops the timer.
    void OnCloseDocument();
    // Whether the main window may close: while Running or Broken only after the question was
    // answered with Yes, which aborts every task first.
    bool CanCloseFrame();
    // Ends the batch without a question (the program is told to end): the state goes to Idle
    // and every task is aborted, which ends its child's group.
    void AbortAll();
    // Tells the operator, once per text, what a task could not put into its log (see
    // Task::TakeNotices) and other failures of the batch; through BatchWindow::PostNotice.
    void Notify(const std::wstring& text);
    // The task whose dialog is open (Edit); it does not start until the dialog is closed.
    Task* TaskBeingEdited() const { return m_Editing; }

    // Commands and their update handlers.
    bool IsCommandEnabled(int command);
    void OnCommand(int command);
    void OnRun();
    void OnBreak();
    void OnAbort();
    void OnAdd();
    void OnMoveUp();
    void OnMoveDown();
    void OnEdit();
    void OnDelete();
    void OnLog();

    BatchState GetState() const { return m_State; }
    void SetState(BatchState state) { m_State = state; }
    CMemoryBlock& Tasks() { return m_Tasks; }
    Task* GetTask(uint32_t index);
    uint32_t TaskCount() { return m_Tasks.GetItemCnt(); }
    TaskHost& Host() { return m_Host; }

private:
    // The first task whose polled status is `status` (or `other`); null when none.
    Task* FirstTaskWithStatus(uint8_t status, int other = -1);
    std::vector<int> SelectedRows();

    void CollectNotices();

    TaskHost& m_Host;
    CMemoryBlock m_Tasks;
    BatchState m_State = BatchIdle;
    Task* m_Editing = nullptr;
    std::set<std::wstring> m_Noticed;
    BatchWindow* m_Window = nullptr;
    std::vector<BatchView*> m_Views;
};

// The window's message endpoint: its handle is the "hwnd" number of the children; Deliver
// hands every waiting message to the document.
class BatchMessages {
public:
    explicit BatchMessages(CTARVENprocessorDoc& document);
    bool Open();  // false when no endpoint can be made (the children then cannot report)
    platform::WindowHandle Handle() const { return m_Endpoint.Handle(); }
    size_t Deliver();
    const std::string& LastError() const { return m_Endpoint.LastError(); }

private:
    CTARVENprocessorDoc& m_Document;
    platform::MessageEndpoint m_Endpoint;
    bool m_Delivering = false;
};
