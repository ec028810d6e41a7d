// The policy store over SQLite. Every statement is prepared and takes its values as bound
// parameters; every write runs in a BEGIN IMMEDIATE transaction so that several processes
// can write at once, each waiting for the other through the busy timeout.
#include "platform/policy/policy_store.h"

#include <crypt.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

namespace policy {

namespace {

constexpr int kBusyTimeoutMs = 30000;

// A yescrypt hash of no one's password: an unknown user is checked against it, so that a
// wrong name costs the same time as a wrong password.
// One per hashing method, so that the unknown user costs what a known one does.
constexpr const char *kDummyHash =
    "$y$j9T$I8xPfcEES4Pw1sBLeYDwm1$LsMSzTcUOqnanytucUgJ8EI03dG5O41khvoES.2SZ01";
constexpr const char *kDummySha512Hash =
    "$6$f.PzvKMwDtlh4D9l$chORMdLFDrrQ.jyL5JbBdDawC0j9VfkALdBDZJf3h8vkLxyhGx6pNcGx0dgjMR1ebKdzlblQg5VzR0Q/E61SR0";

// Wrong passwords in a row and the end of the lock they led to, per account.
constexpr const char *kLockoutTable =
    "CREATE TABLE IF NOT EXISTS lockouts(user_id INTEGER PRIMARY KEY REFERENCES users(id)"
    " ON DELETE CASCADE, failures INTEGER NOT NULL DEFAULT 0,"
    " locked_until INTEGER NOT NULL DEFAULT 0)";
// The same for names that are no account (see Authenticate).
constexpr const char *kGuessedNamesTable =
    "CREATE TABLE IF NOT EXISTS guessed_names(name TEXT PRIMARY KEY,"
    " failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0,"
    " seen INTEGER NOT NULL DEFAULT 0)";

// The password checks being made, each under the name it checks and the process that makes
// it (see ProcessOwner): a check whose process has ended counts for nothing.
constexpr const char *kChecksTable =
    "CREATE TABLE IF NOT EXISTS password_checks(id INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " owner TEXT NOT NULL)";
constexpr const char *kChecksIndex =
    "CREATE INDEX IF NOT EXISTS password_checks_name ON password_checks(name)";

int64_t SystemTime() { return static_cast<int64_t>(time(nullptr)); }
std::atomic<StoreClock> gClock{&SystemTime};
int64_t Now() { return gClock.load(std::memory_order_relaxed)(); }

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat); false
// when there is no such process, or it has ended and waits to be reaped.
bool ProcessStart(long pid, unsigned long long *start) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char text[1024];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // The command name in parentheses may hold anything; the fields follow its last ')'.
  const char *p = strrchr(text, ')');
  if (p == nullptr) return false;
  char state = 0;
  int field = 2;
  for (++p; *p != '\0' && field < 22;) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) return state != 'Z' && state != 'X' && sscanf(p, "%llu", start) == 1;
    while (*p != '\0' && *p != ' ') ++p;
  }
  return false;
}

// Who makes a password check: this boot of the machine, the process and the time it began,
// so that the check of a process that has ended (killed, or before a restart of the machine)
// is told from one still being made, even once its process number is used again.
struct Owner {
  std::string boot;
  long pid = 0;
  unsigned long long start = 0;
  std::string text;  // "BOOT PID START"
};

std::string BootId() {
  FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f == nullptr) return "-";
  char id[64] = "";
  if (fgets(id, sizeof id, f) == nullptr) id[0] = '\0';
  fclose(f);
  id[strcspn(id, "\n ")] = '\0';
  return id[0] != '\0' ? id : "-";
}

const Owner &ProcessOwner() {
  static std::mutex mu;
  static Owner owner;
  std::lock_guard<std::mutex> g(mu);
  const long pid = static_cast<long>(getpid());
  if (owner.pid != pid) {  // first use, or a child made by fork
    owner.boot = BootId();
    owner.pid = pid;
    if (!ProcessStart(pid, &owner.start)) owner.start = 0;
    owner.text = owner.boot + " " + std::to_string(pid) + " " + std::to_string(owner.start);
  }
  return owner;
}

// Whether the process that wrote the owner text is still the one running under its number.
bool OwnerRuns(const std::string &text) {
  const Owner &me = ProcessOwner();
  if (text == me.text) return true;
  char boot[64];
  long pid = 0;
  unsigned long long start = 0;
  if (sscanf(text.c_str(), "%63s %ld %llu", boot, &pid, &start) != 3) return false;
  if (me.boot != boot || pid <= 0) return false;
  unsigned long long now = 0;
  return ProcessStart(pid, &now) && now == start;
}

// A test's record of the password hashes made: a line "+ NAME" as one begins and "- NAME"
// as it ends, appended to the file that KESTRANE_POLICY_CHECK_JOURNAL names. Never a password.
void JournalCheck(char mark, const std::string &name) {
  const char *file = getenv("KESTRANE_POLICY_CHECK_JOURNAL");
  if (file == nullptr || *file == '\0') return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(1, mark) + " " + name + "\n";
  ssize_t w = write(fd, line.data(), line.size());  // one write: lines of threads never mix
  (void)w;
  close(fd);
}

const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " pwhash TEXT NOT NULL, dn TEXT NOT NULL DEFAULT '', is_admin INTEGER NOT NULL DEFAULT 0,"
    " is_server INTEGER NOT NULL DEFAULT 0, disabled INTEGER NOT NULL DEFAULT 0,"
    " locked INTEGER NOT NULL DEFAULT 0, pw_expired INTEGER NOT NULL DEFAULT 0,"
    " tod_denied INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS policy_groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS members(group_id INTEGER NOT NULL REFERENCES policy_groups(id)"
    " ON DELETE CASCADE, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " PRIMARY KEY(group_id, user_id))",
    "CREATE TABLE IF NOT EXISTS attributes(id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL"
    " REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS objectspaces(root TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, description TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS objects(path TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    " description TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS acls(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS acl_entries(acl_id INTEGER NOT NULL REFERENCES acls(id)"
    " ON DELETE CASCADE, kind TEXT NOT NULL, subject TEXT NOT NULL, perms TEXT NOT NULL,"
    " PRIMARY KEY(acl_id, kind, subject))",
    "CREATE TABLE IF NOT EXISTS attachments(path TEXT PRIMARY KEY, acl_id INTEGER NOT NULL"
    " REFERENCES acls(id))",
    "CREATE TABLE IF NOT EXISTS servers(name TEXT PRIMARY KEY, user_id INTEGER NOT NULL"
    " REFERENCES users(id) ON DELETE CASCADE, registered_by TEXT NOT NULL,"
    " port INTEGER NOT NULL, mode TEXT NOT NULL)",
    kLockoutTable,
    kGuessedNamesTable,
    kChecksTable,
    kChecksIndex,
    // Entries name their subject; one deleted must take its rights along, or the next
    // account or group of that name would inherit them.
    "CREATE TRIGGER IF NOT EXISTS user_gone AFTER DELETE ON users BEGIN"
    " DELETE FROM acl_entries WHERE kind = 'user' AND subject = OLD.name; END",
    "CREATE TRIGGER IF NOT EXISTS group_gone AFTER DELETE ON policy_groups BEGIN"
    " DELETE FROM acl_entries WHERE kind = 'group' AND subject = OLD.name; END",
    "INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', '1')",
    "INSERT OR IGNORE INTO meta(key, value) VALUES('registry', 'ldap')",
    // The groups that registration adds servers to exist in every registry.
    "INSERT OR IGNORE INTO policy_groups(name) VALUES('SecurityGroup')",
    "INSERT OR IGNORE INTO policy_groups(name) VALUES('cn=Enterprise Admins, cn=Users')",
    "INSERT OR IGNORE INTO policy_groups(name) VALUES('cn=Domain Admins, cn=Users')",
    "INSERT OR IGNORE INTO policy_groups(name) VALUES('cn=Administrators, cn=BUILTIN')",
};

}  // namespace

// A connection's prepared statements, by the address of their SQL text (checked against the
// text itself, so a reused address never runs the wrong statement). Preparing is most of what
// a short query costs; a connection belongs to one thread at a time, so this needs no lock.
struct StmtCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt *st = nullptr;
    bool inUse = false;
  };
  explicit StmtCache(sqlite3 *d) : db(d) {}
  ~StmtCache() {
    for (auto &e : entries) sqlite3_finalize(e.second.st);
  }
  sqlite3 *db;
  std::unordered_map<const char *, Entry> entries;
};

