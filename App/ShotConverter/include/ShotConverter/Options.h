#pragma once
// How every command reads its options from the argument list. Names compare whole and
// case-sensitive; an option's value is the element after it. The argument strings are the
// caller's and stay valid for the command; StripQuotes changes them in place.
#include <cstddef>
#include <cstdint>
#include <vector>

// `_wtof`: the leading number of the text in the "C" rules, 0 when there is none.
double ReadNumber(const wchar_t* text);
// `_wtoi`: the leading integer, 0 when there is none, clamped to the int range.
int ReadInteger(const wchar_t* text);

// True when some element equals text.
bool HasElement(const wchar_t* text, wchar_t** arguments, int count);
// Index of the first element equal to text, -1 when none.
int FindElement(const wchar_t* text, wchar_t** arguments, int count);

// Single value: the element after the first element that equals the option and has an
// element after it; null when there is none.
wchar_t* GetOptionValue(const wchar_t* option, wchar_t** arguments, int count);
// Repeated values: every element that follows an element equal to the option, in order.
std::vector<wchar_t*> GetOptionValues(const wchar_t* option, wchar_t** arguments, int count);
// The "-t" values up to (not including) the first that reads as exactly 0.
std::vector<double> GetExposureTimes(wchar_t** arguments, int count);
// A "-t" value that is negative or not a finite number, or null when all are usable.
const wchar_t* FindBadExposureTime(wchar_t** arguments, int count);
// The photo and exposure-time counts of a series command, with their console lines: false
// (the command ends) when the counts differ (checked only when matchCounts), a "-t" value is
// unusable or no photo is given; a single photo says "Too few images." and goes on.
bool CheckSeriesCounts(size_t images, size_t times, bool matchCounts, wchar_t** arguments, int count);

// The elements after the first element equal to command that are neither an option word
// (any element that starts with "-" and has more characters) nor a value of one of the
// program's options (the element after "-i", "-o", "-tmc", "-t", "-scale", "-vig", "-vigout",
// "-exr", "-tiff16", "-tiff", "-minE", "-maxE", "-midE"; the four after "-win").
std::vector<wchar_t*> PositionalElements(const wchar_t* command, wchar_t** arguments, int count);

// Positional fallback: a null input becomes the first and (when output is given) a null
// output the second of the positional elements (above) after the first element equal to
// command. With output given (the commands of two paths) only when that element has at least
// two elements after it; without (one path) also from a lone element. An option and its
// values never become a path.
void ApplyPositionalPaths(const wchar_t* command, wchar_t** arguments, int count,
                          wchar_t*& input, wchar_t** output);

// The value after "-<name>" read as a number; fallback when "-<name>" is missing or last.
double GetNumericOption(const wchar_t* name, wchar_t** arguments, int count, double fallback);
// Removes one enclosing pair of double quotes in place; other texts (and null) stay.
void StripQuotes(wchar_t* text);
// 0..3 for "-orientation0", "-orientation90", "-orientation180", "-orientation270"; the last
// such element decides; 0 without one.
int ParseOrientation(wchar_t** arguments, int count);
