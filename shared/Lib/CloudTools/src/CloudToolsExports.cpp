// The 16 exported CloudTools_* functions and the context they share.
#include <new>

#include "CloudTools/CloudToolsInterface.h"
#include "Meshing.h"
#include "PointCloudBinder/PointCloud.h"
#include "Rebuilding.h"
#include "Resampling.h"

// The notify window and the three workers, each made on the first call that needs it.
struct CloudToolsContext {
    // Handed to each worker's constructor, so it has to be set before the first worker is made;
    // CloudTools_Init does that.
    platform::WindowHandle window = 0;
    CResampling* resampler = nullptr;
    CMeshing* mesher = nullptr;
    CRebuilding* rebuilder = nullptr;
};

namespace {

CResampling* Resampler(CloudToolsContext* context)
{
    // A failed allocation leaves the pointer null, so the caller gets null and the next call tries
    // again.
    if (!context->resampler)
        context->resampler = new (std::nothrow) CResampling(context->window);
    return context->resampler;
}

CMeshing* Mesher(CloudToolsContext* context)
{
    if (!context->mesher)
        context->mesher = new (std::nothrow) CMeshing(context->window);
    return context->mesher;
}

CRebuilding* Rebuilder(CloudToolsContext* context)
{
    if (!context->rebuilder)
        context->rebuilder = new (std::nothrow) CRebuilding(context->window);
    return context->rebuilder;
}

}  // namespace

CloudToolsContext* CloudTools_Init(platform::WindowHandle window)
{
    // Running out of memory comes back to the caller as a null context, not as an exception
    // crossing the exported interface.
    CloudToolsContext* context = new (std::nothrow) CloudToolsContext;
    if (context)
        context->window = window;
    return context;
}

bool CloudTools_DeInit(CloudToolsContext* context)
{
    if (!context)
        return false;
    // Deleting a null pointer does nothing, so workers that no call ever needed cost nothing here.
    // Deleting the mesher stops and joins its thread, so this call can block for a while.
    delete context->resampler;
    delete context->mesher;
    delete context->rebuilder;
    delete context;
    return true;
}

void CloudTools_InterfaceVersion(uint32_t* major, uint32_t* minor)
{
    // Either pointer may be null when the caller wants only the other number.
    if (major)
        *major = kCloudToolsInterfaceMajor;
    if (minor)
        *minor = kCloudToolsInterfaceMinor;
}

uint32_t CloudTools_InterfaceCharset()
{
    return kCloudToolsWideCharset;
}

bool CloudTools_Resampling(CloudToolsContext* context, ResamplingParameters parameters)
{
    if (!context)
        return false;
    CResampling* resampler = Resampler(context);
    // The order matters: Start runs only after Setup has accepted the parameters, and a resampler
    // that could not be made gives false.
    return resampler && resampler->Setup(parameters) && resampler->Start();
}

void CloudTools_AbortResampling(CloudToolsContext* context)
{
    // Uses the pointer directly and not Resampler(), since creating a worker only to stop it would
    // be pointless.
    if (context && context->resampler)
        context->resampler->Abort();
}

double CloudTools_Density(CloudToolsContext* context, CloudHandle* handle)
{
    if (!context || !handle)
        return 0.0;
    CResampling* resampler = Resampler(context);
    // 0.0 doubles as the failure value, for a null argument as well as for a missing resampler.
    return resampler ? resampler->Density(handle) : 0.0;
}

bool CloudTools_SaveResampledImage(CloudToolsContext* context, uint8_t request, const wchar_t* fileName)
{
    // Without a resampler no run has taken place, so there is no layer to save and none is
    // created.
    if (!context || !context->resampler)
        return false;
    return context->resampler->SaveResampledImage(request, fileName);
}

bool CloudTools_GetRasterImage(CloudToolsContext* context, uint8_t request, RasterImage* image)
{
    if (!context || !context->resampler)
        return false;
    return context->resampler->GetRasterImage(request, image);
}

bool CloudTools_PointCloudConversion(CloudToolsContext* context, const wchar_t* source, const wchar_t* target,
                                     uint8_t textFlag)
{
    if (!context || !source || !target)
        return false;
    // Needs no worker object, so the window is passed on directly for this one call.
    return PointCloudConversion(source, target, textFlag, context->window);
}

MemBlockDesc* CloudTools_Meshing(CloudToolsContext* context, CloudHandle* handle, uint8_t wrap)
{
    if (!context || !handle)
        return nullptr;
    CMeshing* mesher = Mesher(context);
    // Blocks until the mesh is complete. The returned block then belongs to the caller, because
    // the mesher drops its own pointer to it; null means failure or no triangles.
    return mesher ? mesher->Meshing(handle, wrap) : nullptr;
}

bool CloudTools_MeshingFromFile(CloudToolsContext* context, const wchar_t* fileName, uint8_t wrap)
{
    if (!context || !fileName)
        return false;
    CMeshing* mesher = Mesher(context);
    // The mesher keeps a copy of the name; the caller's may go at once.
    return mesher && mesher->MeshingFromFile(fileName, wrap);
}

void CloudTools_AbortMeshing(CloudToolsContext* context)
{
    if (context && context->mesher)
        context->mesher->Abort();
}

bool CloudTools_Rebuilding(CloudToolsContext* context, RebuildingParameters parameters)
{
    if (!context)
        return false;
    CRebuilding* rebuilder = Rebuilder(context);
    return rebuilder && rebuilder->TakeParameters(parameters) && rebuilder->Start();
}

void CloudTools_AbortRebuilding(CloudToolsContext* context)
{
    if (context && context->rebuilder)
        context->rebuilder->Abort();
}

void CloudTools_GetRebuildingParameters(CloudToolsContext* context, void* grid16, void* area33)
{
    // With no rebuilder both buffers stay untouched, and the caller gets no sign of it.
    if (context && context->rebuilder)
        context->rebuilder->Result(grid16, area33);
}
