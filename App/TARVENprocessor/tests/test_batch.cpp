// The batch document: the state machine over fake tasks, the commands on list selections,
// the child messages, and one real child that posts "finished" and exits at once.
#include "TARVENprocessor/BatchDocument.h"

#include "TARVENprocessor/TaskKinds.h"
#include "TARVENprocessor/TaskList.h"
#include "TestSupport.h"

#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A task without a child: its status moves only when the test or the document says so.
class FakeTask : public Task {
public:
    // The name is assigned in the body because m_Name belongs to the base class and cannot be
    // named in this initializer list. The log is only borrowed: the caller keeps the vector alive
    // for as long as the task may write to it.
    FakeTask(TaskHost& host, std::wstring name, uint8_t status, std::vector<std::wstring>* log)
        : Task(host), m_Status(status), m_Log(log)
    {
        m_Name = std::move(name);
    }
    uint8_t GetStatus() override { return m_Status; }
    void SetStatus(uint8_t status) override { m_Status = status; }
    uint32_t GetProcessId() override { return m_Pid; }
    // The entry is logged before startWorks is asked, so a refused start still leaves "start A"
    // and the task stays pending. The scenario with the refused start counts on this: two steps
    // give two entries. A call on a task that is not pending returns earlier and logs nothing.
    bool Start() override
    {
        if (m_Status != TaskPending)
            return false;
        m_Log->push_back(L"start " + m_Name);
        if (!startWorks)
            return false;
        m_Status = TaskRunning;
        return true;
    }
    bool Suspend() override
    {
        if (m_Status != TaskRunning)
            return false;
        m_Log->push_back(L"suspend " + m_Name);
        m_Status = TaskSuspended;
        return true;
    }
    bool Resume() override
    {
        if (m_Status != TaskSuspended)
            return false;
        m_Log->push_back(L"resume " + m_Name);
        m_Status = TaskRunning;
        return true;
    }
    // Unlike the other transitions, this one logs whatever the status is, and only a running or
    // suspended task becomes an error. A pending task that is aborted therefore shows up in the
    // log but keeps its status, which ClosingAsksWhileTasksRun relies on for B.
    bool Abort() override
    {
        m_Log->push_back(L"abort " + m_Name);
        if (m_Status == TaskRunning || m_Status == TaskSuspended)
            m_Status = TaskError;
        return true;
    }
    bool ShowLog() override
    {
        m_Log->push_back(L"log " + m_Name);
        return true;
    }
    // The hook runs inside the call, as a modal dialog keeps its caller waiting while timer ticks
    // still arrive. Whatever the hook does to the document happens before Edit returns true, which
    // stands for OK.
    bool Edit() override
    {
        m_Log->push_back(L"edit " + m_Name);
        if (duringEdit)
            duringEdit();
        return true;
    }

    uint8_t m_Status;
    std::function<void()> duringEdit;  // what happens while the dialog is open
    // Start does not set an id, so a test that sends a child message has to give the task one
    // first. The value 0 means never started and must not match a message.
    uint32_t m_Pid = 0;
    bool startWorks = true;

private:
    // Shared by the tasks of a test, so the entries also prove the order of calls between
    // different tasks. Not owned.
    std::vector<std::wstring>* m_Log;
};

// A list control in memory that keeps its selection per row, as the real one does.
class FakeList : public TaskListControl {
public:
    // The selected flag lives in the row, so it goes when the row is erased, and an inserted row
    // starts unselected. Code that rebuilds or moves rows has to carry the selection over itself.
    struct Row {
        std::array<std::wstring, 4> cells;
        bool selected = false;
    };
    std::vector<Row> rows;
    int writes = 0;

    int GetItemCount() override { return static_cast<int>(rows.size()); }
    // A row equal to the item count appends; a larger one is out of range. Only the name cell is
    // filled, the other three stay empty until SetItemText.
    void InsertItem(int row, const std::wstring& name) override
    {
        Row r;
        r.cells[0] = name;
        rows.insert(rows.begin() + row, r);
        ++writes;
    }
    // The rows below move up by one and take their selected flags with them, so row numbers
    // collected before a deletion are stale after it.
    void DeleteItem(int row) override { rows.erase(rows.begin() + row); }
    std::wstring GetItemText(int row, int column) override { return rows[size_t(row)].cells[size_t(column)]; }
    void SetItemText(int row, int column, const std::wstring& text) override
    {
        rows[size_t(row)].cells[size_t(column)] = text;
        ++writes;
    }
    bool IsSelected(int row) override { return rows[size_t(row)].selected; }
    void SetSelected(int row, bool selected) override { rows[size_t(row)].selected = selected; }

