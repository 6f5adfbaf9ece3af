#include "PLYFile.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "CloudFormat.h"
#include "CloudFormatSupport.h"
#include "Platform/Files.h"
#include "PointCloud/PointCloudInterface.h"
#include "PointPosition.h"

using namespace cloudformat;

namespace {

// Property types: name, size; the order gives the type code.
enum PlyType : uint8_t { TChar, TUChar, TShort, TUShort, TInt, TUInt, TFloat, TDouble };
constexpr std::string_view kTypeName[8] = {"char", "uchar", "short", "ushort",
                                           "int",  "uint",  "float", "double"};
constexpr uint8_t kTypeSize[8] = {1, 1, 2, 2, 4, 4, 4, 8};

constexpr size_t kMaxColumns = 32;
constexpr uint32_t kBinaryBatch = 13797;  // records a read when the box is measured
constexpr uint32_t kWriteBatch = 4096;

bool TypeOf(std::string_view name, uint8_t& type)
{
    for (uint8_t t = 0; t < 8; ++t) {
        if (kTypeName[t] == name) {
            type = t;
            return true;
        }
    }
    return false;
}

bool IsFloatType(uint8_t type)
{
    return type == TFloat || type == TDouble;
}

// One vertex column of the file: the component it fills (-1: skipped) and its type.
struct Column {
    int component;
    uint8_t type;
};

// A binary property value: integer types give an integer, float types a double.
struct Scalar {
    int64_t integer = 0;
    double real = 0.0;
};

template <class T>
inline T LoadValue(const uint8_t* p, bool bigEndian)
{
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                                 std::conditional_t<sizeof(T) == 2, uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, uint32_t,
                                                                       uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if (bigEndian != (std::endian::native == std::endian::big)) {
        if constexpr (sizeof(U) == 2)
            u = __builtin_bswap16(u);
        else if constexpr (sizeof(U) == 4)
            u = __builtin_bswap32(u);
        else if constexpr (sizeof(U) == 8)
            u = __builtin_bswap64(u);
    }
    return std::bit_cast<T>(u);
}

inline Scalar Decode(const uint8_t* p, uint8_t type, bool bigEndian)
{
    Scalar s;
    switch (type) {
    case TChar: s.integer = LoadValue<int8_t>(p, bigEndian); break;
    case TUChar: s.integer = LoadValue<uint8_t>(p, bigEndian); break;
    case TShort: s.integer = LoadValue<int16_t>(p, bigEndian); break;
    case TUShort: s.integer = LoadValue<uint16_t>(p, bigEndian); break;
    case TInt: s.integer = LoadValue<int32_t>(p, bigEndian); break;
    case TUInt: s.integer = LoadValue<uint32_t>(p, bigEndian); break;
    case TFloat: s.real = LoadValue<float>(p, bigEndian); break;
    default: s.real = LoadValue<double>(p, bigEndian); break;
    }
    if (IsFloatType(type))
        s.integer = TruncToInt32(s.real);
    else
        s.real = static_cast<double>(s.integer);
    return s;
}

// Denominator of an integer column: 1 for coordinates, 255 for colours and intensity.
int32_t IntegerDenominator(int component)
{
    return component < 3 ? 1 : 255;
}

void FillInteger(PointComponent& c, int component, int64_t value)
{
    // 32-bit numerators; unsigned values above 2^31 keep their bits.
    SetPointComponentRatio(c, static_cast<int32_t>(static_cast<uint32_t>(value)),
                           IntegerDenominator(component));
}

// Output column of the writer: a component and whether the header declares it "int".
struct OutColumn {
    int component;
    bool integer;
    int32_t scale;  // numerator scale for values that come as floats into an int column
};

// Where the vertex columns and the face list stand in the header.
struct Header {
    std::vector<Column> columns;
    int64_t vertices = 0;
    int64_t faces = 0;
    bool faceList = false;
    uint8_t countType = TUChar;
    uint8_t indexType = TUInt;
};

File* CreatePLYFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new PLYFile(fileName, window);
}

// How the vertices of a binary body are laid out and become records.
struct BinaryLayout {
    std::vector<Column> columns;
    size_t recordSize = 0;
    bool bigEndian = false;
    _PointCloud_Point base{};  // the template as the header made it
};

// The record of one vertex of a binary body.
void DecodeVertex(const uint8_t* q, const BinaryLayout& layout, _PointCloud_Point& p)
{
    p = layout.base;
    for (const Column& col : layout.columns) {
        if (col.component >= 0) {
            PointComponent& c = p.component[col.component];
            if (col.type == TFloat)
                SetPointComponentFloat(c, LoadValue<float>(q, layout.bigEndian));
            else if (col.type == TDouble)
                SetPointComponentFloat(c, ToFloat(LoadValue<double>(q, layout.bigEndian)));
            else
                FillInteger(c, col.component, Decode(q, col.type, layout.bigEndian).integer);
        }
        q += kTypeSize[col.type];
    }
}