namespace {

class Stmt {
 public:
  Stmt(sqlite3 *db, const char *sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  // From the connection's cache; a statement already in use (a nested query) or a text that
  // differs is prepared afresh for this use alone.
  Stmt(StmtCache *cache, const char *sql) {
    auto it = cache->entries.find(sql);
    if (it != cache->entries.end() && !it->second.inUse && it->second.sql == sql) {
      cached_ = &it->second;
      cached_->inUse = true;
      st_ = cached_->st;
      return;
    }
    if (it == cache->entries.end()) {
      sqlite3_stmt *st = nullptr;
      rc_ = sqlite3_prepare_v3(cache->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      if (rc_ != SQLITE_OK) return;
      try {
        StmtCache::Entry &e = cache->entries[sql];
        e.sql = sql;
        e.st = st;
        e.inUse = true;
        cached_ = &e;
        st_ = st;
      } catch (...) {
        sqlite3_finalize(st);
        rc_ = SQLITE_NOMEM;
      }
      return;
    }
    rc_ = sqlite3_prepare_v2(cache->db, sql, -1, &st_, nullptr);
  }
  ~Stmt() {
    if (cached_ == nullptr) {
      sqlite3_finalize(st_);
      return;
    }
    // Reset at once: a statement left stepped would hold its read snapshot open.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    cached_->inUse = false;
  }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  Stmt &Bind(int i, const std::string &s) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt &Bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or the error that stopped it.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(st_);
  }
  std::string Text(int col) {
    const unsigned char *p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt *st_ = nullptr;
  int rc_ = SQLITE_OK;
  StmtCache::Entry *cached_ = nullptr;
};

// Rolls back unless committed; nests inside an open transaction.
class Tx {
 public:
  explicit Tx(Store &s) : s_(s) { st_ = s_.Begin(); }
  ~Tx() {
    if (!done_) s_.Rollback();
  }
  const Status &began() const { return st_; }
  Status Commit() {
    done_ = true;
    return s_.Commit();
  }

 private:
  Store &s_;
  Status st_;
  bool done_ = false;
};

Status SqlFailure(sqlite3 *db, const char *what) {
  return Status::Fail(Rc::Io, std::string(what) + ": " + sqlite3_errmsg(db));
}

// Binds the values to ?1, ?2, ... in order.
template <typename... V>
Stmt &BindAll(Stmt &q, const V &...values) {
  int i = 0;
  (q.Bind(++i, values), ...);
  return q;
}

// A query that must find its row: NotFound with the missing text when there is none.
Status StepRow(sqlite3 *db, Stmt &q, const char *what, const std::string &missing) {
  int rc = q.Step();
  if (rc == SQLITE_ROW) return Status{};
  if (rc == SQLITE_DONE) return Status::Fail(Rc::NotFound, missing);
  return SqlFailure(db, what);
}

// A write that must change a row: NotFound with the missing text when it changed none.
Status StepChanged(sqlite3 *db, Stmt &q, const char *what, const std::string &missing) {
  if (q.Step() != SQLITE_DONE) return SqlFailure(db, what);
  if (sqlite3_changes(db) == 0) return Status::Fail(Rc::NotFound, missing);
  return Status{};
}

// An insert whose key may already be taken (conflict is the constraint code that says so).
Status StepInsert(sqlite3 *db, Stmt &q, int conflict, const char *what, const std::string &exists) {
  int rc = q.Step();
  if (rc == conflict) return Status::Fail(Rc::Exists, exists);
  if (rc != SQLITE_DONE) return SqlFailure(db, what);
  return Status{};
}

// One write that must change a row, in a transaction of its own (or the caller's open one).
template <typename... V>
Status ChangeOne(Store &store, sqlite3 *db, const char *sql, const char *what,
                 const std::string &missing, const V &...values) {
  Tx tx(store);
  if (!tx.began().ok()) return tx.began();
  Stmt q(db, sql);
  Status st = StepChanged(db, BindAll(q, values...), what, missing);
  if (!st.ok()) return st;
  return tx.Commit();
}

// One insert in a transaction of its own (or the caller's open one), as StepInsert.
template <typename... V>
Status InsertOne(Store &store, sqlite3 *db, const char *sql, int conflict, const char *what,
                 const std::string &exists, const V &...values) {
  Tx tx(store);
  if (!tx.began().ok()) return tx.began();
  Stmt q(db, sql);
  Status st = StepInsert(db, BindAll(q, values...), conflict, what, exists);
  if (!st.ok()) return st;
  return tx.Commit();
}

// The id of the row that the query finds by name.
Status LookupId(sqlite3 *db, const char *sql, const std::string &name, const char *what,
                const std::string &missing, int64_t *id) {
  Stmt q(db, sql);
  q.Bind(1, name);
  Status st = StepRow(db, q, what, missing);
  if (st.ok()) *id = q.Int(0);
  return st;
}

// Appends the first column of every row.
Status CollectTexts(sqlite3 *db, Stmt &q, const char *what, std::vector<std::string> *out) {
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back(q.Text(0));
  return rc == SQLITE_DONE ? Status{} : SqlFailure(db, what);
}

bool HasControl(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The smallest text above every text that begins with prefix (prefix ends in '/').
std::string PrefixEnd(const std::string &prefix) {
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

std::string ChildPrefix(const std::string &path) { return path == "/" ? "/" : path + "/"; }

// "/", "/a", "/a/b" for "/a/b"; empty segments are skipped, "." and ".." refused.
bool Ancestry(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  if (path.empty() || path[0] != '/') return false;
  out->push_back("/");
  std::string cur;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string seg = path.substr(i, j - i);
      if (seg == "." || seg == "..") return false;
      cur += "/" + seg;
      out->push_back(cur);
    }
    i = j;
  }
  return true;
}

bool Grants(const std::string &perms, const std::string &needed) {
  for (char c : needed)
    if (perms.find(c) == std::string::npos) return false;
  return true;
}

// The permissions that an ACL gives the subject, or false when no entry applies.
bool SelectEntry(const std::vector<AclEntry> &entries, const Subject &who, std::string *perms) {
  if (who.unauthenticated) {
    for (const auto &e : entries)
      if (e.kind == "unauthenticated") {
        *perms = e.perms;
        return true;
      }
    return false;
  }
  for (const auto &e : entries)
    if (e.kind == "user" && e.subject == who.user) {
      *perms = e.perms;
      return true;
    }
  bool any = false;
  std::string unionPerms;
  for (const auto &e : entries) {
    if (e.kind != "group") continue;
    for (const auto &g : who.groups)
      if (g == e.subject) {
        any = true;
        unionPerms += e.perms;
        break;
      }
  }
  if (any) {
    *perms = unionPerms;
    return true;
  }
  for (const auto &e : entries)
    if (e.kind == "any-other") {
      *perms = e.perms;
      return true;
    }
  return false;
}

}  // namespace

void SetStoreClock(StoreClock clock) {
  gClock.store(clock ? clock : &SystemTime, std::memory_order_relaxed);
}

PasswordRule CheckPasswordRules(const std::string &user, const std::string &pw) {
  if (pw.size() < 8) return PasswordRule::TooShort;
  bool nonAlpha = false;
  for (size_t i = 0; i < pw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(pw[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')
      return PasswordRule::Spaces;
    if (i >= 2 && pw[i] == pw[i - 1] && pw[i] == pw[i - 2]) return PasswordRule::Repeats;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) nonAlpha = true;
  }
  if (!nonAlpha) return PasswordRule::AlphaOnly;
  if (!user.empty() && pw.find(user) != std::string::npos) return PasswordRule::HasName;
  return PasswordRule::Ok;
}

const char *PasswordRuleText(PasswordRule rule) {
  switch (rule) {
    case PasswordRule::Ok: return "the password is acceptable";
    case PasswordRule::TooShort: return "the password is shorter than 8 characters";
    case PasswordRule::Repeats: return "the password repeats a character three times";
    case PasswordRule::AlphaOnly: return "the password needs a character that is not a letter";
    case PasswordRule::Spaces: return "the password may not contain white space";
    case PasswordRule::HasName: return "the password may not contain the user name";
  }
  return "the password is not acceptable";
}

const char *DummyHash(const std::string &method) {
  return method == "sha512" ? kDummySha512Hash : kDummyHash;
}

std::string DefaultStorePath() {
  const char *env = getenv("KESTRANE_POLICY_STORE");
  if (env && *env) return env;
  return "/var/lib/kestrane/policy.db";
}

bool ValidName(const std::string &name) {
  if (name.empty() || name.size() > kMaxNameLength || HasControl(name)) return false;
  return name.front() != ' ' && name.back() != ' ';
}

bool ValidAclName(const std::string &name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool ValidObjectPath(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxPathLength || HasControl(path))
    return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

bool ValidPermissions(const std::string &perms) {
  for (size_t i = 0; i < perms.size(); ++i) {
    if (!strchr(kPermissionLetters, perms[i]) || perms[i] == '\0') return false;
    if (perms.find(perms[i]) != i) return false;
  }
  return true;
}

bool ValidObjectType(int type) { return type >= 0 && type <= 17; }

bool WildcardMatch(const char *p, const char *t) {
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*t) {
    if (*p == '*') {
      star = p++;
      resume = t;
    } else if (*p == '?' || *p == *t) {
      ++p;
      ++t;
    } else if (star) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

Status Store::Open(const std::string &path, std::unique_ptr<Store> *out) {
  return OpenAt(path, false, nullptr, out);
}

Status Store::OpenSame(const std::string &path, uint64_t device, uint64_t inode,
                       std::unique_ptr<Store> *out) {
  const FileId same{device, inode};
  return OpenAt(path, false, &same, out);
}

Status Store::OpenOrCreate(const std::string &path, std::unique_ptr<Store> *out) {
  return OpenAt(path, true, nullptr, out);
}

namespace {

Status ReplacedStore(const std::string &path) {
  return Status::Fail(Rc::Replaced, "the policy store " + path +
                                        " is another file than the one this process opened"
                                        " (a file was put in its place)");
}

bool SameFile(const struct stat &st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace

Status Store::OpenAt(const std::string &path, bool create, const FileId *same,
                     std::unique_ptr<Store> *out) {
  out->reset();
  if (path.empty()) return Status::Fail(Rc::Invalid, "no policy store path");
  if (create) {
    // The store holds password hashes: it is created for its owner alone. The descriptor
    // closed here names a file that did not exist a moment ago, so no connection of this
    // process holds a lock on it that the close could drop.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
    else if (errno != EEXIST)
      return Status::Fail(Rc::Io, "cannot create the policy store " + path + ": " + strerror(errno));
  }
  // By name, never by a descriptor (see Open).
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Status::Fail(Rc::NotFound, "the policy store " + path + " does not exist");
    return Status::Fail(Rc::Io, "cannot open the policy store " + path + ": " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return Status::Fail(Rc::Io, "the policy store " + path + " is not a regular file");
  if (same != nullptr && !SameFile(st, same->device, same->inode)) return ReplacedStore(path);

  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  // Taken before SQLite opens it: a file put in its place meanwhile is seen as a replacement
  // at the next check, never the other way round.
  s->fileDevice_ = static_cast<uint64_t>(st.st_dev);
  s->fileInode_ = static_cast<uint64_t>(st.st_ino);
  int rc = sqlite3_open_v2(path.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc);
    return Status::Fail(Rc::Io, "cannot open the policy store " + path + ": " + msg);
  }
  // A file renamed in between the look above and SQLite's open: nothing of it is read yet,
  // and closing this connection touches no other's locks (SQLite keeps the descriptor of a
  // file that other connections lock open until they close).
  if (same != nullptr && (lstat(path.c_str(), &st) != 0 || !SameFile(st, same->device, same->inode)))
    return ReplacedStore(path);
  s->stmts_ = new (std::nothrow) StmtCache(s->db_);
  if (s->stmts_ == nullptr) return Status::Fail(Rc::Io, "cannot open the policy store " + path + ": no memory");
  sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(s->db_, 1);
  Status init = s->Init(create);
  if (!init.ok()) return init;
  *out = std::move(s);
  return Status{};
}

Store::~Store() {
  if (txDepth_ > 0) Rollback();
  delete stmts_;
  sqlite3_close_v2(db_);
}

Status Store::SqlError(const char *what) { return SqlFailure(db_, what); }

Status Store::Exec(const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Status::Fail(Rc::Io, "policy store: " + msg);
  }
  return Status{};
}

Status Store::Init(bool create) {
  Status st = Exec("PRAGMA foreign_keys = ON");
  if (!st.ok()) return st;
  int tables = 0;
  {
    Stmt q(stmts_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    int rc = q.Step();
    const int primary = sqlite3_extended_errcode(db_) & 0xff;
    // A store in WAL mode is read through its -wal and -shm files, which a read-only
    // folder cannot hold: that is no foreign file, and is said as what it is.
    if (rc != SQLITE_ROW && (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY))
      return Status::Fail(Rc::Io, "cannot read the policy store " + path_ +
                                      ": it needs its files " + path_ + "-wal and " + path_ +
                                      "-shm, which cannot be made (is its folder read-only?): " +
                                      sqlite3_errmsg(db_));
    if (rc != SQLITE_ROW)
      return Status::Fail(Rc::Io, "the file " + path_ + " is not a policy store: " +
                                      sqlite3_errmsg(db_));
    tables = static_cast<int>(q.Int(0));
  }
  if (tables == 0 && !create)
    return Status::Fail(Rc::Invalid, "the file " + path_ + " is not a policy store");
  if (tables == 0) {
    // WAL lets decisions read while a tool writes; a file system that cannot keep it
    // still works in the rollback journal mode.
    Exec("PRAGMA journal_mode = WAL");
    Tx tx(*this);
    if (!tx.began().ok()) return tx.began();
    for (const char *sql : kSchema) {
      st = Exec(sql);
      if (!st.ok()) return st;
    }
    st = tx.Commit();
    if (!st.ok()) return st;
  }
  Stmt v(stmts_, "SELECT value FROM meta WHERE key = 'schema_version'");
  if (v.Step() != SQLITE_ROW) return Status::Fail(Rc::Schema, "the policy store has no schema version");
  if (v.Text(0) != std::to_string(kSchemaVersion))
    return Status::Fail(Rc::Schema, "the policy store has schema version " + v.Text(0) +
                                        ", this program reads version " +
                                        std::to_string(kSchemaVersion));
  // A store made before the lockout existed gets its tables; older programs ignore them.
  {
    Stmt q(stmts_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                " AND name IN ('lockouts', 'guessed_names', 'password_checks')");
    if (q.Step() != SQLITE_ROW) return SqlError("policy store");
    tables = static_cast<int>(q.Int(0));
  }
  if (tables < 3) {
    Tx tx(*this);
    if (!tx.began().ok()) return tx.began();
    for (const char *sql : {kLockoutTable, kGuessedNamesTable, kChecksTable, kChecksIndex}) {
      st = Exec(sql);
      if (!st.ok()) return st;
    }
    return tx.Commit();
  }
  return Status{};
}

Status Store::Begin() {
  if (txDepth_ == 0) {
    Status st = Exec("BEGIN IMMEDIATE");
    if (!st.ok()) return st;
  }
  ++txDepth_;
  return Status{};
}

Status Store::Commit() {
  if (txDepth_ == 0) return Status::Fail(Rc::Io, "policy store: the transaction was rolled back");
  if (--txDepth_ > 0) return Status{};
  Status st = Exec("COMMIT");
  if (!st.ok()) Exec("ROLLBACK");
  return st;
}

void Store::Rollback() {
  if (txDepth_ > 0) {
    Exec("ROLLBACK");
    txDepth_ = 0;
  }
}

// ---- settings

std::string Store::GetSetting(const std::string &key, const std::string &fallback) {
  Stmt q(stmts_, "SELECT value FROM meta WHERE key = ?1");
  q.Bind(1, key);
  if (q.Step() == SQLITE_ROW) return q.Text(0);
  return fallback;
}

Status Store::SetSetting(const std::string &key, const std::string &value) {
  if (key.empty() || key == "schema_version" || HasControl(key) || HasControl(value))
    return Status::Fail(Rc::Invalid, "invalid setting '" + key + "'");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  Stmt q(stmts_, "INSERT INTO meta(key, value) VALUES(?1, ?2)"
              " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.Bind(1, key).Bind(2, value);
  if (q.Step() != SQLITE_DONE) return SqlError("setting");
  return tx.Commit();
}

// ---- users

Status Store::HashPassword(const std::string &password, std::string *hash) {
  if (password.empty()) return Status::Fail(Rc::Invalid, "the password is empty");
  if (password.size() > kMaxPasswordLength || password.find('\0') != std::string::npos)
    return Status::Fail(Rc::Invalid, "the password is too long");
  std::string method = GetSetting("password-hash", "yescrypt");
  const char *prefix = nullptr;
  if (method == "yescrypt") prefix = "$y$";
  else if (method == "sha512") prefix = "$6$";
  else return Status::Fail(Rc::Invalid, "unknown password-hash setting '" + method + "'");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting))
    return Status::Fail(Rc::Io, std::string("cannot make a password salt: ") + strerror(errno));
  std::unique_ptr<crypt_data> data(new crypt_data());
  memset(data.get(), 0, sizeof *data);
  const char *h = crypt_r(password.c_str(), setting, data.get());
  if (!h || h[0] == '*') return Status::Fail(Rc::Io, "cannot hash the password");
  *hash = h;
  explicit_bzero(data.get(), sizeof *data);
  return Status{};
}

Status Store::UserId(const std::string &name, int64_t *id) {
  return LookupId(db_, "SELECT id FROM users WHERE name = ?1", name, "user lookup",
                  "user '" + name + "' does not exist", id);
}

Status Store::CreateUser(const std::string &name, const std::string &password, bool isAdmin,
                         bool isServer) {
  if (!ValidName(name) || name == "any-other" || name == "unauthenticated")
    return Status::Fail(Rc::Invalid, "invalid user name '" + name + "'");
  std::string hash;
  Status st = HashPassword(password, &hash);
  if (!st.ok()) return st;
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  Stmt q(stmts_, "INSERT INTO users(name, pwhash, is_admin, is_server) VALUES(?1, ?2, ?3, ?4)");
  q.Bind(1, name).Bind(2, hash).Bind(3, int64_t{isAdmin}).Bind(4, int64_t{isServer});
  st = StepInsert(db_, q, SQLITE_CONSTRAINT_UNIQUE, "user create",
                  "user '" + name + "' already exists");
  if (!st.ok()) return st;
  return tx.Commit();
}

Status Store::DeleteUser(const std::string &name) {
  return ChangeOne(*this, db_, "DELETE FROM users WHERE name = ?1", "user delete",
                   "user '" + name + "' does not exist", name);
}

Status Store::SetPassword(const std::string &name, const std::string &password) {
  std::string hash;
  Status st = HashPassword(password, &hash);
  if (!st.ok()) return st;
  return ChangeOne(*this, db_, "UPDATE users SET pwhash = ?2, pw_expired = 0 WHERE name = ?1",
                   "password change", "user '" + name + "' does not exist", name, hash);
}

Status Store::SetUserFlag(const std::string &name, UserFlag flag, bool value) {
  const char *sql = nullptr;
  switch (flag) {
    case UserFlag::Admin: sql = "UPDATE users SET is_admin = ?2 WHERE name = ?1"; break;
    case UserFlag::Disabled: sql = "UPDATE users SET disabled = ?2 WHERE name = ?1"; break;
    case UserFlag::Locked: sql = "UPDATE users SET locked = ?2 WHERE name = ?1"; break;
    case UserFlag::PasswordExpired: sql = "UPDATE users SET pw_expired = ?2 WHERE name = ?1"; break;
    case UserFlag::TimeOfDayDenied: sql = "UPDATE users SET tod_denied = ?2 WHERE name = ?1"; break;
  }
  if (flag != UserFlag::Locked || value)
    return ChangeOne(*this, db_, sql, "user modify", "user '" + name + "' does not exist", name,
                     int64_t{value});
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  Stmt q(stmts_, sql);
  q.Bind(1, name).Bind(2, int64_t{0});
  Status st = StepChanged(db_, q, "user modify", "user '" + name + "' does not exist");
  if (!st.ok()) return st;
  Stmt d(stmts_, "DELETE FROM lockouts WHERE user_id = (SELECT id FROM users WHERE name = ?1)");
  d.Bind(1, name);
  if (d.Step() != SQLITE_DONE) return SqlError("user modify");
  return tx.Commit();
}

Status Store::SetUserDn(const std::string &name, const std::string &dn) {
  if (dn.size() > kMaxPathLength || HasControl(dn))
    return Status::Fail(Rc::Invalid, "invalid distinguished name");
  return ChangeOne(*this, db_, "UPDATE users SET dn = ?2 WHERE name = ?1", "user modify",
                   "user '" + name + "' does not exist", name, dn);
}

Status Store::GetUser(const std::string &name, UserRecord *out) {
  Stmt q(stmts_, "SELECT u.name, u.dn, u.is_admin, u.is_server, u.disabled, u.locked,"
              " u.pw_expired, u.tod_denied, coalesce(l.locked_until, 0)"
              " FROM users u LEFT JOIN lockouts l ON l.user_id = u.id WHERE u.name = ?1");
  q.Bind(1, name);
  Status st = StepRow(db_, q, "user lookup", "user '" + name + "' does not exist");
  if (!st.ok()) return st;
  out->name = q.Text(0);
  out->dn = q.Text(1);
  out->isAdmin = q.Int(2) != 0;
  out->isServer = q.Int(3) != 0;
  out->disabled = q.Int(4) != 0;
  out->locked = q.Int(5) != 0;
  out->passwordExpired = q.Int(6) != 0;
  out->timeOfDayDenied = q.Int(7) != 0;
  out->lockedUntil = q.Int(8) > Now() ? q.Int(8) : 0;
  return Status{};
}

Status Store::ListUsers(const std::string &pattern, size_t max, std::vector<std::string> *out) {
  out->clear();
  Stmt q(stmts_, "SELECT name FROM users ORDER BY name");
  while (out->size() < max) {
    int rc = q.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError("user list");
    std::string n = q.Text(0);
    if (WildcardMatch(pattern.c_str(), n.c_str())) out->push_back(n);
  }
  return Status{};
}

Status Store::VerifyPassword(const std::string &name, const std::string &password,
                             PasswordCheck *result, UserRecord *user) {
  *result = PasswordCheck::Rejected;
  std::string stored;
  bool known = false;
  {
    Stmt q(stmts_, "SELECT pwhash FROM users WHERE name = ?1");
    q.Bind(1, name);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      stored = q.Text(0);
      known = true;
    } else if (rc != SQLITE_DONE) {
      return SqlError("password check");
    }
  }
  if (password.empty() || password.size() > kMaxPasswordLength) return Status{};
  std::unique_ptr<crypt_data> data(new crypt_data());
  memset(data.get(), 0, sizeof *data);
  const char *setting = known ? stored.c_str() : DummyHash(GetSetting("password-hash", "yescrypt"));
  JournalCheck('+', name);
  const char *h = crypt_r(password.c_str(), setting, data.get());
  JournalCheck('-', name);
  bool match = false;
  if (known && h && h[0] != '*') {
    size_t hl = strlen(h);
    size_t n = hl > stored.size() ? hl : stored.size();
    unsigned char diff = static_cast<unsigned char>(hl != stored.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char a = i < hl ? static_cast<unsigned char>(h[i]) : 0;
      unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
      diff |= static_cast<unsigned char>(a ^ b);
    }
    match = diff == 0;
  }
  explicit_bzero(data.get(), sizeof *data);
  if (!match) return Status{};
  if (user) {
    Status st = GetUser(name, user);
    if (!st.ok()) return st;
  }
  *result = PasswordCheck::Accepted;
  return Status{};
}

// Settings that are not a number in range count as unset.
static int64_t SettingNumber(Store &store, const char *key, int64_t fallback, int64_t max) {
  std::string text = store.GetSetting(key, "");
  if (text.empty() || text.size() > 12) return fallback;
  char *end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (*end || v < 0 || v > max) return fallback;
  return v;
}

Status Store::Authenticate(const std::string &name, const std::string &password,
                           PasswordCheck *result, UserRecord *user) {
  *result = PasswordCheck::Rejected;
  // No account has an empty name: it is answered as a wrong password, never counted or
  // locked, so that no one can lock it for everyone whose login form sends no name.
  if (name.empty()) return Status{};
  const int64_t attempts =
      SettingNumber(*this, kLockoutAttemptsKey, kDefaultLockoutAttempts, kMaxLockoutAttempts);
  int64_t check = 0;  // this check's row while it is being made
  if (attempts > 0) {
    // The check is recorded before the password is hashed, so that no more than the limit
    // are ever made, however many arrive at once. One that finds the limit's number already
    // counted (wrong in a row, and being made) is refused at once as a wrong password is,
    // unchecked and uncounted: nothing waits for the others.
    bool locked = false;
    Status st = BeginCheck(name, attempts, &locked, &check);
    if (!st.ok()) return st;
    if (locked) {
      // Every password is refused while the lock lasts, the right one too, so that guessing
      // on during the lock learns nothing.
      *result = PasswordCheck::Locked;
      return Status{};
    }
    if (check == 0) return Status{};
  }
  UserRecord found;
  Status st = VerifyPassword(name, password, result, &found);
  if (check != 0) {
    // Only an answered wrong password counts; a check that failed is only taken back.
    Status ended = EndCheck(name, attempts, check, st.ok(), *result == PasswordCheck::Accepted);
    if (st.ok()) st = ended;
  }
  if (!st.ok()) {
    *result = PasswordCheck::Rejected;
    return st;
  }
  if (*result == PasswordCheck::Accepted && user) *user = found;
  return Status{};
}

Status Store::LiveChecks(const std::string &name, int64_t *running) {
  *running = 0;
  std::vector<std::string> ended;
  {
    Stmt q(stmts_, "SELECT owner, count(*) FROM password_checks WHERE name = ?1 GROUP BY owner");
    q.Bind(1, name);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      if (OwnerRuns(q.Text(0))) *running += q.Int(1);
      else ended.push_back(q.Text(0));
    }
    if (rc != SQLITE_DONE) return SqlError("password check");
  }
  // Checks of a process that ended were cut short: they go, whatever name they were for.
  for (const std::string &owner : ended) {
    Stmt d(stmts_, "DELETE FROM password_checks WHERE owner = ?1");
    d.Bind(1, owner);
    if (d.Step() != SQLITE_DONE) return SqlError("password check");
  }
  return Status{};
}

Status Store::LockoutCount(const std::string &name, int64_t *uid, int64_t *failures,
                           int64_t *until) {
  *uid = 0;
  *failures = *until = 0;
  Status st = UserId(name, uid);
  if (!st.ok() && st.rc != Rc::NotFound) return st;
  const bool known = st.ok();
  Stmt q(stmts_, known ? "SELECT failures, locked_until FROM lockouts WHERE user_id = ?1"
                       : "SELECT failures, locked_until FROM guessed_names WHERE name = ?1");
  if (known) q.Bind(1, *uid);
  else q.Bind(1, name);
  int rc = q.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError("password check");
  if (rc == SQLITE_ROW) {
    *failures = q.Int(0);
    *until = q.Int(1);
  }
  // A lock that has run out starts a new count.
  if (*until > 0 && *until <= Now()) *failures = *until = 0;
  return Status{};
}

Status Store::BeginCheck(const std::string &name, int64_t attempts, bool *locked,
                         int64_t *check) {
  *locked = false;
  *check = 0;
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t uid = 0, failures = 0, until = 0, running = 0;
  Status st = LockoutCount(name, &uid, &failures, &until);
  if (!st.ok()) return st;
  if (until > 0) {
    *locked = true;
    return Status{};
  }
  st = LiveChecks(name, &running);
  if (!st.ok()) return st;
  if (failures + running < attempts) {
    Stmt w(stmts_, "INSERT INTO password_checks(name, owner) VALUES(?1, ?2)");
    w.Bind(1, name).Bind(2, ProcessOwner().text);
    if (w.Step() != SQLITE_DONE) return SqlError("password check");
    *check = sqlite3_last_insert_rowid(db_);
  }
  return tx.Commit();
}

Status Store::EndCheck(const std::string &name, int64_t attempts, int64_t check, bool answered,
                       bool accepted) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  Stmt d(stmts_, "DELETE FROM password_checks WHERE id = ?1");
  d.Bind(1, check);
  if (d.Step() != SQLITE_DONE) return SqlError("password check");
  if (answered && accepted) {
    // A login that succeeds starts the count again.
    Stmt r(stmts_, "DELETE FROM lockouts WHERE user_id = (SELECT id FROM users WHERE name = ?1)");
    r.Bind(1, name);
    if (r.Step() != SQLITE_DONE) return SqlError("password check");
  } else if (answered) {
    Status st = CountFailure(name, attempts);
    if (!st.ok()) return st;
  }
  return tx.Commit();
}

Status Store::CountFailure(const std::string &name, int64_t attempts) {
  int64_t uid = 0, failures = 0, until = 0;
  Status st = LockoutCount(name, &uid, &failures, &until);
  if (!st.ok()) return st;
  if (until > 0) return Status{};  // a lock set meanwhile stays as it is
  const int64_t now = Now();
  // The wrong password that reaches the limit locks.
  if (++failures >= attempts) {
    failures = 0;
    until = now + SettingNumber(*this, kLockoutSecondsKey, kDefaultLockoutSeconds, kMaxLockoutSeconds);
  }
  if (uid != 0) {
    Stmt w(stmts_, "INSERT INTO lockouts(user_id, failures, locked_until) VALUES(?1, ?2, ?3)"
                " ON CONFLICT(user_id) DO UPDATE SET failures = ?2, locked_until = ?3");
    w.Bind(1, uid).Bind(2, failures).Bind(3, until);
    if (w.Step() != SQLITE_DONE) return SqlError("password check");
    return Status{};
  }
  // Room for the name: what is oldest goes, so that any number of names costs bounded room.
  Stmt n(stmts_, "SELECT count(*) FROM guessed_names");
  if (n.Step() != SQLITE_ROW) return SqlError("password check");
  if (n.Int(0) >= kMaxGuessedNames) {
    Stmt d(stmts_, "DELETE FROM guessed_names WHERE name IN (SELECT name FROM guessed_names"
                " WHERE name <> ?1 ORDER BY seen LIMIT ?2)");
    d.Bind(1, name).Bind(2, n.Int(0) - kMaxGuessedNames + 1);
    if (d.Step() != SQLITE_DONE) return SqlError("password check");
  }
  Stmt w(stmts_, "INSERT INTO guessed_names(name, failures, locked_until, seen)"
              " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(name) DO UPDATE SET"
              " failures = ?2, locked_until = ?3, seen = ?4");
  w.Bind(1, name).Bind(2, failures).Bind(3, until).Bind(4, now);
  if (w.Step() != SQLITE_DONE) return SqlError("password check");
  return Status{};
}

Status Store::AccountStamp(const std::string &name, uint64_t *stamp) {
  *stamp = 0;
  Stmt q(stmts_, "SELECT u.pwhash, u.disabled, u.locked, u.pw_expired, u.tod_denied,"
              " coalesce(l.locked_until, 0), u.dn FROM users u LEFT JOIN lockouts l"
              " ON l.user_id = u.id WHERE u.name = ?1");
  q.Bind(1, name);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return Status{};
  if (rc != SQLITE_ROW) return SqlError("account check");
  if (q.Int(1) != 0 || q.Int(2) != 0 || q.Int(5) > Now()) return Status{};
  // FNV-1a over the hash, the flags, the DN and the groups that credentials carry; 0 is kept
  // for "may not log in".
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](const std::string &text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xff) * 1099511628211ULL;  // no two lists of texts mix alike
  };
  mix(q.Text(0));
  mix(q.Int(3) != 0 ? "expired" : "");
  mix(q.Int(4) != 0 ? "time-of-day" : "");
  mix(q.Text(6));
  Stmt g(stmts_, "SELECT g.name FROM members m JOIN policy_groups g ON g.id = m.group_id"
              " JOIN users u ON u.id = m.user_id WHERE u.name = ?1 ORDER BY g.name");
  g.Bind(1, name);
  while ((rc = g.Step()) == SQLITE_ROW) mix(g.Text(0));
  if (rc != SQLITE_DONE) return SqlError("account check");
  *stamp = h == 0 ? 1 : h;
  return Status{};
}

Status Store::CheckAdmin(const std::string &id, const std::string &password) {
  PasswordCheck pc;
  UserRecord u;
  Status st = VerifyPassword(id, password, &pc, &u);
  if (!st.ok()) return st;
  if (pc != PasswordCheck::Accepted || !u.isAdmin || u.disabled || u.locked)
    return Status::Fail(Rc::Denied, "authentication of the administrator '" + id + "' failed");
  return Status{};
}

Status Store::IsAdmin(const std::string &id) {
  UserRecord u;
  Status st = GetUser(id, &u);
  if (st.rc == Rc::NotFound || (st.ok() && (!u.isAdmin || u.disabled || u.locked)))
    return Status::Fail(Rc::Denied, "'" + id + "' is no longer an administrator");
  return st;
}

Status Store::CountAdmins(int *count) {
  Stmt q(stmts_, "SELECT count(*) FROM users WHERE is_admin = 1");
  if (q.Step() != SQLITE_ROW) return SqlError("administrator count");
  *count = static_cast<int>(q.Int(0));
  return Status{};
}

// ---- groups

Status Store::GroupId(const std::string &name, int64_t *id) {
  return LookupId(db_, "SELECT id FROM policy_groups WHERE name = ?1", name, "group lookup",
                  "group '" + name + "' does not exist", id);
}

Status Store::CreateGroup(const std::string &name) {
  if (!ValidName(name)) return Status::Fail(Rc::Invalid, "invalid group name '" + name + "'");
  return InsertOne(*this, db_, "INSERT INTO policy_groups(name) VALUES(?1)",
                   SQLITE_CONSTRAINT_UNIQUE, "group create", "group '" + name + "' already exists",
                   name);
}

Status Store::DeleteGroup(const std::string &name) {
  return ChangeOne(*this, db_, "DELETE FROM policy_groups WHERE name = ?1", "group delete",
                   "group '" + name + "' does not exist", name);
}

Status Store::AddMember(const std::string &group, const std::string &user) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t gid, uid;
  Status st = GroupId(group, &gid);
  if (!st.ok()) return st;
  st = UserId(user, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "INSERT INTO members(group_id, user_id) VALUES(?1, ?2)");
  q.Bind(1, gid).Bind(2, uid);
  st = StepInsert(db_, q, SQLITE_CONSTRAINT_PRIMARYKEY, "group modify",
                  "'" + user + "' is already a member of '" + group + "'");
  if (!st.ok()) return st;
  return tx.Commit();
}

