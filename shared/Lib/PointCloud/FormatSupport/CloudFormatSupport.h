// Helpers shared by the exchange-format modules (PLY, PTS, ASCII, PTX, PTB): reading text
// lines as a text-mode stream delivers them, locale-free number scanning and formatting,
// a buffered writer, the output position of a record and the value ranges that the grid
// writers normalise over. Nothing here allocates per point or throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "File.h"
#include "PointCloud/PointCloudRecords.h"

namespace cloudformat {

// Text lines as a text-mode stream delivers them: a CR LF line end is handed out as a single
// LF (kept at the end of the line). Lines of any length up to 64 KiB come whole; longer ones
// come in pieces of that size, so a hostile file cannot make a reader hold more. A zero byte
// ends a line's text (what follows it up to the line end is dropped).
class LineReader {
public:
    static constexpr size_t kMaxLine = 64 * 1024;

    explicit LineReader(FILE* stream) : m_Stream(stream) {}
    // False at the end of the file. The view stays valid until the next call.
    bool Next(std::string_view& line);

private:
    FILE* m_Stream;
    std::string m_Line;
};

// The size of the file behind a stream (0 when it cannot be had); the stream is left at
// its start.
uint64_t StreamSize(FILE* stream);

// Splits at runs of blanks and tabs; the line end (CR, LF) is not part of any token.
void SplitTokens(std::string_view line, std::vector<std::string_view>& tokens);

// Number at the start of the text, as the C library's string conversions read it: leading
// white space is skipped, then a sign and as many characters as form a number. p moves past
// the number; false (p unchanged) when there is none. Integers outside 32 bits saturate.
bool ScanDouble(const char*& p, const char* end, double& value);
bool ScanInt32(const char*& p, const char* end, int32_t& value);

// The value of a whole token read that way; 0 when it does not start with a number.
double TokenToDouble(std::string_view token);
int32_t TokenToInt32(std::string_view token);
// The whole token is one number (no trailing characters).
bool TokenIsNumber(std::string_view token);

// A double rounded to float; values beyond the float range become infinities.
inline float ToFloat(double value)
{
    constexpr double kMax = 3.40282346638528859811704183484516925440e+38;
    if (value > kMax)
        return __builtin_huge_valf();
    if (value < -kMax)
        return -__builtin_huge_valf();
    return static_cast<float>(value);
}

// The integer part of a value as a 32-bit integer: saturated at the limits, 0 for NaN.
inline int32_t TruncToInt32(double value)
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Buffered output into a stream. Writes go through in blocks; Good() turns false at the
// first failed write and stays so.
class Output {
public:
    explicit Output(FILE* stream);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Room for n bytes (n at most 4096) at the end of the buffer; the caller fills all of
    // them.
    char* Claim(size_t n)
    {
        if (m_Used + n > m_Buffer.size())
            Flush();
        char* p = m_Buffer.data() + m_Used;
        m_Used += n;
        return p;
    }
    void Text(std::string_view text);
    void Char(char c) { *Claim(1) = c; }
    // printf "%.<precision>f" in the "C" locale.
    void Fixed(double value, int precision);
    // printf "%ld" / "%lu".
    void Int(int64_t value);
    // The line end of the text formats, CR LF.
    void LineEnd()
    {
        char* p = Claim(2);
        p[0] = '\r';
        p[1] = '\n';
    }
    void Bytes(const void* data, size_t size);
    void U8(uint8_t v) { Char(static_cast<char>(v)); }
    void U32LE(uint32_t v);
    void I32LE(int32_t v) { U32LE(static_cast<uint32_t>(v)); }
    void F32LE(float v);
    void F64LE(double v);
    // Writes what is buffered; false when a write failed (now or earlier).
    bool Flush();
    bool Good() const { return m_Good; }
    uint64_t Written() const { return m_Written; }

private:
    FILE* m_Stream;
    std::vector<char> m_Buffer;
    size_t m_Used = 0;
    bool m_Good = true;
    uint64_t m_Written = 0;
};

// The document's 4 x 4 transform applied to positions: out = M x (x, y, z, 1), the same
// arithmetic as the matrix library's transform.
class PositionTransform {
public:
    // 16 values column by column (row r, column c at 4c + r), as MetaTransform holds them.
    explicit PositionTransform(const double columnMajor[16]);
    void Apply(double xyz[3]) const
    {
        const double x = xyz[0];
        const double y = xyz[1];
        const double z = xyz[2];
        for (int r = 0; r < 3; ++r)
            xyz[r] = m_Row[r][0] * x + m_Row[r][1] * y + m_Row[r][2] * z + m_Row[r][3];
    }

private:
    double m_Row[3][4];
};

// The position of a polar record (system 1 or 2) in millimetres; false for another system.
bool PolarToCartesian(const _PointCloud_Point& point, double xyz[3]);

// Cartesian position of a record in millimetres for the writers: cartesian records need x,
// y and z present, polar ones azimuth, elevation and range (degrees of system 1 turn into
// radians). False for any other record. Values are not checked for finiteness.
inline bool CartesianOf(const _PointCloud_Point& point, double xyz[3])
{
    const PointComponent* c = point.component;
    if (!c[0].present || !c[1].present || !c[2].present)
        return false;
    if (point.system != CoordCartesian)
        return PolarToCartesian(point, xyz);
    xyz[0] = PointComponentValue(c[0]);
    xyz[1] = PointComponentValue(c[1]);
    xyz[2] = PointComponentValue(c[2]);
    return true;
}

// True when the record carries red, green and blue.
inline bool HasColours(const _PointCloud_Point& p)
{
    return p.component[CompRed].present && p.component[CompGreen].present &&
           p.component[CompBlue].present;
}

// Range of values. A default range takes its ends from the first value added; a range made
// with two ends widens from them (the grid writers start from minimum 1000 and maximum 0).
// Values that are not finite are passed over.
class ValueRange {
public:
    ValueRange() = default;
    ValueRange(double minimum, double maximum) : m_Min(minimum), m_Max(maximum), m_Any(true) {}
    void Add(double v);
    // (v - minimum) / (maximum - minimum); 0 when both ends are equal (a uniform range, or
    // none), where the quotient would divide by zero.
    double Normalise(double v) const;
    double Minimum() const { return m_Min; }
    double Maximum() const { return m_Max; }

private:
    double m_Min = 0.0;
    double m_Max = 0.0;
    bool m_Any = false;
};

// Exact bounding box of the positions a reader stores: the first position sets both ends.
class BoxTracker {
public:
    void Add(double x, double y, double z)
    {
        const double v[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            if (!m_Any || v[k] < m_Lo[k])
                m_Lo[k] = v[k];
            if (!m_Any || v[k] > m_Hi[k])
                m_Hi[k] = v[k];
        }
        m_Any = true;
    }
    // Stores the box into six floats (minimum x, y, z, maximum x, y, z); leaves them as they
    // are when nothing was added.
    void Store(float box[6]) const;

private:
    double m_Lo[3] = {0, 0, 0};
    double m_Hi[3] = {0, 0, 0};
    bool m_Any = false;
};

// A point index computed in 64 bits as a document index: -1 outside 0 .. INT32_MAX.
inline int32_t PointIndexOf(int64_t index)
{
    return (index >= 0 && index <= INT32_MAX) ? static_cast<int32_t>(index) : -1;
}

// The template a reader starts from: cartesian, record size 76, x, y and z present floats;
// the intensity and the three colours of the given kinds (ratios over 255, floats 0) and
// present as asked.
_PointCloud_Point ReaderTemplate(uint8_t intensityKind, bool intensity, uint8_t colourKind,
                                 bool colours);

// The record of a text point line: the template with x, y and z from metres in millimetres,
// colours and intensity absent until the line supplies them (a line never inherits values
// from the lines before it).
_PointCloud_Point LinePoint(const _PointCloud_Point& templ, const double metres[3]);
// Marks the colours and the intensity that a record carries as present in the template.
void MarkTemplate(_PointCloud_Point& templ, const _PointCloud_Point& point);

// The end of a writer: flushes the output and commits the file over the target; on a failed
// write the temporary output is removed and the target stays as it was. 0 or 4.
CloudError FinishOutput(File& document, Output& out);

// A point line of the PTS and ASCII formats: its first blank-separated tokens are x, y and z
// (numbers), then up to four integers; each token reads as the C library's conversions read
// it (the number at its start, 0 when there is none). Returns how many tokens there were, at
// most 7.
int ScanPointLine(std::string_view line, double xyz[3], int32_t values[4]);

// The point loop of the PTS and ASCII writers: each point in index order that reads back, is
// not deleted and has its three coordinates (cartesian x, y, z or polar azimuth, elevation,
// range); its position is transformed by the document's transform and handed over in metres.
// Every 100000th index posts progress. False when a record cannot be read.
using TextPointVisitor =
    std::function<void(const _PointCloud_Point& point, const double metres[3])>;
bool ForEachTextPoint(File& document, const TextPointVisitor& visit);

// One pass over the stored points (deleted ones included): adds every present intensity to
// `intensity` and, when asked for, every present red, green and blue value to `colour`.
void ScanValueRanges(const File& document, ValueRange& intensity, ValueRange* colour);

// The value ranges of the grid writers (PTX, PTB): when the document's template carries
// intensity or all three colours, one pass over the stored points (deleted ones included)
// widens the intensity range, starting from minimum 1000 and maximum 0, over points with
// intensity, and one common colour range, with the same start, over every present red,
// green and blue value; otherwise both ranges are 0 .. 255.
void FindGridValueRanges(const File& document, ValueRange& intensity, ValueRange& colour);

}  // namespace cloudformat