// The coordinates of a vertex as its record gives them (PointComponentValue of x, y, z).
void VertexPosition(const uint8_t* q, const BinaryLayout& layout, double xyz[3])
{
    for (const Column& col : layout.columns) {
        if (col.component >= 0 && col.component < 3) {
            if (col.type == TFloat)
                xyz[col.component] = LoadValue<float>(q, layout.bigEndian);
            else if (col.type == TDouble)
                xyz[col.component] = ToFloat(LoadValue<double>(q, layout.bigEndian));
            else
                xyz[col.component] = static_cast<int32_t>(
                    static_cast<uint32_t>(Decode(q, col.type, layout.bigEndian).integer));
        }
        q += kTypeSize[col.type];
    }
}

// The vertex records of a binary body, left in the file they were read from (read through a
// view of the open file) in place of the document's store: a record is decoded whenever it is
// read, so a cloud that is converted or read is neither held in 76-byte records nor copied
// into a swap file. The bytes never change, so documents may share them (a conversion's
// target holds the source's until it changes a record, which unpacks them into its own
// store). Reads fail once the file has been changed in place.
class FileVertices : public PackedRecords {
public:
    FileVertices(BinaryLayout layout, std::unique_ptr<platform::FileReadView> view, uint64_t body,
                 uint32_t count)
        : PackedRecords(layout.recordSize, count), m_Layout(std::move(layout)), m_View(std::move(view)),
          m_Body(body)
    {
    }

    const BinaryLayout& Layout() const { return m_Layout; }
    bool Shareable() const override { return true; }
    // The file's bytes of records first .. first + count - 1 (within Held()).
    bool Raw(uint32_t first, uint32_t count, uint8_t* out) const { return ReadEntries(first, count, out); }

protected:
    bool ReadEntries(uint32_t first, uint32_t count, uint8_t* out) const override
    {
        return m_View->Read(m_Body + uint64_t(first) * EntrySize(), out, size_t(count) * EntrySize());
    }
    void DecodeEntry(const uint8_t* entry, _PointCloud_Point& out) const override
    {
        DecodeVertex(entry, m_Layout, out);
    }

private:
    BinaryLayout m_Layout;
    std::unique_ptr<platform::FileReadView> m_View;
    uint64_t m_Body;  // the offset of the first record
};

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"Polygon file format", L"ply", &CreatePLYFile, false};
    return info;
}

PLYFile::PLYFile(const wchar_t* fileName, platform::WindowHandle window) : File(fileName, window)
{
}

PLYFile::~PLYFile() = default;

CloudError PLYFile::ExportBitmap(const wchar_t*, bool)
{
    return CloudErrUnsupported;
}

void PLYFile::GetBoundingBox(float box[6])
{
    if (const std::shared_ptr<const PackedRecords> unmeasured = std::move(m_Unmeasured)) {
        const auto& vertices = static_cast<const FileVertices&>(*unmeasured);
        const BinaryLayout& layout = vertices.Layout();
        const uint32_t count = vertices.Held();
        BoxTracker tracker;
        std::vector<uint8_t> raw(layout.recordSize * std::min(kBinaryBatch, count));
        for (uint32_t first = 0; first < count; first += kBinaryBatch) {
            const uint32_t n = std::min(kBinaryBatch, count - first);
            if (!vertices.Raw(first, n, raw.data()))
                break;  // (the file was changed since it was loaded)
            for (uint32_t r = 0; r < n; ++r) {
                double xyz[3] = {0, 0, 0};
                VertexPosition(raw.data() + size_t(r) * layout.recordSize, layout, xyz);
                tracker.Add(xyz[0], xyz[1], xyz[2]);
            }
        }
        tracker.Store(m_BoundingBox);
    }
    File::GetBoundingBox(box);
}