Status Store::RemoveMember(const std::string &group, const std::string &user) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t gid, uid;
  Status st = GroupId(group, &gid);
  if (!st.ok()) return st;
  st = UserId(user, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "DELETE FROM members WHERE group_id = ?1 AND user_id = ?2");
  q.Bind(1, gid).Bind(2, uid);
  st = StepChanged(db_, q, "group modify", "'" + user + "' is not a member of '" + group + "'");
  if (!st.ok()) return st;
  return tx.Commit();
}

Status Store::ListGroups(std::vector<std::string> *out) {
  out->clear();
  Stmt q(stmts_, "SELECT name FROM policy_groups ORDER BY name");
  return CollectTexts(db_, q, "group list", out);
}

Status Store::GroupMembers(const std::string &group, std::vector<std::string> *out) {
  out->clear();
  int64_t gid;
  Status st = GroupId(group, &gid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "SELECT u.name FROM members m JOIN users u ON u.id = m.user_id"
              " WHERE m.group_id = ?1 ORDER BY u.name");
  q.Bind(1, gid);
  return CollectTexts(db_, q, "group show", out);
}

Status Store::UserGroups(const std::string &user, std::vector<std::string> *out) {
  out->clear();
  int64_t uid;
  Status st = UserId(user, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "SELECT g.name FROM members m JOIN policy_groups g ON g.id = m.group_id"
              " WHERE m.user_id = ?1 ORDER BY g.name");
  q.Bind(1, uid);
  return CollectTexts(db_, q, "user groups", out);
}