    // Replaces the whole selection instead of adding to it. The rows must already exist, so a test
    // that adds tasks directly calls RefreshViews first.
    void Select(std::initializer_list<int> selection)
    {
        for (Row& r : rows)
            r.selected = false;
        for (int i : selection)
            rows[size_t(i)].selected = true;
    }
    std::vector<int> Selected() const
    {
        std::vector<int> out;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].selected)
                out.push_back(int(i));
        return out;
    }
    // With names of one letter, the joined string shows the order of the rows at a glance: "ABECD"
    // means that E has moved up past C and D.
    std::wstring Names() const
    {
        std::wstring out;
        for (const Row& r : rows)
            out += r.cells[0];
        return out;
    }
};

// One object plays both roles, so it is passed to SetWindow and to AddView. The list that
// RefreshList fills is the same one ActiveList hands out, which lets a test set a selection and
// then run commands on it.
class FakeWindow : public BatchWindow, public BatchView {
public:
    FakeList list;
    int timerInterval = -1;
    bool timerRunning = false;
    std::wstring title;
    int repaints = 0;
    bool answerYes = false;
    int questions = 0;

    // Only timer 0 is recorded; other ids are ignored so that they cannot disturb what the tests
    // check. The interval stays readable after StopTimer, which clears only the running flag.
    void StartTimer(int id, unsigned ms) override
    {
        if (id == 0) {
            timerInterval = int(ms);
            timerRunning = true;
        }
    }
    void StopTimer(int id) override
    {
        if (id == 0)
            timerRunning = false;
    }
    void SetDocumentTitle(const std::wstring& t) override { title = t; }
    void RepaintActiveView() override { ++repaints; }
    TaskListControl* ActiveList() override { return &list; }
    // Counting the questions lets a test tell a close that was allowed without asking from one
    // that was allowed by the answer.
    bool AskAbortRunningTasks() override
    {
        ++questions;
        return answerYes;
    }
    void ShowMessage(const std::wstring& text) override { messages.push_back(text); }
    void PostNotice(const std::wstring& text) override { notices.push_back(text); }
    std::vector<std::wstring> messages;
    std::vector<std::wstring> notices;
    // The cells are filled by the real RefreshTaskList, so the texts that tests compare, such as
    // "pending" or "0 %", come from the program and not from this fake.
    void RefreshList(CMemoryBlock& tasks) override { RefreshTaskList(list, tasks); }
};

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Document.SetWindow(&m_Window);
        m_Document.AddView(&m_Window);
    }
    // Appends, because the index passed is the current count. The raw pointer is returned so that
    // the test can set statuses and ids directly; it must not be used once the task has been
    // deleted from the list.
    FakeTask* Add(const wchar_t* name, uint8_t status = TaskPending)
    {
        auto* task = new FakeTask(m_Host, name, status, &m_Log);
        m_Document.Tasks().AddItem(task, m_Document.TaskCount());
        return task;
    }
    // The cast is unchecked and holds only for tasks derived from FakeTask. The test of the Add
    // command puts a real task into the list, and so calls neither this nor Statuses.
    FakeTask* At(uint32_t i) { return static_cast<FakeTask*>(m_Document.GetTask(i)); }
    // Writes one digit per task in list order. In the tables 0 is pending, 1 running, 2 suspended,
    // 3 finished and 4 error, so "341" reads as A finished, B failed, C running.
    std::wstring Statuses()
    {
        std::wstring out;
        for (uint32_t i = 0; i < m_Document.TaskCount(); ++i)
            out += wchar_t(L'0' + At(i)->m_Status);
        return out;
    }

    // The host comes before the document because the document is constructed from it, and members
    // are built in the order of their declaration.
    TaskHost m_Host;
    CTARVENprocessorDoc m_Document{m_Host};
    FakeWindow m_Window;
    std::vector<std::wstring> m_Log;
};

// One scenario: the tasks' initial statuses, then operations, each with the state and the
// task statuses expected after it.
struct Op {
    // Step ignores the value. RefuseStart only prepares a task and does not call the document, so
    // its expected state is simply the one before it.
    enum Kind { Command, Step, Finish, Fail, RefuseStart } kind;
    int value;  // the command id or the task index
    BatchState state;
    const wchar_t* statuses;
};
struct Scenario {
    const char* name;
    const wchar_t* initial;
    std::vector<Op> ops;
    std::vector<std::wstring> log;
};

