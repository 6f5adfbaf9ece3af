/*
 * Holds the network address of a laser scanner, its position and two reference directions, and a
 * chain of control points. The data can come from the section's own XML, from a scan profile
 * (.tsp) that fills the vectors and points, or from an INI file (.ini) that fills the address and
 * port. The last two clear only the half they fill, so loading one after the other completes a
 * section. UnusableScannerVector tests the geometry in detail and explains a refusal, while
 * IsValid is a coarser test of whether the needed settings are present.
 */
#include <cmath>
#include <new>

#include "CalibSupport.h"
#include "IniFile.h"
#include "Platform/Numbers.h"
#include "TARVENcalib/Sections.h"

using namespace tarvencalib;

namespace {

// Sets the coordinates that the element carries; missing ones stay as they were.
void ReadVector(xmlTextReader* reader, duduvur::vector3d& v)
{
    ReadDoubleAttribute(reader, "x", v.x);
    ReadDoubleAttribute(reader, "y", v.y);
    ReadDoubleAttribute(reader, "z", v.z);
}

// The callers choose the precision: 9 decimals for the scanner vectors, 1 for the control points.
void WriteVector(xmlTextWriter* writer, const duduvur::vector3d& v, int decimals)
{
    WriteFixed(writer, "x", v.x, decimals);
    WriteFixed(writer, "y", v.y, decimals);
    WriteFixed(writer, "z", v.z, decimals);
}

} // namespace

CSectionLaserScanner::CSectionLaserScanner()
    : CSection(1), m_Port(0), m_Position(), m_ZeroView(), m_ZeroUp(), m_pEthernetIp(nullptr),
      m_pControlPoints(nullptr)
{
}

CSectionLaserScanner::~CSectionLaserScanner()
{
    AssignWideString(nullptr, &m_pEthernetIp);
    DeleteChain(m_pControlPoints);
}

CChainDll* CSectionLaserScanner::pNew() { return new (std::nothrow) CSectionLaserScanner(); }
const char* CSectionLaserScanner::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionLaserScanner::GetNameW() { return GetStaticNameW(); }
const char* CSectionLaserScanner::GetStaticNameA() { return "LASER_SCANNER"; }
const wchar_t* CSectionLaserScanner::GetStaticNameW() { return L"LASER_SCANNER"; }

wchar_t* CSectionLaserScanner::GetEthernetIp()
{
    return m_pEthernetIp;
}

void CSectionLaserScanner::SetEthernetIp(const wchar_t* ip)
{
    AssignWideString(ip, &m_pEthernetIp);
}

void CSectionLaserScanner::DeleteControlPoints()
{
    DeleteChain(m_pControlPoints);
}

// Deletes the existing points first, so pointers to them end here. The returned node is already
// the first point, not an empty list head.
CChainControlPointsDll* CSectionLaserScanner::CreateControlPointChain()
{
    DeleteControlPoints();
    m_pControlPoints = new (std::nothrow) CChainControlPointsDll();
    return m_pControlPoints;
}

CChainControlPointsDll* CSectionLaserScanner::AddControlPoint()
{
    if (!m_pControlPoints)
        return CreateControlPointChain();
    return static_cast<CChainControlPointsDll*>(m_pControlPoints->AddLast());
}

uint32_t CSectionLaserScanner::CountControlPoints()
{
    return m_pControlPoints ? m_pControlPoints->Count() : 0;
}

CChainControlPointsDll* CSectionLaserScanner::GetControlPoint(uint32_t index)
{
    return NodeAt(m_pControlPoints, index);
}

// Resets only the connection half. LoadINI() relies on this to leave the vectors and control
// points alone.
void CSectionLaserScanner::ClearEthernet()
{
    AssignWideString(nullptr, &m_pEthernetIp);
    m_Port = 0;
}

// Resets only the geometry half. LoadTSP() relies on this to keep an address and port that are
// already set.
void CSectionLaserScanner::ClearLaserScanner()
{
    m_Position = duduvur::vector3d();
    m_ZeroView = duduvur::vector3d();
    m_ZeroUp = duduvur::vector3d();
    DeleteControlPoints();
}

void CSectionLaserScanner::Clear()
{
    CSection::Clear();
    ClearEthernet();
    ClearLaserScanner();
}