// ---- attributes

Status Store::AddAttribute(const std::string &user, const std::string &name,
                           const std::string &value) {
  if (!ValidAclName(name) || HasControl(value) || value.size() > kMaxPathLength)
    return Status::Fail(Rc::Invalid, "invalid attribute '" + name + "'");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t uid;
  Status st = UserId(user, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "INSERT INTO attributes(user_id, name, value) VALUES(?1, ?2, ?3)");
  q.Bind(1, uid).Bind(2, name).Bind(3, value);
  if (q.Step() != SQLITE_DONE) return SqlError("attribute add");
  return tx.Commit();
}

Status Store::UserAttributes(const std::string &user,
                             std::vector<std::pair<std::string, std::string>> *out) {
  out->clear();
  int64_t uid;
  Status st = UserId(user, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "SELECT name, value FROM attributes WHERE user_id = ?1 ORDER BY id");
  q.Bind(1, uid);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->emplace_back(q.Text(0), q.Text(1));
  return rc == SQLITE_DONE ? Status{} : SqlError("attribute list");
}

// ---- object spaces and objects

Status Store::CreateObjectSpace(const std::string &root, const std::string &name, int type,
                                const std::string &description) {
  if (!ValidObjectPath(root)) return Status::Fail(Rc::Invalid, "invalid object space root '" + root + "'");
  if (!ValidObjectType(type)) return Status::Fail(Rc::Invalid, "invalid object type " + std::to_string(type));
  if (HasControl(name) || HasControl(description) || description.size() > kMaxPathLength)
    return Status::Fail(Rc::Invalid, "invalid object space name or description");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  std::vector<ObjectSpaceRecord> spaces;
  Status st = ListObjectSpaces(&spaces);
  if (!st.ok()) return st;
  for (const auto &s : spaces) {
    if (s.root == root) return Status::Fail(Rc::Exists, "object space '" + root + "' already exists");
    std::string a = ChildPrefix(s.root), b = ChildPrefix(root);
    if (root.compare(0, a.size(), a) == 0 || s.root.compare(0, b.size(), b) == 0)
      return Status::Fail(Rc::Exists, "object space '" + root + "' overlaps '" + s.root + "'");
  }
  Stmt q(stmts_, "INSERT INTO objectspaces(root, name, type, description) VALUES(?1, ?2, ?3, ?4)");
  q.Bind(1, root).Bind(2, name).Bind(3, int64_t{type}).Bind(4, description);
  if (q.Step() != SQLITE_DONE) return SqlError("object space create");
  Stmt o(stmts_, "INSERT OR IGNORE INTO objects(path, type, description) VALUES(?1, ?2, ?3)");
  o.Bind(1, root).Bind(2, int64_t{type}).Bind(3, description);
  if (o.Step() != SQLITE_DONE) return SqlError("object space create");
  return tx.Commit();
}

