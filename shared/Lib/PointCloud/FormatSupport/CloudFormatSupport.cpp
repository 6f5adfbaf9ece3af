/*
 * Turns text lines into numbers and point records for readers, and records into buffered text or
 * binary output for writers. On the reading side a line from LineReader goes to ScanPointLine or
 * SplitTokens, whose tokens end in ScanDouble and ScanInt32; LinePoint then builds a record from
 * the metres. On the writing side ForEachTextPoint fetches records in batches, transforms them and
 * hands metres to a visitor, while Output collects bytes until its buffer fills. A writer must end
 * with FinishOutput, because the last bytes stay in memory until a flush. Coordinates are
 * millimetres inside records and metres in text.
 */
#include "CloudFormatSupport.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Duduvur/Vector.h"
#include "File.h"
#include "Platform/Numbers.h"
#include "PointCloud/PointCloudInterface.h"

namespace cloudformat {

namespace {

// Must stay at least 4096, the largest claim allowed, because Claim flushes once and then takes
// the room for granted.
constexpr size_t kFlushSize = 1 << 16;
constexpr double kPi = 3.14159265358979323846;

// Compares against fixed ASCII characters, so the result depends neither on the locale nor on the
// sign of char.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char* SkipSpace(const char* p, const char* end)
{
    while (p < end && IsSpace(*p))
        ++p;
    return p;
}

}  // namespace

// Reads byte by byte without locking the stream, so no other thread may use the stream during the
// call.
bool LineReader::Next(std::string_view& line)
{
    m_Line.clear();
    bool any = false;
    // A zero byte ends the text of the line, as for the C library's string readers; the
    // rest of the line up to its end is read and dropped.
    bool cut = false;
    // Counts bytes read, not bytes kept, so text dropped after a zero byte also uses up the limit.
    for (size_t taken = 0; taken < kMaxLine; ++taken) {
        const int c = getc_unlocked(m_Stream);
        if (c == EOF)
            break;
        any = true;
        if (c == 0)
            cut = true;
        if (c == '\n') {
            if (!cut)
                m_Line.push_back('\n');
            break;
        }
        if (!cut)
            m_Line.push_back(static_cast<char>(c));
    }
    // Tests whether a byte was read, not whether text was kept: a line that begins with a zero
    // byte is empty but is not the end of the file.
    if (!any)
        return false;
    const size_t n = m_Line.size();
    // Removes just the CR of a final CR LF pair, so "one\r\n" becomes "one\n"; a CR elsewhere in
    // the line stays.
    if (n >= 2 && m_Line[n - 2] == '\r' && m_Line[n - 1] == '\n')
        m_Line.erase(n - 2, 1);
    line = m_Line;
    return true;
}

uint64_t StreamSize(FILE* stream)
{
    long size = 0;
    if (std::fseek(stream, 0, SEEK_END) == 0)
        size = std::ftell(stream);
    // Runs even when seeking failed, and also clears the stream's error and end-of-file marks.
    std::rewind(stream);
    return size > 0 ? uint64_t(size) : 0;
}

// The tokens are views into the caller's line and become invalid with it; after LineReader that
// means at the next call of Next.
void SplitTokens(std::string_view line, std::vector<std::string_view>& tokens)
{
    tokens.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        const size_t start = i;
        while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n')
            ++i;
        // Trailing blanks leave start at the end of the line, and this test keeps them from adding
        // an empty token.
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
}

bool ScanDouble(const char*& p, const char* end, double& value)
{
    const char* s = SkipSpace(p, end);
    const char* start = s;
    // from_chars rejects a leading plus, so it is stepped over here, but only before a digit or a
    // point; otherwise "+-3" would be read as -3.
    if (s < end && *s == '+' && s + 1 < end && (IsDigit(s[1]) || s[1] == '.'))
        ++s;
    double v = 0.0;
    const std::from_chars_result r = std::from_chars(s, end, v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument)
        return false;
    // from_chars leaves v untouched in this case but still sets r.ptr behind the number. The copy
    // supplies the terminating zero that a C string needs, and "1e999" becomes infinity.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the C library's value (infinity or zero).
        const std::string copy(start, r.ptr);
        v = platform::StrToDouble(copy.c_str());
    }
    value = v;
    p = r.ptr;
    return true;
}