TEST_F(BatchTest, StateMachineTable)
{
    // A finish or error message changes the task but not the batch state. The next step sees that
    // the task has ended and goes to StartNext, and one more step starts the following task, hence
    // two steps between "300" and "310". A failure does not stop the batch: after B ends as 4, C
    // still starts.
    const Scenario scenarios[] = {
        {"three pending tasks run in list order, each after the previous left running",
         L"000",
         {{Op::Command, ID_BATCH_RUN, BatchStartNext, L"000"},
          {Op::Step, 0, BatchRunning, L"100"},
          {Op::Step, 0, BatchRunning, L"100"},
          {Op::Finish, 0, BatchRunning, L"300"},
          {Op::Step, 0, BatchStartNext, L"300"},
          {Op::Step, 0, BatchRunning, L"310"},
          {Op::Fail, 1, BatchRunning, L"340"},
          {Op::Step, 0, BatchStartNext, L"340"},
          {Op::Step, 0, BatchRunning, L"341"},
          {Op::Finish, 2, BatchRunning, L"343"},
          {Op::Step, 0, BatchStartNext, L"343"},
          {Op::Step, 0, BatchIdle, L"343"}},
         {L"start A", L"start B", L"start C"}},
        {"only finished and failed tasks: Run goes back to Idle and starts nothing",
         L"343",
         {{Op::Command, ID_BATCH_RUN, BatchStartNext, L"343"}, {Op::Step, 0, BatchIdle, L"343"}},
         {}},
        {"break, resume, break again, abort",
         L"00",
         {{Op::Command, ID_BATCH_RUN, BatchStartNext, L"00"},
          {Op::Step, 0, BatchRunning, L"10"},
          {Op::Command, ID_BATCH_BREAK, BatchBreakRequested, L"10"},
          {Op::Step, 0, BatchBroken, L"20"},
          {Op::Step, 0, BatchBroken, L"20"},
          {Op::Command, ID_BATCH_RUN, BatchResumeRequested, L"20"},
          {Op::Step, 0, BatchRunning, L"10"},
          {Op::Command, ID_BATCH_BREAK, BatchBreakRequested, L"10"},
          {Op::Step, 0, BatchBroken, L"20"},
          {Op::Command, ID_BATCH_ABORT, BatchAbortRequested, L"20"},
          {Op::Step, 0, BatchIdle, L"40"},
          {Op::Step, 0, BatchIdle, L"40"}},
         {L"start A", L"suspend A", L"resume A", L"suspend A", L"abort A"}},
        {"break when the running task has just finished goes to Idle",
         L"00",
         {{Op::Command, ID_BATCH_RUN, BatchStartNext, L"00"},
          {Op::Step, 0, BatchRunning, L"10"},
          {Op::Command, ID_BATCH_BREAK, BatchBreakRequested, L"10"},
          {Op::Finish, 0, BatchBreakRequested, L"30"},
          {Op::Step, 0, BatchIdle, L"30"}},
         {L"start A"}},
        {"abort while running",
         L"0",
         {{Op::Command, ID_BATCH_RUN, BatchStartNext, L"0"},
          {Op::Step, 0, BatchRunning, L"1"},
          {Op::Command, ID_BATCH_ABORT, BatchAbortRequested, L"1"},
          {Op::Step, 0, BatchIdle, L"4"}},
         {L"start A", L"abort A"}},
        {"a start that is refused is tried again at the next step",
         L"0",
         {{Op::RefuseStart, 0, BatchIdle, L"0"},
          {Op::Command, ID_BATCH_RUN, BatchStartNext, L"0"},
          {Op::Step, 0, BatchStartNext, L"0"},
          {Op::Step, 0, BatchStartNext, L"0"}},
         {L"start A", L"start A"}},
        {"commands that are not enabled change nothing",
         L"0",
         {{Op::Command, ID_BATCH_BREAK, BatchIdle, L"0"}, {Op::Command, ID_BATCH_ABORT, BatchIdle, L"0"}},
         {}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The scenarios share one document, so tasks, state and log are reset before each. Without
        // this, the tasks left by one scenario would shift the indexes and the status string of
        // the next.
        m_Document.Tasks().DeleteAllItems();
        m_Document.SetState(BatchIdle);
        m_Log.clear();
        // Turns the digits into tasks named A, B, C and so on: "343" gives A finished, B failed
        // and C finished. The temporary string lives until Add returns, and the task keeps its own
        // copy of the name.
        for (size_t i = 0; s.initial[i]; ++i)
            Add(std::wstring(1, wchar_t(L'A' + i)).c_str(), uint8_t(s.initial[i] - L'0'));
        for (size_t k = 0; k < s.ops.size(); ++k) {
            const Op& op = s.ops[k];
            switch (op.kind) {
            case Op::Command: m_Document.OnCommand(op.value); break;
            case Op::Step: m_Document.StepBatch(); break;
            // The id is assigned in the argument itself, just before the message that looks it up.
            // Adding the index to 100 keeps the ids apart, so finishing task 2 sends 102 and
            // cannot reach task 0 or 1.
            case Op::Finish: m_Document.OnTaskFinished(At(uint32_t(op.value))->m_Pid = 100 + op.value); break;
            case Op::Fail: m_Document.OnTaskError(At(uint32_t(op.value))->m_Pid = 100 + op.value); break;
            case Op::RefuseStart: At(uint32_t(op.value))->startWorks = false; break;
            }
            // These checks do not end the test, so a wrong transition is reported with its
            // operation number and the later ones still run.
            EXPECT_EQ(m_Document.GetState(), op.state) << "after operation " << k;
            EXPECT_EQ(Statuses(), op.statuses) << "after operation " << k;
        }
        EXPECT_EQ(m_Log, s.log);
    }
}

TEST_F(BatchTest, StepsRefreshTheViewAndRepaintOnAChangeOfState)
{
    Add(L"A");
    // A step in Idle already fills the list, but the state does not change, so no repaint is
    // expected.
    m_Document.StepBatch();
    EXPECT_EQ(m_Window.list.Names(), L"A");
    EXPECT_EQ(m_Window.list.rows[0].cells[1], L"pending");
    EXPECT_EQ(m_Window.repaints, 0);
    m_Document.OnRun();
    m_Document.StepBatch();
    // Run goes to StartNext and the step goes on to Running. These two changes are expected to
    // cost one repaint in total, not two.
    EXPECT_EQ(m_Window.repaints, 1);
    EXPECT_EQ(m_Window.list.rows[0].cells[1], L"0 %");
}

TEST_F(BatchTest, CommandsFollowTheSelection)
{
    for (const wchar_t* name : {L"A", L"B", L"C", L"D", L"E"})
        Add(name);
    // The tasks were added behind the view's back; without this refresh the list would have no
    // rows to select.
    m_Document.RefreshViews();
    FakeList& list = m_Window.list;

    // Rows 2 and 3 of five move down as a block and stay selected.
    list.Select({2, 3});
    EXPECT_TRUE(m_Document.IsCommandEnabled(ID_TASK_MOVEDOWN));
    m_Document.OnCommand(ID_TASK_MOVEDOWN);
    EXPECT_EQ(list.Names(), L"ABECD");
    EXPECT_EQ(list.Selected(), (std::vector<int>{3, 4}));
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_MOVEDOWN)) << "the last row is selected";
    // Sending the disabled command anyway shows that OnCommand checks for itself and does not rely
    // on the menu being greyed.
    m_Document.OnCommand(ID_TASK_MOVEDOWN);
    EXPECT_EQ(list.Names(), L"ABECD");

    m_Document.OnCommand(ID_TASK_MOVEUP);
    EXPECT_EQ(list.Names(), L"ABCDE");
    EXPECT_EQ(list.Selected(), (std::vector<int>{2, 3}));
    // Row 2 alone could move up, but row 0 in the selection blocks the command for both, so a
    // selection is never moved in part.
    list.Select({0, 2});
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_MOVEUP)) << "row 0 is selected";

    // Deleting rows 1 and 3 removes exactly B and D.
    list.Select({1, 3});
    // Rows 1 and 3 are numbers from before the deletion. Removing B first turns ABCDE into ACDE,
    // where row 3 is now E and not D, so plain ascending deletion would take the wrong task.
    m_Document.OnCommand(ID_TASK_DELETE);
    EXPECT_EQ(list.Names(), L"ACE");
    EXPECT_EQ(m_Document.TaskCount(), 3u);
    EXPECT_TRUE(list.Selected().empty());
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_DELETE));

    // Edit: one pending task; Log: one task that has been started.
    At(1)->m_Status = TaskFinished;
    list.Select({0});
    EXPECT_TRUE(m_Document.IsCommandEnabled(ID_TASK_EDIT));
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_LOG));
    // Both commands are sent for A, but only the enabled one may act. The log compared below
    // therefore holds "edit A" without "log A".
    m_Document.OnCommand(ID_TASK_EDIT);
    m_Document.OnCommand(ID_TASK_LOG);
    list.Select({1});
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_EDIT));
    EXPECT_TRUE(m_Document.IsCommandEnabled(ID_TASK_LOG));
    m_Document.OnCommand(ID_TASK_LOG);
    list.Select({0, 1});
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_EDIT));
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_TASK_LOG));
    EXPECT_EQ(m_Log, (std::vector<std::wstring>{L"edit A", L"log C"}));

    // Run, Break and Abort by state.
    const struct {
        BatchState state;
        bool run, brk, abort;
    } rules[] = {{BatchIdle, true, false, false},          {BatchRunning, false, true, true},
                 {BatchBroken, true, false, true},         {BatchStartNext, false, false, false},
                 {BatchAbortRequested, false, false, false}};
    for (const auto& r : rules) {
        m_Document.SetState(r.state);
        EXPECT_EQ(m_Document.IsCommandEnabled(ID_BATCH_RUN), r.run) << r.state;
        EXPECT_EQ(m_Document.IsCommandEnabled(ID_BATCH_BREAK), r.brk) << r.state;
        EXPECT_EQ(m_Document.IsCommandEnabled(ID_BATCH_ABORT), r.abort) << r.state;
    }
    m_Document.Tasks().DeleteAllItems();
    m_Document.SetState(BatchIdle);
    EXPECT_FALSE(m_Document.IsCommandEnabled(ID_BATCH_RUN)) << "an empty list";
    EXPECT_TRUE(m_Document.IsCommandEnabled(ID_TASK_ADD));
}

