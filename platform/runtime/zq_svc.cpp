/*
 * Keeps the process-wide program name, components and message tables, and renders messages from
 * them to standard error. A program name has to be set before a component can be registered, and a
 * message table defined before its ids can be found. Printing looks the id up, compares the text's
 * conversions with the caller's argument format, and uses the text as a format only when the two
 * agree. One mutex guards the shared state, while the current name is also published through an
 * atomic pointer for readers that take no lock.
 */
#include "platform/runtime/zq_svc.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The name is a copy, but the table is the caller's and has to outlive the component.
struct zq_svc_component {
  std::string name;
  const zq_svc_subcomp_t* table;
};

namespace {

struct MsgTable {
  const zq_msg_row_t* rows;
  uint32_t count;
};

std::mutex g_lock;
// Every name once set stays alive, so a pointer handed out keeps its text when another
// thread sets a new name.
std::deque<std::string> g_prognames;
// Starts at an empty text, so a reader gets a valid pointer even before a name is set.
std::atomic<const char*> g_progname{""};
bool g_progname_set = false;
std::vector<zq_svc_component*> g_components;  // live until the process ends
std::vector<MsgTable> g_tables;
zq_svc_fault_fn g_fault = nullptr;

// Reads g_fault, so callers hold g_lock; the hook runs under that lock and must not call back into
// functions that take it.
uint32_t fault(const char* operation, const char* name) {
  return g_fault != nullptr ? g_fault(operation, name != nullptr ? name : "") : 0;
}

void set(uint32_t* status, uint32_t value) {
  if (status != nullptr) *status = value;
}

// The conversions of a printf format in the form "%s%lx"; false for "*" widths, which would
// take arguments of their own.
bool conversions(const char* text, std::string* out) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    // A doubled percent sign prints itself and takes no argument, so it adds nothing to the list.
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '*') return false;
    // Flags, width and precision are dropped because they do not change the argument's type: "%s
    // failed (0x%8.8lx)" yields "%s%lx". In the scans, strchr would also find the terminating
    // null, hence the separate test for it.
    std::string spec = "%";
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) spec += *p++;
    // The text ends inside a conversion, so it cannot serve as a format.
    if (*p == '\0') return false;
    spec += *p;
    *out += spec;
  }
  return true;
}

}  // namespace

void zq_svc_set_progname(const char* name, uint32_t* status) {
  if (name == nullptr) return set(status, ZQ_SVC_E_ARG);
  std::lock_guard<std::mutex> guard(g_lock);
  if (const uint32_t forced = fault("progname", name)) return set(status, forced);
  try {
    // Adding at the end of a deque leaves existing strings where they are, so earlier c_str()
    // pointers hold even for short names stored inside the string object.
    g_prognames.emplace_back(name);
    g_progname.store(g_prognames.back().c_str());
  } catch (...) {
    return set(status, ZQ_SVC_E_NOMEM);
  }
  // Set only after the name is stored, so a failed call does not open the way to registration.
  g_progname_set = true;
  set(status, ZQ_SVC_OK);
}

const char* zq_svc_progname() { return g_progname.load(); }

zq_svc_handle_t zq_svc_register(const zq_svc_subcomp_t* table, const char* component,
                                uint32_t* status) {
  if (table == nullptr || component == nullptr) {
    set(status, ZQ_SVC_E_ARG);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_progname_set) {
    set(status, ZQ_SVC_E_NOT_SET);
    return nullptr;
  }
  if (const uint32_t forced = fault("register", component)) {
    set(status, forced);
    return nullptr;
  }
  // Declared outside the try block so that the handler can free the component when push_back
  // throws; if new itself throws, this is still null and the delete does nothing.
  zq_svc_component* handle = nullptr;
  try {
    handle = new zq_svc_component{component, table};
    g_components.push_back(handle);
  } catch (...) {
    delete handle;
    set(status, ZQ_SVC_E_NOMEM);
    return nullptr;
  }
  set(status, ZQ_SVC_OK);
  return handle;
}

const char* zq_svc_component_name(zq_svc_handle_t handle) {
  return handle != nullptr ? handle->name.c_str() : nullptr;
}

void zq_msg_define_msg_table(const zq_msg_row_t* rows, uint32_t count, uint32_t* status) {
  // Null rows with a count of 0 are accepted as a table that matches nothing.
  if (rows == nullptr && count != 0) return set(status, ZQ_SVC_E_ARG);
  std::lock_guard<std::mutex> guard(g_lock);
  if (const uint32_t forced = fault("define", nullptr)) return set(status, forced);
  try {
    g_tables.push_back(MsgTable{rows, count});
  } catch (...) {
    return set(status, ZQ_SVC_E_NOMEM);
  }
  set(status, ZQ_SVC_OK);
}

// Searches tables in the order they were defined, so the first row with an id wins over later
// duplicates. A row with null text is passed over and the search goes on. The result points at the
// table's own text, not a copy.
const char* zq_msg_get_msg(uint32_t id, uint32_t* status) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const MsgTable& t : g_tables)
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.rows[i].id == id && t.rows[i].text != nullptr) {
        set(status, ZQ_SVC_OK);
        return t.rows[i].text;
      }
  set(status, ZQ_SVC_E_ARG);
  return nullptr;
}

const char* zq_msg_get_default_msg(uint32_t id, uint32_t* status) {
  return zq_msg_get_msg(id, status);
}

void zq_svc_printf_withfile(zq_svc_handle_t handle, const char* file, int line,
                            const char* argfmt, uint32_t subcomponent, uint32_t severity,
                            uint32_t id, ...) {
  (void)handle;
  (void)file;
  (void)line;
  (void)subcomponent;
  (void)severity;
  uint32_t status = 0;
  const char* text = zq_msg_get_msg(id, &status);
  // A copy, so that the prefix and the separator are chosen from the same name even if another
  // thread sets a new one meanwhile.
  const std::string program = zq_svc_progname();
  const char* prefix = program.empty() ? "" : program.c_str();
  const char* separator = program.empty() ? "" : ": ";
  if (text == nullptr) {
    std::fprintf(stderr, "%s%sUnknown message number (0x%8.8lx).\n", prefix, separator,
                 static_cast<unsigned long>(id));
    return;
  }
  std::string found;
  // argfmt states which arguments were really passed. For "Count %d of %s" the list is "%d%s";
  // against an argfmt of "%s" that is no match, and vfprintf would read arguments that are not
  // there.
  const bool matches =
      argfmt != nullptr && conversions(text, &found) && found == argfmt;
  std::fprintf(stderr, "%s%s", prefix, separator);
  if (matches) {
    va_list args;
    va_start(args, id);
    std::vfprintf(stderr, text, args);
    va_end(args);
  } else {
    std::fputs(text, stderr);
  }
  std::fputc('\n', stderr);
}

void zq_svc_set_fault(zq_svc_fault_fn fn) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_fault = fn;
}

const zq_svc_subcomp_t qzauthn_svc_table[] = {
    {"general", "General messages", 0x1354a000, 0},
    {"authn", "Authentication", 0x1354a001, 0},
    {nullptr, nullptr, 0, 0},
};

const zq_msg_row_t qzauthn_msg_table[] = {
    {0x1354a000, "General messages"},
    {0x1354a001, "Authentication"},
};

// The message table has no closing null row, unlike the sub-component table, so its length has to
// travel with it.
const uint32_t qzauthn_msg_table_rows = sizeof qzauthn_msg_table / sizeof qzauthn_msg_table[0];
