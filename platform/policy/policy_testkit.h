// Test kit: a policy store with users, groups, objects and ACLs made from a few lines.
//
//   admin sec_master secret
//   user alice pw1 disabled|locked|expired|tod|admin "dn=cn=alice,o=org"
//   group staff alice bob              (made when missing; members added)
//   attr alice tagvalue_Dept Sales
//   objectspace /JXproxy [type]        (type 10 by default)
//   object /JXproxy/host/docs [type]   (type 4 by default)
//   acl docs any-other=T unauthenticated=Tr user:alice=Trx "group:cn=staff,o=org=Tr"
//   attach /JXproxy/host/docs docs
//   setting password-hash sha512
//
// Words are separated by blanks; a word in double quotes may hold blanks; '#' starts a comment
// line. An acl line makes the ACL when it is missing and sets the entries it names.
#ifndef PLATFORM_POLICY_POLICY_TESTKIT_H
#define PLATFORM_POLICY_POLICY_TESTKIT_H

#include <string>

namespace policy_testkit {

// Applies the script to the store at path (created when missing) in one transaction.
// Returns "" on success, else the error with its line number; nothing is changed then.
std::string BuildStore(const std::string &storePath, const std::string &script);

// A temporary folder holding a store and a policy API configuration file that names it.
// While it lives, KESTRANE_POLICY_STORE names its store (the tools and the administration
// library use it); the former value comes back and the folder is removed at destruction.
class TempPolicy {
 public:
  explicit TempPolicy(const std::string &script = "");
  ~TempPolicy();
  TempPolicy(const TempPolicy &) = delete;
  TempPolicy &operator=(const TempPolicy &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  const std::string &dir() const { return dir_; }
  const std::string &storePath() const { return store_; }
  // The file to pass as azn_init_cfg_file.
  const std::string &cfgFile() const { return cfg_; }
  // Applies more lines; "" on success.
  std::string Build(const std::string &script);

 private:
  std::string dir_, store_, cfg_, error_;
  std::string oldEnv_;
  bool hadEnv_ = false;
};

}  // namespace policy_testkit

#endif