Status Store::ListObjectSpaces(std::vector<ObjectSpaceRecord> *out) {
  out->clear();
  Stmt q(stmts_, "SELECT root, name, type, description FROM objectspaces ORDER BY root");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    out->push_back(ObjectSpaceRecord{q.Text(0), q.Text(1), static_cast<int>(q.Int(2)), q.Text(3)});
  return rc == SQLITE_DONE ? Status{} : SqlError("object space list");
}

Status Store::ObjectSpaceOf(const std::string &path, bool *found) {
  *found = false;
  std::vector<ObjectSpaceRecord> spaces;
  Status st = ListObjectSpaces(&spaces);
  if (!st.ok()) return st;
  for (const auto &s : spaces) {
    std::string p = ChildPrefix(s.root);
    if (path == s.root || path.compare(0, p.size(), p) == 0) *found = true;
  }
  return Status{};
}

Status Store::CreateObject(const std::string &path, int type, const std::string &description) {
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  if (!ValidObjectType(type)) return Status::Fail(Rc::Invalid, "invalid object type " + std::to_string(type));
  if (HasControl(description) || description.size() > kMaxPathLength)
    return Status::Fail(Rc::Invalid, "invalid object description");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  bool inSpace;
  Status st = ObjectSpaceOf(path, &inSpace);
  if (!st.ok()) return st;
  if (!inSpace) return Status::Fail(Rc::NotFound, "no object space holds '" + path + "'");
  Stmt q(stmts_, "INSERT INTO objects(path, type, description) VALUES(?1, ?2, ?3)");
  q.Bind(1, path).Bind(2, int64_t{type}).Bind(3, description);
  st = StepInsert(db_, q, SQLITE_CONSTRAINT_PRIMARYKEY, "object create",
                  "protected object '" + path + "' already exists");
  if (!st.ok()) return st;
  return tx.Commit();
}

