/*
 * Fills a table of function pointers from one loaded format module. Each constructor checks its
 * arguments for null, loads a module into a local object and moves it into BindModule, which drops
 * the old entries, checks the version and looks up the names. The bound marker is set only after
 * the last required lookup, so an earlier failure leaves it null and puts the reason in m_Why. The
 * destructor nulls the entries before it unloads the module they point into.
 */
#include "PointCloudBinder/PointCloud.h"

#include <utility>

namespace {

// F is deduced from the member passed in, so the lookup takes that entry's own type. The entry is
// overwritten with null when the name is missing, and the result lets lookups be chained with &&.
template <class F>
bool Resolve(platform::Module& module, const char* name, F& entry)
{
    entry = module.Function<F>(name);
    return entry != nullptr;
}

}  // namespace

PointCloud::PointCloud(const wchar_t* moduleName)
{
    platform::Module module;
    if (!moduleName) {
        m_Why = "no module name";
        return;
    }
    if (!module.Load(moduleName)) {
        m_Why = module.LastError();
        return;
    }
    BindModule(std::move(module));
}

PointCloud::PointCloud(const wchar_t* pattern, const wchar_t* part)
{
    platform::Module module;
    if (!pattern || !part) {
        m_Why = "no module name";
        return;
    }
    if (!module.Load(pattern, part)) {
        m_Why = module.LastError();
        return;
    }
    BindModule(std::move(module));
}

PointCloud::PointCloud(const CloudHandle* handle)
{
    // The handle is read here, so it must still be open. The null test comes first because the
    // second test dereferences it.
    if (!handle || !handle->module) {
        m_Why = "handle without module";
        return;
    }
    platform::Module module;
    if (!module.LoadSameAs(handle->module)) {
        m_Why = module.LastError();
        return;
    }
    BindModule(std::move(module));
}

PointCloud::~PointCloud()
{
    Clear();
    m_Module.Unload();
}

void PointCloud::Clear()
{
    PointCloud_Init = nullptr;
    PointCloud_DeInit = nullptr;
    PointCloud_IsModified = nullptr;
    PointCloud_IsOctree = nullptr;
    PointCloud_BuildOctree = nullptr;
    PointCloud_Save = nullptr;
    PointCloud_ExportBitmap = nullptr;
    PointCloud_GetPoint = nullptr;
    PointCloud_SetPoint = nullptr;
    PointCloud_DeletePoint = nullptr;
    PointCloud_GetDepth = nullptr;
    PointCloud_GetClosest = nullptr;
    PointCloud_GetPointCoords = nullptr;
    PointCloud_GetPointPolCoords = nullptr;
    PointCloud_GetTriangle = nullptr;
    PointCloud_SetTriangle = nullptr;
    PointCloud_DeleteTriangle = nullptr;
    PointCloud_GetMeta = nullptr;
    PointCloud_SetMeta = nullptr;
    PointCloud_FileFormat = nullptr;
    PointCloud_InterfaceVersion = nullptr;
    PointCloud_GetPoints = nullptr;
    PointCloud_SetPoints = nullptr;
    PointCloud_CopyPoints = nullptr;
    m_Bound = nullptr;
}

bool PointCloud::BindModule(platform::Module module)
{
    // Must precede the move: the assignment replaces the module that the old entries point into.
    Clear();
    m_Module = std::move(module);
    if (!m_Module.IsLoaded()) {
        m_Why = "module not loaded";
        return false;
    }
    PointCloud_InterfaceVersion =
        m_Module.Function<PFN_PointCloud_InterfaceVersion>("PointCloud_InterfaceVersion");
    if (!PointCloud_InterfaceVersion) {
        m_Why = m_Module.LastError();
        return false;
    }
    // Starting from zero, a module that writes nothing reads as 0.0 and is refused.
    uint32_t major = 0;
    uint32_t minor = 0;
    PointCloud_InterfaceVersion(&major, &minor);
    if (major != kPointCloudInterfaceMajor || minor < 1) {
        m_Why = "interface version " + std::to_string(major) + "." + std::to_string(minor) +
                " not supported";
        // Only the entries go; m_Module keeps the refused module, and ModulePath() its file, until
        // the next BindModule or the destructor.
        Clear();
        return false;
    }
    // The other twenty, in the order of kPointCloudFunctionNames; the first one missing
    // stops the binding.
    const char* const* name = kPointCloudFunctionNames;
    // The chain stops at the first null, so LastError() below is about that name. Each index must
    // match its entry: the type follows the member, not the name, so a swapped pair would still
    // compile.
    const bool all =
        Resolve(m_Module, name[0], PointCloud_Init) && Resolve(m_Module, name[1], PointCloud_DeInit) &&
        Resolve(m_Module, name[2], PointCloud_IsModified) &&
        Resolve(m_Module, name[3], PointCloud_IsOctree) &&
        Resolve(m_Module, name[4], PointCloud_BuildOctree) &&
        Resolve(m_Module, name[5], PointCloud_Save) &&
        Resolve(m_Module, name[6], PointCloud_ExportBitmap) &&
        Resolve(m_Module, name[7], PointCloud_GetPoint) &&
        Resolve(m_Module, name[8], PointCloud_SetPoint) &&
        Resolve(m_Module, name[9], PointCloud_DeletePoint) &&
        Resolve(m_Module, name[10], PointCloud_GetDepth) &&
        Resolve(m_Module, name[11], PointCloud_GetClosest) &&
        Resolve(m_Module, name[12], PointCloud_GetPointCoords) &&
        Resolve(m_Module, name[13], PointCloud_GetPointPolCoords) &&
        Resolve(m_Module, name[14], PointCloud_GetTriangle) &&
        Resolve(m_Module, name[15], PointCloud_SetTriangle) &&
        Resolve(m_Module, name[16], PointCloud_DeleteTriangle) &&
        Resolve(m_Module, name[17], PointCloud_GetMeta) &&
        Resolve(m_Module, name[18], PointCloud_SetMeta) &&
        Resolve(m_Module, name[19], PointCloud_FileFormat);
    if (!all) {
        m_Why = m_Module.LastError();
        // Entries found before the missing one are already set: if name[17] fails, the first 17
        // are non-null until this call.
        Clear();
        return false;
    }
    m_Bound = PointCloud_Init;
    m_Why.clear();
    const char* const* block = kPointCloudBlockFunctionNames;
    PointCloud_GetPoints = m_Module.Function<PFN_PointCloud_GetPoints>(block[0]);
    PointCloud_SetPoints = m_Module.Function<PFN_PointCloud_SetPoints>(block[1]);
    PointCloud_CopyPoints = m_Module.Function<PFN_PointCloud_CopyPoints>(block[2]);
    return true;
}
