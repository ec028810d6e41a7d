// Start of the authorization service: the initialisation list from the base configuration,
// azn_initialize, the client library's version, and the shared unauthenticated credentials.
#include "qev_auth/plugin/login/AuthorizationService.h"

#include <atomic>
#include <cstdio>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/url/LogAznFailure.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {

// Written by Wardex_Init before any request, then only read.
std::atomic<azn_creds_h_t> gUnauthCredentials{nullptr};

// Lets configuration fields that are null be compared and added like empty ones.
const char* Text(const char* s) { return s ? s : ""; }
bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

// Adds one entry; a failure is logged under the entry's label.
azn_status_t Add(ThreadHandle* th, azn_attrlist_h_t list, const char* label, const char* name,
                 const char* value) {
  // A null value goes in as an empty string, so an unset password still makes an entry.
  azn_status_t st = azn_attrlist_add_entry(list, name, Text(value));
  LogAznFailure(th, label, st);
  return st;
}

// Deletes both lists on every way out of the set-up.
struct ListPair {
  azn_attrlist_h_t data = nullptr;
  azn_attrlist_h_t info = nullptr;
  ~ListPair() {
    azn_attrlist_delete(&data);
    azn_attrlist_delete(&info);
  }
};

}  // namespace

// Three groups, each switched on by its first field: host with port, bind DN with password, key
// file with its DN and password. The first add that fails ends the method and leaves the earlier
// entries in the list, so the caller must drop the list.
azn_status_t AddRegistryInitAttributes(ThreadHandle* th, azn_attrlist_h_t list) {
  const WardexCfg& cfg = GlobalWardexCfg();
  // The case of the name does not matter. Any other registry, or none configured, is a success
  // that adds nothing.
  if (AsciiCaseCompare(Text(cfg.Tessaly_User_Registry), "LDAP") != 0) return AZN_S_COMPLETE;
  azn_status_t st;
  if (!Empty(cfg.Tessaly_LDAP_Host)) {
    // The assignment is the condition: this relies on AZN_S_COMPLETE being 0, so that any other
    // status returns at once.
    if ((st = Add(th, list, "(ldap host) azn_attrlist_add_entry", azn_init_ldap_host,
                  cfg.Tessaly_LDAP_Host)))
      return st;
    char port[16];
    // The mask keeps the low 16 bits, so the text is at most "65535" and fits the buffer: 636
    // gives "636", while 65925 (65536 + 389) would give "389".
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(cfg.Tessaly_LDAP_Port & 0xFFFFu));
    if ((st = Add(th, list, "(ldap port) azn_attrlist_add_entry", azn_init_ldap_port, port)))
      return st;
  }
  if (!Empty(cfg.Tessaly_LDAP_Admin_DN)) {
    if ((st = Add(th, list, "(ldap bind dn) azn_attrlist_add_entry", azn_init_ldap_bind_dn,
                  cfg.Tessaly_LDAP_Admin_DN)))
      return st;
    if ((st = Add(th, list, "(ldap bind pwd) azn_attrlist_add_entry", azn_init_ldap_bind_pwd,
                  cfg.Tessaly_LDAP_Admin_Password)))
      return st;
  }
  if (!Empty(cfg.Tessaly_LDAP_SSL_Keyfile)) {
    if ((st = Add(th, list, "(ldap ssl keyfile) azn_attrlist_add_entry",
                  azn_init_ldap_ssl_keyfile, cfg.Tessaly_LDAP_SSL_Keyfile)))
      return st;
    // The DN is optional within the group: when it is empty the add is not run, and the password
    // entry below still follows.
    if (!Empty(cfg.Tessaly_LDAP_SSL_Keyfile_DN) &&
        (st = Add(th, list, "(ldap ssl keyfile dn) azn_attrlist_add_entry",
                  azn_init_ldap_ssl_keyfile_dn, cfg.Tessaly_LDAP_SSL_Keyfile_DN)))
      return st;
    if ((st = Add(th, list, "(ldap ssl keyfile pwd) azn_attrlist_add_entry",
                  azn_init_ldap_ssl_keyfile_pwd, cfg.Tessaly_LDAP_SSL_Keyfile_Password)))
      return st;
  }
  return AZN_S_COMPLETE;
}

// Only "local", in any case, selects the database entries; every other mode, null included,
// becomes "remote".
azn_status_t AddModeInitAttributes(ThreadHandle* th, azn_attrlist_h_t list, const char* dbMode) {
  const WardexCfg& cfg = GlobalWardexCfg();
  azn_status_t st;
  if (AsciiCaseCompare(Text(dbMode), "local") == 0) {
    if ((st = Add(th, list, "(azn_init_mode) azn_attrlist_add_entry", azn_init_mode, "local")))
      return st;
    if ((st = Add(th, list, "(azn_init_db_file) azn_attrlist_add_entry", azn_init_db_file,
                  cfg.Tessaly_DB_File)))
      return st;
    if ((st = Add(th, list, "(azn_init_audit_file) azn_attrlist_add_entry", azn_init_audit_file,
                  cfg.Tessaly_Audit_File)))
      return st;
    if ((st = Add(th, list, "(azn_init_cache_refresh_interval) azn_attrlist_add_entry",
                  azn_init_cache_refresh_interval, cfg.Tessaly_Cache_Refresh_Interval)))
      return st;
    // Each flag is an entry of its own under the same attribute name, in list order. A null list
    // adds none.
    if (const PtrList* flags = cfg.Tessaly_Listen_Flags) {
      for (int i = 0; i < flags->count(); ++i) {
        if ((st = Add(th, list, "(azn_init_listen_flags) azn_attrlist_add_entry",
                      azn_init_listen_flags, static_cast<const char*>(flags->get(i)))))
          return st;
      }
    }
  } else if ((st = Add(th, list, "(azn_init_mode) azn_attrlist_add_entry", azn_init_mode,
                       "remote"))) {
    return st;
  }
  // Both modes end here, so the status of this add is the result of the whole method.
  return Add(th, list, "(azn_init_cfg_file) azn_attrlist_add_entry", azn_init_cfg_file,
             cfg.Tessaly_SSL_File);
}