bool CSectionLaserScanner::Load(xmlTextReader* reader)
{
    if (!CSection::Load(reader))
        return false;
    if (m_pExternal)
        return true;
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, "ethernet")) {
            ReadTextAttribute(reader, "ip", &m_pEthernetIp);
            ReadUnsignedAttribute(reader, "port", m_Port);
        } else if (IsElementNamed(reader, "scanner_vectors")) {
            // The result is not used: an empty <scanner_vectors/> does not fail the load, and the
            // vectors keep the values they had.
            LoadScannerVectors(reader);
        } else if (IsElementNamed(reader, "control_points")) {
            // A list that breaks off is removed completely, so no partial set of control points
            // remains; the load itself goes on.
            if (!LoadControlPoints(reader))
                DeleteControlPoints();
        } else if (IsEndOf(reader, "LASER_SCANNER", depth)) {
            return true;
        }
    }
    return false;
}

bool CSectionLaserScanner::LoadScannerVectors(xmlTextReader* reader)
{
    if (!reader || !IsElementNamed(reader, "scanner_vectors") || IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    // The three children may come in any order, and a missing one leaves its vector unchanged.
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, "position"))
            ReadVector(reader, m_Position);
        else if (IsElementNamed(reader, "zeroview"))
            ReadVector(reader, m_ZeroView);
        else if (IsElementNamed(reader, "zeroup"))
            ReadVector(reader, m_ZeroUp);
        else if (IsEndOf(reader, "scanner_vectors", depth))
            return true;
    }
    return false;
}

bool CSectionLaserScanner::LoadControlPoints(xmlTextReader* reader)
{
    if (!reader || !IsElementNamed(reader, "control_points"))
        return false;
    // Done before the test for an empty element, so that an empty <control_points/> removes the
    // earlier points too.
    DeleteControlPoints();
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    CChainControlPointsDll* last = nullptr; // appending at the tail keeps long lists linear
    while (ReadNext(reader)) {
        if (IsElementNamed(reader, "prism")) {
            // The first prism starts the chain and each later one is added behind the last. Null
            // means the node could not be made, and the caller then deletes the points read so
            // far.
            CChainControlPointsDll* point =
                last ? static_cast<CChainControlPointsDll*>(last->AddLast()) : CreateControlPointChain();
            if (!point)
                return false;
            last = point;
            ReadTextAttribute(reader, "name", &point->m_pName);
            ReadVector(reader, point->m_Point);
        } else if (IsEndOf(reader, "control_points", depth)) {
            return true;
        }
    }
    return false;
}

bool CSectionLaserScanner::Save(xmlTextWriter* writer)
{
    bool external = false;
    if (!StartSection(*this, writer, external))
        return false;
    if (external)
        return true;
    bool ok = StartElement(writer, "ethernet");
    if (ok) {
        // A missing address and a port of 0 both mean "not set", so their attributes are left out;
        // the element itself is still written.
        if (m_pEthernetIp)
            WriteText(writer, "ip", m_pEthernetIp);
        if (m_Port)
            WriteUnsigned(writer, "port", m_Port);
        EndElement(writer);
    }
    // The call comes first in the expression so that the vectors, and then the points, are written
    // even when an earlier part failed.
    ok = SaveScannerVectors(writer) && ok;
    ok = SaveControlPoints(writer) && ok;
    EndElement(writer);
    return ok;
}

bool CSectionLaserScanner::SaveScannerVectors(xmlTextWriter* writer)
{
    if (!writer || !StartElement(writer, "scanner_vectors"))
        return false;
    bool ok = true;
    if (StartElement(writer, "position")) {
        WriteVector(writer, m_Position, 9);
        EndElement(writer);
    } else {
        ok = false;
    }
    if (StartElement(writer, "zeroview")) {
        WriteVector(writer, m_ZeroView, 9);
        EndElement(writer);
    } else {
        ok = false;
    }
    if (!StartElement(writer, "zeroup")) {
        // Closes scanner_vectors before leaving. Otherwise the caller's EndElement would close
        // this element in place of LASER_SCANNER, and the control points would land inside it.
        EndElement(writer);
        return false;
    }
    WriteVector(writer, m_ZeroUp, 9);
    EndElement(writer);
    // Two ends in a row: the first closes zeroup, this one scanner_vectors.
    EndElement(writer);
    return ok;
}

bool CSectionLaserScanner::SaveControlPoints(xmlTextWriter* writer)
{
    if (!writer || !StartElement(writer, "control_points"))
        return false;
    bool ok = true;
    for (CChainDll* node = m_pControlPoints; node; node = node->m_pNext) {
        CChainControlPointsDll* point = static_cast<CChainControlPointsDll*>(node);
        if (!StartElement(writer, "prism")) {
            ok = false;
            continue;
        }
        if (point->m_pName)
            WriteText(writer, "name", point->m_pName);
        // One decimal is kept, so a coordinate of 0.04 is read back as 0.
        WriteVector(writer, point->m_Point, 1);
        EndElement(writer);
    }
    EndElement(writer);
    return ok;
}