Status Store::GetObject(const std::string &path, ObjectRecord *out) {
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  *out = ObjectRecord{path, 0, "", false};
  Stmt q(stmts_, "SELECT type, description FROM objects WHERE path = ?1");
  q.Bind(1, path);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    out->type = static_cast<int>(q.Int(0));
    out->description = q.Text(1);
    out->stored = true;
  } else if (rc != SQLITE_DONE) {
    return SqlError("object get");
  }
  return Status{};
}

Status Store::SetObjectType(const std::string &path, int type) {
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  if (!ValidObjectType(type)) return Status::Fail(Rc::Invalid, "invalid object type " + std::to_string(type));
  return ChangeOne(*this, db_, "UPDATE objects SET type = ?2 WHERE path = ?1", "object modify",
                   "protected object '" + path + "' does not exist", path, int64_t{type});
}

Status Store::DeleteObject(const std::string &path) {
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  {
    Stmt s(stmts_, "SELECT 1 FROM objectspaces WHERE root = ?1");
    s.Bind(1, path);
    if (s.Step() == SQLITE_ROW)
      return Status::Fail(Rc::InUse, "'" + path + "' is the root of an object space");
  }
  std::string prefix = ChildPrefix(path);
  {
    Stmt c(stmts_, "SELECT 1 FROM objects WHERE path >= ?1 AND path < ?2 LIMIT 1");
    c.Bind(1, prefix).Bind(2, PrefixEnd(prefix));
    int rc = c.Step();
    if (rc == SQLITE_ROW)
      return Status::Fail(Rc::NotEmpty, "protected object '" + path + "' has objects below it");
    if (rc != SQLITE_DONE) return SqlError("object delete");
  }
  Stmt d(stmts_, "DELETE FROM objects WHERE path = ?1");
  d.Bind(1, path);
  if (d.Step() != SQLITE_DONE) return SqlError("object delete");
  if (sqlite3_changes(db_) > 0) {
    // The object's ACL goes with it; a path that never held an object keeps its attachment.
    Stmt a(stmts_, "DELETE FROM attachments WHERE path = ?1");
    a.Bind(1, path);
    if (a.Step() != SQLITE_DONE) return SqlError("object delete");
  }
  return tx.Commit();
}

