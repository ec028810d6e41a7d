// zqadmin: the policy server's administration tool.
//   zqadmin -a <admin id> -p <password>|- <command words...>
// Every command checks the administrator's password first, except "admin init", which makes
// the first administrator of a store that has none.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/policy/policy_store.h"
#include "platform/policy/policy_tool.h"

namespace {

using policy::Status;
using policy::Store;
using Words = std::vector<std::string>;

// Handed to the policy helpers that report errors, read passwords and open the store, so that all
// of them speak under one program name.
const char *const kProg = "zqadmin";

// One text serves both --help and a wrong command line. The handlers below compare words and word
// counts on their own, so a command added or changed there has to be changed here by hand.
const char kUsage[] =
    "Usage: zqadmin -a <admin id> -p <password>|- <command>\n"
    "Commands:\n"
    "  admin show configuration\n"
    "  admin init                      (only while the store has no administrator)\n"
    "  admin modify lockout-attempts|lockout-seconds <number>\n"
    "  user create <name> <password>\n"
    "  user delete <name>\n"
    "  user list [<pattern> [<max>]]\n"
    "  user show <name>\n"
    "  user modify <name> password <password>\n"
    "  user modify <name> account-valid|password-valid|locked yes|no\n"
    "  group create|delete|show <name>\n"
    "  group list\n"
    "  group modify <name> add|remove <user>\n"
    "  object list [<object>]\n"
    "  object show <object>\n"
    "  objectspace create <root> <name> <type>\n"
    "  objectspace list\n"
    "  acl create|delete|show <acl>\n"
    "  acl list\n"
    "  acl attach <object> <acl>\n"
    "  acl detach <object>\n"
    "  acl modify <acl> set any-other|unauthenticated <permissions>\n"
    "  acl modify <acl> set user|group <name> <permissions>\n"
    "  acl modify <acl> remove any-other|unauthenticated\n"
    "  acl modify <acl> remove user|group <name>\n"
    "\n" POLICY_PASSWORD_HELP;

// Goes to standard error with the usage exit code, whereas --help in main prints the same text to
// standard output and exits with success. Handlers return this for any shape of command they do
// not recognise.
int Usage() {
  fputs(kUsage, stderr);
  return policy::kExitUsage;
}

// Turns the result of a store call into the exit code of the process: success prints nothing, and
// a failure goes through Report, whose return value becomes the exit code.
int Done(const Status &st) { return st.ok() ? policy::kExitOk : policy::Report(kProg, st); }

// Takes exactly "yes" or "no", in lower case. On anything else *v is left unset, so callers must
// test the result before they read it.
bool ParseYesNo(const std::string &s, bool *v) {
  if (s == "yes") *v = true;
  else if (s == "no") *v = false;
  else return false;
  return true;
}

bool ParseInt(const std::string &s, long lo, long hi, long *v) {
  // The length is bounded before strtol sees the text. An empty string has to be refused here,
  // because strtol would leave end at the terminator and the check below would take it for a 0.
  if (s.empty() || s.size() > 10) return false;
  char *end = nullptr;
  long n = strtol(s.c_str(), &end, 10);
  // A character left over means the text was not wholly a number: "12x" stops at the x and is
  // refused. Both bounds are inclusive, and *v is written only on success.
  if (*end || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// A password set by hand meets the rules of the self-service change.
Status CheckRules(const std::string &user, const std::string &password) {
  // The rule is turned into a Status so that a refused password takes the same way out, through
  // Done or Report, as a failed store call.
  policy::PasswordRule rule = policy::CheckPasswordRules(user, password);
  if (rule == policy::PasswordRule::Ok) return Status{};
  return Status::Fail(policy::Rc::Invalid, policy::PasswordRuleText(rule));
}

int AdminCommand(Store &store, const Words &w) {
  if (w.size() == 3 && w[1] == "show" && w[2] == "configuration") {
    printf("%s registry\n", store.GetSetting("registry", "ldap").c_str());
    printf("policy store: %s\n", store.path().c_str());
    return policy::kExitOk;
  }
  // The lockout: so many wrong passwords in a row (0: never) lock an account so long.
  if (w.size() == 4 && w[1] == "modify" &&
      (w[2] == policy::kLockoutAttemptsKey || w[2] == policy::kLockoutSecondsKey)) {
    // The two settings share this branch and differ only in their upper limit. Zero is accepted
    // for both.
    const bool attempts = w[2] == policy::kLockoutAttemptsKey;
    long n;
    if (!ParseInt(w[3], 0, attempts ? policy::kMaxLockoutAttempts : policy::kMaxLockoutSeconds, &n))
      return Usage();
    // The parsed number is stored, not the word as typed, so "007" is saved as "7".
    return Done(store.SetSetting(w[2], std::to_string(n)));
  }
  // Also reached by "admin init" with extra words, since main handles only the exact two-word
  // form.
  return Usage();
}

int UserCommand(Store &store, const Words &w) {
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function returns. A lone "user" gives an empty op, which matches no command and ends in Usage.
  const std::string &op = w.size() > 1 ? w[1] : std::string();
  if (op == "create" && w.size() == 4) {
    Status st = CheckRules(w[2], w[3]);
    // The final false makes an ordinary user; "admin init" in main passes true for the
    // administrator. The store is not called when the password breaks a rule.
    return Done(st.ok() ? store.CreateUser(w[2], w[3], false) : st);
  }
  if (op == "delete" && w.size() == 3) return Done(store.DeleteUser(w[2]));
  if (op == "list" && w.size() <= 4) {
    // The limit that holds when the command gives none. To give one, a pattern must come first,
    // because the limit is read only as the fourth word.
    long max = 500;
    if (w.size() == 4 && !ParseInt(w[3], 1, 1000000, &max)) return Usage();
    std::vector<std::string> names;
    Status st = store.ListUsers(w.size() >= 3 ? w[2] : "*", static_cast<size_t>(max), &names);
    if (!st.ok()) return Done(st);
    for (const auto &n : names) printf("%s\n", n.c_str());
    return policy::kExitOk;
  }
  if (op == "show" && w.size() == 3) {
    policy::UserRecord u;
    Status st = store.GetUser(w[2], &u);
    if (!st.ok()) return Done(st);
    // The groups are fetched before the first line is printed, so a failure of either lookup
    // leaves no half-written record on standard output.
    std::vector<std::string> groups;
    st = store.UserGroups(w[2], &groups);
    if (!st.ok()) return Done(st);
    printf("Login ID: %s\n", u.name.c_str());
    printf("DN: %s\n", u.dn.c_str());
    printf("Administrator: %s\n", u.isAdmin ? "yes" : "no");
    printf("Server: %s\n", u.isServer ? "yes" : "no");
    printf("Account valid: %s\n", u.disabled ? "no" : "yes");
    // Two separate things count as locked: the flag that "user modify <name> locked yes" sets, and
    // a lockedUntil that is not zero.
    printf("Account locked: %s\n", u.locked || u.lockedUntil != 0 ? "yes" : "no");
    printf("Password valid: %s\n", u.passwordExpired ? "no" : "yes");
    for (const auto &g : groups) printf("Group: %s\n", g.c_str());
    return policy::kExitOk;
  }
  if (op == "modify" && w.size() == 5) {
    // Tested before the yes/no parse below, because here the fifth word is a password and may be
    // any text.
    if (w[3] == "password") {
      Status st = CheckRules(w[2], w[4]);
      return Done(st.ok() ? store.SetPassword(w[2], w[4]) : st);
    }
    bool v;
    if (!ParseYesNo(w[4], &v)) return Usage();
    // The command speaks of validity while the store keeps the opposite flag, hence the negation:
    // "account-valid no" sets Disabled to true. The same holds for password-valid, but "locked" is
    // passed on as it is.
    if (w[3] == "account-valid") return Done(store.SetUserFlag(w[2], policy::UserFlag::Disabled, !v));
    if (w[3] == "password-valid")
      return Done(store.SetUserFlag(w[2], policy::UserFlag::PasswordExpired, !v));
    if (w[3] == "locked") return Done(store.SetUserFlag(w[2], policy::UserFlag::Locked, v));
  }
  return Usage();
}

int GroupCommand(Store &store, const Words &w) {
  const std::string &op = w.size() > 1 ? w[1] : std::string();
  if (op == "create" && w.size() == 3) return Done(store.CreateGroup(w[2]));
  if (op == "delete" && w.size() == 3) return Done(store.DeleteGroup(w[2]));
  if (op == "list" && w.size() == 2) {
    std::vector<std::string> names;
    Status st = store.ListGroups(&names);
    if (!st.ok()) return Done(st);
    for (const auto &n : names) printf("%s\n", n.c_str());
    return policy::kExitOk;
  }
  if (op == "show" && w.size() == 3) {
    std::vector<std::string> members;
    Status st = store.GroupMembers(w[2], &members);
    if (!st.ok()) return Done(st);
    for (const auto &m : members) printf("%s\n", m.c_str());
    return policy::kExitOk;
  }
  if (op == "modify" && w.size() == 5) {
    // The group comes first and the user second, in the order of the command line.
    if (w[3] == "add") return Done(store.AddMember(w[2], w[4]));
    if (w[3] == "remove") return Done(store.RemoveMember(w[2], w[4]));
  }
  return Usage();
}

int ObjectCommand(Store &store, const Words &w) {
  const std::string &op = w.size() > 1 ? w[1] : std::string();
  if (op == "list" && w.size() == 2) {
    std::vector<policy::ObjectRecord> objects;
    Status st = store.ListObjects(&objects);
    if (!st.ok()) return Done(st);
    for (const auto &o : objects) printf("%s\n", o.path.c_str());
    return policy::kExitOk;
  }
  if (op == "list" && w.size() == 3) {
    std::vector<std::string> names;
    Status st = store.ListChildren(w[2], &names);
    if (!st.ok()) return Done(st);
    // The children come back as bare names and are printed as full paths. The root already ends in
    // a slash: "/" with child "a" gives "/a", while "/x" gives "/x/a".
    const char *sep = w[2] == "/" ? "" : "/";
    for (const auto &n : names) printf("%s%s%s\n", w[2].c_str(), sep, n.c_str());
    return policy::kExitOk;
  }
  if (op == "show" && w.size() == 3) {
    policy::ObjectRecord o;
    Status st = store.GetObject(w[2], &o);
    if (!st.ok()) return Done(st);
    // Looked up before anything is printed, so that an error does not follow a partial
    // description.
    std::string acl;
    st = store.AttachedAcl(w[2], &acl);
    if (!st.ok()) return Done(st);
    printf("Name: %s\n", o.path.c_str());
    printf("Type: %d\n", o.type);
    printf("Description: %s\n", o.description.c_str());
    printf("Stored: %s\n", o.stored ? "yes" : "no");
    printf("Attached ACL: %s\n", acl.c_str());
    return policy::kExitOk;
  }
  return Usage();
}

int ObjectSpaceCommand(Store &store, const Words &w) {
  const std::string &op = w.size() > 1 ? w[1] : std::string();
  if (op == "create" && w.size() == 5) {
    long type;
    // The bounds keep the value well inside an int, so the cast below loses nothing.
    if (!ParseInt(w[4], 0, 17, &type)) return Usage();
    // The command has no word for the last argument, so the name is used there a second time.
    return Done(store.CreateObjectSpace(w[2], w[3], static_cast<int>(type), w[3]));
  }
  if (op == "list" && w.size() == 2) {
    std::vector<policy::ObjectSpaceRecord> spaces;
    Status st = store.ListObjectSpaces(&spaces);
    if (!st.ok()) return Done(st);
    for (const auto &s : spaces) printf("%s %s %d\n", s.root.c_str(), s.name.c_str(), s.type);
    return policy::kExitOk;
  }
  return Usage();
}

// "any-other P", "unauthenticated P", "user NAME P", "group NAME P", from index i of w.
bool ParseEntry(const Words &w, size_t i, bool withPerms, policy::AclEntry *e) {
  if (i >= w.size()) return false;
  e->kind = w[i];
  // The index just past the kind and its subject: where the permissions must stand, or the end of
  // the words when there are none.
  size_t need;
  if (e->kind == "any-other" || e->kind == "unauthenticated") {
    // An empty subject marks the two kinds that carry no name; "acl show" relies on it to choose
    // its output format.
    e->subject.clear();
    need = i + 1;
  } else if (e->kind == "user" || e->kind == "group") {
    if (i + 1 >= w.size()) return false;
    e->subject = w[i + 1];
    need = i + 2;
  } else {
    return false;
  }
  if (withPerms) {
    // Exactly one word must remain. In "acl modify A set user bob r" there are 7 words and i is 4,
    // so need is 6 and w[6] is the permissions; one word more or fewer is refused.
    if (need + 1 != w.size()) return false;
    e->perms = w[need];
    return true;
  }
  // Without permissions nothing may follow the subject, so "remove user bob r" is refused instead
  // of having its last word ignored.
  return need == w.size();
}

int AclCommand(Store &store, const Words &w) {
  const std::string &op = w.size() > 1 ? w[1] : std::string();
  if (op == "create" && w.size() == 3) return Done(store.CreateAcl(w[2]));
  if (op == "delete" && w.size() == 3) return Done(store.DeleteAcl(w[2]));
  if (op == "attach" && w.size() == 4) return Done(store.Attach(w[2], w[3]));
  if (op == "detach" && w.size() == 3) return Done(store.Detach(w[2]));
  if (op == "list" && w.size() == 2) {
    std::vector<std::string> names;
    Status st = store.ListAcls(&names);
    if (!st.ok()) return Done(st);
    for (const auto &n : names) printf("%s\n", n.c_str());
    return policy::kExitOk;
  }
  if (op == "show" && w.size() == 3) {
    policy::AclRecord acl;
    Status st = store.GetAcl(w[2], &acl);
    if (!st.ok()) return Done(st);
    printf("ACL name: %s\n", acl.name.c_str());
    for (const auto &p : acl.attachedTo) printf("Attached to: %s\n", p.c_str());
    for (const auto &e : acl.entries) {
      if (e.subject.empty()) printf("Entry: %s %s\n", e.kind.c_str(), e.perms.c_str());
      else printf("Entry: %s %s %s\n", e.kind.c_str(), e.subject.c_str(), e.perms.c_str());
    }
    return policy::kExitOk;
  }
  // Five words is the shortest valid form, "acl modify A remove any-other". ParseEntry checks the
  // exact count for each kind.
  if (op == "modify" && w.size() >= 5) {
    policy::AclEntry e;
    if (w[3] == "set" && ParseEntry(w, 4, true, &e)) return Done(store.SetAclEntry(w[2], e));
    if (w[3] == "remove" && ParseEntry(w, 4, false, &e))
      return Done(store.RemoveAclEntry(w[2], e.kind, e.subject));
  }
  return Usage();
}

}  // namespace

// Runs in a fixed order: split options from command words, read passwords given as "-", open the
// store, then either make the first administrator or check the login and hand the words to one
// handler. The handlers do no login check of their own, so none may be called before CheckAdmin
// has succeeded.
int main(int argc, char **argv) {
  std::string id, password;
  bool haveId = false, havePassword = false;
  Words words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Options are recognised only until the first command word. After that a word starting with a
    // dash belongs to the command, so a name or password such as "-x" can be passed.
    if (words.empty() && (a == "--help" || a == "-h" || a == "-?")) {
      fputs(kUsage, stdout);
      return policy::kExitOk;
    }
    if (words.empty() && a == "-a" && i + 1 < argc) {
      // The next argument is taken whatever it looks like, which is what lets "-p -" through. An
      // option with no argument after it falls to the dash check below and ends in Usage.
      id = argv[++i];
      haveId = true;
    } else if (words.empty() && a == "-p" && i + 1 < argc) {
      password = argv[++i];
      havePassword = true;
    } else if (words.empty() && !a.empty() && a[0] == '-') {
      return Usage();
    } else {
      words.push_back(a);
    }
  }
  if (!haveId || !havePassword || words.empty()) return Usage();
  // Every password "-" is a line of standard input, in command-line order: the
  // administrator's, then the one the command sets.
  std::vector<std::string *> secrets = {&password};
  // These two conditions mirror the password commands in UserCommand and must change with them.
  // The pointers refer to elements of words, so nothing may be added to words once they are taken.
  if (words.size() == 4 && words[0] == "user" && words[1] == "create") secrets.push_back(&words[3]);
  if (words.size() == 5 && words[0] == "user" && words[1] == "modify" && words[3] == "password")
    secrets.push_back(&words[4]);
  // With "-p - user create bob -" the first line read is the administrator's password and the
  // second is bob's. A non-zero result ends the run with that exit code.
  if (int rc = policy::ReadDashPasswords(kProg, secrets.data(), secrets.size())) return rc;

  const bool init = words.size() == 2 && words[0] == "admin" && words[1] == "init";
  // Checked before the store is opened, so a refused password ends the run without touching it.
  if (init) {
    Status st = CheckRules(id, password);
    if (!st.ok()) return policy::Report(kProg, st);
  }
  std::unique_ptr<Store> store;
  if (int rc = policy::OpenDefaultStore(kProg, &store, init)) return rc;

  if (init) {
    // Only the store's owner can reach it (mode 0600), so its first administrator is theirs
    // to name; later ones need an administrator's login.
    if (!store->Begin().ok()) return policy::Report(kProg, Status::Fail(policy::Rc::Io, "store busy"));
    // The count and the creation both lie inside the transaction begun above. Counting before it
    // would let another run add an administrator between the two steps.
    int admins = 0;
    Status st = store->CountAdmins(&admins);
    if (st.ok() && admins > 0)
      st = Status::Fail(policy::Rc::Exists, "the policy store already has an administrator");
    // Each step runs only while st is still good, so the first failure is the one reported.
    // Commit's own result replaces st, so a failed commit is not reported as success.
    if (st.ok()) st = store->CreateUser(id, password, true);
    if (st.ok()) st = store->Commit();
    else store->Rollback();
    return Done(st);
  }

  // Every command other than the exact "admin init" passes here, including ones that turn out to
  // be unknown.
  Status auth = store->CheckAdmin(id, password);
  if (!auth.ok()) return policy::Report(kProg, auth);

  const std::string &area = words[0];
  if (area == "admin") return AdminCommand(*store, words);
  if (area == "user") return UserCommand(*store, words);
  if (area == "group") return GroupCommand(*store, words);
  if (area == "object") return ObjectCommand(*store, words);
  if (area == "objectspace") return ObjectSpaceCommand(*store, words);
  if (area == "acl") return AclCommand(*store, words);
  return Usage();
}