CloudError PLYFile::Load(Octree* octree, int32_t loadFlag)
{
    m_Unmeasured.reset();
    const CloudError base = File::Load(octree, loadFlag);
    if (base != CloudOk)
        return base;
    // Only the columns of the header mark components present.
    std::memset(&m_Template, 0, sizeof m_Template);
    m_Template.size = kPointRecordSize;
    m_Template.system = CoordCartesian;
    m_TemplateValid = 1;

    // Header.
    LineReader lines(m_Stream);
    std::string_view line;
    if (!lines.Next(line) || line != "ply\n")
        return CloudErrLoad;
    ++m_LineCounter;
    enum { ElementNone, ElementVertex, ElementFace } element = ElementNone;
    Header h;
    bool blueTaken = false;
    bool intensityTaken = false;
    bool ended = false;
    std::vector<std::string_view> t;
    while (lines.Next(line)) {
        ++m_LineCounter;
        SplitTokens(line, t);
        if (t.empty())
            continue;
        const std::string_view key = t[0];
        if (key == "comment")
            continue;
        if (key == "end_header" && t.size() == 1) {
            ended = true;
            break;
        }
        if (key == "format") {
            if (t.size() < 2)
                return CloudErrLoad;
            if (t[1] == "ascii")
                m_Storage = StorageAscii;
            else if (t[1] == "binary_little_endian")
                m_Storage = StorageBinaryLE;
            else if (t[1] == "binary_big_endian")
                m_Storage = StorageBinaryBE;
            else
                return CloudErrLoad;
        } else if (key == "element") {
            if (t.size() < 2)
                return CloudErrLoad;
            element = ElementNone;
            if (t[1] == "vertex" || t[1] == "face") {
                if (t.size() < 3)
                    return CloudErrLoad;
                const int32_t count = TokenToInt32(t[2]);
                if (count < 0)
                    return CloudErrLoad;
                if (t[1] == "vertex") {
                    element = ElementVertex;
                    h.vertices = count;
                } else {
                    element = ElementFace;
                    h.faces = count;
                }
            }
        } else if (key == "property" && element == ElementVertex) {
            uint8_t type;
            if (t.size() < 3 || !TypeOf(t[1], type))
                return CloudErrLoad;
            if (h.columns.size() == kMaxColumns)
                return CloudErrLoad;
            // The name is the last token of the line.
            const std::string_view name = t.back();
            int component = -1;
            if (name == "x")
                component = CompX;
            else if (name == "y")
                component = CompY;
            else if (name == "z")
                component = CompZ;
            else if (name == "red")
                component = CompRed;
            else if (name == "green")
                component = CompGreen;
            else if (name == "blue" && !blueTaken)
                component = CompBlue;
            else if (name == "intensity" && !intensityTaken)
                component = CompIntensity;
            blueTaken = blueTaken || component == CompBlue;
            intensityTaken = intensityTaken || component == CompIntensity;
            if (component >= 0) {
                PointComponent& c = m_Template.component[component];
                c.present = 1;
                c.kind = IsFloatType(type) ? ComponentFloat : ComponentRatio;
                c.denominator = IsFloatType(type) ? 0 : IntegerDenominator(component);
            }
            h.columns.push_back(Column{component, type});
        } else if (key == "property" && element == ElementFace) {
            if (t.size() >= 2 && t[1] == "list") {
                if (t.size() < 5 || !TypeOf(t[2], h.countType) || !TypeOf(t[3], h.indexType))
                    return CloudErrLoad;
                if (t.back() == "vertex_index")
                    h.faceList = true;
            }
        }
    }
    if (!ended)
        return CloudErrLoad;

    // The body starts where the header ended, whatever its line ends were.
    const long bodyStart = std::ftell(m_Stream);
    if (bodyStart < 0)
        return CloudErrLoad;
    const bool readFaces = loadFlag != 0 && h.faceList;
    const uint64_t total = uint64_t(h.vertices) + (readFaces ? uint64_t(h.faces) : 0);
    uint64_t handled = 0;
    auto progress = [&] {
        ++handled;
        PostProgress(WM_CLOUD_PROGRESS, std::min<uint64_t>(handled * 1000 / total, 1000), 0);
    };
    BoxTracker box;
    auto store = [&](const _PointCloud_Point& p) {
        if (IsInvalidPointRecord(p))
            ++m_InvalidPoints;
        else
            box.Add(PointComponentValue(p.component[0]), PointComponentValue(p.component[1]),
                    PointComponentValue(p.component[2]));
    };

    if (m_Storage == StorageAscii) {
        for (int64_t v = 0; v < h.vertices && m_PointCount < uint32_t(INT32_MAX); ++v) {
            if (!lines.Next(line))
                break;
            ++m_LineCounter;
            SplitTokens(line, t);
            if (t.size() < h.columns.size())
                continue;
            _PointCloud_Point p = m_Template;
            for (size_t k = 0; k < h.columns.size(); ++k) {
                const Column& col = h.columns[k];
                if (col.component < 0)
                    continue;
                if (IsFloatType(col.type))
                    SetPointComponentFloat(p.component[col.component],
                                           ToFloat(TokenToDouble(t[k])));
                else
                    FillInteger(p.component[col.component], col.component, TokenToInt32(t[k]));
            }
            store(p);
            WritePointRecord(m_PointCount++, p);
            progress();
        }
    } else {
        // The vertex bytes stay in the file and are decoded when read (FileVertices); all
        // records share the template's layout, so they are all valid or all invalid.
        BinaryLayout layout;
        layout.columns = h.columns;
        layout.bigEndian = m_Storage == StorageBinaryBE;
        layout.base = m_Template;
        for (const Column& col : h.columns)
            layout.recordSize += kTypeSize[col.type];
        const size_t recordSize = layout.recordSize;
        // Records as many as the header says, the body holds and a document can count.
        int64_t count = 0;
        if (recordSize > 0) {
            if (std::fseek(m_Stream, 0, SEEK_END) != 0)
                return CloudErrLoad;
            const long end = std::ftell(m_Stream);
            if (end < bodyStart || std::fseek(m_Stream, bodyStart, SEEK_SET) != 0)
                return CloudErrLoad;
            count = std::min<int64_t>({h.vertices, int64_t(INT32_MAX),
                                       int64_t((end - bodyStart) / long(recordSize))});
        }
        // The records stay in the file; the bounding box is measured from them when it is
        // first asked for (MeasureVertices), so a load reads nothing beyond the header.
        if (count > 0) {
            auto view = std::make_unique<platform::FileReadView>();
            if (!view->Open(m_Stream) || view->Size() < uint64_t(bodyStart) + uint64_t(count) * recordSize)
                return CloudErrLoad;
            auto vertices = std::make_shared<FileVertices>(layout, std::move(view), uint64_t(bodyStart),
                                                           static_cast<uint32_t>(count));
            if (IsInvalidPointRecord(m_Template))
                m_InvalidPoints = static_cast<int32_t>(count);
            else
                m_Unmeasured = vertices;
            UsePackedRecords(std::move(vertices), static_cast<uint32_t>(count));
            handled += uint64_t(count);
            PostProgress(WM_CLOUD_PROGRESS, std::min<uint64_t>(handled * 1000 / total, 1000), 0);
        }
        // Faces follow the records the body holds.
        if (readFaces && std::fseek(m_Stream, bodyStart + long(count) * long(recordSize), SEEK_SET) != 0)
            return CloudErrLoad;
    }
    box.Store(m_BoundingBox);

    if (!readFaces)
        return CloudOk;
    TriangleRecord tri{};
    tri.size = kTriangleRecordSize;
    if (m_Storage == StorageAscii) {
        for (int64_t f = 0; f < h.faces && m_TriangleCount < uint32_t(INT32_MAX); ++f) {
            if (!lines.Next(line))
                break;
            ++m_LineCounter;
            SplitTokens(line, t);
            if (t.size() >= 4 && TokenToInt32(t[0]) == 3) {
                for (int k = 0; k < 3; ++k)
                    tri.index[k] = static_cast<uint32_t>(TokenToInt32(t[k + 1]));
                WriteTriangleRecord(m_TriangleCount++, tri);
            }
            if ((f + 1) % 10000 == 0)
                PostProgress(WM_CLOUD_PROGRESS,
                             std::min<uint64_t>((handled + f + 1) * 1000 / total, 1000), 0);
        }
        return CloudOk;
    }
    const bool bigEndian = m_Storage == StorageBinaryBE;
    const uint8_t countSize = kTypeSize[h.countType];
    const uint8_t indexSize = kTypeSize[h.indexType];
    uint8_t buffer[3 * 8];
    for (int64_t f = 0; f < h.faces && m_TriangleCount < uint32_t(INT32_MAX); ++f) {
        if (std::fread(buffer, countSize, 1, m_Stream) != 1)
            break;
        const int64_t n = Decode(buffer, h.countType, bigEndian).integer;
        if (n == 3) {
            if (std::fread(buffer, indexSize, 3, m_Stream) != 3)
                break;
            for (int k = 0; k < 3; ++k)
                tri.index[k] = static_cast<uint32_t>(
                    Decode(buffer + k * indexSize, h.indexType, bigEndian).integer);
            WriteTriangleRecord(m_TriangleCount++, tri);
        } else {
            // Faces of another size are passed over by their own length.
            if (n < 0 || std::fseek(m_Stream, long(n) * indexSize, SEEK_CUR) != 0)
                break;
        }
        progress();
    }
    return CloudOk;
}

