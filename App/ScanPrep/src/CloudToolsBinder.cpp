/*
 * Loads CloudTools.dll on construction and fills the entry pointers through which ColorizeCloud
 * reaches the toolkit. The interface version and character set must pass before the other entries
 * are looked up, and a failure at any step leaves all the pointers null. ColorizeCloud tests
 * IsBound before its first call.
 */
#include "ScanPrep/CloudToolsBinder.h"

namespace {

// F is deduced from the pointer passed in, so the lookup takes its signature from that member's
// declaration.
template <class F>
bool Resolve(platform::Module& module, const char* name, F& entry)
{
    entry = module.Function<F>(name);
    return entry != nullptr;
}

}  // namespace

CloudTools::CloudTools()
{
    BindModule();
}

CloudTools::~CloudTools()
{
    // The pointers lead into the module, so they are nulled before it is unloaded.
    Clear();
    m_Module.Unload();
}

void CloudTools::Clear()
{
    CloudTools_Init = nullptr;
    CloudTools_DeInit = nullptr;
    CloudTools_InterfaceVersion = nullptr;
    CloudTools_InterfaceCharset = nullptr;
    CloudTools_Resampling = nullptr;
    CloudTools_AbortResampling = nullptr;
    CloudTools_Density = nullptr;
    CloudTools_SaveResampledImage = nullptr;
    CloudTools_GetRasterImage = nullptr;
    CloudTools_PointCloudConversion = nullptr;
    CloudTools_Meshing = nullptr;
    CloudTools_MeshingFromFile = nullptr;
    CloudTools_AbortMeshing = nullptr;
    CloudTools_Rebuilding = nullptr;
    CloudTools_AbortRebuilding = nullptr;
    CloudTools_GetRebuildingParameters = nullptr;
    m_Bound = nullptr;
}

bool CloudTools::BindModule()
{
    Clear();
    m_Module.Unload();
    if (!m_Module.Load(L"CloudTools.dll") || !Bind()) {
        // Bind can fail with some entries already set; clearing again prevents a partial set.
        Clear();
        return false;
    }
    // Set last, so it is non-null only once every entry has resolved.
    m_Bound = CloudTools_Init;
    return true;
}

bool CloudTools::Bind()
{
    if (!Resolve(m_Module, "CloudTools_InterfaceVersion", CloudTools_InterfaceVersion))
        return false;
    uint32_t major = 0, minor = 0;
    CloudTools_InterfaceVersion(&major, &minor);
    // The major must match exactly, while a minor of 1 or more passes.
    if (major != kCloudToolsInterfaceMajor || minor < 1)
        return false;
    if (!Resolve(m_Module, "CloudTools_InterfaceCharset", CloudTools_InterfaceCharset) ||
        CloudTools_InterfaceCharset() != kCloudToolsWideCharset)
        return false;
    // Names pair with pointers by index, so the table and this chain must change together.
    const char* const* name = kCloudToolsFunctionNames;
    return Resolve(m_Module, name[0], CloudTools_Init) && Resolve(m_Module, name[1], CloudTools_DeInit) &&
           Resolve(m_Module, name[2], CloudTools_Resampling) &&
           Resolve(m_Module, name[3], CloudTools_AbortResampling) && Resolve(m_Module, name[4], CloudTools_Density) &&
           Resolve(m_Module, name[5], CloudTools_SaveResampledImage) &&
           Resolve(m_Module, name[6], CloudTools_GetRasterImage) &&
           Resolve(m_Module, name[7], CloudTools_PointCloudConversion) &&
           Resolve(m_Module, name[8], CloudTools_Meshing) && Resolve(m_Module, name[9], CloudTools_MeshingFromFile) &&
           Resolve(m_Module, name[10], CloudTools_AbortMeshing) &&
           Resolve(m_Module, name[11], CloudTools_Rebuilding) &&
           Resolve(m_Module, name[12], CloudTools_AbortRebuilding) &&
           Resolve(m_Module, name[13], CloudTools_GetRebuildingParameters);
}
