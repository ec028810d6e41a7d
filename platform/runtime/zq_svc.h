// The policy server's serviceability calls as the key generator uses them: a program name,
// components registered with their sub-component tables, message tables by id, and messages
// rendered from those tables and written to standard error as "<program>: <text>".
#pragma once
#include <cstdarg>
#include <cstdint>

struct zq_svc_subcomp_t {
  const char* name;  // null ends a table
  const char* description;
  uint32_t description_id;
  uint32_t reserved;
};

struct zq_msg_row_t {
  uint32_t id;
  const char* text;  // a printf format
};

struct zq_svc_component;
typedef zq_svc_component* zq_svc_handle_t;

enum : uint32_t {
  ZQ_SVC_OK = 0,
  ZQ_SVC_E_ARG = 0x38cf0001,      // null table or name
  ZQ_SVC_E_NOMEM = 0x38cf0002,
  ZQ_SVC_E_NOT_SET = 0x38cf0003,  // no program name yet
};

// Severity words of zq_svc_printf_withfile.
enum : uint32_t { ZQ_SVC_WARNING = 0x20, ZQ_SVC_ERROR = 0x30 };

void zq_svc_set_progname(const char* name, uint32_t* status);
const char* zq_svc_progname();

// The handle of a new component (tables kept by reference), or null with a status.
zq_svc_handle_t zq_svc_register(const zq_svc_subcomp_t* table, const char* component,
                                uint32_t* status);
// The component's name, or null for a null handle.
const char* zq_svc_component_name(zq_svc_handle_t handle);

// Adds count rows (kept by reference) to the messages known by id.
void zq_msg_define_msg_table(const zq_msg_row_t* rows, uint32_t count, uint32_t* status);

// The text of a message id, or null with a non-zero status. Every table is built in, so the
// default text is the same one.
const char* zq_msg_get_msg(uint32_t id, uint32_t* status);
const char* zq_msg_get_default_msg(uint32_t id, uint32_t* status);

// Renders message id with the arguments that argfmt lists ("%s", "%s%lx": a text, an unsigned
// long) and writes it to standard error. A text whose conversions do not match argfmt is
// written as it stands rather than used as a format. file and line name the caller.
void zq_svc_printf_withfile(zq_svc_handle_t handle, const char* file, int line,
                            const char* argfmt, uint32_t subcomponent, uint32_t severity,
                            uint32_t id, ...);

// For tests: an operation ("progname", "register", "define") fails with the status that fn
// returns when that is non-zero; name is the component or program name. Null removes it.
typedef uint32_t (*zq_svc_fault_fn)(const char* operation, const char* name);
void zq_svc_set_fault(zq_svc_fault_fn fn);

// The rows of the authentication component that the serviceability library carries.
extern const zq_svc_subcomp_t qzauthn_svc_table[];
extern const zq_msg_row_t qzauthn_msg_table[];
extern const uint32_t qzauthn_msg_table_rows;
