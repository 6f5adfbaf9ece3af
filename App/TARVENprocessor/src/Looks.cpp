#include "TARVENprocessor/Looks.h"

#include "TARVENprocessor/Settings.h"

const std::vector<ApplicationLook>& ApplicationLooks()
{
    // Colour schemes in the spirit of each style: the plain and flat looks in greys, the four
    // 2007 looks in blue, black, silver and aqua.
    static const std::vector<ApplicationLook> looks = {
        {210, L"Windows &2000", true, {212, 208, 200}, {236, 233, 216}, {0, 0, 0}},
        {211, L"Office &XP", true, {219, 216, 209}, {182, 189, 210}, {0, 0, 0}},
        {212, L"&Windows XP", false, {236, 233, 216}, {49, 106, 197}, {0, 0, 0}},
        {213, L"Office 200&3", true, {195, 218, 249}, {255, 213, 140}, {0, 0, 0}},
        {214, L"Visual Studio.NET 200&5", true, {229, 229, 215}, {193, 210, 238}, {0, 0, 0}},
        {215, L"&Blue Style", false, {194, 216, 241}, {255, 223, 114}, {0, 0, 0}},
        {216, L"B&lack Style", false, {83, 83, 83}, {255, 223, 114}, {255, 255, 255}},
        {217, L"&Silver Style", false, {208, 212, 221}, {255, 223, 114}, {0, 0, 0}},
        {218, L"&Aqua Style", false, {185, 208, 220}, {255, 223, 114}, {0, 0, 0}},
    };
    return looks;
}

const ApplicationLook& LookById(int id)
{
    for (const ApplicationLook& look : ApplicationLooks())
        if (look.id == id)
            return look;
    return LookById(kDefaultLook);
}

int ReadApplicationLook(ProfileSettings* settings)
{
    const int id = settings ? settings->GetInt(L"", L"ApplicationLook", kDefaultLook) : kDefaultLook;
    return LookById(id).id;
}

void WriteApplicationLook(ProfileSettings* settings, int id)
{
    if (settings)
        settings->WriteInt(L"", L"ApplicationLook", LookById(id).id);
}
