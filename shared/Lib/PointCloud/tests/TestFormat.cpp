// The format of the core's own tests: a document that loads and saves nothing of its own.
#include "CloudFormat.h"

namespace {

class MemoryFile : public File {
public:
    using File::File;
    CloudError ExportBitmap(const wchar_t*, bool) override { return CloudErrUnsupported; }
};

File* CreateMemoryFile(const wchar_t* fileName, platform::WindowHandle window)
{
    return new MemoryFile(fileName, window);
}

}  // namespace

const CloudFormatInfo& ThisCloudFormat()
{
    static const CloudFormatInfo info = {L"Test format", L"tst", &CreateMemoryFile, false};
    return info;
}