namespace {

// A vertex in the columns of the file: the 4-byte word of each column (the binary body) and
// the number that the text body prints.
struct Vertex {
    uint32_t words[CompCount];
    double reals[CompCount];
    bool placeholder;  // a record without position, kept as zeros for the faces
};

// Encodes a record in the columns; false for a record that is left out: deleted, or without
// a position (unknown system or a coordinate missing) while no faces may refer to it. The
// first three columns are the coordinates.
bool EncodeVertex(const _PointCloud_Point& p, const std::vector<OutColumn>& columns,
                  const PositionTransform& transform, bool withFaces, Vertex& v)
{
    if (p.deleted)
        return false;
    double xyz[3] = {0, 0, 0};
    v.placeholder = !CartesianOf(p, xyz);
    if (v.placeholder && !withFaces)
        return false;
    if (v.placeholder)
        xyz[0] = xyz[1] = xyz[2] = 0.0;
    else
        transform.Apply(xyz);
    const bool pointColours = !v.placeholder && HasColours(p);
    const bool pointIntensity = !v.placeholder && p.component[CompIntensity].present;
    for (int i = 0; i < 3; ++i) {
        const double value = xyz[i];
        v.words[i] = columns[i].integer ? static_cast<uint32_t>(TruncToInt32(value))
                                        : std::bit_cast<uint32_t>(ToFloat(value));
        v.reals[i] = value;
    }
    for (size_t i = 3; i < columns.size(); ++i) {
        const OutColumn& col = columns[i];
        const PointComponent& c = p.component[col.component];
        const bool has = col.component == CompIntensity ? pointIntensity : pointColours;
        if (!has) {
            v.words[i] = 0;
            v.reals[i] = 0.0;
        } else if ((c.kind == ComponentRatio) == col.integer) {
            // Same kind as the column: the stored numerator or float as it is.
            std::memcpy(&v.words[i], &c.value, 4);
            v.reals[i] = col.integer ? double(c.value.numerator) : double(c.value.f);
        } else if (col.integer) {
            const int32_t value = TruncToInt32(std::round(double(c.value.f) * col.scale));
            v.words[i] = static_cast<uint32_t>(value);
            v.reals[i] = value;
        } else {
            v.reals[i] = PointComponentValue(c);
            v.words[i] = std::bit_cast<uint32_t>(ToFloat(v.reals[i]));
        }
    }
    return true;
}

// The words of a record in the binary body, the same as EncodeVertex gives, without the
// numbers of the text body: cartesian float coordinates (what scanners store) go straight to
// the transform, other records through EncodeVertex.
class BinaryEncoder {
public:
    BinaryEncoder(const std::vector<OutColumn>& columns, const PositionTransform& transform,
                  bool withFaces)
        : m_Columns(columns), m_Transform(transform), m_WithFaces(withFaces),
          m_Values(columns.size() - 3)
    {
        for (int i = 0; i < 3; ++i)
            m_CoordInt[i] = columns[size_t(i)].integer;
    }
    size_t Bytes() const { return 4 * m_Columns.size(); }

