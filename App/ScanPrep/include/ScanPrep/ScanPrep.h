// The whole ScanPrep task: command line, steps, console lines, task messages, exit code.
#pragma once

#include "ScanPrep/CommandLine.h"

// Runs the task; returns the exit code (0 success, 1 failure of the scan pipeline; 0 or -1
// in the "-singleimage" mode).
int RunScanPrep(const ScanPrepCommandLine& commandLine);
