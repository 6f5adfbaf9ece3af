// What the list view shows, and the looks.
#include "TARVENprocessor/Looks.h"
#include "TARVENprocessor/Settings.h"
#include "TARVENprocessor/TaskList.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(TaskList, CellTexts)
{
    // Progress counts only while a task runs, so 0.7 on a pending task is ignored. The percentage
    // is cut off, not rounded: 0.426 gives 42 and 0.999 gives 99, so 100 is not shown early. A
    // status outside the known ones reads "undefined".
    const struct {
        uint8_t status;
        double progress;
        const wchar_t* text;
    } statuses[] = {{TaskPending, 0.7, L"pending"}, {TaskRunning, 0.426, L"42 %"}, {TaskRunning, 0.999, L"99 %"},
                    {TaskRunning, 0.0, L"0 %"},      {TaskRunning, 1.0, L"100 %"}, {TaskSuspended, 0.5, L"suspended"},
                    {TaskFinished, 1.0, L"finished"}, {TaskError, 0.0, L"error"},   {7, 0.0, L"undefined"}};
    for (const auto& s : statuses)
        EXPECT_EQ(StatusText(s.status, s.progress), s.text) << int(s.status) << " " << s.progress;

    // A time that was never filled in gives empty text, which keeps the cells of a task that has
    // not started blank.
    platform::LocalTime t;
    EXPECT_EQ(StartTimeText(t), L"");
    EXPECT_EQ(FinishTimeText(t), L"");
    t.wYear = 2017;
    t.wMonth = 2;
    t.wDay = 3;
    t.wHour = 9;
    t.wMinute = 5;
    t.wSecond = 7;
    // Month comes before day, and each part is padded to two digits. The finish text differs from
    // the start text by a second blank between date and time.
    EXPECT_EQ(StartTimeText(t), L"02/03/2017 09:05:07");
    EXPECT_EQ(FinishTimeText(t), L"02/03/2017  09:05:07");
}

TEST(TaskList, ColumnWidths)
{
    using W = std::array<int, 4>;
    // The last three columns are fixed at 70, 120 and 120, together 310, and the first takes the
    // rest but at least 70. So 1000 leaves 690, 381 leaves 71, and from 380 down the widths stay
    // put, even if they exceed the list.
    EXPECT_EQ(ColumnWidths(300), (W{70, 70, 120, 120}));
    EXPECT_EQ(ColumnWidths(1000), (W{690, 70, 120, 120}));
    EXPECT_EQ(ColumnWidths(380), (W{70, 70, 120, 120}));
    EXPECT_EQ(ColumnWidths(381), (W{71, 70, 120, 120}));
    EXPECT_EQ(ColumnWidths(0), (W{70, 70, 120, 120}));
}

// A list that counts what is written to it.
class CountingList : public TaskListControl {
public:
    std::vector<std::array<std::wstring, 4>> rows;
    int writes = 0, inserts = 0, deletes = 0;
    int GetItemCount() override { return int(rows.size()); }
    void InsertItem(int row, const std::wstring& name) override
    {
        // A new row holds its name and three empty cells, and inserting does not count as a write.
        // An empty time therefore already matches its cell.
        rows.insert(rows.begin() + row, {name, L"", L"", L""});
        ++inserts;
    }
    void DeleteItem(int row) override
    {
        rows.erase(rows.begin() + row);
        ++deletes;
    }
    std::wstring GetItemText(int row, int column) override { return rows[size_t(row)][size_t(column)]; }
    void SetItemText(int row, int column, const std::wstring& text) override
    {
        rows[size_t(row)][size_t(column)] = text;
        ++writes;
    }
    bool IsSelected(int) override { return false; }
    void SetSelected(int, bool) override {}
};

// A task whose status the test sets directly, so the list can be refreshed without running any
// program.
class NamedTask : public Task {
public:
    NamedTask(TaskHost& host, const wchar_t* name, uint8_t status) : Task(host), m_Status(status) { m_Name = name; }
    uint8_t GetStatus() override { return m_Status; }
    uint8_t m_Status;
};

TEST(TaskList, RefreshWritesOnlyWhatChanged)
{
    TaskHost host;
    CMemoryBlock tasks;
    for (const wchar_t* name : {L"A", L"B", L"C"})
        tasks.AddItem(new NamedTask(host, name, TaskPending), tasks.GetItemCnt());
    CountingList list;
    RefreshTaskList(list, tasks);
    ASSERT_EQ(list.rows.size(), 3u);
    EXPECT_EQ(list.inserts, 3);
    EXPECT_EQ(list.writes, 3) << "only the status cells; empty times are already empty";
    EXPECT_EQ(list.rows[1][0], L"B");
    EXPECT_EQ(list.rows[1][1], L"pending");
    EXPECT_EQ(list.rows[1][2], L"");

    // The counter is cleared so that the next check sees the writes of the second refresh alone.
    list.writes = 0;
    RefreshTaskList(list, tasks);
    EXPECT_EQ(list.writes, 0) << "an unchanged row is not written";

    // C is changed while it still has index 2; the deletions that follow would shift it.
    static_cast<NamedTask*>(tasks.GetItem(2))->m_Status = TaskFinished;
    tasks.DeleteItem(uint32_t(0));
    // Index 0 again, because B moved to the front when A was removed. C is the one task left.
    tasks.DeleteItem(uint32_t(0));
    RefreshTaskList(list, tasks);
    ASSERT_EQ(list.rows.size(), 1u) << "as many rows as tasks";
    EXPECT_EQ(list.deletes, 2);
    EXPECT_EQ(list.rows[0][0], L"C");
    EXPECT_EQ(list.rows[0][1], L"finished");
}

TEST(Looks, DefaultAndStoredLook)
{
    MemorySettings settings;
    // The same default, 215, answers three situations: nothing stored, no settings object at all,
    // and a stored id that is not a known look.
    EXPECT_EQ(ReadApplicationLook(&settings), 215) << "a first start shows the blue style";
    EXPECT_EQ(ReadApplicationLook(nullptr), 215);
    WriteApplicationLook(&settings, 217);
    EXPECT_EQ(ReadApplicationLook(&settings), 217);
    EXPECT_EQ(settings.GetInt(L"", L"ApplicationLook", 0), 217);
    // Written straight into the settings, past WriteApplicationLook, to put an id there that no
    // look has.
    settings.WriteInt(L"", L"ApplicationLook", 999);
    EXPECT_EQ(ReadApplicationLook(&settings), 215) << "an unknown stored id";
    ASSERT_EQ(ApplicationLooks().size(), 9u);
    // The ids 210 to 218 are nine in number, matching the table size checked above.
    for (int id = 210; id <= 218; ++id)
        EXPECT_EQ(LookById(id).id, id);
    EXPECT_STREQ(LookById(216).menuText, L"Office 2007 (B&lack Style)");
    EXPECT_STREQ(LookById(216).styleText, L"B&lack Style");
    EXPECT_STREQ(LookById(212).menuText, L"&Windows XP");
    // A look that is not one of several styles has a null styleText, so code that shows it must
    // test for null first. The ampersands in the texts are kept as they are.
    EXPECT_EQ(LookById(212).styleText, nullptr);
}

}  // namespace
