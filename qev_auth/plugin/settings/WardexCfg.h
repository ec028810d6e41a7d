// The base configuration (kestraneqevas.conf): the plug-in's process-wide settings, one
// member per key of WardexCfgKeyTable. Wardex_Init fills the global object once; requests
// read its members directly and without locks afterwards.
//
// A line is a comment, a blank line, "Key value [# comment]" or "Key "text with blanks"
// [# comment]". A value that holds a blank or "#" has to be written in the quoted form,
// which reads it back whole; a single quoted word in the plain form keeps its quotes.
// Values are never written to a log, because several keys hold passwords.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qev_auth/plugin/textdata/PtrList.h"

struct ThreadHandle;

// Result codes of readConfigFile.
constexpr int kCfgOk = 0;
constexpr int kCfgNotOpened = 200;
constexpr int kCfgBadValue = 201;

// Limits of one line and of its parts (characters, without the terminating NUL).
constexpr size_t kCfgLineMax = 4095;
constexpr size_t kCfgKeyMax = 63;
constexpr size_t kCfgValueMax = 255;

// Value types of the key table. Both number types are unsigned 32-bit and parse alike; only
// CfgNumber has a default.
enum WardexCfgValueType : int32_t {
  CfgNumber = 0,
  CfgString = 1,
  CfgNumberNoDefault = 2,
  CfgWordList = 3,
};

class WardexCfg;

// Default of Max_Post_Data_Size: 10 MiB.
constexpr uint32_t kDefaultMaxPostDataSize = 10u * 1024u * 1024u;

struct WardexCfgKey {
  const char* name;  // null in the row that ends the table
  int32_t type;
  char* WardexCfg::*text;       // CfgString
  uint32_t WardexCfg::*number;  // CfgNumber, CfgNumberNoDefault
  PtrList* WardexCfg::*list;    // CfgWordList
  const char* defaultText;      // CfgString
  uint32_t defaultNumber;       // CfgNumber
};

constexpr int kWardexCfgKeyCount = 40;
// kWardexCfgKeyCount rows in file-documentation order, then a row with a null name.
extern const WardexCfgKey WardexCfgKeyTable[kWardexCfgKeyCount + 1];

class WardexCfg {
 public:
  WardexCfg();
  ~WardexCfg();
  WardexCfg(const WardexCfg&) = delete;
  WardexCfg& operator=(const WardexCfg&) = delete;

  // 0; 200 when the file cannot be opened (defaults not set); 201 after a bad value, an
  // over-long line or a read error (what was read before stays). Unknown keys and lines of
  // no known form are appended to th->unknownKeys (malloc'd copies the caller frees) and do
  // not fail the read; messages go to th's log. th may be null (nothing recorded or logged).
  int readConfigFile(ThreadHandle* th, const char* path);
  // The same over an open stream (which stays the caller's); path only names it in messages.
  int readConfigStream(ThreadHandle* th, FILE* stream, const char* path);

  // Every member to its default, word lists emptied, key count set, loaded flag set.
  void setDefaults();

  // Stores one value by its key's type: strings as new copies, numbers as unsigned 32-bit
  // with automatic base, word lists appended. *status is left alone on success and becomes
  // 500 on an error; *message always receives a catalog text (165 OK, 166 a bad key index,
  // 168 a bad number).
  void setValue(const char* value, int keyIndex, int quoted, int32_t* status,
                const char** message);

  // Index of the key in WardexCfgKeyTable (ASCII case ignored), or -1.
  static int findKey(const char* name);

  // The inner text of a plain-form list value that is exactly one word in double quotes, as
  // a new string (free() it); null for any other shape or an empty text.
  char* parseQuotedToken(const char* value);

  int isLoaded() const { return loaded; }

  char* AuthMethod;
  char* Tessaly_LDAP_Host;
  uint32_t Tessaly_LDAP_Port;
  char* Tessaly_LDAP_Admin_DN;
  char* Tessaly_LDAP_Admin_Password;
  char* Tessaly_LDAP_SSL_Keyfile;
  char* Tessaly_LDAP_SSL_Keyfile_DN;
  char* Tessaly_LDAP_SSL_Keyfile_Password;
  char* Tessaly_Login_Mode;
  char* Tessaly_Server_Principal;
  char* Tessaly_Server_KeytabFile;
  char* Tessaly_DB_Mode;
  char* Tessaly_Client_User;
  char* Tessaly_Client_Password;
  char* Tessaly_DB_File;
  char* Tessaly_Audit_File;
  char* Tessaly_Cache_Refresh_Interval;
  PtrList* Tessaly_Listen_Flags;  // of char*, owned by this object
  char* Tessaly_TCP_Port;
  char* Tessaly_UDP_Port;
  char* Tessaly_QOP;
  char* Tessaly_Namespace_Location;
  char* Tessaly_User_Registry;
  char* Tessaly_SSL_File;
  char* VEXA_Cookie_Keyfile;
  char* VEXA_Cookie_Keyfile_Password;
  uint32_t VEXA_Cookie_TTL;
  char* VEXA_Cookie_Enabled;
  char* VEXA_Cookie_Contains_Password;
  char* VEXA_Cookie_Validation;
  char* Palisar_Cookie_Keyfile;
  char* Palisar_Cookie_Keylabel;
  uint32_t Palisar_Cookie_TTL;
  char* Palisar_Cookie_Enabled;
  char* ObjectSpace_File;
  char* UserMap_File;
  char* AuthServerRole;
  char* QEV_Support;
  // The largest request body the plug-in assembles (bytes); fed to SetMaxPostDataSize.
  uint32_t Max_Post_Data_Size;
  // Header names a client may never send to a back end: identity headers the plug-in sets
  // from credentials for some users ("tagvalue_" attributes) or that other servers trust.
  PtrList* Identity_Headers;  // of char*, owned by this object

  int32_t keyCount;
  int32_t quoteState;  // of the last parseQuotedToken: 0 start .. 3 closed, 4 malformed
  int32_t loaded;

 private:
  void release();
};

// Appends every white-space separated word of text to the list as a new string. False when
// memory ran out (the words appended so far stay).
bool AddWordsToList(const char* text, PtrList* list);

// The plug-in's one base configuration, built on first use and never destroyed, so that no
// worker thread can see it torn down while the process exits.
WardexCfg& GlobalWardexCfg();

// True when the host acts as a forward proxy for this request: AuthServerRole (first letter,
// any case; unset or empty counts as detecting) is transparent, or detecting and the request
// URL is absolute rather than a path. Such a client answers Proxy-Authenticate with
// Proxy-Authorization; any other answers WWW-Authenticate with Authorization.
bool ActsAsForwardProxy(ThreadHandle* th);

// The status that asks the client for a password: 407 when ActsAsForwardProxy, else 401.
int32_t ChallengeStatus(ThreadHandle* th);
