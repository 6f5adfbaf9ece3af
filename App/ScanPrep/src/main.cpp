// ScanPrep: turns one capture of the laser scanner into a point matrix and its products.
#include "ScanPrep/ScanPrep.h"

#include "Platform/Files.h"

int main(int argc, char** argv)
{
    // Interrupted while a file is written, the program leaves no half-written temporary file.
    platform::RemoveUnfinishedFilesOnSignals();
    return RunScanPrep(ScanPrepCommandLine::FromArgv(argc, argv));
}
