// The policy API configuration file: "[stanza]" headers and "key = value" lines, "#" comments.
// bindsetup writes it; the authorization library reads the store's path from it.
#ifndef PLATFORM_POLICY_POLICY_CFGFILE_H
#define PLATFORM_POLICY_POLICY_CFGFILE_H

#include <string>
#include <utility>
#include <vector>

namespace policy {

constexpr const char *kAznStanza = "aznapi-configuration";
constexpr const char *kLdapStanza = "ldap";
constexpr const char *kStoreKey = "policy-store";
constexpr size_t kMaxCfgLine = 4095;

struct CfgStanza {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

struct CfgFile {
  std::vector<CfgStanza> stanzas;
  // The first value of key in stanza (both compared without regard to ASCII case), or null.
  const std::string *Get(const std::string &stanza, const std::string &key) const;
  void Set(const std::string &stanza, const std::string &key, const std::string &value);
};

// A line that is neither a header, a comment nor "key = value" is an error naming its line.
bool ParseCfgText(const std::string &text, CfgFile *out, std::string *err);
bool ReadCfgFile(const std::string &path, CfgFile *out, std::string *err);
std::string FormatCfg(const CfgFile &cfg);
// Written to a temporary file in the same folder (mode 0600) and renamed over path.
bool WriteCfgFile(const std::string &path, const CfgFile &cfg, std::string *err);

}  // namespace policy

#endif
