// ScanPrep's binder of the point cloud toolkit: one object per use, on the stack. It loads
// "CloudTools.dll" (CloudTools.so from the program's folder), requires interface version 1.1
// or later and wide-character strings, and looks up the other fourteen entry points; the
// module is freed when the object goes. Test IsBound before calling anything through it.
#pragma once

#include "CloudTools/CloudToolsInterface.h"
#include "Platform/Module.h"

class CloudTools {
public:
    // Binds; on failure every entry is null and IsBound is false.
    CloudTools();
    virtual ~CloudTools();
    CloudTools(const CloudTools&) = delete;
    CloudTools& operator=(const CloudTools&) = delete;

    // Clears all entries, loads the module, checks the version and the character set, then
    // looks up the other entries in member order, stopping at the first one missing. False on
    // any failure (the module stays loaded when its file was found).
    bool BindModule();
    bool IsBound() const { return m_Bound != nullptr; }

    PFN_CloudTools_Init CloudTools_Init = nullptr;
    PFN_CloudTools_DeInit CloudTools_DeInit = nullptr;
    PFN_CloudTools_InterfaceVersion CloudTools_InterfaceVersion = nullptr;
    PFN_CloudTools_InterfaceCharset CloudTools_InterfaceCharset = nullptr;
    PFN_CloudTools_Resampling CloudTools_Resampling = nullptr;
    PFN_CloudTools_AbortResampling CloudTools_AbortResampling = nullptr;
    PFN_CloudTools_Density CloudTools_Density = nullptr;
    PFN_CloudTools_SaveResampledImage CloudTools_SaveResampledImage = nullptr;
    PFN_CloudTools_GetRasterImage CloudTools_GetRasterImage = nullptr;
    PFN_CloudTools_PointCloudConversion CloudTools_PointCloudConversion = nullptr;
    PFN_CloudTools_Meshing CloudTools_Meshing = nullptr;
    PFN_CloudTools_MeshingFromFile CloudTools_MeshingFromFile = nullptr;
    PFN_CloudTools_AbortMeshing CloudTools_AbortMeshing = nullptr;
    PFN_CloudTools_Rebuilding CloudTools_Rebuilding = nullptr;
    PFN_CloudTools_AbortRebuilding CloudTools_AbortRebuilding = nullptr;
    PFN_CloudTools_GetRebuildingParameters CloudTools_GetRebuildingParameters = nullptr;

private:
    void Clear();
    bool Bind();

    platform::Module m_Module;
    // A copy of the CloudTools_Init entry, set only when binding succeeded.
    PFN_CloudTools_Init m_Bound = nullptr;
};

// A request that resamples the whole sphere (azimuth 0..360, elevation -90..90) of `source`
// into `width` x `height` layers, setting `done` when the run ends.
inline ResamplingParameters WholeSphereRequest(CloudHandle* source, platform::Event* done, uint32_t width,
                                               uint32_t height, uint8_t layerMask)
{
    ResamplingParameters request{};
    request.source = source;
    request.doneEvent = done;
    request.width = width;
    request.height = height;
    request.azimuthBegin = 0.0;
    request.azimuthEnd = 360.0;
    request.elevationBegin = -90.0;
    request.elevationEnd = 90.0;
    request.layerMask = layerMask;
    return request;
}