Status Store::ListChildren(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  std::string prefix = ChildPrefix(path);
  Stmt q(stmts_, "SELECT path FROM objects WHERE path >= ?1 AND path < ?2 ORDER BY path");
  q.Bind(1, prefix).Bind(2, PrefixEnd(prefix));
  std::set<std::string> names;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    std::string p = q.Text(0);
    if (p.size() <= prefix.size()) continue;
    size_t end = p.find('/', prefix.size());
    names.insert(p.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size()));
  }
  if (rc != SQLITE_DONE) return SqlError("object list");
  out->assign(names.begin(), names.end());
  return Status{};
}

Status Store::ListObjects(std::vector<ObjectRecord> *out) {
  out->clear();
  Stmt q(stmts_, "SELECT path, type, description FROM objects ORDER BY path");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    out->push_back(ObjectRecord{q.Text(0), static_cast<int>(q.Int(1)), q.Text(2), true});
  return rc == SQLITE_DONE ? Status{} : SqlError("object list");
}

// ---- ACLs

Status Store::AclId(const std::string &name, int64_t *id) {
  return LookupId(db_, "SELECT id FROM acls WHERE name = ?1", name, "ACL lookup",
                  "ACL '" + name + "' does not exist", id);
}

Status Store::CreateAcl(const std::string &name) {
  if (!ValidAclName(name)) return Status::Fail(Rc::Invalid, "invalid ACL name '" + name + "'");
  return InsertOne(*this, db_, "INSERT INTO acls(name) VALUES(?1)", SQLITE_CONSTRAINT_UNIQUE,
                   "ACL create", "ACL '" + name + "' already exists", name);
}

Status Store::DeleteAcl(const std::string &name) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t id;
  Status st = AclId(name, &id);
  if (!st.ok()) return st;
  {
    Stmt a(stmts_, "SELECT path FROM attachments WHERE acl_id = ?1 ORDER BY path LIMIT 1");
    a.Bind(1, id);
    if (a.Step() == SQLITE_ROW)
      return Status::Fail(Rc::InUse, "ACL '" + name + "' is attached to '" + a.Text(0) + "'");
  }
  Stmt d(stmts_, "DELETE FROM acls WHERE id = ?1");
  d.Bind(1, id);
  if (d.Step() != SQLITE_DONE) return SqlError("ACL delete");
  return tx.Commit();
}

Status Store::SetAclEntry(const std::string &acl, const AclEntry &entry) {
  bool named = entry.kind == "user" || entry.kind == "group";
  bool fixed = entry.kind == "any-other" || entry.kind == "unauthenticated";
  if (!named && !fixed) return Status::Fail(Rc::Invalid, "invalid ACL entry type '" + entry.kind + "'");
  if (named ? !ValidName(entry.subject) : !entry.subject.empty())
    return Status::Fail(Rc::Invalid, "invalid ACL entry name '" + entry.subject + "'");
  if (!ValidPermissions(entry.perms))
    return Status::Fail(Rc::Invalid, "invalid permissions '" + entry.perms + "'");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t id;
  Status st = AclId(acl, &id);
  if (!st.ok()) return st;
  if (entry.kind == "user") {
    int64_t uid;
    st = UserId(entry.subject, &uid);
    if (!st.ok()) return st;
  } else if (entry.kind == "group") {
    int64_t gid;
    st = GroupId(entry.subject, &gid);
    if (!st.ok()) return st;
  }
  Stmt q(stmts_, "INSERT INTO acl_entries(acl_id, kind, subject, perms) VALUES(?1, ?2, ?3, ?4)"
              " ON CONFLICT(acl_id, kind, subject) DO UPDATE SET perms = excluded.perms");
  q.Bind(1, id).Bind(2, entry.kind).Bind(3, entry.subject).Bind(4, entry.perms);
  if (q.Step() != SQLITE_DONE) return SqlError("ACL modify");
  return tx.Commit();
}

Status Store::RemoveAclEntry(const std::string &acl, const std::string &kind,
                             const std::string &subject) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t id;
  Status st = AclId(acl, &id);
  if (!st.ok()) return st;
  Stmt q(stmts_, "DELETE FROM acl_entries WHERE acl_id = ?1 AND kind = ?2 AND subject = ?3");
  q.Bind(1, id).Bind(2, kind).Bind(3, subject);
  st = StepChanged(db_, q, "ACL modify", "ACL '" + acl + "' has no such entry");
  if (!st.ok()) return st;
  return tx.Commit();
}

Status Store::GetAcl(const std::string &name, AclRecord *out) {
  int64_t id;
  Status st = AclId(name, &id);
  if (!st.ok()) return st;
  out->name = name;
  out->entries.clear();
  out->attachedTo.clear();
  Stmt e(stmts_, "SELECT kind, subject, perms FROM acl_entries WHERE acl_id = ?1"
              " ORDER BY CASE kind WHEN 'any-other' THEN 0 WHEN 'unauthenticated' THEN 1"
              " WHEN 'group' THEN 2 ELSE 3 END, subject");
  e.Bind(1, id);
  int rc;
  while ((rc = e.Step()) == SQLITE_ROW) out->entries.push_back(AclEntry{e.Text(0), e.Text(1), e.Text(2)});
  if (rc != SQLITE_DONE) return SqlError("ACL show");
  Stmt a(stmts_, "SELECT path FROM attachments WHERE acl_id = ?1 ORDER BY path");
  a.Bind(1, id);
  return CollectTexts(db_, a, "ACL show", &out->attachedTo);
}

Status Store::ListAcls(std::vector<std::string> *out) {
  out->clear();
  Stmt q(stmts_, "SELECT name FROM acls ORDER BY name");
  return CollectTexts(db_, q, "ACL list", out);
}

Status Store::Attach(const std::string &path, const std::string &acl) {
  if (!ValidObjectPath(path)) return Status::Fail(Rc::Invalid, "invalid object name '" + path + "'");
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  int64_t id;
  Status st = AclId(acl, &id);
  if (!st.ok()) return st;
  Stmt q(stmts_, "INSERT INTO attachments(path, acl_id) VALUES(?1, ?2)"
              " ON CONFLICT(path) DO UPDATE SET acl_id = excluded.acl_id");
  q.Bind(1, path).Bind(2, id);
  if (q.Step() != SQLITE_DONE) return SqlError("ACL attach");
  return tx.Commit();
}

Status Store::Detach(const std::string &path) {
  return ChangeOne(*this, db_, "DELETE FROM attachments WHERE path = ?1", "ACL detach",
                   "no ACL is attached to '" + path + "'", path);
}

Status Store::AttachedAcl(const std::string &path, std::string *acl) {
  acl->clear();
  Stmt q(stmts_, "SELECT a.name FROM attachments t JOIN acls a ON a.id = t.acl_id WHERE t.path = ?1");
  q.Bind(1, path);
  int rc = q.Step();
  if (rc == SQLITE_ROW) *acl = q.Text(0);
  else if (rc != SQLITE_DONE) return SqlError("ACL lookup");
  return Status{};
}

