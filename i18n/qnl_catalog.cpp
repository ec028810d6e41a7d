// Catalog search: the locale, its names and defaults, the NLSPATH templates, and the cache.
#include "i18n/qnl_catalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "i18n/qnl_catfile.h"
#include "i18n/qnl_settings.h"
#include "platform/win/kwin_locale.h"

namespace {

// Finds a message catalog by name and keeps up to ten cached for the process. An open derives up
// to four locale candidates from the environment or the platform's user language, expands the
// NLSPATH templates with them, and takes the first path that is cached or is a regular file. One
// mutex guards the slots, the counter and the trace hook, and stays held while a file is read. A
// successful open raises its slot's count and needs one qnl_catclose; closing keeps the catalog
// cached, and only eviction or a reset frees it.
struct LangRow {
    uint16_t primary;
    const char* name;
};

// Primary language 0x1A stands twice; the first row is the one found.
const LangRow kLanguages[] = {
    {0x01, "ar"}, {0x36, "af"}, {0x1C, "sq"}, {0x2D, "eu"}, {0x02, "bg"}, {0x23, "be"},
    {0x03, "ca"}, {0x04, "zh"}, {0x1A, "hr"}, {0x05, "cs"}, {0x06, "da"}, {0x13, "nl"},
    {0x09, "en"}, {0x25, "et"}, {0x38, "fo"}, {0x29, "fa"}, {0x0B, "fi"}, {0x0C, "fr"},
    {0x07, "de"}, {0x08, "el"}, {0x0D, "he"}, {0x0E, "hu"}, {0x0F, "is"}, {0x21, "id"},
    {0x10, "it"}, {0x11, "ja"}, {0x12, "ko"}, {0x26, "lv"}, {0x27, "lt"}, {0x14, "no"},
    {0x15, "pl"}, {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"}, {0x1B, "sk"}, {0x24, "sl"},
    {0x1A, "sr"}, {0x0A, "es"}, {0x1D, "sv"}, {0x1E, "th"}, {0x1F, "tr"}, {0x22, "uk"},
};

// Consulted after the primary language matched; a sublanguage without a row here falls back to the
// plain name, so Chinese with sub 3 gives "zh".
struct SubRow {
    uint16_t primary, sub;
    const char* name;
};
const SubRow kSubLanguages[] = {{0x04, 1, "zh_TW"}, {0x04, 2, "zh_CN"}, {0x16, 1, "pt_BR"}};

struct NameRow {
    const char* from;
    const char* to;
};
const NameRow kAliases[] = {{"C", "C"},     {"american", "C"}, {"ar_AA", "ar"},
                            {"Ar_AA", "ar"}, {"cz", "cs"},      {"japanese", "ja_JP"},
                            {"Jp_JP", "ja_JP"}};
// Keys are already normalised names. A territory without its own row is looked up again by
// language alone, so "fr_CA" ends at "fr_FR".
const NameRow kDefaults[] = {{"C", "C"},        {"en", "C"},       {"fr", "fr_FR"},
                             {"ja", "ja_JP"},    {"pt", "pt_BR"},   {"pt_BR", "pt_BR"},
                             {"zh", "zh_CN"},    {"zh_TW", "zh_TW"}};

const char* Lookup(const NameRow* rows, size_t n, const char* name) {
    for (size_t i = 0; i < n; ++i) {
        if (std::strcmp(rows[i].from, name) == 0) return rows[i].to;
    }
    return nullptr;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr int kSlots = 10;
// A null path marks a free slot; a filled slot owns both its path copy and its catalog.
struct Slot {
    char* path;
    qnl_catalog_t* catalog;
    // Taken from g_counter; the lowest stamp among unopened slots is evicted first.
    uint32_t stamp;
    uint32_t opens;  // a count, so a handle another caller still holds is never evicted
};

// Constant-initialised: usable from global constructors of other libraries.
std::mutex g_cacheLock;
Slot g_slots[kSlots];
uint32_t g_counter;
qnl_cat_trace_fn g_trace;
void* g_traceContext;

// With g_cacheLock held.
qnl_catalog_t* CacheLookup(const char* path) {
    for (Slot& s : g_slots) {
        if (s.path && std::strcmp(s.path, path) == 0) {
            s.stamp = g_counter++;
            ++s.opens;
            return s.catalog;
        }
    }
    return nullptr;
}

// Unlike CacheLookup this leaves stamp and opens alone, so probing a path does not count as
// opening it. Needs g_cacheLock held.
bool CacheHas(const char* path) {
    for (const Slot& s : g_slots) {
        if (s.path && std::strcmp(s.path, path) == 0) return true;
    }
    return false;
}

// Takes a free slot, else evicts the least recently used one that nobody has open. On false, when
// all ten are open or the copy fails, the cache is unchanged and the caller still owns cat.
bool CacheInsert(const char* path, qnl_catalog_t* cat) {
    Slot* victim = nullptr;
    for (Slot& s : g_slots) {
        if (!s.path) {
            victim = &s;
            break;
        }
    }
    if (!victim) {
        for (Slot& s : g_slots) {
            if (s.opens == 0 && (!victim || s.stamp < victim->stamp)) victim = &s;
        }
    }
    if (!victim) return false;
    // Copied before the victim is freed, so a failed allocation costs no cached entry.
    char* copy = strdup(path);
    if (!copy) return false;
    if (victim->path) {
        qnl_cat_free(victim->catalog);
        std::free(victim->path);
    }
    victim->path = copy;
    victim->catalog = cat;
    victim->stamp = g_counter;
    victim->opens = 1;
    return true;
}

// Needs g_cacheLock held. The flags matter only when the file is actually read: a hit returns the
// catalog as it was first loaded. Either way the result counts as one open.
qnl_catalog_t* LoadLocked(const char* path, int32_t flags) {
    qnl_catalog_t* cat = CacheLookup(path);
    if (cat) return cat;
    cat = qnl_cat_read(path, flags, nullptr);
    if (!cat) return nullptr;
    if (!CacheInsert(path, cat)) {
        qnl_cat_free(cat);
        return nullptr;
    }
    return cat;
}

bool IsRegularFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Locale names come from the environment and become parts of file paths: one that could
// leave the catalog tree is not tried.
bool SafeCandidate(const char* loc) {
    if (std::strstr(loc, "..")) return false;
    for (const char* p = loc; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// False when the expansion does not fit 1023 characters.
bool Expand(const char* tmpl, size_t tlen, const char* loc, const char* name, char* out) {
    std::string r;
    const char* dot = std::strchr(loc, '.');
    const char* us = std::strchr(loc, '_');
    for (size_t i = 0; i < tlen; ++i) {
        const char c = tmpl[i];
        // A "%" at the very end of the template is kept literally.
        if (c != '%' || i + 1 >= tlen) {
            r += c;
            continue;
        }
        const char e = tmpl[i + 1];
        // For "ja_JP.UTF-8", %L is the whole name, %l is "ja", %t is "JP" and %c is "UTF-8"; %t
        // and %c add nothing when their part is absent.
        switch (e) {
            case 'L': r += loc; break;
            case 'N': r += name; break;
            case 'l':
                if (us) r.append(loc, static_cast<size_t>(us - loc));
                else if (dot) r.append(loc, static_cast<size_t>(dot - loc));
                else r += loc;
                break;
            case 't':
                if (us) {
                    const char* end = std::strchr(us + 1, '.');
                    r.append(us + 1, end ? static_cast<size_t>(end - us - 1) : std::strlen(us + 1));
                }
                break;
            case 'c':
                if (dot) r += dot + 1;
                break;
            default:
                r += '%';  // the next character is read normally
                continue;
        }
        ++i;
        if (r.size() > 1023) return false;
    }
    if (r.size() > 1023) return false;
    std::memcpy(out, r.c_str(), r.size() + 1);
    return true;
}

qnl_catalog_t* Search(const char* name, int32_t flags, const char* templates, const char* locale) {
    if (!name || !*name) return nullptr;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    // A name with a separator is a path already: no templates or locales apply. Checking the cache
    // first lets a loaded catalog be served after its file has gone.
    if (std::strchr(name, '/') || std::strchr(name, '\\')) {
        if (g_trace) g_trace(name, g_traceContext);
        if (!CacheHas(name) && !IsRegularFile(name)) return nullptr;
        return LoadLocked(name, flags);
    }
    char norm[32], two[3], deflt[32];
    qnl_locale_normalize(locale, norm, sizeof norm);
    qnl_locale_fallback(locale, deflt, sizeof deflt);
    // For "fr_CA" the order is "fr_CA", "fr", "fr_FR", "C". Four is the most that can be added.
    const char* cands[4];
    int nc = 0;
    cands[nc++] = norm;
    if (std::strlen(norm) > 2) {
        qnl_copy_cut(two, sizeof two, norm);
        cands[nc++] = two;
    }
    if (std::strcmp(deflt, norm) != 0) cands[nc++] = deflt;
    cands[nc++] = "C";

    std::string list = templates;
    // The added separator closes the last template, so the loop needs no extra step after it.
    list += ':';
    size_t start = 0;
    char path[1024];
    for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        // ":" separates, except as a drive letter's colon ("C:\nls\%L\%N").
        const bool drive = c == ':' && i == start + 1 && IsLetter(list[start]);
        if (c != ';' && (c != ':' || drive)) continue;
        const char* tmpl = list.c_str() + start;
        const size_t tlen = i - start;
        start = i + 1;
        // Every locale is tried on one template before the next template is looked at.
        for (int k = 0; k < nc; ++k) {
            if (k != nc - 1 && !SafeCandidate(cands[k])) continue;
            if (!Expand(tmpl, tlen, cands[k], name, path)) continue;
            if (g_trace) g_trace(path, g_traceContext);
            if (CacheHas(path) || IsRegularFile(path)) {
                return LoadLocked(path, flags);  // a failed load ends the search too
            }
        }
    }
    return nullptr;
}

}  // namespace

// The hook runs with g_cacheLock held, so it must not call back into functions that take the lock,
// such as qnl_catopen or qnl_catclose.
void qnl_cat_set_trace(qnl_cat_trace_fn fn, void* context) {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    g_trace = fn;
    g_traceContext = context;
}

// Frees catalogs whatever their open count, so no handle or message text may be used afterwards.
void qnl_cat_cache_reset() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (Slot& s : g_slots) {
        qnl_cat_free(s.catalog);
        std::free(s.path);
        s = Slot{};
    }
    g_counter = 0;
}

qnl_catalog_t* qnl_cat_load(const char* path, int32_t flags) {
    if (!path) return nullptr;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    return LoadLocked(path, flags);
}

const char* qnl_locale_from_langid(uint16_t langid) {
    // The low ten bits are the language and the rest the sublanguage: 0x0416 splits into 0x16 and
    // 1, giving "pt_BR".
    const uint16_t primary = langid & 0x3FF, sub = langid >> 10;
    for (const LangRow& r : kLanguages) {
        if (r.primary != primary) continue;
        for (const SubRow& s : kSubLanguages) {
            if (s.primary == primary && s.sub == sub) return s.name;
        }
        return r.name;
    }
    return "C";
}

int32_t qnl_default_locale(char* buf, size_t size) {
    if (!size) return 0;
    const char* lang = std::getenv("LANG");
    // An empty LANG counts as unset.
    qnl_copy_cut(buf, size, (lang && *lang) ? lang : qnl_locale_from_langid(KwinGetUserDefaultLangID()));
    return 0;
}

int32_t qnl_locale_normalize(const char* name, char* buf, size_t size) {
    if (!size) return 0;
    if (!name) name = "";
    const char* alias = Lookup(kAliases, sizeof kAliases / sizeof kAliases[0], name);
    if (alias) {
        qnl_copy_cut(buf, size, alias);
        return 0;
    }
    char w[7] = {0};
    // Six characters suffice: five for "xx_YY" and one to see whether the name goes on.
    for (int i = 0; i < 6 && name[i]; ++i) w[i] = name[i];
    if (w[2] == '-') w[2] = '_';
    // Turns the form "enus1" into "en_us", which is put into the usual case below.
    if (IsLetter(w[0]) && IsLetter(w[1]) && IsLetter(w[2]) && IsLetter(w[3]) && IsDigit(w[4])) {
        w[4] = w[3];
        w[3] = w[2];
        w[2] = '_';
        w[5] = '\0';
    }
    char r[7];
    // A bare language, or one followed by punctuation: "en.UTF-8" becomes "en".
    if (IsLetter(w[0]) && IsLetter(w[1]) && w[2] != '_' && !IsAlnum(w[2])) {
        const char t[3] = {Lower(w[0]), Lower(w[1]), 0};
        // Likewise "fr-fr.UTF-8" becomes "fr_FR", dropping the codeset.
        qnl_copy_cut(buf, size, t);
    } else if (IsLetter(w[0]) && IsLetter(w[1]) && w[2] == '_' && IsLetter(w[3]) &&
               IsLetter(w[4]) && !IsAlnum(w[5])) {
        r[0] = Lower(w[0]);
        r[1] = Lower(w[1]);
        r[2] = '_';
        r[3] = Upper(w[3]);
        r[4] = Upper(w[4]);
        r[5] = '\0';
        qnl_copy_cut(buf, size, r);
    } else {
        // Names of any other shape, such as "en_USA", pass through as given, cut only to the
        // buffer.
        qnl_copy_cut(buf, size, name);
    }
    return 0;
}

int32_t qnl_locale_fallback(const char* name, char* buf, size_t size) {
    if (!size) return 0;
    // Room for exactly "xx_YY" and its terminator; longer names are cut.
    char n[6];
    qnl_locale_normalize(name, n, sizeof n);
    const size_t rows = sizeof kDefaults / sizeof kDefaults[0];
    const char* d = Lookup(kDefaults, rows, n);
    if (!d && n[2] == '_') {
        n[2] = '\0';
        d = Lookup(kDefaults, rows, n);
    }
    // Without a default the language alone remains: "de_AT" gives "de".
    qnl_copy_cut(buf, size, d ? d : n);
    return 0;
}

// With flags zero, LC_ALL and LC_MESSAGES are ignored and the default locale decides. Without an
// NLSPATH the template "%N.cat" looks in the current directory.
qnl_catalog_t* qnl_catopen(const char* name, int32_t flags) {
    char deflt[32];
    const char* locale = nullptr;
    if (flags) {
        locale = std::getenv("LC_ALL");
        if (!locale) locale = std::getenv("LC_MESSAGES");
    }
    if (!locale) {
        qnl_default_locale(deflt, sizeof deflt);
        locale = deflt;
    }
    const char* path = qnl_get_nlspath();
    return Search(name, flags, *path ? path : "%N.cat", locale);
}

// Takes no lock: the caller's open count is what keeps the catalog from being evicted meanwhile.
// The text belongs to the catalog, so copy it if it must outlast the close.
const char* qnl_catgets(qnl_catalog_t* catalog, int32_t set, int32_t number, const char* def) {
    if (!catalog) return def;
    qnl_cat_msg_t* m = qnl_cat_find_message(qnl_cat_find_set(catalog, set), number);
    return m ? m->text : def;
}

// Only lowers the count, leaving the catalog cached for the next open. Gives -1 for null, for a
// handle that is not in the cache, and for one whose count is already zero.
int32_t qnl_catclose(qnl_catalog_t* catalog) {
    if (!catalog) return -1;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (Slot& s : g_slots) {
        if (s.path && s.catalog == catalog && s.opens > 0) {
            --s.opens;
            return 0;
        }
    }
    return -1;
}