// The new handle stays local until azn_id_get_creds has succeeded, so a failure leaves the
// credentials published earlier in place.
azn_status_t CreateUnauthCredentials(ThreadHandle* th) {
  azn_creds_h_t creds = nullptr;
  azn_status_t st = azn_creds_create(&creds);
  LogAznFailure(th, "azn_creds_create", st);
  if (st != AZN_S_COMPLETE) {
    LogMessage(th, 155);
    return st;
  }
  unsigned char zeros[16] = {0};
  // The descriptor only points at the local array, which must therefore outlive the call below.
  azn_buffer_desc unauthInfo = {sizeof zeros, zeros};
  st = azn_id_get_creds(nullptr, QZ_UNAUTH, &unauthInfo, &creds);
  LogAznFailure(th, "azn_id_get_creds", st);
  if (st != AZN_S_COMPLETE) {
    LogMessage(th, 156);
    // Not published yet, so no one else holds this handle and it is freed here.
    azn_creds_delete(&creds);
    return st;
  }
  // One registry request with an empty principal, whose answer does not matter: it opens
  // the registry connection before the first real login. Its handle is made and freed here.
  azn_creds_h_t probe = nullptr;
  // The probe's statuses are never stored in st: a registry that is down does not fail the set-up.
  if (azn_creds_create(&probe) == AZN_S_COMPLETE) {
    zqazn_ldap_mech_info record = {"", {0, 0, 0, 0, 0, 0}};
    azn_buffer_desc ldapInfo = {sizeof record, &record};
    (void)azn_id_get_creds(nullptr, QZ_LDAP, &ldapInfo, &probe);
    azn_creds_delete(&probe);
  }
  // Published only complete. A second set-up in one process (before any request) replaces
  // the handle of the first.
  azn_creds_h_t previous = gUnauthCredentials.exchange(creds, std::memory_order_acq_rel);
  // Null on the first set-up. A thread that had loaded the old handle would be left with a deleted
  // one, which is why this must run before requests do.
  azn_creds_delete(&previous);
  return AZN_S_COMPLETE;
}

// The acquire load pairs with the exchange in CreateUnauthCredentials: whoever sees the handle
// also sees the credentials filled in.
azn_creds_h_t GetUnauthCredentials() { return gUnauthCredentials.load(std::memory_order_acquire); }

// The status is 500 from the start and changes only on the last line, so every early return
// reports a failure. The order is fixed: the list is filled, azn_initialize reads it, and only
// then can credentials be made.
void InitAuthorizationService(ThreadHandle* th, int32_t* status) {
  *status = StatusServerError;
  ListPair lists;
  azn_attrlist_create(&lists.data);
  azn_attrlist_create(&lists.info);
  LogMessage(th, 102);
  if (AddRegistryInitAttributes(th, lists.data) != AZN_S_COMPLETE) return;
  if (AddModeInitAttributes(th, lists.data, GlobalWardexCfg().Tessaly_DB_Mode) != AZN_S_COMPLETE)
    return;

  azn_string_t* names = nullptr;
  // Reads the names back from the finished list, so the log shows what azn_initialize is about to
  // get.
  azn_status_t st = azn_attrlist_get_names(lists.data, &names);
  LogAznFailure(th, "azn_attrlist_get_names", st);
  if (st != AZN_S_COMPLETE) return;
  // Names only: several values are passwords.
  for (int i = 0; names && names[i]; ++i) LogMessage(th, 103, i, names[i]);
  azn_release_strings(&names);

  // Fills the info list, from which the version is read below.
  st = azn_initialize(lists.data, &lists.info);
  LogAznFailure(th, "azn_initialize", st);
  if (st != AZN_S_COMPLETE) {
    LogMessage(th, 104);
    return;
  }
  azn_string_t version = nullptr;
  st = azn_attrlist_get_entry_string_value(lists.info, "AZN_VERSION", 0, &version);
  LogAznFailure(th, "azn_attrlist_get_entry_string_value", st);
  if (st != AZN_S_COMPLETE) return;  // the service stays initialised
  // A successful call that yields no version is no error: only message 105 is left out.
  if (version != nullptr) {
    LogMessage(th, 105, version);
    azn_release_string(&version);
  }
  // The list with the passwords goes before the credentials are made. The ListPair destructor
  // meets both handles again on return, so azn_attrlist_delete must accept a handle it has already
  // deleted.
  azn_attrlist_delete(&lists.data);
  azn_attrlist_delete(&lists.info);
  *status = CreateUnauthCredentials(th) == AZN_S_COMPLETE ? StatusOk : StatusServerError;
}

void ShutdownAuthorizationService() { (void)azn_shutdown(); }
