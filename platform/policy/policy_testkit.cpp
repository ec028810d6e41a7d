/*
 * Builds a policy store from a small line-based script, so that a test can state its users,
 * groups, objects and ACLs as text. BuildStore runs the whole script in one transaction: it cuts
 * each line into words with SplitWords, hands them to Apply, which turns them into Store calls,
 * and rolls back at the first line that fails. TempPolicy wraps this in a temporary folder and
 * points KESTRANE_POLICY_STORE at the new store while it lives. Errors travel as text, and an
 * empty string means success.
 */
#include "platform/policy/policy_testkit.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_store.h"

namespace policy_testkit {

namespace {

using policy::Status;

// A quote counts only where a word begins: "a b" is one word and "" an empty one, but dn="a b"
// splits into dn="a and b", so the whole word must be quoted, as in "dn=a b". There is no escape
// for a quote inside quotes.
bool SplitWords(const std::string &line, std::vector<std::string> *words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return false;
      words->push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t end = line.find_first_of(" \t", i);
      if (end == std::string::npos) end = line.size();
      words->push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return true;
}

// Only an empty string gives the fallback; text with anything left after the number gives -1, so
// "4x" is not taken as 4.
int ToInt(const std::string &s, int fallback) {
  if (s.empty()) return fallback;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  return *end ? -1 : static_cast<int>(v);
}

Status Bad(const std::string &why) { return Status::Fail(policy::Rc::Invalid, why); }

// Needs at least one word. The word count is part of each match, so a known command with too few
// words falls through to the last line's error. A failure midway leaves the earlier changes of the
// line for the caller to roll back.
Status Apply(policy::Store &s, const std::vector<std::string> &w) {
  const std::string &cmd = w[0];
  if (cmd == "admin" && w.size() == 3) return s.CreateUser(w[1], w[2], true);
  if (cmd == "user" && w.size() >= 3) {
    Status st = s.CreateUser(w[1], w[2], false);
    for (size_t i = 3; st.ok() && i < w.size(); ++i) {
      const std::string &f = w[i];
      if (f == "disabled") st = s.SetUserFlag(w[1], policy::UserFlag::Disabled, true);
      else if (f == "locked") st = s.SetUserFlag(w[1], policy::UserFlag::Locked, true);
      else if (f == "expired") st = s.SetUserFlag(w[1], policy::UserFlag::PasswordExpired, true);
      else if (f == "tod") st = s.SetUserFlag(w[1], policy::UserFlag::TimeOfDayDenied, true);
      else if (f == "admin") st = s.SetUserFlag(w[1], policy::UserFlag::Admin, true);
      else if (f.compare(0, 3, "dn=") == 0) st = s.SetUserDn(w[1], f.substr(3));
      else st = Bad("unknown user flag '" + f + "'");
    }
    return st;
  }
  if (cmd == "group" && w.size() >= 2) {
    std::vector<std::string> existing;
    Status st = s.ListGroups(&existing);
    bool have = false;
    // An existing group is reused, so several lines can add members to the same one.
    for (const auto &g : existing) have = have || g == w[1];
    if (st.ok() && !have) st = s.CreateGroup(w[1]);
    for (size_t i = 2; st.ok() && i < w.size(); ++i) st = s.AddMember(w[1], w[i]);
    return st;
  }
  if (cmd == "attr" && w.size() == 4) return s.AddAttribute(w[1], w[2], w[3]);
  if (cmd == "objectspace" && (w.size() == 2 || w.size() == 3)) {
    // The name is the last component of the root: "/app/web" gives "web". The root "/" would give
    // an empty name, hence its own case.
    std::string name = w[1] == "/" ? "/" : w[1].substr(w[1].rfind('/') + 1);
    return s.CreateObjectSpace(w[1], name, ToInt(w.size() == 3 ? w[2] : "", 10), "");
  }
  if (cmd == "object" && (w.size() == 2 || w.size() == 3))
    return s.CreateObject(w[1], ToInt(w.size() == 3 ? w[2] : "", 4), "");
  if (cmd == "acl" && w.size() >= 2) {
    policy::AclRecord rec;
    Status st = s.GetAcl(w[1], &rec);
    if (st.rc == policy::Rc::NotFound) st = s.CreateAcl(w[1]);
    for (size_t i = 2; st.ok() && i < w.size(); ++i) {
      // Splits at the last '=', so a name may hold one: "user:a=b=Tr" is user "a=b" with
      // permissions "Tr".
      size_t eq = w[i].rfind('=');
      if (eq == std::string::npos) return Bad("ACL entry '" + w[i] + "' has no '='");
      std::string who = w[i].substr(0, eq);
      policy::AclEntry e;
      e.perms = w[i].substr(eq + 1);
      if (who == "any-other" || who == "unauthenticated") {
        e.kind = who;
      } else if (who.compare(0, 5, "user:") == 0) {
        e.kind = "user";
        e.subject = who.substr(5);
      } else if (who.compare(0, 6, "group:") == 0) {
        e.kind = "group";
        e.subject = who.substr(6);
      } else {
        return Bad("unknown ACL entry '" + who + "'");
      }
      st = s.SetAclEntry(w[1], e);
    }
    return st;
  }
  if (cmd == "attach" && w.size() == 3) return s.Attach(w[1], w[2]);
  if (cmd == "setting" && w.size() == 3) return s.SetSetting(w[1], w[2]);
  return Bad("cannot read '" + cmd + "' with " + std::to_string(w.size() - 1) + " words");
}

}  // namespace

std::string BuildStore(const std::string &storePath, const std::string &script) {
  std::unique_ptr<policy::Store> store;
  Status st = policy::Store::OpenOrCreate(storePath, &store);
  if (!st.ok()) return st.text;
  st = store->Begin();
  if (!st.ok()) return st.text;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < script.size()) {
    size_t nl = script.find('\n', pos);
    if (nl == std::string::npos) nl = script.size();
    std::string line = script.substr(pos, nl - pos);
    // Without a final newline this steps past the end of the script, which ends the loop.
    pos = nl + 1;
    // Blank lines and '#' lines count too, so that the number in an error matches the script.
    ++lineNo;
    std::vector<std::string> words;
    if (!SplitWords(line, &words)) {
      store->Rollback();
      return "line " + std::to_string(lineNo) + ": unbalanced quote";
    }
    if (words.empty() || words[0][0] == '#') continue;
    st = Apply(*store, words);
    if (!st.ok()) {
      store->Rollback();
      return "line " + std::to_string(lineNo) + ": " + st.text;
    }
  }
  st = store->Commit();
  return st.ok() ? "" : st.text;
}

