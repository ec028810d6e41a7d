// The process code set, canonical code-set names, the aliases file, and code-set objects
// opened by name and built from checked converter images.
#include "i18n/qnl_codeset.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "i18n/qnl_steps.h"
#include "i18n/qnl_ucv.h"
#include "platform/win/kwin_locale.h"

namespace {

// All state is constant-initialised, so a global object of another library may call in while
// it is itself being constructed.
qnl_codeset_t g_utf8 = {nullptr, QNL_CS_UTF8, 0, 0, 0, {}, 0, 0, 0, 0};
// The resting value of both pointers below; as a static object it must never reach delete.
qnl_codeset_t g_os = {nullptr, QNL_CS_OS, 0, 0, 0, {}, 0, 0, 0, 0};

// Serialises qnl_init and qnl_term; g_started lets later qnl_init calls skip the lock.
std::mutex g_startLock;
std::atomic<bool> g_started{false};
// Never null: a null passed to qnl_codeset_set_current is stored as g_os, and closing the current
// object puts g_os back. Callers may dereference it untested.
std::atomic<qnl_codeset_t*> g_current{&g_os};
// Kept apart from the current one so that qnl_term can still close the start-up object after
// another was made current.
std::atomic<qnl_codeset_t*> g_startup{&g_os};

constexpr size_t kNameWork = 128;

// Concerns the two static objects only. A UTF-8 code set opened by name is a separate heap object
// and is deleted like the others.
bool IsBuiltin(const qnl_codeset_t* cs) { return cs == &g_utf8 || cs == &g_os; }

// ASCII only and independent of the C locale, so a name gives the same canonical form everywhere.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
    }
    // True only if both strings ended together; a mere prefix fails here.
    return *a == *b;
}

// Closes an object that may be current or start-up; both then fall back to "OS".
void CloseObject(qnl_codeset_t* cs) {
    if (!cs || IsBuiltin(cs)) return;
    // A failed exchange overwrites expected with the value it found, so it is set again before the
    // second one. Both pointers let go of the object before it is freed.
    qnl_codeset_t* expected = cs;
    g_current.compare_exchange_strong(expected, &g_os);
    expected = cs;
    g_startup.compare_exchange_strong(expected, &g_os);
    qnl_ucv_free(cs->table);
    delete cs;
}

}  // namespace

qnl_codeset_t* qnl_builtin_utf8() { return &g_utf8; }
qnl_codeset_t* qnl_builtin_os() { return &g_os; }

// Tries the environment's name, then "DEFAULT", then the built-in OS object, and so returns 0 in
// every case. Nothing called while the lock is held may call qnl_init or qnl_codeset_current:
// g_started is still false, and std::mutex is not recursive.
int32_t qnl_init() {
    if (g_started.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(g_startLock);
    if (g_started.load(std::memory_order_relaxed)) return 0;
    char name[kNameWork];
    qnl_codeset_from_env(name, sizeof name);
    qnl_codeset_t* cs = qnl_codeset_open(name);
    if (!cs) cs = qnl_codeset_open("DEFAULT");
    if (!cs) cs = &g_os;
    g_current.store(cs, std::memory_order_release);
    g_startup.store(cs, std::memory_order_release);
    // Stored last, so a thread that skips the lock finds both pointers already set.
    g_started.store(true, std::memory_order_release);
    return 0;
}

// Undoes the start-up. The next call that needs the current code set starts up again and reads the
// environment anew.
int32_t qnl_term() {
    std::lock_guard<std::mutex> lock(g_startLock);
    if (!g_started.load(std::memory_order_relaxed)) return 0;
    g_started.store(false, std::memory_order_release);
    // Current and start-up are often one object: the first close resets the start-up pointer,
    // so it is read again after it.
    CloseObject(g_current.load(std::memory_order_acquire));
    // If both were one object, this finds g_os and does nothing.
    CloseObject(g_startup.load(std::memory_order_acquire));
    return 0;
}

// An unset and an empty variable both count as "OS", which the canonical form replaces with the
// system's code page number.
int32_t qnl_codeset_from_env(char* buf, size_t size) {
    const char* v = std::getenv("QNL_CODESET");
    char work[kNameWork];
    qnl_codeset_canonical_name((v && *v) ? v : "OS", work, sizeof work);
    qnl_copy_cut(buf, size, work);
    return 0;
}

// Returns 1 only for a zero size. If the system names no usable code page it returns 0 with an
// empty buf, so callers must look at the text.
int32_t qnl_os_codepage(const char* name, char* buf, size_t size) {
    if (!size) return 1;
    buf[0] = '\0';
    const uint32_t item = (name && EqualsNoCase(name, "DOS")) ? KWIN_LOCALE_IDEFAULTCODEPAGE
                                                              : KWIN_LOCALE_IDEFAULTANSICODEPAGE;
    char text[16];
    if (KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, item, text, sizeof text) <= 0) return 0;
    if (std::strtoul(text, nullptr, 10) == 0) return 0;
    qnl_copy_cut(buf, size, text);
    return 0;
}

