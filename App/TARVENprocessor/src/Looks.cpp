#include "TARVENprocessor/Looks.h"

#include "TARVENprocessor/Settings.h"

const std::vector<ApplicationLook>& ApplicationLooks()
{
    // Colours in the spirit of each style: the plain look in the classic grey with a navy
    // button, Office XP pale with a blue-grey one, Windows XP beige with its blue and green,
    // Office 2003 light blue with orange, Visual Studio 2005 khaki with a steel blue, and the
    // four 2007 looks in blue, black, silver and aqua with their orange button.
    static const std::vector<ApplicationLook> looks = {
        {210, L"Windows &2000", nullptr, true, {212, 208, 200}, {10, 36, 106}, {0, 0, 0}, {10, 36, 106}},
        {211, L"Office &XP", nullptr, true, {232, 234, 244}, {182, 189, 210}, {0, 0, 0}, {102, 116, 166}},
        {212, L"&Windows XP", nullptr, false, {236, 233, 216}, {49, 106, 197}, {0, 0, 0}, {61, 149, 59}},
        {213, L"Office 200&3", nullptr, true, {158, 190, 245}, {255, 213, 140}, {0, 0, 0}, {0, 45, 150}},
        {214, L"Visual Studio.NET 200&5", nullptr, true, {228, 224, 188}, {193, 210, 238}, {0, 0, 0}, {49, 106, 197}},
        {215, L"Office 2007 (&Blue Style)", L"&Blue Style", false, {194, 216, 241}, {255, 223, 114}, {0, 0, 0},
         {40, 110, 200}},
        {216, L"Office 2007 (B&lack Style)", L"B&lack Style", false, {83, 83, 83}, {255, 223, 114}, {255, 255, 255},
         {230, 140, 30}},
        {217, L"Office 2007 (&Silver Style)", L"&Silver Style", false, {214, 214, 214}, {255, 223, 114}, {0, 0, 0},
         {110, 120, 140}},
        {218, L"Office 2007 (&Aqua Style)", L"&Aqua Style", false, {160, 212, 220}, {255, 223, 114}, {0, 0, 0},
         {30, 140, 160}},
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
