// The user map (usermap.conf): ordered rules that turn identities from outside the registry
// (a single sign-on user name, a certificate DN) into registry user names.
//
// A rule line is "from = to" with at least one blank around "="; each side is one word or a
// text in double quotes. Lines that are empty, blank or whose first word begins with "#"
// are skipped. Both sides may hold substitution tokens:
//   <user>         the user name up to its first "@"
//   <userid>       the user name
//   <userid_sso>   user name "@" single sign-on realm ("" without a user name)
//   <realm>, <sso_realm>   the realms the caller gives
//   <orig_realm>   the user name after its first "@"
//   <certdn>       the certificate DN;  <certdn_NAME>  the value of attribute NAME of it
//   <registry>     ""
// Substitution is one pass over the pattern: text inserted from an identity is never
// scanned for tokens again, so an identity cannot steer which rule it matches.
#pragma once

#include <cstddef>
#include <cstdio>

#include "qev_auth/plugin/textdata/PtrList.h"

struct ThreadHandle;

constexpr int kUserMapOk = 0;
constexpr int kUserMapNoMemory = 100;
constexpr int kUserMapNotOpened = 240;
constexpr int kUserMapBadLine = 241;
constexpr int kUserMapNoRule = 280;

constexpr size_t kUserMapLineMax = 255;
constexpr size_t kUserMapPatternSize = 256;

struct UserMapEntry {
  char from[kUserMapPatternSize];
  char to[kUserMapPatternSize];
};

// The seven values a pattern is filled from; null counts as "".
struct UserMapValues {
  const char* user;        // the name up to its first "@"
  const char* userid;      // the whole name
  const char* useridSso;   // name "@" sso realm, or ""
  const char* realm;
  const char* ssoRealm;
  const char* origRealm;   // the name after its first "@", or ""
  const char* certDn;
};

class UserMap {
 public:
  UserMap();
  ~UserMap();
  UserMap(const UserMap&) = delete;
  UserMap& operator=(const UserMap&) = delete;

  // Each read replaces the rules of an earlier one. 0 (an empty or null path means no user map); 240 when the file cannot be opened; 241
  // for a line that is no rule or is longer than 255 characters (logged with its number;
  // the rules before it stay); 100 when memory cannot be had.
  int readFile(ThreadHandle* th, const char* path);
  int readStream(ThreadHandle* th, FILE* stream, const char* path);

  // 0 with the mapped name in out; 280 when no rule matches, or when the matching rule's
  // result does not fit in out (a cut name would be somebody else's).
  int matchEntry(const char* userName, const char* certDn, const char* realm,
                 const char* ssoRealm, char* out, size_t size) const;
  int mapSsoUser(const char* userName, const char* realm, const char* ssoRealm, char* out,
                 size_t size) const;
  int mapCertificateUser(const char* certDn, const char* realm, const char* ssoRealm,
                         char* out, size_t size) const;

  // Writes the pattern with every token replaced. 0, or 1 when the result did not fit in
  // size - 1 characters (out then holds the part that fitted).
  static int substitutePattern(const UserMapValues& values, const char* pattern, char* out,
                               size_t size);

  int count() const { return entries_.count(); }
  const UserMapEntry* entry(int index) const {
    return static_cast<const UserMapEntry*>(entries_.get(index));
  }

 private:
  void clear();
  PtrList entries_;  // of UserMapEntry*, owned
};

// The plug-in's one user map, built on first use and never destroyed.
UserMap& GlobalUserMap();
