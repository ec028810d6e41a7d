// The user's language and code pages, as the Windows locale functions report them.
// Answered from a test override, then the environment, then defaults (0x0409; 65001 in a
// UTF-8 environment, else 1252 and 437).
#pragma once

#include <cstdint>

uint16_t KwinGetUserDefaultLangID();
// The language id with the default sort order, which is the id itself.
uint32_t KwinGetUserDefaultLCID();
uint32_t KwinGetACP();
uint32_t KwinGetOEMCP();

// For tests. A non-zero value replaces that answer; all three 0 clears the override.
void KwinSetLocaleOverride(uint16_t langId, uint32_t ansiCodePage, uint32_t oemCodePage);

enum : uint32_t {
    KWIN_LOCALE_USER_DEFAULT = 0x0400,
    KWIN_LOCALE_SYSTEM_DEFAULT = 0x0800,
    KWIN_LOCALE_ILANGUAGE = 0x0001,              // language id, four hex digits
    KWIN_LOCALE_IDEFAULTCODEPAGE = 0x000B,       // OEM code page, decimal
    KWIN_LOCALE_IDEFAULTANSICODEPAGE = 0x1004,   // ANSI code page, decimal
};

// Like GetLocaleInfoA for the user's or system's default locale (or that locale's LCID):
// writes the item as text and returns the characters written with the terminator; size 0
// returns the size needed and writes nothing. 0 for an unknown locale or item, or when the
// text does not fit (nothing is cut).
int32_t KwinGetLocaleInfoA(uint32_t lcid, uint32_t lcType, char* buf, int32_t size);
