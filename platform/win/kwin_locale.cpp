/*
 * Works out the user's Windows language id and the ANSI and OEM code pages from POSIX environment
 * variables. Each getter with an override loads that atomic first and, when it is 0, parses the
 * environment afresh; nothing is cached, so a changed variable shows in the next call. Languages
 * go through LangIdOfLocale and its two tables, code pages through a squashed code-set name and
 * CodePageOfName, with the C library asked last. KwinGetLocaleInfoA only turns the getters'
 * answers into text, so overrides reach it too.
 */
#include "platform/win/kwin_locale.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// Constant-initialised so that global objects of other libraries may ask during their own
// construction.
std::atomic<uint16_t> g_langOverride{0};
// In all three atomics 0 stands for "no override", so 0 itself cannot be forced as an answer.
std::atomic<uint32_t> g_ansiOverride{0};
std::atomic<uint32_t> g_oemOverride{0};

// An empty variable counts as unset, as POSIX has it for the locale variables. The pointer leads
// into the environment itself, so use it before anything calls setenv.
const char* NonEmptyEnv(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// Plain ASCII ranges: isalpha and its kin would follow the process's locale.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper-case letters and digits of a code-set name: "utf-8" gives "UTF8".
std::string SquashName(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && s[i]; ++i) {
        if (IsAsciiAlpha(s[i]) || IsAsciiDigit(s[i])) out += AsciiUpper(s[i]);
    }
    return out;
}

// Value of the decimal digits from that index to the end; 0 when there are none, more than five,
// or another character among them. Five digits reach 99999 at most, so v cannot overflow.
uint32_t DigitsValue(const std::string& s, size_t from) {
    if (from >= s.size() || s.size() - from > 5) return 0;
    uint32_t v = 0;
    for (size_t i = from; i < s.size(); ++i) {
        if (!IsAsciiDigit(s[i])) return 0;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    return v;
}

// Windows code page of a code-set name, 0 when it has none here.
uint32_t CodePageOfName(const std::string& n) {
    if (n == "UTF8") return 65001;
    // The part number is added to 28590: "ISO88591" gives 28591, "ISO885915" gives 28605. compare
    // clips to the name's length, so a shorter name simply fails to match.
    if (n.compare(0, 7, "ISO8859") == 0) {
        uint32_t part = DigitsValue(n, 7);
        return (part >= 1 && part <= 16) ? 28590 + part : 0;
    }
    if (n.compare(0, 7, "WINDOWS") == 0) return DigitsValue(n, 7);
    if (n.compare(0, 2, "CP") == 0) return DigitsValue(n, 2);
    if (n.compare(0, 3, "IBM") == 0) return DigitsValue(n, 3);
    // Bare digits: "1252" gives 1252, while a name that still holds letters, such as "KOI8R",
    // gives 0.
    return DigitsValue(n, 0);
}

// The code-set part of a locale name: "de_DE.ISO-8859-1@euro" gives "ISO-8859-1".
std::string CodesetOfLocale(const char* loc) {
    const char* dot = std::strchr(loc, '.');
    if (!dot) return std::string();
    const char* end = std::strchr(dot + 1, '@');
    size_t n = end ? static_cast<size_t>(end - (dot + 1)) : std::strlen(dot + 1);
    // Returned squashed, "ISO88591" for the example above, because CodePageOfName matches that
    // spelling.
    return SquashName(dot + 1, n);
}

struct CodePages {
    uint32_t ansi;
    uint32_t oem;
};

CodePages EnvironmentCodePages() {
    const char* cs = NonEmptyEnv("QNL_CODESET");
    if (cs) {
        // A value that yields no code page is not an error; the locale variables decide then.
        uint32_t cp = CodePageOfName(SquashName(cs, std::strlen(cs)));
        if (cp == 65001) return {65001, 65001};
        if (cp) return {cp, 437};
    }
    // The first non-empty variable decides alone: with LC_ALL=C and LANG=de_DE.UTF-8, LANG is not
    // looked at.
    const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* var : vars) {
        const char* v = NonEmptyEnv(var);
        if (!v) continue;
        uint32_t cp = CodePageOfName(CodesetOfLocale(v));
        if (cp == 65001) return {65001, 65001};
        if (cp) return {cp, 437};
        break;  // the variable that wins names no code page we know; ask the C library
    }
    // The C library's view of the environment, without touching the process's locale.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
        const char* name = nl_langinfo_l(CODESET, loc);
        // The name belongs to loc, so it must be compared before freelocale.
        bool utf8 = name && SquashName(name, std::strlen(name)) == "UTF8";
        freelocale(loc);
        if (utf8) return {65001, 65001};
    }
    // Reached when the C library cannot load the locale or reports a code set other than UTF-8.
    return {1252, 437};
}

struct LangRow {
    const char* lang;
    uint16_t primary;
};

const LangRow kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"no", 0x14}, {"nb", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"hr", 0x1A}, {"sr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D},
    {"th", 0x1E}, {"tr", 0x1F}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24},
    {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"eu", 0x2D}, {"af", 0x36},
    {"fo", 0x38},
};