// A stable copy of the WAL index header, in words. A commit writes the header's second copy,
// then the first; a reader that finds both equal has the header a new read transaction would
// start from, so an unchanged header means an unchanged snapshot. Half-written or not yet
// built: false, and the caller asks SQLite.
bool Store::ReadWalHeader(uint64_t *out) {
  if (!walChecked_) {
    walChecked_ = true;
    // Only a connection in WAL mode has the index; mapping it in another mode would make one.
    Stmt m(stmts_, "PRAGMA journal_mode");
    if (m.Step() != SQLITE_ROW || m.Text(0) != "wal") return false;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
      return false;
    // Region 0 of the index, in SQLite's fixed region size; it stays mapped while the
    // connection is open in WAL mode, and no other connection can leave WAL mode meanwhile.
    void volatile *region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return false;
    walIndex_ = static_cast<const volatile unsigned char *>(region);
  }
  if (!walIndex_) return false;
  // Read in 8-byte words (the region is page-aligned and the header a multiple of 8) and
  // compared as they come: every decision reads both copies, and a byte at a time, or a copy
  // and a compare afterwards, cost more than the rest of the check.
  const volatile uint64_t *words = reinterpret_cast<const volatile uint64_t *>(walIndex_);
  for (size_t i = 0; i < kWalHeaderWords; i++) out[i] = words[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t differ = 0;
  for (size_t i = 0; i < kWalHeaderWords; i++) differ |= out[i] ^ words[kWalHeaderWords + i];
  constexpr size_t kIsInit = 12;  // set once the index has been built from the WAL
  return reinterpret_cast<const unsigned char *>(out)[kIsInit] != 0 && differ == 0;
}

Status Store::CurrentVersion(Version *out) {
  out->own = sqlite3_total_changes64(db_);
  // The header is read before data_version, so that a commit between the two leaves a
  // header that no longer matches, never a version older than its header.
  uint64_t header[kWalHeaderWords];
  const bool stable = txDepth_ == 0 && ReadWalHeader(header);
  if (stable && walKnown_) {
    uint64_t moved = 0;
    for (size_t i = 0; i < kWalHeaderWords; i++) moved |= header[i] ^ walHeader_[i];
    if (moved == 0) {
      out->others = walOthers_;
      return Status{};
    }
  }
  walKnown_ = false;
  // data_version moves only for commits of other connections; this connection's own writes
  // are counted by total_changes.
  Stmt q(stmts_, "PRAGMA data_version");
  if (q.Step() != SQLITE_ROW) return SqlError("store version");
  out->others = q.Int(0);
  if (stable) {
    memcpy(walHeader_, header, sizeof walHeader_);
    walOthers_ = out->others;
    walKnown_ = true;
  }
  return Status{};
}

bool Store::VersionMoved() {
  Version now;
  if (!CurrentVersion(&now).ok()) return true;
  const bool moved = !looked_ || !(now == lookedAt_);
  looked_ = true;
  lookedAt_ = now;
  return moved;
}

namespace {

// Bounds the memory of a connection's decisions; a full table starts again.
constexpr size_t kMaxDecisions = 4096;

// A key is built for every decision: each count is written as 8 raw bytes and each field
// after its length, into room sized once, so that a hit allocates nothing and calls little.
char *PutCount(char *at, uint64_t n) {
  std::memcpy(at, &n, sizeof n);
  return at + sizeof n;
}

char *PutField(char *at, std::string_view field) {
  at = PutCount(at, field.size());
  if (!field.empty()) std::memcpy(at, field.data(), field.size());
  return at + field.size();
}

}  // namespace

Status Store::Decide(const Subject &subject, std::string_view object,
                     std::string_view operation, bool *permitted) {
  *permitted = false;
  // Inside a transaction of this connection the tables may hold what is not committed yet.
  if (txDepth_ > 0)
    return DecideFromTables(subject, std::string(object), std::string(operation), permitted);
  Version now;
  Status st = CurrentVersion(&now);
  if (!st.ok()) return st;
  if (!(now == decisionsAt_)) {
    decisions_.clear();
    decisionsAt_ = now;
  }
  // Every field with its length, so that no two subjects share a key. The connection's own
  // buffer: a hit, the common case, then allocates nothing.
  std::string &key = decisionKey_;
  size_t size = 1 + 4 * sizeof(uint64_t) + subject.user.size() + object.size() + operation.size();
  for (const std::string &g : subject.groups) size += sizeof(uint64_t) + g.size();
  key.resize(size);
  char *at = &key[0];
  *at++ = subject.unauthenticated ? 'u' : 'a';
  at = PutField(at, subject.user);
  at = PutField(at, object);
  at = PutField(at, operation);
  at = PutCount(at, subject.groups.size());
  for (const std::string &g : subject.groups) at = PutField(at, g);
  auto hit = decisions_.find(key);
  if (hit != decisions_.end()) {
    *permitted = hit->second;
    return Status{};
  }
  st = DecideFromTables(subject, std::string(object), std::string(operation), permitted);
  if (!st.ok()) return st;
  // Kept only when nothing was committed while the tables were read.
  Version after;
  if (!CurrentVersion(&after).ok() || !(after == now)) return st;
  if (decisions_.size() >= kMaxDecisions) decisions_.clear();
  decisions_.emplace(key, *permitted);
  return st;
}

Status Store::DecideFromTables(const Subject &subject, const std::string &object,
                               const std::string &operation, bool *permitted) {
  *permitted = false;
  if (operation.empty() || !ValidPermissions(operation))
    return Status::Fail(Rc::Invalid, "unknown operation '" + operation + "'");
  std::vector<std::string> chain;
  if (!Ancestry(object, &chain)) {
    if (!object.empty() && object[0] == '/') return Status{};  // "." or "..": never granted
    return Status::Fail(Rc::Invalid, "invalid protected object name '" + object + "'");
  }
  // Per path of the chain: whether an ACL is attached, and what it grants the subject.
  struct Link {
    bool attached = false;
    bool applies = false;
    std::string perms;
  };
  std::vector<Link> links(chain.size());
  // One read transaction for the whole chain: each statement on its own would take and drop
  // the file's locks again, which costs more than the queries, and could see a change made
  // half way through the decision.
  struct ReadTx {
    StmtCache *cache;
    bool open = false;
    // A read transaction left open would keep this connection on its snapshot for good.
    ~ReadTx() {
      if (open && Stmt(cache, "COMMIT").Step() != SQLITE_DONE) Stmt(cache, "ROLLBACK").Step();
    }
  } read{stmts_};
  if (txDepth_ == 0) {
    Stmt begin(stmts_, "BEGIN");
    read.open = begin.Step() == SQLITE_DONE;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    Stmt q(stmts_, "SELECT acl_id FROM attachments WHERE path = ?1");
    q.Bind(1, chain[i]);
    int rc = q.Step();
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return SqlError("decision");
    int64_t aclId = q.Int(0);
    Stmt e(stmts_, "SELECT kind, subject, perms FROM acl_entries WHERE acl_id = ?1");
    e.Bind(1, aclId);
    std::vector<AclEntry> list;
    while ((rc = e.Step()) == SQLITE_ROW) list.push_back(AclEntry{e.Text(0), e.Text(1), e.Text(2)});
    if (rc != SQLITE_DONE) return SqlError("decision");
    links[i].attached = true;
    links[i].applies = SelectEntry(list, subject, &links[i].perms);
  }
  size_t nearest = chain.size();
  for (size_t i = chain.size(); i-- > 0;)
    if (links[i].attached) {
      nearest = i;
      break;
    }
  if (nearest == chain.size()) return Status{};  // no ACL anywhere above: denied
  if (!links[nearest].applies || !Grants(links[nearest].perms, operation)) return Status{};
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (links[i].attached && (!links[i].applies || !Grants(links[i].perms, "T"))) return Status{};
  *permitted = true;
  return Status{};
}

// ---- servers

Status Store::RegisterServer(const std::string &name, const std::string &password,
                             const std::string &admin, int port, const std::string &mode) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  {
    Stmt s(stmts_, "SELECT 1 FROM servers WHERE name = ?1");
    s.Bind(1, name);
    if (s.Step() == SQLITE_ROW) return Status::Fail(Rc::Exists, "server '" + name + "' is already registered");
  }
  Status st = CreateUser(name, password, false, true);
  if (!st.ok()) return st;
  int64_t uid;
  st = UserId(name, &uid);
  if (!st.ok()) return st;
  Stmt q(stmts_, "INSERT INTO servers(name, user_id, registered_by, port, mode) VALUES(?1, ?2, ?3, ?4, ?5)");
  q.Bind(1, name).Bind(2, uid).Bind(3, admin).Bind(4, int64_t{port}).Bind(5, mode);
  if (q.Step() != SQLITE_DONE) return SqlError("server registration");
  return tx.Commit();
}

Status Store::UnregisterServer(const std::string &name) {
  Tx tx(*this);
  if (!tx.began().ok()) return tx.began();
  Stmt s(stmts_, "SELECT user_id FROM servers WHERE name = ?1");
  s.Bind(1, name);
  Status st = StepRow(db_, s, "server lookup", "server '" + name + "' is not registered");
  if (!st.ok()) return st;
  int64_t uid = s.Int(0);
  // The server's principal goes too; its registration row follows by cascade.
  Stmt d(stmts_, "DELETE FROM users WHERE id = ?1");
  d.Bind(1, uid);
  if (d.Step() != SQLITE_DONE) return SqlError("server unregistration");
  return tx.Commit();
}

Status Store::GetServer(const std::string &name, ServerRecord *out) {
  Stmt q(stmts_, "SELECT name, registered_by, port, mode FROM servers WHERE name = ?1");
  q.Bind(1, name);
  Status st = StepRow(db_, q, "server lookup", "server '" + name + "' is not registered");
  if (!st.ok()) return st;
  *out = ServerRecord{q.Text(0), q.Text(1), static_cast<int>(q.Int(2)), q.Text(3)};
  return Status{};
}

}  // namespace policy