TempPolicy::TempPolicy(const std::string &script) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "policy-XXXXXX").string();
  // mkdtemp writes the folder's real name over the X's, so it needs the string's own buffer.
  if (!mkdtemp(&tmpl[0])) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = tmpl;
  store_ = dir_ + "/policy.db";
  cfg_ = dir_ + "/qltzqazn.conf";
  if (const char *old = getenv("KESTRANE_POLICY_STORE")) {
    hadEnv_ = true;
    // Copied before setenv below, which may invalidate the pointer from getenv. The variable
    // belongs to the whole process, so objects whose lives overlap must be destroyed in reverse
    // order.
    oldEnv_ = old;
  }
  setenv("KESTRANE_POLICY_STORE", store_.c_str(), 1);
  policy::CfgFile cfg;
  cfg.Set(policy::kAznStanza, policy::kStoreKey, store_);
  if (!policy::WriteCfgFile(cfg_, cfg, &error_)) return;
  error_ = BuildStore(store_, script);
}

TempPolicy::~TempPolicy() {
  if (hadEnv_) setenv("KESTRANE_POLICY_STORE", oldEnv_.c_str(), 1);
  else unsetenv("KESTRANE_POLICY_STORE");
  if (!dir_.empty()) {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Runs against the same store, so a later script adds to what earlier ones committed.
std::string TempPolicy::Build(const std::string &script) { return BuildStore(store_, script); }

}  // namespace policy_testkit
