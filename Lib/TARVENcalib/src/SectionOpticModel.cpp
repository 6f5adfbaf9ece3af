/*
 * Wraps a lens model as a calibration section. The model comes from the section's own XML or from
 * a lens file (.lns), whose root element is also called OPTIC_MODEL; both ways end in
 * LoadOpticModel, which builds the model from the reader. The section owns the model and deletes
 * it in Clear and in the destructor.
 */
#include <new>

#include "CalibSupport.h"
#include "OpticModel/OpticModel.h"
#include "TARVENcalib/Sections.h"

using namespace tarvencalib;

CSectionOpticModel::CSectionOpticModel() : CSection(1), m_pOpticModel(nullptr) {}

CSectionOpticModel::~CSectionOpticModel()
{
    delete m_pOpticModel;
}

CChainDll* CSectionOpticModel::pNew() { return new (std::nothrow) CSectionOpticModel(); }
const char* CSectionOpticModel::GetNameA() { return GetStaticNameA(); }
const wchar_t* CSectionOpticModel::GetNameW() { return GetStaticNameW(); }
const char* CSectionOpticModel::GetStaticNameA() { return "OPTIC_MODEL"; }
const wchar_t* CSectionOpticModel::GetStaticNameW() { return L"OPTIC_MODEL"; }

// The section keeps ownership, so the pointer is valid only until the model is cleared or
// replaced.
OpticModel* CSectionOpticModel::GetOpticModel()
{
    return m_pOpticModel;
}

const wchar_t* CSectionOpticModel::GetDescription()
{
    return m_pOpticModel ? m_pOpticModel->GetDescriptionW() : nullptr;
}

void CSectionOpticModel::Clear()
{
    CSection::Clear();
    delete m_pOpticModel;
    m_pOpticModel = nullptr;
}

bool CSectionOpticModel::Load(xmlTextReader* reader)
{
    if (!CSection::Load(reader))
        return false;
    if (m_pExternal)
        return true;
    m_pOpticModel = LoadOpticModel(reader);
    return m_pOpticModel != nullptr;
}

bool CSectionOpticModel::Load(const wchar_t* path)
{
    if (!path)
        return false;
    // A section file is tried first, and a lens file only when that fails.
    return CSection::Load(path) || (Contains(path, L".lns") && LoadLNS(path));
}

bool CSectionOpticModel::LoadLNS(const wchar_t* path)
{
    if (!Contains(path, L".lns"))
        return false;
    return LoadXmlFile(
        path, "OPTIC_MODEL", [this] { Clear(); },
        [this](xmlTextReader* reader) { return LoadLNS(reader); });
}

bool CSectionOpticModel::LoadLNS(xmlTextReader* reader)
{
    if (!reader || !IsElementNamed(reader, "OPTIC_MODEL"))
        return false;
    // Deletes the previous model, which the assignment below would otherwise leak. The revision
    // and external attributes are not read on this path.
    Clear();
    m_pOpticModel = LoadOpticModel(reader);
    return m_pOpticModel != nullptr;
}

bool CSectionOpticModel::Save(xmlTextWriter* writer)
{
    if (!writer)
        return false;
    // Tested before the element is started, so that a section without content writes nothing. It
    // also guarantees a model further down: without an external name, m_pOpticModel cannot be null
    // there.
    if (!m_pExternal && !m_pOpticModel)
        return false;
    bool external = false;
    if (!StartSection(*this, writer, external))
        return false;
    if (external)
        return true;
    // The lens model writes its attributes and children into the open element.
    const bool ok = m_pOpticModel->Save(writer);
    EndElement(writer);
    return ok;
}

bool CSectionOpticModel::IsValid()
{
    // Only the name is tested, not whether the lens file exists or can be read.
    if (m_pExternal)
        return Contains(m_pExternal, L".lns");
    return m_pOpticModel != nullptr;
}

void CSectionOpticModel::Print()
{
    CSection::Print();
    if (m_pOpticModel)
        Out("Optic model description: %s\n", Printable(GetDescription()).c_str());
    else
        Out("No optic model\n");
}