// Upper-cases, replaces DOS, WIN and OS by a code page number, drops a leading KESTRANE, keeps
// only letters and digits, then applies the aliases. "iso-8859_1" becomes "ISO88591" and
// "Kestrane-1252" becomes "1252", before aliases.
int32_t qnl_codeset_canonical_name(const char* name, char* buf, size_t size) {
    if (!size) return 1;
    buf[0] = '\0';
    if (!name) return 0;
    const size_t len = std::strlen(name);
    if (len >= kNameWork) return 0;  // no canonical form: the open fails
    char work[kNameWork];
    for (size_t i = 0; i <= len; ++i) work[i] = AsciiUpper(name[i]);
    if (std::strcmp(work, "DOS") == 0 || std::strcmp(work, "WIN") == 0 ||
        std::strcmp(work, "OS") == 0) {
        char page[kNameWork];
        qnl_os_codepage(work, page, sizeof page);
        // Without a code page this leaves work empty; the canonical name is then empty too, and
        // qnl_codeset_open returns null.
        for (size_t i = 0; i < sizeof page; ++i) {
            work[i] = AsciiUpper(page[i]);
            if (!page[i]) break;
        }
    }
    const char* p = work;
    if (std::strncmp(p, "KESTRANE", 8) == 0) p += 8;
    size_t o = 0;
    // Leaves room for the terminator; a longer name is cut without notice.
    for (; *p && o + 1 < size; ++p) {
        if (IsAlnum(*p)) buf[o++] = *p;
    }
    buf[o] = '\0';
    // The aliases are matched against the canonical form, so the first column has to be upper case
    // without punctuation. The replacement is used as it stands.
    qnl_codeset_alias(buf, size);
    return 0;
}

// Replaces name in place. Returns 1 when the aliases file cannot be opened and 0 otherwise,
// whether or not a line matched.
int32_t qnl_codeset_alias(char* name, size_t size) {
    const char* dir = qnl_get_dir();
    const size_t dlen = std::strlen(dir);
    char path[256];
    // 17 is the length of "/codeset/aliases" with its terminator, and 9 that of "/aliases". A
    // directory of up to 237 characters takes the first form, 238 to 245 the second; a longer or
    // empty one falls back to the working directory.
    if (dlen && dlen + 17 < 255) {
        std::snprintf(path, sizeof path, "%s%ccodeset%caliases", dir, '/', '/');
    } else if (dlen && dlen + 9 < 255) {
        std::snprintf(path, sizeof path, "%s%caliases", dir, '/');
    } else {
        std::snprintf(path, sizeof path, "aliases");
    }
    FILE* f = std::fopen(path, "re");
    if (!f) return 1;
    char line[128];  // lines of at most 127 characters; a longer one reads as several
    while (std::fgets(line, sizeof line, f)) {
        // Only a # in the first column starts a comment; after a space it is read as a token.
        if (line[0] == '#') continue;
        char* p = line;
        while (IsSpace(*p)) ++p;
        char* first = p;
        while (*p && !IsSpace(*p)) ++p;
        const size_t firstLen = static_cast<size_t>(p - first);
        if (!firstLen || firstLen != std::strlen(name) || std::strncmp(first, name, firstLen) != 0) {
            continue;
        }
        while (IsSpace(*p)) ++p;
        char* second = p;
        while (*p && !IsSpace(*p)) ++p;
        // Only a token that white space ends counts, so a last line without its line end is
        // not applied.
        if (p == second || !*p) continue;
        *p = '\0';
        // The first matching line wins and its replacement is not looked up again, so aliases do
        // not chain.
        qnl_copy_cut(name, size, second);
        break;
    }
    std::fclose(f);
    return 0;
}

// A name with a slash or backslash is used unchanged as a path; others are made canonical first.
// The caller closes the result with qnl_codeset_close.
qnl_codeset_t* qnl_codeset_open(const char* name) {
    if (!name) return nullptr;
    char work[256];
    if (std::strchr(name, '/') || std::strchr(name, '\\')) {
        if (std::strlen(name) >= sizeof work) return nullptr;
        std::strcpy(work, name);
    } else {
        qnl_codeset_canonical_name(name, work, kNameWork);
    }
    if (!work[0]) return nullptr;
    return qnl_codeset_load(work);
}

int32_t qnl_codeset_close(qnl_codeset_t* codeset) {
    CloseObject(codeset);
    return 0;
}