TEST_F(BatchTest, AddAppendsTheEditedTaskOnly)
{
    MemorySettings settings;
    testsupport::FakeDialogs dialogs;
    m_Host.dialogs = &dialogs;
    m_Host.settings = &settings;
    Add(L"A");
    dialogs.selection = IDC_SELECT_SCAN;
    // Stands for the user filling in the form. The task name expected below takes "Hall" from the
    // folder that holds the laser file.
    dialogs.scan = [](ScanPreProcessForm& form) { form.laser = L"/d/Hall/xLaser.tts"; };
    m_Document.OnCommand(ID_TASK_ADD);
    ASSERT_EQ(m_Document.TaskCount(), 2u);
    EXPECT_EQ(m_Window.list.rows[1].cells[0], L"Hall (TARVENscan Data Pre-Process)");

    dialogs.accept = false;
    m_Document.OnCommand(ID_TASK_ADD);
    // Accepting again makes sure that the third attempt can fail only through Cancel in the
    // selection. Three Add commands then show two forms: one accepted, one refused and none after
    // the Cancel.
    dialogs.accept = true;
    dialogs.selection = 2;  // Cancel
    m_Document.OnCommand(ID_TASK_ADD);
    EXPECT_EQ(m_Document.TaskCount(), 2u);
    EXPECT_EQ(dialogs.shown, 2);
}

