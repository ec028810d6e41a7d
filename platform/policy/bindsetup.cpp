// bindsetup: registers a server with the policy server and writes the policy API
// configuration file that names the store, or unregisters it.
//   bindsetup -f <cfg file> -config -r <port> -d <dir> -n <server> -S <server password>|-
//             -s local|remote -A <admin id> -P <admin password>|- [-l yes|no]
//   bindsetup -f <cfg file> -unconfig -n <server> -P <admin password>|-
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_store.h"
#include "platform/policy/policy_tool.h"

namespace {

using policy::Status;
const char *const kProg = "bindsetup";

const char kUsage[] =
    "Usage: bindsetup -f <cfg file> -config -r <port> -d <dir> -n <server> -S <server password>|-\n"
    "                 -s local|remote -A <admin id> -P <admin password>|- [-l yes|no]\n"
    "       bindsetup -f <cfg file> -unconfig -n <server> -P <admin password>|-\n"
    "\n" POLICY_PASSWORD_HELP;

int Usage(const std::string &what) { return policy::BadUsage(kProg, kUsage, what); }

// Drops the directory and the last extension: "/etc/azn.conf" gives "azn" and "a.b.conf" gives
// "a.b". A name whose only dot comes first, such as ".conf", stays whole.
std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// The key database and its stash beside the configuration; they hold no user secret.
bool WriteKeyFiles(const std::string &dir, const std::string &cfgFile, const std::string &server,
                   std::string *err) {
  unsigned char stash[16];
  // A short read counts as failure too, so the key is never made from a partly filled buffer.
  if (getrandom(stash, sizeof stash, 0) != static_cast<ssize_t>(sizeof stash)) {
    *err = std::string("getrandom: ") + strerror(errno);
    return false;
  }
  // Two digits for each of 16 bytes plus a terminator make 33. Every snprintf writes its own zero,
  // which the next pair overwrites; the last one lands at hex[32].
  char hex[33];
  for (size_t i = 0; i < sizeof stash; ++i) snprintf(hex + 2 * i, 3, "%02x", stash[i]);
  // With dir "/var/k" and "/etc/azn.conf" the files become /var/k/azn.kdb and /var/k/azn.sth.
  std::string base = dir + "/" + BaseName(cfgFile);
  policy::CfgFile kdb, sth;
  kdb.Set("key-database", "server", server);
  sth.Set("stash", "key", hex);
  return policy::WriteCfgFile(base + ".kdb", kdb, err) && policy::WriteCfgFile(base + ".sth", sth, err);
}

// Arguments are checked in full before the store is opened, so a usage error changes nothing. Then
// the order matters: confirm the administrator, register the server, write the files, and take the
// registration back if writing fails. Looking up a missing option inserts an empty string, so an
// option left out and one given as "" are treated alike.
int Config(std::map<std::string, std::string> &opt) {
  for (const char *k : {"-f", "-n", "-S", "-A", "-P"})
    if (opt[k].empty()) return Usage(std::string("-config needs ") + k);
  long port = 7140;
  if (!opt["-r"].empty()) {
    char *end = nullptr;
    port = strtol(opt["-r"].c_str(), &end, 10);
    // *end rejects trailing characters, as in "80x". A number too large for long is clamped by
    // strtol and then fails the 65535 limit.
    if (*end || port < 1 || port > 65535)
      return Usage("-r takes a port from 1 to 65535, not '" + opt["-r"] + "'");
  }
  std::string mode = opt["-s"].empty() ? "local" : opt["-s"];
  std::string listen = opt["-l"].empty() ? "no" : opt["-l"];
  if (mode != "local" && mode != "remote") return Usage("-s takes local or remote, not '" + mode + "'");
  if (listen != "yes" && listen != "no") return Usage("-l takes yes or no, not '" + listen + "'");
  const std::string &server = opt["-n"];
  if (!policy::ValidName(server)) {
    return policy::Report(kProg, Status::Fail(policy::Rc::Invalid, "invalid server name '" + server + "'"));
  }

  std::unique_ptr<policy::Store> store;
  // A non-zero result is already the exit code, so it is returned as it stands.
  if (int rc = policy::OpenDefaultStore(kProg, &store)) return rc;
  Status st = store->CheckAdmin(opt["-A"], opt["-P"]);
  if (!st.ok()) return policy::Report(kProg, st);
  // The administrator's name goes into the registration, because Unconfig later asks for the
  // password of that same user.
  st = store->RegisterServer(server, opt["-S"], opt["-A"], static_cast<int>(port), mode);
  if (!st.ok()) return policy::Report(kProg, st);

  policy::CfgFile cfg;
  // The LDAP details come from the store's settings, not the command line. Without a host the
  // stanza says only that LDAP is disabled; with one, the port falls back to 389 and the bind DN
  // is written only if set.
  std::string ldapHost = store->GetSetting("ldap-host", "");
  cfg.Set(policy::kLdapStanza, "enabled", ldapHost.empty() ? "no" : "yes");
  if (!ldapHost.empty()) {
    cfg.Set(policy::kLdapStanza, "host", ldapHost);
    cfg.Set(policy::kLdapStanza, "port", store->GetSetting("ldap-port", "389"));
    std::string dn = store->GetSetting("ldap-bind-dn", "");
    if (!dn.empty()) cfg.Set(policy::kLdapStanza, "bind-dn", dn);
  }
  cfg.Set(policy::kAznStanza, "zq-user-name", server);
  cfg.Set(policy::kAznStanza, policy::kStoreKey, store->path());
  cfg.Set(policy::kAznStanza, "db-mode", mode);
  cfg.Set(policy::kAznStanza, "listen-port", std::to_string(port));
  cfg.Set(policy::kAznStanza, "listen-enabled", listen);
  std::string err;
  bool written = policy::WriteCfgFile(opt["-f"], cfg, &err);
  // The key files are optional and follow only a successful configuration write, so err still
  // holds the first failure.
  if (written && !opt["-d"].empty()) written = WriteKeyFiles(opt["-d"], opt["-f"], server, &err);
  if (!written) {
    // A registration whose configuration could not be written is of no use to anyone.
    store->UnregisterServer(server);
    return policy::Report(kProg, Status::Fail(policy::Rc::Io, err));
  }
  printf("Server %s registered; configuration written to %s\n", server.c_str(), opt["-f"].c_str());
  return policy::kExitOk;
}

int Unconfig(std::map<std::string, std::string> &opt) {
  for (const char *k : {"-n", "-P"})
    if (opt[k].empty()) return Usage(std::string("-unconfig needs ") + k);
  std::unique_ptr<policy::Store> store;
  if (int rc = policy::OpenDefaultStore(kProg, &store)) return rc;
  policy::ServerRecord server;
  // The record is needed before the password can be checked, since it says whose password to
  // expect. An unknown server therefore ends here.
  Status st = store->GetServer(opt["-n"], &server);
  if (!st.ok()) return policy::Report(kProg, st);
  // The command names no administrator: the one who registered the server must confirm.
  st = store->CheckAdmin(server.registeredBy, opt["-P"]);
  if (!st.ok()) return policy::Report(kProg, st);
  st = store->UnregisterServer(opt["-n"]);
  if (!st.ok()) return policy::Report(kProg, st);
  printf("Server %s unregistered\n", opt["-n"].c_str());
  return policy::kExitOk;
}

}  // namespace

