#pragma once
// ShotConverter: the image converter. One command per run, chosen by the first element of
// the argument list that names one; the command reads its options from the whole list (see
// Options.h). Commands return whether they reached their goal; the program's exit code is 0
// in every case, as the programs that start it expect.
#include <string>
#include <vector>

// The whole program after the program name: console, banner, one command, the final key wait
// (only when "-v" was given and standard input is a terminal). Returns 0.
int RunShotConverter(std::vector<std::wstring> arguments);

// The commands, in the order in which the entry point tests their names.
bool CmdSmall(wchar_t** arguments, int count);        // "-small"
bool CmdConvert(wchar_t** arguments, int count);      // "-convert"
bool CmdCreateCrc(wchar_t** arguments, int count);    // "-createcrc"
bool CmdSample(wchar_t** arguments, int count);       // "-sample"
bool CmdSampleToCrc(wchar_t** arguments, int count);  // "-sampletocrc"
bool CmdUnifyCrc(wchar_t** arguments, int count);     // "-unifycrc"
bool CmdRectDistort(wchar_t** arguments, int count);  // "-rectdistort"
bool CmdCreateHdr(wchar_t** arguments, int count);    // "-createhdr"
bool CmdVignette(wchar_t** arguments, int count);     // "-vignette"
bool CmdTarget(wchar_t** arguments, int count);       // "-target"
bool CmdStitch(wchar_t** arguments, int count);       // "-stitch"

// Preview size: the integer divisor d >= 1 (counting up from 1) that brings both w / d and
// h / d to at most 1024.
unsigned PreviewDivisor(unsigned width, unsigned height);