struct SubRow {
    const char* locale;
    uint16_t langId;
};

// Territories whose sub-language is not 1.
const SubRow kSubLanguages[] = {
    {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"en_GB", 0x0809},
    {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C},
    {"fr_CH", 0x100C}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"it_CH", 0x0810},
    {"pt_PT", 0x0816}, {"es_MX", 0x080A}, {"nl_BE", 0x0813}, {"sv_FI", 0x081D},
    {"sr_RS", 0x0C1A}, {"sr_CS", 0x0C1A}, {"sr_BA", 0x1C1A},
};

// Language id of a POSIX locale name such as "de_CH.UTF-8"; 0 when unknown.
uint16_t LangIdOfLocale(const char* loc) {
    // The tests stop at the terminator, so "" and "C" are refused without reading past their end.
    if (!IsAsciiAlpha(loc[0]) || !IsAsciiAlpha(loc[1])) return 0;
    // Setting bit 0x20 lowers a letter; it is valid only because both characters were just
    // checked.
    char lang[3] = {static_cast<char>(loc[0] | 0x20), static_cast<char>(loc[1] | 0x20), 0};
    if (loc[2] == '_' && IsAsciiAlpha(loc[3]) && IsAsciiAlpha(loc[4])) {
        char terr[6] = {lang[0], lang[1], '_', AsciiUpper(loc[3]), AsciiUpper(loc[4]), 0};
        // Full ids come first: "de_CH" leaves here with 0x0807. "de_DE" is not listed and falls
        // through to the language table, which gives (1 << 10) | 0x07 = 0x0407; an unknown
        // territory ends the same way.
        for (const SubRow& r : kSubLanguages) {
            if (std::strcmp(r.locale, terr) == 0) return r.langId;
        }
    } else if (IsAsciiAlpha(loc[2])) {
        return 0;  // "english", "japanese": not a language code
    }
    for (const LangRow& r : kLanguages) {
        if (std::strcmp(r.lang, lang) == 0) return static_cast<uint16_t>((1u << 10) | r.primary);
    }
    return 0;
}

uint16_t EnvironmentLangId() {
    const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* var : vars) {
        const char* v = NonEmptyEnv(var);
        if (!v) continue;
        uint16_t id = LangIdOfLocale(v);
        if (id) return id;
        // The winning variable names no known language, so the default is used rather than a
        // lower-ranked variable.
        break;
    }
    return 0x0409;
}

}  // namespace

uint16_t KwinGetUserDefaultLangID() {
    uint16_t o = g_langOverride.load(std::memory_order_acquire);
    return o ? o : EnvironmentLangId();
}

uint32_t KwinGetUserDefaultLCID() { return KwinGetUserDefaultLangID(); }

uint32_t KwinGetACP() {
    uint32_t o = g_ansiOverride.load(std::memory_order_acquire);
    return o ? o : EnvironmentCodePages().ansi;
}

uint32_t KwinGetOEMCP() {
    uint32_t o = g_oemOverride.load(std::memory_order_acquire);
    return o ? o : EnvironmentCodePages().oem;
}

void KwinSetLocaleOverride(uint16_t langId, uint32_t ansiCodePage, uint32_t oemCodePage) {
    // Three separate stores, not one update: a thread asking meanwhile may get the new language
    // with the old code pages.
    g_langOverride.store(langId, std::memory_order_release);
    g_ansiOverride.store(ansiCodePage, std::memory_order_release);
    g_oemOverride.store(oemCodePage, std::memory_order_release);
}

int32_t KwinGetLocaleInfoA(uint32_t lcid, uint32_t lcType, char* buf, int32_t size) {
    // A null buffer is accepted only with size 0, the call that asks for the length.
    if (size < 0 || (size > 0 && !buf)) return 0;
    if (lcid != KWIN_LOCALE_USER_DEFAULT && lcid != KWIN_LOCALE_SYSTEM_DEFAULT &&
        lcid != KwinGetUserDefaultLCID()) {
        return 0;
    }
    char text[16];
    int n;
    switch (lcType) {
        case KWIN_LOCALE_ILANGUAGE:
            n = std::snprintf(text, sizeof text, "%04x", KwinGetUserDefaultLangID());
            break;
        case KWIN_LOCALE_IDEFAULTCODEPAGE:
            n = std::snprintf(text, sizeof text, "%u", KwinGetOEMCP());
            break;
        case KWIN_LOCALE_IDEFAULTANSICODEPAGE:
            n = std::snprintf(text, sizeof text, "%u", KwinGetACP());
            break;
        default:
            return 0;
    }
    // n excludes the terminator: "0409" has n = 4 and the call returns 5.
    if (n < 0 || n >= static_cast<int>(sizeof text)) return 0;
    if (size == 0) return n + 1;
    if (n + 1 > size) return 0;
    std::memcpy(buf, text, static_cast<size_t>(n) + 1);
    return n + 1;
}