// Collects the options into one map, has the passwords read, and only then runs the chosen action,
// which does its own check for required options. A repeated option keeps its last value.
int main(int argc, char **argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> secretOrder;  // -S and -P as they stand on the command line
  int action = 0;  // 1 config, 2 unconfig
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-?") {
      fputs(kUsage, stdout);
      return policy::kExitOk;
    }
    if (a == "-config" || a == "-unconfig") {
      int want = a == "-config" ? 1 : 2;
      // Repeating the same action is accepted; only a mix of the two is refused.
      if (action && action != want) return Usage("-config and -unconfig exclude each other");
      action = want;
    } else if (a == "-f" || a == "-r" || a == "-d" || a == "-n" || a == "-S" || a == "-s" ||
               a == "-A" || a == "-P" || a == "-l") {
      if (i + 1 >= argc) return Usage(a + " needs a value");
      // The next argument is taken as it stands, even if it looks like an option, which is what
      // lets "-" through as a password value.
      opt[a] = argv[++i];
      // Each password option is listed once, at its first appearance, so "-P - -P -" asks for one
      // password rather than two.
      if ((a == "-S" || a == "-P") && std::find(secretOrder.begin(), secretOrder.end(), a) == secretOrder.end())
        secretOrder.push_back(a);
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (action == 0) return Usage("give -config or -unconfig");
  std::vector<std::string *> secrets;
  // Pointers into the map stay valid because std::map does not move its elements when others are
  // inserted. They let the passwords be filled in where Config and Unconfig look them up.
  for (const std::string &k : secretOrder) secrets.push_back(&opt[k]);
  if (int rc = policy::ReadDashPasswords(kProg, secrets.data(), secrets.size())) return rc;
  if (action == 1) return Config(opt);
  return Unconfig(opt);
}