    // Writes the record's bytes (little-endian words) to `out`; false for a record that is
    // left out (see EncodeVertex).
    bool Encode(const _PointCloud_Point& p, char* out) const
    {
        const PointComponent* c = p.component;
        if (p.deleted || p.system != CoordCartesian || !c[0].present || !c[1].present ||
            !c[2].present || c[0].kind != ComponentFloat || c[1].kind != ComponentFloat ||
            c[2].kind != ComponentFloat) {
            Vertex v;
            if (!EncodeVertex(p, m_Columns, m_Transform, m_WithFaces, v))
                return false;
            for (size_t i = 0; i < m_Columns.size(); ++i)
                Put(out + 4 * i, v.words[i]);
            return true;
        }
        double xyz[3] = {double(c[0].value.f), double(c[1].value.f), double(c[2].value.f)};
        m_Transform.Apply(xyz);
        for (int i = 0; i < 3; ++i)
            Put(out + 4 * i, m_CoordInt[i] ? static_cast<uint32_t>(TruncToInt32(xyz[i]))
                                           : std::bit_cast<uint32_t>(ToFloat(xyz[i])));
        const bool colours = HasColours(p);
        const bool intensity = c[CompIntensity].present != 0;
        for (size_t k = 0; k < m_Values; ++k) {
            const OutColumn& col = m_Columns[3 + k];
            const PointComponent& v = c[col.component];
            uint32_t word;
            if (!(col.component == CompIntensity ? intensity : colours))
                word = 0;
            else if ((v.kind == ComponentRatio) == col.integer)
                std::memcpy(&word, &v.value, 4);
            else if (col.integer)
                word = static_cast<uint32_t>(TruncToInt32(std::round(double(v.value.f) * col.scale)));
            else
                word = std::bit_cast<uint32_t>(ToFloat(PointComponentValue(v)));
            Put(out + 12 + 4 * k, word);
        }
        return true;
    }

private:
    static void Put(char* at, uint32_t word)
    {
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap32(word);
        std::memcpy(at, &word, 4);
    }

    const std::vector<OutColumn>& m_Columns;
    const PositionTransform& m_Transform;
    bool m_WithFaces;
    size_t m_Values;
    bool m_CoordInt[3];
};

// The binary body of the records: blocks of records are read from the document (a copy out
// of the store's file, or decoded from packed records, rather than a walk over the store's
// mapping, which would make the whole store resident) and encoded on a helper thread into a
// ring of buffers while the calling thread writes the finished blocks in order, so that the
// encoding and the system's copying of the bytes into the file run side by side. The calling
// thread reads and encodes a block itself whenever the helper has not taken it (all of them
// without a helper: small clouds, machines of one or two cores). Bytes and counts are those
// of encoding the records one by one.
class BinaryBody {
public:
    // read(first, n, out): records first .. first + n - 1 of the document; safe on two threads.
    using Reader = std::function<bool(uint32_t first, uint32_t n, _PointCloud_Point* out)>;

    BinaryBody(const BinaryEncoder& encoder, Reader read, uint32_t count)
        : m_Encoder(encoder), m_Read(std::move(read)), m_Count(count),
          m_Blocks((count + kBlock - 1) / kBlock)
    {
    }

