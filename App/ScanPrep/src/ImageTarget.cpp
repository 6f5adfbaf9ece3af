#include "ScanPrep/ImageTarget.h"

#include "Platform/Paths.h"

#include <cwctype>

namespace {

// The writer takes a key by its first three letters and writes any other as TIFF: only the
// extensions that name its three formats are accepted, so that no file gets a format its name
// does not say.
const struct {
    const wchar_t* extension;
    const wchar_t* key;
} ImageExtensions[] = {{L"exr", L"exr"}, {L"jpeg", L"jpg"}, {L"jpg", L"jpg"}, {L"tif", L"tif"}, {L"tiff", L"tif"}};

}  // namespace

std::wstring ImageFormatKey(const std::wstring& file)
{
    const std::wstring dotted = platform::ExtensionOf(file);
    std::wstring extension;
    for (size_t i = 1; i < dotted.size(); ++i)
        extension += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(dotted[i])));
    for (const auto& e : ImageExtensions)
        if (extension == e.extension)
            return e.key;
    return {};
}

std::wstring ImageTargetProblem(const std::wstring& file)
{
    if (!ImageFormatKey(file).empty())
        return {};
    std::wstring formats;
    for (const auto& e : ImageExtensions)
        formats += (formats.empty() ? L"" : L", ") + std::wstring(e.extension);
    const std::wstring extension = platform::ExtensionOf(file);
    return L"File extension not recognized: " + file +
           (extension.empty() ? L" has no extension" : L" ends in \"" + extension + L"\"") + L" (formats: " + formats +
           L").";
}
