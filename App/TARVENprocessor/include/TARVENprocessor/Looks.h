// The application looks 210..218 and how the ribbon draws each. The look persists as the
// profile value "ApplicationLook" (default 215, the blue style).
#pragma once

#include <cstdint>
#include <vector>

class ProfileSettings;

struct ApplicationLook {
    int id;
    const wchar_t* menuText;  // the "Style" menu and the "Application Look" menu
    bool flat;                // a flat art (the plain and the Office XP/2003/2005 looks)
    uint8_t primary[3];       // the ribbon's colour scheme
    uint8_t secondary[3];
    uint8_t tertiary[3];
};

inline constexpr int kDefaultLook = 215;

const std::vector<ApplicationLook>& ApplicationLooks();
// The look of that id; the default look for ids outside 210..218.
const ApplicationLook& LookById(int id);
// The stored look (default 215; a stored id outside 210..218 reads as the default).
int ReadApplicationLook(ProfileSettings* settings);
void WriteApplicationLook(ProfileSettings* settings, int id);
