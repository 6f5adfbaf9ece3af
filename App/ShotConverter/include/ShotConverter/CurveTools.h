#pragma once
// Response curves in calibration files: the stable sorts of curve points and levels, reading a
// channel's points into a 256-entry table, and writing a solved curve into a section.
#include <cstdint>
#include <string>
#include <vector>

class CSectionCameraResponseCurve;
class CTarvenCalib;

// Channel codes of the response-curve section, in the order the commands handle them.
inline constexpr uint8_t kChannelCodes[3] = {4, 2, 1};
inline constexpr const char* kChannelNames[3] = {"RED", "GREEN", "BLUE"};

// Sorts the pairs (ins[i], outs[i]) ascending by ins, stable (bottom-up merge: a left point
// stays before a right one while its `in` is not greater).
void SortLutPoints(double* ins, double* outs, unsigned count);
// The same merge sort on one array.
void MergeSortDoubles(double* values, unsigned count);

// All points of a channel, followed from its first point to the end of its list.
void ReadCurvePoints(CSectionCameraResponseCurve& section, uint8_t channel,
                     std::vector<double>& ins, std::vector<double>& outs);
// The channel's points sorted by level and interpolated at the levels 0..255 (0 outside the
// points and for fewer than 3 points). A curve of a deeper series (its levels reach above
// 255, as the 65,536 points that "-createcrc" writes for 16-bit photos) is read at the level
// of the same brightness: table[v] = curve(v (2^b - 1) / 255). Returns 2^b - 1, the curve's
// top level (255 for an 8-bit curve).
uint32_t CurveTable(CSectionCameraResponseCurve& section, uint8_t channel, double table[256]);
// 2^b - 1 for the smallest b >= 8 whose levels 0..2^b - 1 hold every level of the points.
uint32_t LevelsOfCurve(const std::vector<double>& ins);

// The median at each level 0..255 of the channel's curves of every response-curve section of
// every document (the upper of the two middle values for an even count). False, merged empty,
// when no section holds points for the channel.
bool MedianCurve(const std::vector<CTarvenCalib*>& documents, uint8_t channel,
                 std::vector<double>& merged);

// Makes values[v] the channel's curve points (v, values[v]) for v = 0..count-1, replacing
// the points the channel held: a section that is written again keeps one curve, never two
// sets of points for the same levels. False when memory ran out (the channel may then hold
// part of the curve).
bool WriteCurve(CSectionCameraResponseCurve& section, uint8_t channel, const double* values,
                uint32_t count);

// Why a calibration file did not load, for an error line: the opening rule's reason, a name
// without ".tmc" (the calibration library reads no other), or content that does not load.
std::string WhyCalibrationDidNotLoad(const wchar_t* path);
// Whether the destination may be written: a missing file is created, an existing one must
// load, since saving replaces it with the document (an error line names a file that does
// not load, and it is left as it is).
bool CalibrationDestinationUsable(const wchar_t* path);
// Opens the destination document: "Appending to %s.\n" when it loads, "Creating %s.\n" when
// there is no such file (it then starts empty), and gives its response-curve section
// (AddSection); null after "Fatal Error. Aborting.\n", or after an error line when the file
// exists but does not load (it is never replaced by a document without its content).
CSectionCameraResponseCurve* OpenCurveSection(CTarvenCalib& document, const wchar_t* path);
// What saving the document over path would lose of what the file there holds now, as the
// end of an error line ("saving would lose the BLUE curve of its response curve", "the file
// does not load any more (...)"); "" when nothing (or there is no file). The file must keep
// every section it holds (by element name and count) and, in each response-curve section,
// every channel's curve and at least as many sample sets.
std::string WhatSavingWouldLose(CTarvenCalib& document, const wchar_t* path);
// Saves with overwrite; "Done.\n" (verbose) or the write failure in any case. An existing
// file is replaced only when the save loses nothing it holds (WhatSavingWouldLose): otherwise
// an error line says what would be lost and the file stays as it is.
bool SaveCalibration(CTarvenCalib& document, const wchar_t* path);
