/*
 * Opens a format module, by file extension or from an existing handle, and fills a table of its
 * functions. Both ways of loading clear the old table and end in Bind, which checks the interface
 * version before it looks up the other names. The table is published whole or left null, and a
 * refusal leaves its reason in m_Why.
 */
#include "CloudModuleProbe.h"

#include <string>

bool CloudModuleProbe::Load(const std::wstring& extension)
{
    m_Functions = CloudFunctions{};
    if (!m_Module.Load(L"CloudFormat_%s.dll", extension)) {
        m_Why = m_Module.LastError();
        return false;
    }
    return Bind();
}

bool CloudModuleProbe::LoadFromHandle(const CloudHandle* handle)
{
    m_Functions = CloudFunctions{};
    if (!handle || !handle->module) {
        m_Why = "handle without module";
        return false;
    }
    if (!m_Module.LoadSameAs(handle->module)) {
        m_Why = m_Module.LastError();
        return false;
    }
    return Bind();
}

bool CloudModuleProbe::Bind()
{
    // Pointers are gathered in a local table, so an early return leaves m_Functions as the caller
    // cleared it.
    CloudFunctions f;
    f.InterfaceVersion =
        m_Module.Function<PFN_PointCloud_InterfaceVersion>("PointCloud_InterfaceVersion");
    if (!f.InterfaceVersion) {
        m_Why = m_Module.LastError();
        return false;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    f.InterfaceVersion(&major, &minor);
    // Major must match exactly, while a higher minor is accepted: 1.1 passes, 1.0 fails on the
    // minor and 2.1 on the major.
    if (major != kPointCloudInterfaceMajor || minor < 1) {
        m_Why = "interface version " + std::to_string(major) + "." + std::to_string(minor) +
                " not supported";
        return false;
    }
    // Slot i receives the symbol named by kPointCloudFunctionNames[i], so both lists must keep the
    // same order. The casts hide the types, and a swapped pair would bind without error.
    void** slots[20] = {
        reinterpret_cast<void**>(&f.Init),           reinterpret_cast<void**>(&f.DeInit),
        reinterpret_cast<void**>(&f.IsModified),     reinterpret_cast<void**>(&f.IsOctree),
        reinterpret_cast<void**>(&f.BuildOctree),    reinterpret_cast<void**>(&f.Save),
        reinterpret_cast<void**>(&f.ExportBitmap),   reinterpret_cast<void**>(&f.GetPoint),
        reinterpret_cast<void**>(&f.SetPoint),       reinterpret_cast<void**>(&f.DeletePoint),
        reinterpret_cast<void**>(&f.GetDepth),       reinterpret_cast<void**>(&f.GetClosest),
        reinterpret_cast<void**>(&f.GetPointCoords), reinterpret_cast<void**>(&f.GetPointPolCoords),
        reinterpret_cast<void**>(&f.GetTriangle),    reinterpret_cast<void**>(&f.SetTriangle),
        reinterpret_cast<void**>(&f.DeleteTriangle), reinterpret_cast<void**>(&f.GetMeta),
        reinterpret_cast<void**>(&f.SetMeta),        reinterpret_cast<void**>(&f.FileFormat),
    };
    for (int i = 0; i < 20; ++i) {
        void* symbol = m_Module.Symbol(kPointCloudFunctionNames[i]);
        if (!symbol) {
            m_Why = m_Module.LastError();
            return false;
        }
        *slots[i] = symbol;
    }
    m_Functions = f;
    m_Why.clear();
    return true;
}