bool CSectionLaserScanner::LoadTSP(const wchar_t* path)
{
    if (!Contains(path, L".tsp"))
        return false;
    return LoadXmlFile(
        path, "TARVEN_SCAN_PROFILE", [this] { ClearLaserScanner(); },
        [this](xmlTextReader* reader) { return LoadTSP(reader); });
}

bool CSectionLaserScanner::LoadTSP(xmlTextReader* reader)
{
    if (!reader || !IsElementNamed(reader, "TARVEN_SCAN_PROFILE"))
        return false;
    ClearLaserScanner();
    if (IsEmpty(reader))
        return false;
    const int depth = Depth(reader);
    // The profile is read in one flat loop, and these flags record which elements are open. A
    // vector becomes a control point only inside prisms inside META: <META><prisms><vector x="1"
    // y="2" z="3"/></prisms></META> gives the point (1, 2, 3), while a vector after </prisms> is
    // ignored.
    bool inMeta = false;
    bool inPrisms = false;
    CChainControlPointsDll* last = nullptr;
    while (ReadNext(reader)) {
        if (IsElement(reader)) {
            if (NameIs(reader, "META")) {
                // An empty <META/> or <prisms/> has no end tag, so it opens nothing.
                inMeta = !IsEmpty(reader);
            } else if (!inMeta) {
                // Outside META nothing is taken, even if an element there is called
                // scanner_position.
                continue;
            } else if (NameIs(reader, "scanner_position")) {
                ReadVector(reader, m_Position);
            } else if (NameIs(reader, "scanner_zeroview")) {
                ReadVector(reader, m_ZeroView);
            } else if (NameIs(reader, "scanner_zeroup")) {
                ReadVector(reader, m_ZeroUp);
            } else if (NameIs(reader, "prisms")) {
                inPrisms = !IsEmpty(reader);
            } else if (inPrisms && NameIs(reader, "vector")) {
                CChainControlPointsDll* point =
                    last ? static_cast<CChainControlPointsDll*>(last->AddLast()) : CreateControlPointChain();
                if (!point)
                    return false;
                last = point;
                // Only the coordinates are read here; unlike a prism of the section's own XML, the
                // point takes no name from the file.
                ReadVector(reader, point->m_Point);
            }
        } else if (IsEndOf(reader, "TARVEN_SCAN_PROFILE", depth)) {
            return true;
        } else if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT) {
            if (NameIs(reader, "META"))
                inMeta = false;
            else if (NameIs(reader, "prisms"))
                inPrisms = false;
        }
    }
    return false;
}

bool CSectionLaserScanner::LoadINI(const wchar_t* path)
{
    if (!Contains(path, L".ini"))
        return false;
    // The old address and port go before the file is read, so a file that cannot be read leaves
    // the connection unset.
    ClearEthernet();
    IniSettings settings;
    if (!ReadIniFile(path, settings) || settings.empty())
        return false;
    auto ip = settings.find("Ethernet IP address");
    if (ip != settings.end()) {
        // Only the first word counts, which cuts off a remark behind the address: "scanner1 ; left
        // head" gives "scanner1". An empty value leaves the address unset.
        const std::wstring word = IniText(FirstWord(ip->second));
        if (!word.empty())
            AssignWideString(word.c_str(), &m_pEthernetIp);
    }
    auto port = settings.find("Ethernet TCP port");
    if (port != settings.end()) {
        uint32_t number = 0;
        // Here the whole value must be a number: "+1234" gives 1234, but "1234 tcp" leaves the
        // port at 0.
        if (ParseWholeUnsigned(port->second, number))
            m_Port = number;
    }
    // True means that the file held settings, not that either of the two keys was among them;
    // IsValid() shows whether address and port are set.
    return true;
}

bool CSectionLaserScanner::Load(const wchar_t* path)
{
    if (!path)
        return false;
    // The section's own format is tried first. For a path without ".tmc" it returns false before
    // touching any data, and the other two formats get their turn.
    if (CSection::Load(path))
        return true;
    if (Contains(path, L".tsp") && LoadTSP(path))
        return true;
    return Contains(path, L".ini") && LoadINI(path);
}