TEST_F(BatchTest, ChildMessagesReachTheTaskWithThatProcessId)
{
    FakeTask* a = Add(L"A", TaskRunning);
    FakeTask* b = Add(L"B");
    a->m_Pid = 4242;
    platform::Message progress{WM_TASK_PROGRESS, 0, 4242, 50};
    EXPECT_TRUE(m_Document.OnWindowMessage(progress));
    EXPECT_DOUBLE_EQ(a->GetProgress(), 0.5);
    // Unknown ids and the id 0 of tasks that never started change nothing.
    EXPECT_EQ(m_Document.OnTaskProgress(999, 80), 2u);
    // The message counts as handled although no task takes it. B has id 0 as well and must not be
    // finished by it.
    EXPECT_TRUE(m_Document.OnWindowMessage({WM_TASK_FINISHED, 0, 0, 0}));
    EXPECT_EQ(b->m_Status, TaskPending);
    // A number beyond the three task messages is not handled, even with a known process id.
    EXPECT_FALSE(m_Document.OnWindowMessage({WM_TASK_PROGRESS + 3, 0, 4242, 0}));
    EXPECT_TRUE(m_Document.OnWindowMessage({WM_TASK_ERROR, 0, 4242, 0}));
    EXPECT_EQ(a->m_Status, TaskError);
    // A later message wins over an earlier one: the task already marked as failed becomes
    // finished.
    EXPECT_TRUE(m_Document.OnWindowMessage({WM_TASK_FINISHED, 0, 4242, 0}));
    EXPECT_EQ(a->m_Status, TaskFinished);
}

