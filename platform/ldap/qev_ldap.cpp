/*
 * Runs a directory lookup over libldap by passing its pointers through opaque handle types, so
 * callers need no libldap headers. The certificate authority file is remembered first and applied
 * when a TLS session is opened, so it must be set before that session. A session is then bound,
 * searched and walked entry by entry, attribute by attribute. Results, cursors, value lists and
 * texts each have their own release call, and unbinding ends the session. One client serves the
 * whole process, and its lock covers only the remembered file path.
 */
#include "platform/ldap/qev_ldap.h"

// Must stand before ldap.h, which otherwise does not declare the older calls used below, such as
// ldap_simple_bind_s and ldap_search_st.
#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

LDAP* L(QevLdapSession* s) { return reinterpret_cast<LDAP*>(s); }
LDAPMessage* M(QevLdapResult* r) { return reinterpret_cast<LDAPMessage*>(r); }
// An entry is a message inside the result's chain, so it has no release call of its own and dies
// with the result.
LDAPMessage* E(QevLdapEntry* e) { return reinterpret_cast<LDAPMessage*>(e); }

class SystemClient : public QevLdapClient {
 public:
  // Checks only that the file can be read and keeps its path; a failure leaves an earlier path in
  // place.
  int sslClientInit(const char* keyFile, const char*, int* reason) override {
    int code = 0;
    if (keyFile == nullptr || access(keyFile, R_OK) != 0) code = errno != 0 ? errno : ENOENT;
    if (reason != nullptr) *reason = code;
    if (code == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      caFile_ = keyFile;
    }
    return code;
  }

  QevLdapSession* open(const char* host, int port, bool ssl, int timeoutSeconds) override {
    char uri[512];
    int n = std::snprintf(uri, sizeof uri, "%s://%s:%d", ssl ? "ldaps" : "ldap",
                          host != nullptr ? host : "", port);
    // snprintf returns the length it wanted, so 512 or more means the URI was cut and would name
    // the wrong server.
    if (n < 0 || static_cast<size_t>(n) >= sizeof uri) return nullptr;
    LDAP* ld = nullptr;
    // This allocates the handle without connecting, so an unreachable server shows up only at the
    // first operation, usually the bind.
    if (ldap_initialize(&ld, uri) != LDAP_SUCCESS || ld == nullptr) return nullptr;
    int version = LDAP_VERSION3;
    struct timeval limit = {timeoutSeconds, 0};
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS;
    if (ok && ssl) {
      std::string ca;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ca = caFile_;
      }
      int demand = LDAP_OPT_X_TLS_DEMAND;
      int fresh = 0;
      // The new context must come last, since it is built from the options set before it; 0 asks
      // for a client context. With no remembered file, the library's own CA configuration applies.
      ok = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
           (ca.empty() ||
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()) == LDAP_OPT_SUCCESS) &&
           ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh) == LDAP_OPT_SUCCESS;
    }
    if (!ok) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return nullptr;
    }
    return reinterpret_cast<QevLdapSession*>(ld);
  }

  int simpleBind(QevLdapSession* session, const char* dn, const char* password) override {
    return ldap_simple_bind_s(L(session), dn, password);
  }

  int search(QevLdapSession* session, const char* base, int scope, const char* filter,
             char** attributes, int timeLimitSeconds, QevLdapResult** result) override {
    struct timeval limit = {timeLimitSeconds, 0};
    // Starts as null because a failed search may or may not deliver a message; the caller gets
    // whichever it was and releases it.
    LDAPMessage* msg = nullptr;
    int rc = ldap_search_st(L(session), base, scope, filter, attributes, 0, &limit, &msg);
    *result = reinterpret_cast<QevLdapResult*>(msg);
    return rc;
  }

  int countEntries(QevLdapSession* session, QevLdapResult* result) override {
    return ldap_count_entries(L(session), M(result));
  }
  QevLdapEntry* firstEntry(QevLdapSession* session, QevLdapResult* result) override {
    return reinterpret_cast<QevLdapEntry*>(ldap_first_entry(L(session), M(result)));
  }
  char* firstAttribute(QevLdapSession* session, QevLdapEntry* entry,
                       QevLdapCursor** cursor) override {
    BerElement* ber = nullptr;
    char* name = ldap_first_attribute(L(session), E(entry), &ber);
    *cursor = reinterpret_cast<QevLdapCursor*>(ber);
    return name;
  }
  char* nextAttribute(QevLdapSession* session, QevLdapEntry* entry,
                      QevLdapCursor* cursor) override {
    return ldap_next_attribute(L(session), E(entry), reinterpret_cast<BerElement*>(cursor));
  }
  void freeCursor(QevLdapCursor* cursor) override {
    // The 0 leaves the buffer alone, because it belongs to the message being walked.
    if (cursor != nullptr) ber_free(reinterpret_cast<BerElement*>(cursor), 0);
  }
  char** getValues(QevLdapSession* session, QevLdapEntry* entry, const char* name) override {
    return ldap_get_values(L(session), E(entry), name);
  }
  void freeValues(char** values) override {
    if (values != nullptr) ldap_value_free(values);
  }
  char* getDn(QevLdapSession* session, QevLdapEntry* entry) override {
    return ldap_get_dn(L(session), E(entry));
  }
  // Parsing first keeps an escaped comma inside its RDN: "cn=a\,b,o=x" yields "o=x". An empty DN
  // has no parent and is refused.
  int parentDn(const char* dn, char** parent) override {
    *parent = nullptr;
    LDAPDN parsed = nullptr;
    int rc = ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP);
    if (rc != LDAP_SUCCESS) return rc;
    if (parsed == nullptr || parsed[0] == nullptr) {
      ldap_dnfree(parsed);
      return LDAP_INVALID_DN_SYNTAX;
    }
    rc = ldap_dn2str(parsed + 1, parent, LDAP_DN_FORMAT_LDAPV3);
    ldap_dnfree(parsed);
    // For a single RDN nothing remains to print. The empty string comes from the library's
    // allocator so that freeText can release it.
    if (rc == LDAP_SUCCESS && *parent == nullptr) {
      *parent = static_cast<char*>(ber_memalloc(1));
      if (*parent == nullptr) return LDAP_NO_MEMORY;
      (*parent)[0] = '\0';
    }
    return rc;
  }
  void freeText(char* text) override {
    if (text != nullptr) ldap_memfree(text);
  }
  void freeResult(QevLdapResult* result) override {
    if (result != nullptr) ldap_msgfree(M(result));
  }
  const char* errorText(int code) override { return ldap_err2string(code); }
  void unbind(QevLdapSession* session) override {
    if (session != nullptr) ldap_unbind_s(L(session));
  }

 private:
  std::mutex mutex_;
  std::string caFile_;
};

}  // namespace

// The local static is initialised once, even when several threads make the first call together.
QevLdapClient& SystemLdapClient() {
  static SystemClient* client = new SystemClient();  // lives until the process ends
  return *client;
}
