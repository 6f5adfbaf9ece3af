// What the list view shows: the cell texts of a task, the column widths and the refresh of
// the rows, free of any window.
#pragma once

#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Time.h"
#include "TARVENprocessor/BatchDocument.h"

#include <array>
#include <cstdint>
#include <string>

// Column titles, in order.
inline constexpr const wchar_t* kColumnTitles[4] = {L"Process", L"Status", L"Start", L"Finish"};

// "pending", "<percent> %", "suspended", "finished", "error", or "undefined".
std::wstring StatusText(uint8_t status, double progress);
// "mm/dd/yyyy hh:mm:ss"; "" for a time whose fields are all zero.
std::wstring StartTimeText(const platform::LocalTime& time);
// "mm/dd/yyyy  hh:mm:ss" (two blanks); "" for an all-zero time.
std::wstring FinishTimeText(const platform::LocalTime& time);
// Process = client width - 310, at least 70; Status 70; Start and Finish 120.
std::array<int, 4> ColumnWidths(int clientWidth);

// Row i shows task i: rows beyond the tasks are removed, missing rows inserted, and a cell is
// written only when its text changes. Polls every task's status (which pumps its log).
void RefreshTaskList(TaskListControl& list, CMemoryBlock& tasks);