TEST_F(BatchTest, ClosingAsksWhileTasksRun)
{
    FakeTask* a = Add(L"A", TaskSuspended);
    Add(L"B");
    // In Idle the close goes through without a question even though A is suspended: the batch
    // state decides, not the statuses of the tasks.
    m_Document.SetState(BatchIdle);
    EXPECT_TRUE(m_Document.CanCloseFrame());
    EXPECT_EQ(m_Window.questions, 0);

    m_Document.SetState(BatchBroken);
    // The fake answers No, so the frame stays open and nothing is aborted. Only after Yes are both
    // tasks aborted, the pending B included.
    EXPECT_FALSE(m_Document.CanCloseFrame());
    EXPECT_EQ(a->m_Status, TaskSuspended);
    m_Window.answerYes = true;
    EXPECT_TRUE(m_Document.CanCloseFrame());
    EXPECT_EQ(m_Window.questions, 2);
    EXPECT_EQ(a->m_Status, TaskError) << "Yes ends the suspended child";
    EXPECT_EQ(m_Log, (std::vector<std::wstring>{L"abort A", L"abort B"}));
}

TEST_F(BatchTest, NewOpenAndCloseLeaveTheTasks)
{
    Add(L"A");
    EXPECT_TRUE(m_Document.OnNewDocument());
    EXPECT_TRUE(m_Window.timerRunning);
    EXPECT_EQ(m_Window.timerInterval, 1000);
    EXPECT_EQ(m_Window.title, L"BATCH");
    testsupport::TempDir dir;
    // The content is arbitrary text, and opening still succeeds, changes the title and leaves the
    // task list alone.
    ASSERT_TRUE(testsupport::WriteText(dir.File("night.tpb"), "anything"));
    EXPECT_TRUE(m_Document.OnOpenDocument(dir.WFile("night.tpb")));
    EXPECT_EQ(m_Window.title, L"night.tpb");
    EXPECT_TRUE(m_Window.messages.empty());
    EXPECT_FALSE(m_Document.OnOpenDocument(dir.WFile("missing.tpb")));
    EXPECT_EQ(m_Document.TaskCount(), 1u);
    m_Document.OnCloseDocument();
    EXPECT_FALSE(m_Window.timerRunning);
}

TEST_F(BatchTest, OnlyARegularFileOpensAndARefusalNamesTheFileAndTheReason)
{
    testsupport::TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("pipe.tpb").c_str(), 0600), 0);
    std::filesystem::create_directories(dir.File("folder.tpb"));
    // Should the document open the pipe, a writer comes along so that the open returns and the
    // test fails instead of hanging.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            // With O_NONBLOCK, opening a pipe for writing fails at once while nobody reads it. The
            // call succeeds only if the document has opened the reading end; otherwise the loop
            // tries again every 20 ms until stop is set.
            const int fd = open(dir.File("pipe.tpb").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const struct {
        const char* file;
        const wchar_t* reason;
    } cases[] = {
        {"pipe.tpb", L"it is not a regular file (a pipe, device or socket)"},
        {"folder.tpb", L"it is a folder"},
        {"missing.tpb", L"it does not exist"},
    };
    // Only EXPECT checks belong between the start of the thread and its join. An ASSERT would
    // return early and destroy a thread that can still be joined, which ends the whole program.
    for (const auto& c : cases) {
        m_Window.title = L"BATCH";
        m_Window.messages.clear();
        EXPECT_FALSE(m_Document.OnOpenDocument(dir.WFile(c.file))) << c.file;
        EXPECT_EQ(m_Window.title, L"BATCH") << c.file;
        EXPECT_EQ(m_Window.messages,
                  std::vector<std::wstring>{L"Failed to open document.\n\n" + dir.WFile(c.file) + L": " + c.reason + L"."});
    }
    stop = true;
    writer.join();
}

TEST_F(BatchTest, LogThatCannotBeShownIsReportedWithItsFile)
{
    // HasLog must be true here. Otherwise the document would report a missing log, and the message
    // about the viewer would not be reached.
    struct NoViewerTask : FakeTask {
        using FakeTask::FakeTask;
        bool ShowLog() override { return false; }
        bool HasLog() const override { return true; }
    };
    auto* task = new NoViewerTask(m_Host, L"A", TaskFinished, &m_Log);
    m_Document.Tasks().AddItem(task, 0);
    m_Document.RefreshViews();
    m_Window.list.Select({0});
    m_Document.OnCommand(ID_TASK_LOG);
    ASSERT_EQ(m_Window.messages.size(), 1u);
    // Finding the text at position 0 with rfind is a test for a beginning, so the rest of the
    // message may vary.
    EXPECT_EQ(m_Window.messages[0].rfind(L"The log cannot be shown: no viewer could be started", 0), 0u) << m_Window.messages[0];
}

