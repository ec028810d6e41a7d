// Message services of the policy server's tools (the key generator among them): the catalog
// search path in NLSPATH, the program name and the six serviceability components, the install
// folder from the registry, and a cache of message texts by number.
#pragma once
#include <cstdint>

#include "platform/runtime/zq_svc.h"

// Messages of the components' own tables that the programs report.
enum : uint32_t {
  WEBMSG_SVC_INIT_FAILED = 0x189de097,      // "Could not initialize serviceability component ..."
  WEBMSG_SVC_TABLE_FAILED = 0x189de098,     // "Could not register serviceability message table ..."
  WEBMSG_KEYFILE_WRITE_FAILED = 0x1898d7c3, // "Error writing key file %s"
};
// Sub-components: "general" of wco, "roded" of wan.
enum : uint32_t { WEBMSG_SUB_GENERAL = 0, WEBMSG_SUB_RODED = 11 };

// Where the install folder of this product is recorded (value "Path").
constexpr const char* WEBMSG_INSTALL_REGISTRY_KEY = "SOFTWARE\\Bellrith Inc.\\Tessaly ZqWeb\\3.8";

// Component handles, set by webmsg_init.
extern zq_svc_handle_t wco_svc_handle;
extern zq_svc_handle_t wan_svc_handle;
extern zq_svc_handle_t wms_svc_handle;
extern zq_svc_handle_t nsu_svc_handle;
extern zq_svc_handle_t adm_svc_handle;
extern zq_svc_handle_t qzauthn_svc_handle;

// 1 when the services are set up, 0 on failure (reported on standard error). Once the program
// name is set, later calls return 1 at once.
int webmsg_init(const char* program);

// Registers one component and its message table; status 0 on success. A failure is reported
// through the wco component.
void webmsg_register_component(const char* name, const zq_svc_subcomp_t* table,
                               const zq_msg_row_t* messages, uint32_t rows,
                               zq_svc_handle_t* handle, uint32_t* status);

// Points the internationalisation library at <base>/nls/QNL and prepends the catalog entries of
// the base and install folders to NLSPATH. 0, or 1 when a step failed (what was prepended
// before it stays).
int webmsg_set_nlspath();
// Prepends <dir>/nls/msg/%L/%N and then <dir>/nls/msg/%L/%N.cat to NLSPATH. 0, or 1.
int webmsg_prepend_nls_dir(const char* dir);
// Sets name to "text;old value", or to "text" when it was unset or empty. 0, or non-zero.
int prepend_env_path(const char* name, const char* text);

// The install folder, read from the registry once per process; null when not recorded.
const char* webmsg_install_path();

// Texts by number, cached until the process ends; an unknown number gives
// "Unknown message number (0x0000002a).". Null only when memory runs out.
const char* webmsg_get_text(uint32_t number);
const char* webmsg_get_oem_text(uint32_t number);
const char* webmsg_get_default_text(uint32_t number);

// For tests: entries and capacity of the text cache.
uint32_t webmsg_cache_count();
uint32_t webmsg_cache_capacity();