bool ScanInt32(const char*& p, const char* end, int32_t& value)
{
    const char* s = SkipSpace(p, end);
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    const char* digits = s;
    // Finds the end of the digits before converting, so p moves past the whole number even when it
    // overflows.
    while (s < end && IsDigit(*s))
        ++s;
    if (s == digits)
        return false;
    uint64_t magnitude = 0;
    const std::from_chars_result r = std::from_chars(digits, s, magnitude);
    // More digits than 64 bits can hold become the largest magnitude, which the limits below then
    // saturate.
    if (r.ec == std::errc::result_out_of_range)
        magnitude = UINT64_MAX;
    // The negative side reaches one further than the positive: magnitude 2147483648 is still exact
    // here. Negating in 64 bits avoids overflow for that value.
    if (negative)
        value = magnitude > uint64_t(INT32_MAX) + 1 ? INT32_MIN
                                                    : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    else
        value = magnitude > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(magnitude);
    p = s;
    return true;
}

double TokenToDouble(std::string_view token)
{
    const char* p = token.data();
    double v = 0.0;
    return ScanDouble(p, token.data() + token.size(), v) ? v : 0.0;
}

int32_t TokenToInt32(std::string_view token)
{
    const char* p = token.data();
    int32_t v = 0;
    return ScanInt32(p, token.data() + token.size(), v) ? v : 0;
}

bool TokenIsNumber(std::string_view token)
{
    const char* p = token.data();
    const char* end = p + token.size();
    double v;
    if (!ScanDouble(p, end, v))
        return false;
    // White space after the number is accepted, while "1.0x" stops at the x and fails.
    return SkipSpace(p, end) == end;
}

// The stream remains the caller's. Destroying an Output neither flushes nor closes, so Flush has
// to come first.
Output::Output(FILE* stream) : m_Stream(stream), m_Buffer(kFlushSize) {}

void Output::Text(std::string_view text)
{
    // Claim grants at most 4096 bytes, so longer text goes through Bytes, which splits it.
    if (text.size() > 4096) {
        Flush();
        Bytes(text.data(), text.size());
        return;
    }
    std::memcpy(Claim(text.size()), text.data(), text.size());
}

void Output::Fixed(double value, int precision)
{
    // The largest double has 309 digits before the point; with sign and point that leaves room for
    // about 200 decimals. A longer result takes the fallback below.
    char text[512];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) {
        Text(platform::Format("%.*f", precision, value));
        return;
    }
    Text(std::string_view(text, size_t(r.ptr - text)));
}

void Output::Int(int64_t value)
{
    // The longest 64-bit value, the minimum, needs 20 characters with its sign, so the conversion
    // cannot run out of room.
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    Text(std::string_view(text, size_t(r.ptr - text)));
}

// Copies in pieces that Claim can grant: 10000 bytes go as 4096, 4096 and 1808.
void Output::Bytes(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const size_t n = std::min<size_t>(size, 4096);
        std::memcpy(Claim(n), p, n);
        p += n;
        size -= n;
    }
}

// Shifting the bytes out makes the file order independent of the machine's own byte order.
void Output::U32LE(uint32_t v)
{
    char* p = Claim(4);
    p[0] = char(v);
    p[1] = char(v >> 8);
    p[2] = char(v >> 16);
    p[3] = char(v >> 24);
}

void Output::F32LE(float v)
{
    U32LE(std::bit_cast<uint32_t>(v));
}

void Output::F64LE(double v)
{
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    // The low half goes first, which makes the eight bytes little-endian as a whole.
    U32LE(static_cast<uint32_t>(bits));
    U32LE(static_cast<uint32_t>(bits >> 32));
}

bool Output::Flush()
{
    if (m_Used > 0) {
        // After a failure further blocks are dropped without writing. The buffer is emptied all
        // the same, so Claim keeps finding room and callers may check for errors once at the end.
        if (m_Good && std::fwrite(m_Buffer.data(), 1, m_Used, m_Stream) != m_Used)
            m_Good = false;
        m_Written += m_Used;
        m_Used = 0;
    }
    return m_Good;
}