// The batch goes on while a dialog is open: a pending task being edited must not start
// underneath it with its old values. It waits, and starts with the change once OK is pressed.
TEST_F(BatchTest, ATaskDoesNotStartWhileItsDialogIsOpen)
{
    FakeTask* a = Add(L"A");
    FakeTask* b = Add(L"B");
    m_Document.RefreshViews();
    m_Document.OnRun();
    m_Document.StepBatch();
    ASSERT_EQ(a->m_Status, TaskRunning);
    std::vector<std::wstring> statesSeen;
    b->duringEdit = [&] {
        // The timer runs while the dialog is up: A finishes, the steps go on.
        a->m_Pid = 7;
        m_Document.OnTaskFinished(7);
        // The first tick notices that A has finished and goes from Running to StartNext. The other
        // three would each start B if the open dialog did not hold it back.
        for (int tick = 0; tick < 4; ++tick) {
            m_Document.StepBatch();
            statesSeen.push_back(std::to_wstring(m_Document.GetState()) + L":" + std::to_wstring(b->m_Status));
        }
        EXPECT_EQ(m_Document.TaskBeingEdited(), b);
    };
    m_Window.list.Select({1});
    m_Document.OnCommand(ID_TASK_EDIT);
    EXPECT_EQ(statesSeen, (std::vector<std::wstring>{L"0:0", L"0:0", L"0:0", L"0:0"}))
        << "B waits in StartNext, pending";
    EXPECT_EQ(m_Document.TaskBeingEdited(), nullptr);
    m_Document.StepBatch();
    EXPECT_EQ(b->m_Status, TaskRunning) << "it starts once the dialog is closed";
    EXPECT_EQ(m_Log, (std::vector<std::wstring>{L"start A", L"edit B", L"start B"}));
}

TEST(BatchChild, ChildThatPostsFinishedAndExitsAtOnceIsFinished)
{
    TaskHost host = testsupport::BinHost();
    CTARVENprocessorDoc document(host);
    BatchMessages messages(document);
    ASSERT_TRUE(messages.Open()) << messages.LastError();
    // The endpoint needs the document and the host needs the endpoint's handle, so the host is
    // completed here, before the tasks that use it are created.
    host.window = messages.Handle();
    host.deliverMessages = [&] { messages.Deliver(); };
    auto* task = new testsupport::StubTask(host, {L"finish"});
    document.Tasks().AddItem(task, 0);
    document.Tasks().AddItem(new testsupport::StubTask(host, {L"exit", L"0"}), 1);

    document.OnRun();
    document.StepBatch();
    ASSERT_EQ(document.GetState(), BatchRunning);
    const int pid = static_cast<int>(task->GetProcessId());
    // The child has posted and ended before the next tick; nothing was handed over yet.
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ProcessState(pid) == 'Z'; }, 10000));
    // The waiting messages have to be taken before the ended child is judged. In the other order
    // the exit would look like one without a finished message and the task would become an error.
    document.StepBatch();
    EXPECT_EQ(task->GetStatus(), TaskFinished);
    EXPECT_DOUBLE_EQ(task->GetProgress(), 0.5);
    EXPECT_EQ(document.GetState(), BatchStartNext);
    EXPECT_NE(testsupport::ReadText(task->GetLogPath()).find("finishing"), std::string::npos);

    // The second child ends without the message: it fails.
    document.StepBatch();
    Task* second = document.GetTask(1);
    ASSERT_EQ(second->GetStatus(), TaskRunning);
    // Nothing but GetStatus is called in this wait, so the task finds the end of its child by
    // itself. Exit code 0 is not enough for success; without the posted message the result is an
    // error.
    ASSERT_TRUE(testsupport::WaitFor([&] { return second->GetStatus() != TaskRunning; }, 10000));
    EXPECT_EQ(second->GetStatus(), TaskError);
    // The first step leaves Running for StartNext, and the second finds no pending task and goes
    // to Idle.
    document.StepBatch();
    document.StepBatch();
    EXPECT_EQ(document.GetState(), BatchIdle);
}