    // Writes the body; false when a write or a read failed (`readFailed` tells which).
    // `vertices` gets the records written; `progress(n)` is called on the calling thread
    // after each block with its vertex count.
    bool Write(FILE* stream, uint64_t& vertices, const std::function<void(uint64_t)>& progress,
               bool& readFailed)
    {
        readFailed = false;
        const unsigned cores = std::thread::hardware_concurrency();
        const uint32_t helpers = m_Blocks < 4 || cores < 3 ? 0 : std::min(cores - 1, kMaxHelpers);
        m_Slots.resize(std::max<size_t>(2 * helpers, 1));
        for (size_t i = 0; i < m_Slots.size(); ++i) {
            m_Slots[i].bytes.reset(new (std::nothrow) char[kBlock * 4 * CompCount]);
            m_Slots[i].records.reset(new (std::nothrow) _PointCloud_Point[kBlock]);
            m_Slots[i].turn = i;
        }
        for (const Slot& slot : m_Slots)
            if (!slot.bytes || !slot.records)
                return false;
        std::vector<std::thread> threads;
        try {
            for (uint32_t i = 0; i < helpers; ++i)
                threads.emplace_back([this] { Help(); });
        } catch (const std::system_error&) {
            // Fewer helpers: the calling thread encodes what none of them takes.
        }
        bool good = true;
        vertices = 0;
        for (uint32_t b = 0; b < m_Blocks; ++b) {
            Slot& slot = m_Slots[b % m_Slots.size()];
            std::unique_lock<std::mutex> lock(m_Lock);
            if (m_Next == b) {
                ++m_Next;
                slot.block = b;
                lock.unlock();
                Encode(b, slot);
                lock.lock();
                slot.ready = true;
            }
            m_Ready.wait(lock, [&] { return slot.block == int64_t(b) && slot.ready; });
            lock.unlock();
            readFailed = readFailed || slot.readFailed;
            good = good && !readFailed && std::fwrite(slot.bytes.get(), 1, slot.used, stream) == slot.used;
            vertices += slot.vertices;
            progress(slot.vertices);
            lock.lock();
            slot.block = -1;
            slot.ready = false;
            slot.turn += m_Slots.size();
            lock.unlock();
            m_Freed.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
        return good;
    }

private:
    static constexpr uint32_t kBlock = 8192;  // records a block
    static constexpr uint32_t kMaxHelpers = 1;  // more contend with the writer on a busy machine

    // Block b goes into slot b mod the slot count, once the block before it in that slot
    // has been written (its turn has come).
    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::unique_ptr<_PointCloud_Point[]> records;
        bool readFailed = false;
        size_t used = 0;
        uint64_t vertices = 0;
        int64_t block = -1;  // the block it holds or is being filled with; -1: free
        bool ready = false;
        uint64_t turn = 0;   // the block that may use it next
    };

    void Encode(uint32_t b, Slot& slot) const
    {
        const uint32_t first = b * kBlock;
        const uint32_t n = std::min(kBlock, m_Count - first);
        const _PointCloud_Point* records = slot.records.get();
        slot.used = 0;
        slot.vertices = 0;
        slot.readFailed = !m_Read(first, n, slot.records.get());
        if (slot.readFailed)
            return;
        const size_t bytes = m_Encoder.Bytes();
        char* out = slot.bytes.get();
        uint64_t kept = 0;
        for (uint32_t k = 0; k < n; ++k)
            if (m_Encoder.Encode(records[k], out + kept * bytes))
                ++kept;
        slot.used = kept * bytes;
        slot.vertices = kept;
    }

    void Help()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        while (m_Next < m_Blocks) {
            const uint32_t b = m_Next++;
            Slot& slot = m_Slots[b % m_Slots.size()];
            m_Freed.wait(lock, [&] { return slot.block == -1 && slot.turn == b; });
            slot.block = b;
            lock.unlock();
            Encode(b, slot);
            lock.lock();
            slot.ready = true;
            m_Ready.notify_one();  // only the calling thread waits for blocks
        }
    }

    const BinaryEncoder& m_Encoder;
    Reader m_Read;
    uint32_t m_Count;
    uint32_t m_Blocks;
    std::vector<Slot> m_Slots;
    std::mutex m_Lock;
    std::condition_variable m_Ready;  // a block was encoded (the calling thread waits)
    std::condition_variable m_Freed;  // a slot was written out (the helpers wait)
    uint32_t m_Next = 0;  // the next block to be taken
};

// The records of a file's binary body whose bytes are already those that the binary writer
// would write for them in these columns, or null: the same columns in the same order, each
// of 4 bytes and of the writer's kind (int or uint for an integer column, float for a float
// one), and a transform that leaves positions as they are. Big-endian bodies qualify too (the
// words are turned around). Vertices whose coordinates the transform's arithmetic would still
// change (not finite, or -0) are encoded one by one (CopyVertices).
const FileVertices* RawVertices(const PackedRecords* packed, const std::vector<OutColumn>& columns,
                                const double matrix[16])
{
    const auto* vertices = dynamic_cast<const FileVertices*>(packed);
    if (!vertices)
        return nullptr;
    for (int i = 0; i < 16; ++i)
        if (matrix[i] != (i % 5 == 0 ? 1.0 : 0.0))
            return nullptr;
    const std::vector<Column>& in = vertices->Layout().columns;
    if (in.size() != columns.size())
        return nullptr;
    for (size_t i = 0; i < in.size(); ++i) {
        const bool integer = in[i].type == TInt || in[i].type == TUInt;
        if (in[i].component != columns[i].component || (!integer && in[i].type != TFloat) ||
            integer != columns[i].integer)
            return nullptr;
    }
    return vertices;
}

