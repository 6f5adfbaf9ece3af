// The application looks 210..218 and how the window draws each. The look persists as the
// profile value "ApplicationLook" (default 215, the blue style).
#pragma once

#include <cstdint>
#include <vector>

class ProfileSettings;

struct ApplicationLook {
    int id;
    const wchar_t* menuText;   // the "Application Look" menu
    const wchar_t* styleText;  // the ribbon's "Style" menu (the four 2007 looks); null for the others
    bool flat;                 // flat ribbon art (the plain, Office XP, Office 2003 and 2005 looks)
    uint8_t primary[3];        // the ribbon's colour scheme
    uint8_t secondary[3];
    uint8_t tertiary[3];
    uint8_t fileButton[3];     // the face of the application button on the tab row
};

inline constexpr int kDefaultLook = 215;
inline constexpr int kFirstLook = 210;
inline constexpr int kLastLook = 218;

const std::vector<ApplicationLook>& ApplicationLooks();
// The look of that id; the default look for ids outside 210..218.
const ApplicationLook& LookById(int id);
// The stored look (default 215; a stored id outside 210..218 reads as the default).
int ReadApplicationLook(ProfileSettings* settings);
void WriteApplicationLook(ProfileSettings* settings, int id);