TEST(BatchChild, ChildThatReportsAnErrorShowsTheTimeItFailed)
{
    TaskHost host = testsupport::BinHost();
    platform::LocalTime now;
    now.wYear = 2017, now.wMonth = 2, now.wDay = 3, now.wHour = 9, now.wMinute = 5, now.wSecond = 7;
    // The clock is captured by reference, so changing now later in the test moves the time the
    // tasks see.
    host.now = [&] { return now; };
    CTARVENprocessorDoc document(host);
    FakeWindow window;
    document.SetWindow(&window);
    document.AddView(&window);
    BatchMessages messages(document);
    ASSERT_TRUE(messages.Open()) << messages.LastError();
    host.window = messages.Handle();
    host.deliverMessages = [&] { messages.Deliver(); };
    auto* task = new testsupport::StubTask(host, {L"fail"});
    document.Tasks().AddItem(task, 0);

    document.OnRun();
    document.StepBatch();
    ASSERT_EQ(document.GetState(), BatchRunning);
    const int pid = static_cast<int>(task->GetProcessId());
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ProcessState(pid) == 'Z'; }, 10000));
    // 25 percent after ten minutes would make the estimate 09:45:07; the error came at 09:15:07.
    now.wMinute = 15;
    // The clock is moved before the delivery because the time of failure is taken when the error
    // message arrives. The step after it writes that time into the list.
    messages.Deliver();
    document.StepBatch();
    EXPECT_EQ(task->GetStatus(), TaskError);
    EXPECT_EQ(window.list.GetItemText(0, 1), L"error");
    EXPECT_EQ(window.list.GetItemText(0, 3), L"02/03/2017  09:15:07");
}

}  // namespace

namespace {

// A document with a real endpoint and stub children, as the window runs them.
struct ChildBatch {
    // The order matters: the document is built from the host and the endpoint from the document,
    // and they are destroyed in reverse. The delivery hook captures this, so the object must stay
    // where it was created.
    TaskHost host = testsupport::BinHost();
    CTARVENprocessorDoc document{host};
    FakeWindow window;
    BatchMessages messages{document};

    ChildBatch()
    {
        document.SetWindow(&window);
        document.AddView(&window);
        if (messages.Open())
            host.window = messages.Handle();
        host.deliverMessages = [this] { messages.Deliver(); };
    }
    // Steps until the batch is idle again.
    bool RunAll()
    {
        document.OnRun();
        return testsupport::WaitFor([&] {
            // Delivering before stepping lets a step see what the children have posted. There is
            // no timer here, so the wait itself drives the batch, and the result is false if it is
            // not idle within 20 seconds.
            messages.Deliver();
            document.StepBatch();
            return document.GetState() == BatchIdle;
        }, 20000);
    }
};

}  // namespace

// What the logs cannot hold reaches the window: without a temporary folder the tasks run
// without a log (told once for all of them), a camera-head task cannot make its list file
// (told with the task), and Log says why there is no log.
TEST(BatchChild, FailuresWithoutALogAreToldInTheWindow)
{
    testsupport::TempDir dir;
    // The folder is only named and never created, so making a file in it fails with the system's
    // "No such file or directory", which the expected texts quote.
    const std::string missing = dir.File("gone");
    testsupport::ScopedEnv tmp("TMPDIR", missing);
    MemorySettings settings;
    settings.WriteString(L"orb500", L"Program", L"TARVENprocessorStubChild");
    ChildBatch batch;
    batch.host.settings = &settings;
    batch.document.Tasks().AddItem(new testsupport::StubTask(batch.host, {L"finish"}), 0);
    batch.document.Tasks().AddItem(new testsupport::StubTask(batch.host, {L"finish"}), 1);
    testsupport::FakeDialogs dialogs;
    batch.host.dialogs = &dialogs;
    auto* camera = new orb500Process(batch.host);
    ASSERT_TRUE(camera->Edit());
    batch.document.Tasks().AddItem(camera, 2);
    // Reaching Idle shows that neither the missing logs nor the camera task that cannot start
    // holds up the batch.
    ASSERT_TRUE(batch.RunAll());
    const std::wstring folder = platform::Utf8ToWide(missing);
    EXPECT_EQ(batch.window.notices,
              (std::vector<std::wstring>{
                  L"No log file can be made in " + folder +
                      L" (No such file or directory): tasks run without a log, and what they write is lost.",
                  L"\"(orbiScope 500)\" could not start: cannot create a private folder in " + folder +
                      L" for the list file (No such file or directory)"}));
    EXPECT_EQ(batch.document.GetTask(0)->GetStatus(), TaskFinished) << "it ran without its log";
    // A start that fails for good ends as an error, unlike the refused start in the state table,
    // which stays pending and is tried again.
    EXPECT_EQ(batch.document.GetTask(2)->GetStatus(), TaskError);

    batch.document.RefreshViews();
    // Task 0 finished normally but has no log file. The answer to the Log command comes through
    // ShowMessage, while the troubles met during the run were posted as notices.
    batch.window.list.Select({0});
    batch.document.OnCommand(ID_TASK_LOG);
    EXPECT_EQ(batch.window.messages,
              std::vector<std::wstring>{L"This task has no log: no log file can be made in " + folder +
                                        L" (No such file or directory)."});
}