// The binary body of records that RawVertices let through: the file's bytes a block at a time,
// as they are, but for vertices with a coordinate that is not finite or is -0 (the writer's
// transform turns -0 into +0, and a value that is not finite into not-a-number in every
// coordinate): those go through the encoder, so that the bytes are those of encoding every
// record. Returns false when a write failed, with `readFailed` set when a read failed.
bool CopyVertices(const FileVertices& vertices, const BinaryEncoder& encoder, uint32_t count, FILE* stream,
                  uint64_t& written, const std::function<void(uint64_t)>& progress, bool& readFailed)
{
    // Blocks of 512 KiB: large enough that the calls do not count, small enough that the
    // pages of the buffer are few (each first touch is a page fault).
    constexpr size_t kBlockBytes = size_t(512) << 10;
    const BinaryLayout& layout = vertices.Layout();
    const size_t size = layout.recordSize;
    const uint32_t words = static_cast<uint32_t>(size / 4);
    const uint32_t per = static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / size));
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size * std::min(per, count)]);
    if (!block) {
        readFailed = true;
        return false;
    }
    bool floatCoordinate[3];
    for (int i = 0; i < 3; ++i)
        floatCoordinate[i] = layout.columns[size_t(i)].type == TFloat;
    readFailed = false;
    written = 0;
    for (uint32_t first = 0; first < count; first += per) {
        const uint32_t n = std::min(per, count - first);
        uint8_t* bytes = block.get();
        if (!vertices.Raw(first, n, bytes)) {
            readFailed = true;
            return false;
        }
        if (layout.bigEndian) {  // (the body is written little-endian)
            for (size_t w = 0; w < size_t(n) * words; ++w) {
                uint32_t word;
                std::memcpy(&word, bytes + 4 * w, 4);
                word = __builtin_bswap32(word);
                std::memcpy(bytes + 4 * w, &word, 4);
            }
        }
        for (uint32_t r = 0; r < n; ++r) {
            uint8_t* record = bytes + size_t(r) * size;
            bool plain = true;
            for (int i = 0; i < 3; ++i) {
                if (!floatCoordinate[i])
                    continue;
                uint32_t word;
                std::memcpy(&word, record + 4 * i, 4);
                if constexpr (std::endian::native == std::endian::big)
                    word = __builtin_bswap32(word);
                plain = plain && (word & 0x7F800000u) != 0x7F800000u && word != 0x80000000u;
            }
            if (plain)
                continue;
            _PointCloud_Point p;
            if (!vertices.Decode(first + r, 1, &p)) {
                readFailed = true;
                return false;
            }
            encoder.Encode(p, reinterpret_cast<char*>(record));
        }
        if (std::fwrite(bytes, 1, size_t(n) * size, stream) != size_t(n) * size)
            return false;
        written += n;
        progress(n);
    }
    return true;
}

}  // namespace