PositionTransform::PositionTransform(const double columnMajor[16])
{
    // Turns columns into rows and drops the bottom row of the matrix, so no perspective division
    // takes place. The translation, values 12 to 14, lands in m_Row[r][3].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            m_Row[r][c] = columnMajor[4 * c + r];
}

// Does not look at the presence flags; CartesianOf checks them before calling. xyz stays untouched
// when the result is false.
bool PolarToCartesian(const _PointCloud_Point& point, double xyz[3])
{
    if (point.system != CoordPolarDegrees && point.system != CoordPolarRadians)
        return false;
    const PointComponent* c = point.component;
    // Scales the two angles to radians; the range in component 2 is passed on unscaled.
    const double k = point.system == CoordPolarDegrees ? kPi / 180.0 : 1.0;
    const duduvur::vector3d v(duduvur::polarvector3d(PointComponentValue(c[0]) * k,
                                                     PointComponentValue(c[1]) * k,
                                                     PointComponentValue(c[2])));
    xyz[0] = v.x;
    xyz[1] = v.y;
    xyz[2] = v.z;
    return true;
}

void ValueRange::Add(double v)
{
    if (!std::isfinite(v))
        return;
    // Until a first value has arrived the stored zeros are not real ends, so that value replaces
    // both.
    if (!m_Any || v < m_Min)
        m_Min = v;
    if (!m_Any || v > m_Max)
        m_Max = v;
    m_Any = true;
}

double ValueRange::Normalise(double v) const
{
    // A uniform range (or none) has no spread to normalise over.
    if (m_Max == m_Min)
        return 0.0;
    // The result is not clamped: a value outside the range gives less than 0 or more than 1.
    return (v - m_Min) / (m_Max - m_Min);
}

void BoxTracker::Store(float box[6]) const
{
    if (!m_Any)
        return;
    for (int k = 0; k < 3; ++k) {
        box[k] = static_cast<float>(m_Lo[k]);
        box[k + 3] = static_cast<float>(m_Hi[k]);
    }
}

_PointCloud_Point ReaderTemplate(uint8_t intensityKind, bool intensity, uint8_t colourKind,
                                 bool colours)
{
    _PointCloud_Point t;
    // Members that are not set below stay zero.
    std::memset(&t, 0, sizeof t);
    t.size = kPointRecordSize;
    t.system = CoordCartesian;
    for (int c = CompX; c <= CompZ; ++c)
        SetPointComponentFloat(t.component[c], 0.0f);
    for (int c = CompRed; c <= CompIntensity; ++c) {
        const uint8_t kind = c == CompIntensity ? intensityKind : colourKind;
        if (kind == ComponentRatio)
            SetPointComponentRatio(t.component[c], 0, 255);
        else
            SetPointComponentFloat(t.component[c], 0.0f);
        // Set after the value, so the flag holds whatever the setter left in it.
        t.component[c].present = (c == CompIntensity ? intensity : colours) ? 1 : 0;
    }
    return t;
}

_PointCloud_Point LinePoint(const _PointCloud_Point& templ, const double metres[3])
{
    // Kinds and values of colours and intensity come along from the template; only their presence
    // is cleared.
    _PointCloud_Point p = templ;
    for (int c = CompRed; c <= CompIntensity; ++c)
        p.component[c].present = 0;
    for (int c = CompX; c <= CompZ; ++c)
        SetPointComponentFloat(p.component[c], ToFloat(metres[c] * 1000.0));
    return p;
}

// Flags are set and never cleared, so calling this for successive points leaves the union of what
// they carry.
void MarkTemplate(_PointCloud_Point& templ, const _PointCloud_Point& point)
{
    for (int c = CompRed; c <= CompIntensity; ++c)
        if (point.component[c].present)
            templ.component[c].present = 1;
}

CloudError FinishOutput(File& document, Output& out)
{
    // The flush must come before Close, since Output still holds the last bytes.
    if (!out.Flush()) {
        document.DiscardOutput();
        return CloudErrWrite;
    }
    // Whatever error Close reports, the caller sees a write error.
    return document.Close() == CloudOk ? CloudOk : CloudErrWrite;
}

