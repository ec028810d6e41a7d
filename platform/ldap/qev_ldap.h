// The LDAP client calls the certificate lookup makes, behind one small interface: the real
// client over the system's libldap, and any in-process stand-in a test installs.
//
// The calls follow the classic synchronous LDAP C interface: a session, a simple bind, a
// search with a time limit, and walking the first entry of the result. Texts, value lists
// and results handed out are released with the matching free call of the same client.
#pragma once

#include <cstdint>

// Result codes of the LDAP C interface that callers name.
constexpr int kQevLdapSuccess = 0;
constexpr int kQevLdapServerDown = -1;
constexpr int kQevLdapFilterError = -7;
constexpr int kQevLdapConnectError = -11;

struct QevLdapSession;
struct QevLdapResult;
struct QevLdapEntry;
struct QevLdapCursor;

class QevLdapClient {
 public:
  virtual ~QevLdapClient() = default;

  // Prepares TLS for every later TLS session: keyFile is the PEM file of the certificate
  // authorities the server's certificate must chain to (the password is accepted for the
  // interface and not used). 0, or a failure code stored in *reason too.
  virtual int sslClientInit(const char* keyFile, const char* keyFilePassword, int* reason) = 0;
  // A new session to host:port, TLS from the first byte when ssl is set; null on failure.
  // Connecting and every synchronous operation are bounded by timeoutSeconds.
  virtual QevLdapSession* open(const char* host, int port, bool ssl, int timeoutSeconds) = 0;
  virtual int simpleBind(QevLdapSession* session, const char* dn, const char* password) = 0;
  // 0 and *result, or an LDAP result code (*result may still need freeResult).
  virtual int search(QevLdapSession* session, const char* base, int scope, const char* filter,
                     char** attributes, int timeLimitSeconds, QevLdapResult** result) = 0;
  virtual int countEntries(QevLdapSession* session, QevLdapResult* result) = 0;
  virtual QevLdapEntry* firstEntry(QevLdapSession* session, QevLdapResult* result) = 0;
  // Attribute names of an entry; the cursor is released with freeCursor.
  virtual char* firstAttribute(QevLdapSession* session, QevLdapEntry* entry,
                               QevLdapCursor** cursor) = 0;
  virtual char* nextAttribute(QevLdapSession* session, QevLdapEntry* entry,
                              QevLdapCursor* cursor) = 0;
  virtual void freeCursor(QevLdapCursor* cursor) = 0;
  // The values of an attribute, null-terminated; null when it has none.
  virtual char** getValues(QevLdapSession* session, QevLdapEntry* entry, const char* name) = 0;
  virtual void freeValues(char** values) = 0;
  virtual char* getDn(QevLdapSession* session, QevLdapEntry* entry) = 0;
  // The DN one level up (its first RDN removed, escaped separators respected); 0 or an
  // LDAP code. An entry directly under the root has the empty parent.
  virtual int parentDn(const char* dn, char** parent) = 0;
  virtual void freeText(char* text) = 0;
  virtual void freeResult(QevLdapResult* result) = 0;
  virtual const char* errorText(int code) = 0;
  virtual void unbind(QevLdapSession* session) = 0;
};

// The client over libldap.
QevLdapClient& SystemLdapClient();
