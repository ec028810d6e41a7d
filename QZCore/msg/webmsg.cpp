/*
 * Prepares message reporting for a program and then answers message texts by number. webmsg_init
 * sets the catalog search path, then the program name, then registers the components in table
 * order, with wco first because later failures are reported through its handle. The text functions
 * share one sorted cache: a number that neither the cache nor the message library knows gets a
 * generated text, which is cached in turn. Returned texts belong to the cache or the library, so
 * callers must not free them.
 */
#include "QZCore/msg/webmsg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "i18n/qnl_codeset.h"
#include "platform/runtime/zq_util.h"

// The handles stay null until webmsg_register_component stores what zq_svc_register returned.
zq_svc_handle_t wco_svc_handle = nullptr;
zq_svc_handle_t wan_svc_handle = nullptr;
zq_svc_handle_t wms_svc_handle = nullptr;
zq_svc_handle_t nsu_svc_handle = nullptr;
zq_svc_handle_t adm_svc_handle = nullptr;
zq_svc_handle_t qzauthn_svc_handle = nullptr;

namespace {

// ---------------------------------------------------------------------------------------------
// The components' tables. Only the rows the programs use are here; the other components of
// the product carry nothing these programs report.

const zq_svc_subcomp_t kWcoService[] = {
    {"general", "General messages", 0x189de000, 0},
    {nullptr, nullptr, 0, 0},
};
// Both failure texts take the component name and then the status as an unsigned long, the order
// and types that report_registration passes.
const zq_msg_row_t kWcoMessages[] = {
    {0x189de000, "General messages"},
    {WEBMSG_SVC_INIT_FAILED, "Could not initialize serviceability component (%s, 0x%8.8lx)"},
    {WEBMSG_SVC_TABLE_FAILED, "Could not register serviceability message table (%s, 0x%8.8lx)"},
};

// Sub-component 11 is the token key's; the ones before it belong to other server parts.
const zq_svc_subcomp_t kWanService[] = {
    {"general", "General messages", 0, 0}, {"reserved1", "", 0, 0},  {"reserved2", "", 0, 0},
    {"reserved3", "", 0, 0},               {"reserved4", "", 0, 0},  {"reserved5", "", 0, 0},
    {"reserved6", "", 0, 0},               {"reserved7", "", 0, 0},  {"reserved8", "", 0, 0},
    {"reserved9", "", 0, 0},               {"reserved10", "", 0, 0},
    {"roded", "Cross Domain Single Sign On", 0x1898d000, 0},
    {nullptr, nullptr, 0, 0},
};
const zq_msg_row_t kWanMessages[] = {
    {0x1898d000, "Cross Domain Single Sign On"},
    {WEBMSG_KEYFILE_WRITE_FAILED, "Error writing key file %s"},
};

const zq_svc_subcomp_t kWmsService[] = {
    {"general", "General messages", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const zq_svc_subcomp_t kNsuService[] = {
    {"general", "General messages", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const zq_svc_subcomp_t kAdmService[] = {
    {"general", "General messages", 0, 0},
    {nullptr, nullptr, 0, 0},
};
// An array needs at least one element, so components without messages pass this row together with
// a count of 0.
const zq_msg_row_t kNoMessages[] = {{0, nullptr}};

template <size_t N>
constexpr uint32_t rows(const zq_msg_row_t (&)[N]) {
  // Taking the array by reference lets N be deduced; a plain pointer would not compile here.
  return static_cast<uint32_t>(N);
}

// Set once the program name is accepted. If that step fails it stays 0, and webmsg_init can be
// called again.
int g_init_svc = 0;
// Set when the catalogs' search path could not be set up. Said only when a message is then
// found missing: the programs' own messages are built in and need no catalog.
std::atomic<int> g_nlspath_failed{0};

void report_registration(uint32_t id, const char* name, uint32_t status) {
  zq_svc_printf_withfile(wco_svc_handle, __FILE__, __LINE__, "%s%lx", WEBMSG_SUB_GENERAL,
                         ZQ_SVC_WARNING, id, name, static_cast<unsigned long>(status));
}

// Writes straight to standard error, for failures that come before the wco component is ready to
// carry a report.
void report_dce_failure(uint32_t status) {
  std::fprintf(stderr, "Cannot initialize DCE servicibility messages(status 0x%8x)\n",
               static_cast<unsigned int>(status));
}

// ---------------------------------------------------------------------------------------------
// Install path

pthread_once_t g_install_once = PTHREAD_ONCE_INIT;
char* g_install_path = nullptr;

// pthread_once routines take no argument and return nothing, so the result travels through
// g_install_path.
void webmsg_read_install_path() {
  g_install_path = zq_registry_string(WEBMSG_INSTALL_REGISTRY_KEY, "Path");
}

// ---------------------------------------------------------------------------------------------
// Text cache: sorted by number, grown 1024 entries at a time, kept until the process ends.

struct CacheEntry {
  uint32_t number;
  // Either the message library's own pointer or a malloc'd unknown text, so the cache must not
  // free it without telling them apart.
  const char* text;
  // Null until webmsg_get_oem_text first asks for this entry.
  char* oem;
};

// Insertion moves entries and growth replaces the array, so a CacheEntry pointer holds only until
// the next cache_insert. The texts themselves do not move.
CacheEntry* g_cache = nullptr;
uint32_t g_cache_count = 0;
uint32_t g_cache_capacity = 0;

// Index of the first entry with a number above number.
uint32_t upper_bound(uint32_t number) {
  // Entries before lo are at or below number, and those from hi on are above it. For 5, 9, 9, 12
  // and number 9, lo goes from 0 to 3, hi from 4 to 3, and the result is 3.
  uint32_t lo = 0, hi = g_cache_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (g_cache[mid].number <= number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

CacheEntry* cache_find(uint32_t number) {
  // A match, if there is one, sits just before this index; 0 also covers the empty cache.
  const uint32_t i = upper_bound(number);
  // The first of equal numbers: walk back over the run.
  if (i == 0 || g_cache[i - 1].number != number) return nullptr;
  // New equals are inserted after old ones, so the first of the run is the oldest, and a number
  // keeps giving the same text.
  uint32_t first = i - 1;
  while (first > 0 && g_cache[first - 1].number == number) --first;
  return &g_cache[first];
}

// Adds an entry; false (cache unchanged) when it cannot grow.
bool cache_insert(uint32_t number, const char* text) {
  if (g_cache_count == g_cache_capacity) {
    // The sum is taken in 64 bits so that it cannot wrap before the limit is checked.
    const uint64_t grown = uint64_t{g_cache_capacity} + 1024;
    if (grown > UINT32_MAX / sizeof(CacheEntry)) return false;
    CacheEntry* bigger = static_cast<CacheEntry*>(std::calloc(grown, sizeof(CacheEntry)));
    if (bigger == nullptr) return false;
    if (g_cache_count != 0) std::memcpy(bigger, g_cache, g_cache_count * sizeof(CacheEntry));
    // The old array goes only after the new one is filled, so the failure returns above leave the
    // cache usable.
    std::free(g_cache);
    g_cache = bigger;
    g_cache_capacity = static_cast<uint32_t>(grown);
  }
  const uint32_t at = upper_bound(number);
  // The ranges overlap, hence memmove. The growth step above guarantees the free slot at the end.
  std::memmove(&g_cache[at + 1], &g_cache[at], (g_cache_count - at) * sizeof(CacheEntry));
  g_cache[at] = CacheEntry{number, text, nullptr};
  ++g_cache_count;
  return true;
}

const char* unknown_text(uint32_t number) {
  // exchange reads and clears the flag in one step, so the warning is printed once even if two
  // threads arrive together.
  if (g_nlspath_failed.exchange(0) != 0) std::fputs("Cannot initialize NLSPATH.\n", stderr);
  // webmsg_get_default_text arrives here without a cache lookup; without this one, each call would
  // allocate another text and add a duplicate entry.
  if (const CacheEntry* e = cache_find(number)) return e->text;
  char* text = static_cast<char*>(std::malloc(256));
  if (text == nullptr) return nullptr;
  std::snprintf(text, 256, "Unknown message number (0x%8.8lx).", static_cast<unsigned long>(number));
  cache_insert(number, text);  // when the cache cannot grow, the text goes out uncached
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int webmsg_init(const char* program) {
  if (g_init_svc) return 1;
  // A failure is remembered rather than returned, and the set-up goes on.
  g_nlspath_failed.store(webmsg_set_nlspath() != 0 ? 1 : 0);

  uint32_t status = 0;
  zq_svc_set_progname(program, &status);
  if (status != 0) {
    report_dce_failure(status);
    return 0;
  }
  g_init_svc = 1;

  struct Component {
    const char* name;
    const zq_svc_subcomp_t* service;
    const zq_msg_row_t* messages;
    uint32_t rows;
    zq_svc_handle_t* handle;
  };
  // The order matters: wco must come first, and the loop stops at the first component that fails.
  const Component components[] = {
      {"wco", kWcoService, kWcoMessages, rows(kWcoMessages), &wco_svc_handle},
      {"wan", kWanService, kWanMessages, rows(kWanMessages), &wan_svc_handle},
      {"wms", kWmsService, kNoMessages, 0, &wms_svc_handle},
      {"nsu", kNsuService, kNoMessages, 0, &nsu_svc_handle},
      {"adm", kAdmService, kNoMessages, 0, &adm_svc_handle},
      {"ias", qzauthn_svc_table, qzauthn_msg_table, qzauthn_msg_table_rows, &qzauthn_svc_handle},
  };
  for (const Component& c : components) {
    webmsg_register_component(c.name, c.service, c.messages, c.rows, c.handle, &status);
    if (status == 0) continue;
    // While wco itself is failing there is no component to report through, so the plain line is
    // used.
    if (c.handle == &wco_svc_handle) {
      report_dce_failure(status);
    } else {
      report_registration(WEBMSG_SVC_INIT_FAILED, c.name, status);
    }
    return 0;
  }
  return 1;
}

void webmsg_register_component(const char* name, const zq_svc_subcomp_t* table,
                               const zq_msg_row_t* messages, uint32_t rows,
                               zq_svc_handle_t* handle, uint32_t* status) {
  uint32_t local = 0;
  if (status == nullptr) status = &local;
  *status = 0;
  zq_svc_handle_t h = zq_svc_register(table, name, status);
  // Stored before the status is looked at, so that a failure in wco's own message table can
  // already be reported through the new handle.
  if (handle != nullptr) *handle = h;
  if (*status != 0) {
    report_registration(WEBMSG_SVC_INIT_FAILED, name, *status);
    return;
  }
  zq_msg_define_msg_table(messages, rows, status);
  if (*status != 0) report_registration(WEBMSG_SVC_TABLE_FAILED, name, *status);
}

int webmsg_set_nlspath() {
  // Without a base installation there is no data folder to point at; leave the library's own.
  if (char* qnl = zq_get_path("/nls/QNL")) {
    qnl_set_dir(qnl);
    std::free(qnl);
  }
  char* base = zq_get_path("");
  if (base == nullptr) return 1;
  // The base goes in first so that the install folder, prepended after it, is searched ahead of
  // it.
  const int rc = webmsg_prepend_nls_dir(base);
  std::free(base);
  if (rc != 0) return 1;
  // This pointer belongs to g_install_path and is not freed, unlike base.
  const char* install = webmsg_install_path();
  if (install == nullptr) return 1;
  return webmsg_prepend_nls_dir(install);
}

int webmsg_prepend_nls_dir(const char* dir) {
  if (dir == nullptr) return 1;
  // The doubled percent signs come out of snprintf as %L and %N, which the catalog search fills in
  // later. For "/opt/zq" the second entry is "/opt/zq/nls/msg/%L/%N.cat", and it ends up in front.
  static const char* const kTemplates[] = {"%s/nls/msg/%%L/%%N", "%s/nls/msg/%%L/%%N.cat"};
  for (const char* tmpl : kTemplates) {
    // Slightly more than needed, because "%s" and the doubled percent signs shrink when formatted.
    const size_t size = std::strlen(dir) + std::strlen(tmpl) + 1;
    char* entry = static_cast<char*>(std::malloc(size));
    if (entry == nullptr) return 1;
    std::snprintf(entry, size, tmpl, dir);
    const int rc = prepend_env_path("NLSPATH", entry);
    std::free(entry);
    if (rc != 0) return 1;
  }
  return 0;
}

int prepend_env_path(const char* name, const char* text) {
  if (name == nullptr || text == nullptr) return 1;
  // Points into the environment, so it has to be copied into value before setenv replaces it.
  const char* old = std::getenv(name);
  // An empty old value counts as unset; joining it would leave a trailing semicolon.
  const bool join = old != nullptr && old[0] != '\0';
  // Putting "a" before "b" takes 1 + 1 + 1 characters and the NUL, 4 bytes.
  const size_t size = std::strlen(text) + (join ? 1 + std::strlen(old) : 0) + 1;
  char* value = static_cast<char*>(std::malloc(size));
  if (value == nullptr) return 1;
  if (join) {
    std::snprintf(value, size, "%s%s%s", text, ";", old);
  } else {
    std::snprintf(value, size, "%s", text);
  }
  // setenv copies the value, so the buffer goes back at once (putenv would keep it for ever).
  const int rc = setenv(name, value, 1);
  std::free(value);
  return rc;
}

const char* webmsg_install_path() {
  // Null already means "not recorded", so a failing once call has no return value of its own and
  // ends the process.
  if (zq_pthread_once(&g_install_once, webmsg_read_install_path) != 0) std::abort();
  return g_install_path;
}

const char* webmsg_get_text(uint32_t number) {
  if (const CacheEntry* e = cache_find(number)) return e->text;
  uint32_t status = 0;
  const char* text = zq_msg_get_msg(number, &status);
  if (text == nullptr) return unknown_text(number);
  // The result can be ignored: if the cache cannot grow, the text is still good and the next call
  // asks the library again.
  cache_insert(number, text);
  return text;
}

const char* webmsg_get_oem_text(uint32_t number) {
  const char* text = webmsg_get_text(number);
  if (text == nullptr) return unknown_text(number);
  // Looked up only after webmsg_get_text, whose insertion may have moved the entries. Null means
  // the text could not be cached, and then there is nowhere to keep a copy.
  CacheEntry* e = cache_find(number);
  if (e == nullptr) return text;
  if (e->oem != nullptr) return e->oem;
  // The console's code set is the locale's one here, so the OEM form is a copy of the text.
  const size_t n = std::strlen(text);
  char* oem = static_cast<char*>(std::malloc(n + 1));
  // Nothing is stored in this case, so a later call tries the copy again.
  if (oem == nullptr) return text;
  std::memcpy(oem, text, n + 1);
  e->oem = oem;
  return oem;
}

const char* webmsg_get_default_text(uint32_t number) {
  uint32_t status = 0;
  // Asks the library before the cache, so a cached catalog text does not hide the default one.
  const char* text = zq_msg_get_default_msg(number, &status);
  return text != nullptr ? text : unknown_text(number);
}

uint32_t webmsg_cache_count() { return g_cache_count; }
uint32_t webmsg_cache_capacity() { return g_cache_capacity; }
