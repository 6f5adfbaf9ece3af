// ScanPrep: turns one capture of the laser scanner into a point matrix and its products.
#include "ScanPrep/ScanPrep.h"

int main(int argc, char** argv)
{
    return RunScanPrep(ScanPrepCommandLine::FromArgv(argc, argv));
}