// Returns the name of the first vector that fails and puts the explanation in reason. An empty
// result means that all three passed, and reason is then left as it was.
std::string CSectionLaserScanner::UnusableScannerVector(const duduvur::vector3d& position,
                                                        const duduvur::vector3d& zeroView,
                                                        const duduvur::vector3d& zeroUp, std::string& reason)
{
    const auto text = [](const duduvur::vector3d& v) { return platform::Format("(%g, %g, %g)", v.x, v.y, v.z); };
    const auto length = [](const duduvur::vector3d& v) { return std::hypot(v.x, v.y, v.z); };
    const struct {
        const char* name;
        const duduvur::vector3d& v;
    } vectors[3] = {{"position", position}, {"zeroview", zeroView}, {"zeroup", zeroUp}};
    for (const auto& f : vectors) {
        if (!std::isfinite(f.v.x) || !std::isfinite(f.v.y) || !std::isfinite(f.v.z)) {
            reason = text(f.v) + " is not a finite vector";
            return f.name;
        }
    }
    // Written as a negated "<=" so that a length that is not a number would be refused as well. A
    // length that overflows to infinity is also refused.
    if (!(length(position) <= ScannerPositionLimit)) {
        // The division by 1.0e6 turns millimetres into kilometres: a limit of 2.0e7 would read as
        // 20 km.
        reason = text(position) + platform::Format(" lies more than %g km from the head", ScannerPositionLimit / 1.0e6);
        return "position";
    }
    // The position is left out because it is a place, not a direction, and may well be zero.
    for (const auto& f : {vectors[1], vectors[2]}) {
        const double l = length(f.v);
        if (!(l >= ScannerDirectionLengths[0] && l <= ScannerDirectionLengths[1])) {
            reason = text(f.v) + platform::Format(" is no direction: its length %g lies outside %g to %g", l,
                                                  ScannerDirectionLengths[0], ScannerDirectionLengths[1]);
            return f.name;
        }
    }
    // The sine of the angle between the two directions.
    const double cx = zeroView.y * zeroUp.z - zeroView.z * zeroUp.y, cy = zeroView.z * zeroUp.x - zeroView.x * zeroUp.z,
                 cz = zeroView.x * zeroUp.y - zeroView.y * zeroUp.x;
    // The length of the cross product is the product of both lengths and the sine, so the vectors
    // need not be normalised. (1, 0, 0) and (0, 0, 1) give the cross product (0, -1, 0) and a sine
    // of 1; (1, 0, 0) and (2, 0, 0) give 0.
    const double sine = std::sqrt(cx * cx + cy * cy + cz * cz) / (length(zeroView) * length(zeroUp));
    // The sine falls to 0 for opposite directions as well as for equal ones, so both cases are
    // measured against the same limit.
    if (!(sine >= std::sin(ScannerDirectionsApart * M_PI / 180.0))) {
        reason = text(zeroUp) + platform::Format(" lies within %g degrees of the zeroview ", ScannerDirectionsApart) +
                 text(zeroView);
        return "zeroup";
    }
    return {};
}

std::string CSectionLaserScanner::UnusableScannerVector(std::string& reason) const
{
    return UnusableScannerVector(m_Position, m_ZeroView, m_ZeroUp, reason);
}

bool CSectionLaserScanner::IsValid()
{
    // For an external section only the file name is tested; the file is not opened here.
    if (m_pExternal)
        return Contains(m_pExternal, L".ini") || Contains(m_pExternal, L".tsp");
    // The position is not tested, and neither is the angle between the directions, which
    // UnusableScannerVector() covers.
    return m_pEthernetIp && m_Port != 0 && m_ZeroUp.lenld() >= duduvur::kZeroLength &&
           m_ZeroView.lenld() >= duduvur::kZeroLength;
}

void CSectionLaserScanner::Print()
{
    CSection::Print();
    Out("Ethernet connection: %s:%u\n", Printable(m_pEthernetIp).c_str(), m_Port);
    Out("Scanner position = (%.3f, %.3f, %.3f)\n", m_Position.x, m_Position.y, m_Position.z);
    Out("Scanner zero view = (%.3f, %.3f, %.3f)\n", m_ZeroView.x, m_ZeroView.y, m_ZeroView.z);
    Out("Scanner zero up = (%.3f, %.3f, %.3f)\n", m_ZeroUp.x, m_ZeroUp.y, m_ZeroUp.z);
    if (!m_pControlPoints) {
        Out("No control points\n");
        return;
    }
    Out("Control points (%u elements):\n", CountControlPoints());
    for (CChainDll* node = m_pControlPoints; node; node = node->m_pNext) {
        CChainControlPointsDll* point = static_cast<CChainControlPointsDll*>(node);
        Out("\t%s = (%.3f, %.3f, %.3f)\n", Printable(point->m_pName).c_str(), point->m_Point.x,
            point->m_Point.y, point->m_Point.z);
    }
}