CloudError PLYFile::Save(Octree* octree, int32_t saveFlag)
{
    (void)octree;
    if (m_Template.system > CoordPolarRadians)
        return CloudErrWrite;
    m_Storage = m_StorageFlag ? StorageBinaryLE : StorageAscii;
    const bool binary = m_Storage != StorageAscii;
    const bool withFaces = saveFlag != 0;

    // The columns follow the template; every point is written in them, so a point that lacks
    // a declared component writes zeros there and the body always matches the header.
    const bool polarTemplate = m_Template.system != CoordCartesian;
    std::vector<OutColumn> columns;
    for (int c = CompX; c <= CompZ; ++c)
        columns.push_back({c, !polarTemplate && m_Template.component[c].kind == ComponentRatio, 1});
    const bool hasColours = HasColours(m_Template);
    const bool hasIntensity = m_Template.component[CompIntensity].present != 0;
    auto valueColumn = [&](int c) {
        const PointComponent& t = m_Template.component[c];
        columns.push_back({c, t.kind == ComponentRatio, t.denominator > 0 ? t.denominator : 1});
    };
    if (hasColours)
        for (int c = CompRed; c <= CompBlue; ++c)
            valueColumn(c);
    if (hasIntensity)
        valueColumn(CompIntensity);

    const uint32_t deletedPoints = static_cast<uint32_t>(std::max(m_DeletedPoints, 0));
    const uint32_t invalidPoints = static_cast<uint32_t>(std::max(m_InvalidPoints, 0));
    const uint32_t deletedTriangles = static_cast<uint32_t>(std::max(m_DeletedTriangles, 0));
    uint64_t vertices = withFaces ? m_PointCount - std::min(deletedPoints, m_PointCount)
                                  : m_PointCount - std::min<uint64_t>(uint64_t(deletedPoints) +
                                                                          invalidPoints,
                                                                      m_PointCount);
    uint64_t faces = withFaces ? m_TriangleCount - std::min(deletedTriangles, m_TriangleCount) : 0;

    double matrix[16];
    GetTransform(matrix);
    const PositionTransform transform(matrix);

    // The counts of the header come from the document's counters; should the records say
    // otherwise (a damaged source), the file is written again with the counts found.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The base opens the output and clears the modified flags.
        if (File::Save(nullptr, 0) != CloudOk)
            return CloudErrWrite;
        Output out(m_Stream);
        out.Text("ply\r\n");
        out.Text(binary ? "format binary_little_endian 1.0\r\n" : "format ascii 1.0\r\n");
        out.Text("element vertex ");
        out.Int(int64_t(vertices));
        out.LineEnd();
        static const char* const kNames[7] = {"x", "y", "z", "red", "green", "blue", "intensity"};
        for (const OutColumn& col : columns) {
            out.Text(col.integer ? "property int " : "property float ");
            out.Text(kNames[col.component]);
            out.LineEnd();
        }
        if (withFaces) {
            out.Text("element face ");
            out.Int(int64_t(faces));
            out.LineEnd();
            out.Text("property list uchar uint vertex_index\r\n");
        }
        out.Text("end_header\r\n");

        const uint64_t total = vertices + faces;
        uint64_t handled = 0;
        const bool notify = NotifyWindow() != 0;
        auto progress = [&] {
            ++handled;
            if (notify)
                PostProgress(WM_CLOUD_PROGRESS, std::min<uint64_t>(handled * 1000 / total, 1000),
                             0);
        };

        uint64_t writtenVertices = 0;
        bool readFailed = false;
        Vertex v;
        const FileVertices* unchanged = binary ? RawVertices(PackedStore(), columns, matrix) : nullptr;
        if (unchanged && m_DeletedPoints == 0 && m_InvalidPoints == 0 && unchanged->Held() >= m_PointCount) {
            const BinaryEncoder encoder(columns, transform, withFaces);
            bool bodyReadFailed = false;
            const bool written =
                out.Flush() && CopyVertices(*unchanged, encoder, m_PointCount, m_Stream, writtenVertices,
                                            [&](uint64_t done) {
                                                handled += done;
                                                if (notify)
                                                    PostProgress(WM_CLOUD_PROGRESS,
                                                                 std::min<uint64_t>(handled * 1000 / total, 1000), 0);
                                            },
                                            bodyReadFailed);
            readFailed = bodyReadFailed || !written;
        } else if (binary) {
            const BinaryEncoder encoder(columns, transform, withFaces);
            bool written = out.Flush();
            BinaryBody body(
                encoder,
                [this](uint32_t first, uint32_t n, _PointCloud_Point* records) {
                    return ReadPointRecords(first, n, records) == CloudOk;
                },
                m_PointCount);
            bool bodyReadFailed = false;
            written = body.Write(m_Stream, writtenVertices,
                                 [&](uint64_t done) {
                                     handled += done;
                                     if (notify)
                                         PostProgress(WM_CLOUD_PROGRESS,
                                                      std::min<uint64_t>(handled * 1000 / total, 1000), 0);
                                 },
                                 bodyReadFailed) &&
                      written;
            readFailed = bodyReadFailed || !written;
        } else {
            std::vector<_PointCloud_Point> batch(std::min(m_PointCount, kWriteBatch));
            for (uint32_t first = 0; first < m_PointCount && !readFailed; first += kWriteBatch) {
                const uint32_t n = std::min(kWriteBatch, m_PointCount - first);
                if (ReadPointRecords(first, n, batch.data()) != CloudOk) {
                    readFailed = true;
                    break;
                }
                for (uint32_t k = 0; k < n; ++k) {
                    if (!EncodeVertex(batch[k], columns, transform, withFaces, v))
                        continue;
                    ++writtenVertices;
                    for (size_t i = 0; i < columns.size(); ++i) {
                        if (columns[i].integer)
                            out.Int(static_cast<int32_t>(v.words[i]));
                        else
                            out.Fixed(v.reals[i], 3);
                        // Blanks: between coordinates, after z when more columns follow or
                        // the line is a placeholder, between colours, before the intensity.
                        if (i == 2) {
                            if (columns.size() > 3 || v.placeholder)
                                out.Char(' ');
                        } else if (i + 1 < columns.size()) {
                            out.Char(' ');
                        }
                    }
                    out.LineEnd();
                    progress();
                }
                if (!out.Good())
                    break;
            }
        }

        uint64_t writtenFaces = 0;
        if (withFaces && !readFailed) {
            TriangleRecord tri;
            for (uint32_t i = 0; i < m_TriangleCount; ++i) {
                if (ReadTriangleRecord(i, tri) != CloudOk) {
                    readFailed = true;
                    break;
                }
                if (tri.deleted)
                    continue;
                ++writtenFaces;
                if (binary) {
                    out.U8(3);
                    for (int k = 0; k < 3; ++k)
                        out.U32LE(tri.index[k]);
                } else {
                    out.Text("3 ");
                    out.Int(tri.index[0]);
                    out.Char(' ');
                    out.Int(tri.index[1]);
                    out.Char(' ');
                    out.Int(tri.index[2]);
                    out.LineEnd();
                }
                progress();
            }
        }
        if (readFailed || !out.Flush()) {
            DiscardOutput();
            return CloudErrWrite;
        }
        if (writtenVertices == vertices && writtenFaces == faces)
            return FinishOutput(*this, out);
        DiscardOutput();
        vertices = writtenVertices;
        faces = writtenFaces;
    }
    return CloudErrWrite;
}
