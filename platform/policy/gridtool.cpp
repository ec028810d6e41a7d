// gridtool: the registry adapter's command tool.
//   gridtool -p <registry administrator password>|- -c "rgyid_addmem group \"<group>\" <user>"
// The password is that of the registry administrator, the user that the store's setting
// "registry-admin" names ("Administrator" by default).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/policy/policy_store.h"
#include "platform/policy/policy_tool.h"

namespace {

using policy::Status;
const char *const kProg = "gridtool";

const char kUsage[] =
    "Usage: gridtool -p <password>|- -c \"rgyid_addmem group \\\"<group>\\\" <user>\"\n"
    "\n" POLICY_PASSWORD_HELP;

int Usage(const std::string &what) { return policy::BadUsage(kProg, kUsage, what); }

// Splits at blanks; a double-quoted word may hold blanks. The whole command may arrive still
// wrapped in the quotes and backslashes of a shell line; those are taken off first.
bool SplitCommand(std::string cmd, std::vector<std::string> *words) {
  if (cmd.size() >= 2 && cmd.front() == '"' && cmd.back() == '"') {
    std::string inner;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
      if (cmd[i] == '\\' && cmd[i + 1] == '"' && i + 2 < cmd.size()) continue;
      inner += cmd[i];
    }
    cmd = inner;
  }
  words->clear();
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && cmd[i] == ' ') ++i;
    if (i >= cmd.size()) break;
    std::string w;
    if (cmd[i] == '"') {
      size_t close = cmd.find('"', i + 1);
      if (close == std::string::npos) return false;
      w = cmd.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i < cmd.size() && cmd[i] != ' ') return false;
    } else {
      size_t end = cmd.find(' ', i);
      if (end == std::string::npos) end = cmd.size();
      w = cmd.substr(i, end - i);
      if (w.find('"') != std::string::npos) return false;
      i = end;
    }
    words->push_back(w);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string password, command;
  bool havePassword = false, haveCommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-?") {
      fputs(kUsage, stdout);
      return policy::kExitOk;
    }
    if (a == "-p" && i + 1 < argc) {
      password = argv[++i];
      havePassword = true;
    } else if (a == "-c" && i + 1 < argc) {
      command = argv[++i];
      haveCommand = true;
    } else if (a == "-p" || a == "-c") {
      return Usage(a + " needs a value");
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (!havePassword) return Usage("no password: give -p <password> or -p -");
  if (!haveCommand) return Usage("no command: give -c \"rgyid_addmem group ...\"");
  std::vector<std::string> w;
  if (!SplitCommand(command, &w)) 
    return Usage("a quote out of place in the command '" + command + "'");
  if (w.size() != 4 || w[0] != "rgyid_addmem" || w[1] != "group")
    return Usage("the only command is rgyid_addmem group \"<group>\" <user>, not '" + command + "'");
  std::string *const secrets[] = {&password};
  if (int rc = policy::ReadDashPasswords(kProg, secrets, 1)) return rc;

  std::unique_ptr<policy::Store> store;
  if (int rc = policy::OpenDefaultStore(kProg, &store)) return rc;
  std::string admin = store->GetSetting("registry-admin", "Administrator");
  // The account the password must belong to, and where it is named, so that a refusal says
  // which user to make or to give the password of.
  const std::string which = "the registry administrator '" + admin +
                            "' (the user the store's setting registry-admin names, \"Administrator\" by default)";
  policy::UserRecord record;
  if (!store->GetUser(admin, &record).ok())
    return policy::Report(kProg, Status::Fail(policy::Rc::Denied, "there is no " + which.substr(4) +
                                                                      ": create that user, or name another one"));
  policy::PasswordCheck pc;
  Status st = store->VerifyPassword(admin, password, &pc, nullptr);
  if (!st.ok()) return policy::Report(kProg, st);
  if (pc != policy::PasswordCheck::Accepted)
    return policy::Report(kProg, Status::Fail(policy::Rc::Denied,
                                              std::string(pc == policy::PasswordCheck::Locked ? "the account of "
                                                                                             : "wrong password for ") +
                                                  which));
  st = store->AddMember(w[2], w[3]);
  if (!st.ok()) return policy::Report(kProg, st);
  printf("%s added to group %s\n", w[3].c_str(), w[2].c_str());
  return policy::kExitOk;
}