int ScanPointLine(std::string_view line, double xyz[3], int32_t values[4])
{
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const size_t n = line.size();
    size_t i = 0;
    int fields = 0;
    // Stops after seven tokens without looking at the rest. Entries of xyz and values beyond the
    // returned count keep their old content, so the caller must go by the count.
    while (fields < 7) {
        while (i < n && separator(line[i]))
            ++i;
        if (i == n)
            break;
        const size_t start = i;
        while (i < n && !separator(line[i]))
            ++i;
        const std::string_view token = line.substr(start, i - start);
        if (fields < 3)
            xyz[fields] = TokenToDouble(token);
        else
            values[fields - 3] = TokenToInt32(token);
        ++fields;
    }
    return fields;
}

bool ForEachTextPoint(File& document, const TextPointVisitor& visit)
{
    uint32_t points = 0;
    uint32_t triangles = 0;
    document.GetCounts(points, triangles);
    double matrix[16];
    document.GetTransform(matrix);
    const PositionTransform transform(matrix);
    constexpr uint32_t kBatch = 4096;
    std::vector<_PointCloud_Point> batch(std::min(points, kBatch));
    // With no points the loop is not entered, so the division by points below cannot meet zero.
    // 9000 points are read as 4096, 4096 and 808.
    for (uint32_t first = 0; first < points; first += kBatch) {
        const uint32_t n = std::min(kBatch, points - first);
        // Points visited before a failed read have already been handed over and are not taken
        // back.
        if (document.ReadPointRecords(first, n, batch.data()) != CloudOk)
            return false;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t index = first + k;
            // Progress is in thousandths: index 100000 of 250000 posts 400. It comes before the
            // skip below, so a deleted point at such an index still posts, and the product needs
            // 64 bits.
            if (index % 100000 == 0)
                document.PostProgress(WM_CLOUD_PROGRESS, uint64_t(index) * 1000 / points, 0);
            const _PointCloud_Point& p = batch[k];
            double xyz[3];
            if (p.deleted || !CartesianOf(p, xyz))
                continue;
            transform.Apply(xyz);
            // Scaling follows the transform because the matrix, translation included, works in
            // millimetres.
            for (double& v : xyz)
                v *= 0.001;
            visit(p, xyz);
        }
    }
    return true;
}

void FindGridValueRanges(const File& document, ValueRange& intensity, ValueRange& colour)
{
    CloudPointTemplate t;
    document.GetTemplatePoint(t);
    const bool hasIntensity = t.point.component[CompIntensity].present != 0;
    if (!hasIntensity && !HasColours(t.point)) {
        intensity = ValueRange(0.0, 255.0);
        colour = ValueRange(0.0, 255.0);
        return;
    }
    // The inverted start widens towards both sides, but the minimum never ends above 1000 nor the
    // maximum below 0. Without present values the range stays inverted.
    intensity = ValueRange(1000.0, 0.0);
    colour = ValueRange(1000.0, 0.0);
    ScanValueRanges(document, intensity, &colour);
}

void ScanValueRanges(const File& document, ValueRange& intensity, ValueRange* colour)
{
    uint32_t points = 0;
    uint32_t triangles = 0;
    document.GetCounts(points, triangles);
    constexpr uint32_t kBatch = 4096;
    std::vector<_PointCloud_Point> batch(std::min(points, kBatch));
    for (uint32_t first = 0; first < points; first += kBatch) {
        const uint32_t n = std::min(kBatch, points - first);
        // A failed read ends the pass silently, and the ranges keep what was gathered up to then.
        if (document.ReadPointRecords(first, n, batch.data()) != CloudOk)
            break;
        for (uint32_t k = 0; k < n; ++k) {
            const PointComponent* c = batch[k].component;
            if (c[CompIntensity].present)
                intensity.Add(PointComponentValue(c[CompIntensity]));
            if (colour)
                for (int i = CompRed; i <= CompBlue; ++i)
                    if (c[i].present)
                        colour->Add(PointComponentValue(c[i]));
        }
    }
}

}  // namespace cloudformat