// The pointer belongs to the code set and ends with it. The built-in code sets have no table and
// give null with size 0.
const uint8_t* qnl_codeset_table(const qnl_codeset_t* codeset, uint32_t* size) {
    if (!codeset) codeset = qnl_codeset_current();
    if (size) *size = codeset->table ? codeset->tableSize : 0;
    return codeset->table;
}

int32_t qnl_codeset_set_current(qnl_codeset_t* codeset) {
    // Starting up first matters: otherwise a later first use would run qnl_init and overwrite the
    // choice made here.
    qnl_init();
    g_current.store(codeset ? codeset : &g_os, std::memory_order_release);
    return 0;
}

qnl_codeset_t* qnl_codeset_current() {
    qnl_init();
    return g_current.load(std::memory_order_acquire);
}

// For table-driven types the name lies inside the converter image, so it is valid only until the
// code set is closed.
const char* qnl_codeset_name(const qnl_codeset_t* codeset) {
    if (!codeset) codeset = qnl_codeset_current();
    switch (codeset->type) {
        case QNL_CS_SBCS:
        case QNL_CS_DBCS:
        case QNL_CS_MBCS:
        case QNL_CS_EBCDIC_DBCS:
        case QNL_CS_EBCDIC_SBCS:
        case QNL_CS_GB18030:
            // The loader checked that the name field is terminated inside the image.
            if (!codeset->table || codeset->tableSize < QNL_UCV_MIN_SIZE) return "UNKNOWN";
            return reinterpret_cast<const char*>(codeset->table + QNL_UCV_OFF_NAME);
        case QNL_CS_UTF8:
            return "UTF8";
        case QNL_CS_OS:
            return "OS";
        default:
            return "UNKNOWN";
    }
}

// Takes over the image only on success, and closing the object then frees it. On null the caller
// still owns the image.
qnl_codeset_t* qnl_codeset_from_image(const uint8_t* image, uint32_t size) {
    if (!image || !qnl_ucv_is_converter(image, size)) return nullptr;
    if (!std::memchr(image + QNL_UCV_OFF_NAME, '\0', QNL_UCV_NAME_FIELD)) return nullptr;
    const uint32_t t = qnl_ucv_u32(image, size, QNL_UCV_OFF_T);
    if (t > size) return nullptr;
    const uint16_t scheme = qnl_ucv_u16(image, size, QNL_UCV_OFF_SCHEME);
    // The EBCDIC single-byte scheme overrides the type field of the image.
    const uint16_t type = scheme == QNL_UCV_SCHEME_EBCDIC_SBCS
                              ? static_cast<uint16_t>(QNL_CS_EBCDIC_SBCS)
                              : qnl_ucv_u16(image, size, QNL_UCV_OFF_TYPE);
    if (type == QNL_CS_GB18030) {
        const uint32_t g = qnl_ucv_u16(image, size, QNL_UCV_OFF_G);
        // 32 bytes must follow offset g: in a 100-byte image g may be at most 68.
        if (static_cast<uint64_t>(g) + 32 > size) return nullptr;
    }
    qnl_codeset_t* cs = new (std::nothrow) qnl_codeset_t{};
    if (!cs) return nullptr;
    cs->table = image;
    cs->type = type;
    cs->loaded = 1;
    cs->value62 = qnl_ucv_u16(image, size, QNL_UCV_OFF_VALUE62);
    cs->value56 = qnl_ucv_u16(image, size, QNL_UCV_OFF_VALUE56);
    std::memcpy(cs->name, image + QNL_UCV_OFF_COPYNAME, sizeof cs->name);
    cs->tableSize = size;
    return cs;
}

// Expects a name already canonical or a path: "utf-8" matches below only because qnl_codeset_open
// has made it "UTF8".
qnl_codeset_t* qnl_codeset_load(const char* name) {
    if (!name || !*name) return nullptr;
    // Code page 65001 is UTF-8 itself, so a UTF-8 system needs no converter file.
    if (std::strcmp(name, "UTF8") == 0 || std::strcmp(name, "65001") == 0) {
        qnl_codeset_t* cs = new (std::nothrow) qnl_codeset_t{};
        if (cs) cs->type = QNL_CS_UTF8;
        return cs;
    }
    uint32_t size = 0;
    const uint8_t* img = qnl_ucv_search(name, &size);
    if (!img) return nullptr;
    qnl_codeset_t* cs = qnl_codeset_from_image(img, size);
    if (!cs) {
        qnl_ucv_free(img);
        return nullptr;
    }
    if (!qnl_converters_for_type(cs->type)) {
        // The object owns the image by now, so closing it releases both; freeing img as well would
        // free it twice.
        qnl_codeset_close(cs);  // a type this build cannot convert
        return nullptr;
    }
    return cs;
}
