// The policy server's one store: a SQLite database that the authorization library, the
// administration library and the command-line tools all open, so that what one writes the
// others see. Private to platform/policy.
#ifndef PLATFORM_POLICY_POLICY_STORE_H
#define PLATFORM_POLICY_POLICY_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;

namespace policy {

struct StmtCache;

constexpr int kSchemaVersion = 1;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxPathLength = 4095;
constexpr size_t kMaxPasswordLength = 1024;
constexpr const char *kPermissionLetters = "Tcmdbvarxl";

enum class Rc {
  Ok,
  NotFound,   // no such user, group, ACL, object or server
  Exists,     // already there
  Invalid,    // a bad name, path, type or value
  InUse,      // an attached ACL, a group with members that must stay, an object space root
  NotEmpty,   // an object that still has objects below it
  Denied,     // a wrong administrator id or password
  Io,         // SQLite failed
  Schema,     // the store was made by an incompatible version
  Replaced,   // the path names another file than the one the caller reads
};

struct Status {
  Rc rc = Rc::Ok;
  std::string text;
  bool ok() const { return rc == Rc::Ok; }
  static Status Fail(Rc rc, std::string text) { return Status{rc, std::move(text)}; }
};

// Where the store's lockout reads the time: seconds since the epoch. Tests put in their own;
// null restores the system clock.
using StoreClock = int64_t (*)();
void SetStoreClock(StoreClock clock);

// The store path every client uses unless a configuration file names another:
// $KESTRANE_POLICY_STORE, else /var/lib/kestrane/policy.db.
std::string DefaultStorePath();

struct UserRecord {
  std::string name;
  std::string dn;
  bool isAdmin = false;
  bool isServer = false;
  bool disabled = false;
  bool locked = false;          // locked by an administrator
  int64_t lockedUntil = 0;      // locked after too many wrong passwords until then (0: not)
  bool passwordExpired = false;
  bool timeOfDayDenied = false;
};

enum class UserFlag { Admin, Disabled, Locked, PasswordExpired, TimeOfDayDenied };

// Locked: the account is locked after too many wrong passwords; no password is checked.
enum class PasswordCheck { Accepted, Rejected, Locked };

// The rules a new password must meet, wherever it is set by hand: the self-service change
// and the administration tool.
enum class PasswordRule { Ok, TooShort, Repeats, AlphaOnly, Spaces, HasName };
PasswordRule CheckPasswordRules(const std::string &user, const std::string &password);
const char *PasswordRuleText(PasswordRule rule);

// Settings of the lockout: this many wrong passwords in a row lock an account (0: never)
// for this many seconds.
constexpr const char *kLockoutAttemptsKey = "lockout-attempts";
constexpr const char *kLockoutSecondsKey = "lockout-seconds";
constexpr int64_t kDefaultLockoutAttempts = 10;
constexpr int64_t kDefaultLockoutSeconds = 15 * 60;
constexpr int64_t kMaxLockoutAttempts = 1000000;
constexpr int64_t kMaxLockoutSeconds = int64_t{10} * 366 * 24 * 3600;
// Names that are no account are counted as accounts are, this many at most (the oldest seen
// goes first), so that a lock tells nothing of which names exist.
constexpr int64_t kMaxGuessedNames = 10000;

struct AclEntry {
  std::string kind;     // "user", "group", "any-other", "unauthenticated"
  std::string subject;  // user or group name; "" for any-other and unauthenticated
  std::string perms;
};

struct AclRecord {
  std::string name;
  std::vector<AclEntry> entries;
  std::vector<std::string> attachedTo;
};

struct ObjectRecord {
  std::string path;
  int type = 0;
  std::string description;
  bool stored = false;  // false: the path exists only implicitly, with type 0
};

struct ObjectSpaceRecord {
  std::string root;
  std::string name;
  int type = 0;
  std::string description;
};

struct ServerRecord {
  std::string name;
  std::string registeredBy;
  int port = 0;
  std::string mode;
};

// Who asks for a decision: the snapshot that credentials carry.
struct Subject {
  bool unauthenticated = true;
  std::string user;
  std::vector<std::string> groups;
};

// Validation shared by every client.
bool ValidName(const std::string &name);
bool ValidAclName(const std::string &name);
bool ValidObjectPath(const std::string &path);
bool ValidPermissions(const std::string &perms);
bool ValidObjectType(int type);
// Glob with '*' and '?', case-sensitive.
bool WildcardMatch(const char *pattern, const char *text);

// The hash an unknown user's password is checked against, of the given
// "password-hash" method, so that a wrong name costs what a wrong password does.
const char *DummyHash(const std::string &method);

// One connection to the store. A Store is used by one thread at a time (the authorization
// library keeps one per thread); it keeps its prepared statements for reuse.
class Store {
 public:
  // Opens the store at path; a path that does not exist is refused (Rc::NotFound).
  //
  // No descriptor of the store file is ever opened and closed here: in a process that holds
  // other connections to the file, closing any descriptor of it drops every POSIX lock the
  // process holds on it, and another process could then take itself for the last user and
  // delete the write-ahead log that those connections still read.
  static Status Open(const std::string &path, std::unique_ptr<Store> *out);
  // As Open, for a process that holds connections to the file it opened first (device and
  // inode): a file put at the path since is refused (Rc::Replaced) before SQLite reads any of
  // it. In this process the -wal and -shm beside it are still those of the file it replaced,
  // and a connection that met them would read the old file's changes as the new file's,
  // and could write them into it.
  static Status OpenSame(const std::string &path, uint64_t device, uint64_t inode,
                         std::unique_ptr<Store> *out);
  // As Open, but makes the file (mode 0600) and its schema when it does not exist; the one
  // descriptor it closes is of the file it has just made, on which no lock can be held yet.
  static Status OpenOrCreate(const std::string &path, std::unique_ptr<Store> *out);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  const std::string &path() const { return path_; }

  // Settings (registry name, password hash method, registry adapter administrator).
  std::string GetSetting(const std::string &key, const std::string &fallback);
  Status SetSetting(const std::string &key, const std::string &value);

  // Users.
  Status CreateUser(const std::string &name, const std::string &password, bool isAdmin,
                    bool isServer = false);
  Status DeleteUser(const std::string &name);
  Status SetPassword(const std::string &name, const std::string &password);
  // Clearing Locked also ends a lock after wrong passwords and forgets their count.
  Status SetUserFlag(const std::string &name, UserFlag flag, bool value);
  Status SetUserDn(const std::string &name, const std::string &dn);
  Status GetUser(const std::string &name, UserRecord *out);
  Status ListUsers(const std::string &pattern, size_t max, std::vector<std::string> *out);
  // A login: checks the password as VerifyPassword does and keeps the account's count of
  // wrong passwords in a row; the wrong one that reaches the lockout setting locks the
  // account for the lockout time, during which every password is answered Locked. No more
  // checks of a name than the setting are made at once: a login that finds that many counted
  // (wrong in a row, and being checked by processes still running) is Rejected unchecked and
  // uncounted. An empty name is Rejected and never counted.
  Status Authenticate(const std::string &name, const std::string &password, PasswordCheck *result,
                      UserRecord *user);
  // A fingerprint of what a login of the account rests on: its password hash, the flags
  // that refuse or mark it, its DN and its groups. 0 when the account does not exist or may not log in now
  // (disabled, locked by hand or after wrong passwords).
  Status AccountStamp(const std::string &name, uint64_t *stamp);
  // Checks a password; an unknown user costs as much time as a wrong password.
  Status VerifyPassword(const std::string &name, const std::string &password, PasswordCheck *result,
                        UserRecord *user);
  // Accepted only for an existing administrator with the right password.
  Status CheckAdmin(const std::string &id, const std::string &password);
  Status IsAdmin(const std::string &id);
  Status CountAdmins(int *count);

  // Groups.
  Status CreateGroup(const std::string &name);
  Status DeleteGroup(const std::string &name);
  Status AddMember(const std::string &group, const std::string &user);
  Status RemoveMember(const std::string &group, const std::string &user);
  Status ListGroups(std::vector<std::string> *out);
  Status GroupMembers(const std::string &group, std::vector<std::string> *out);
  Status UserGroups(const std::string &user, std::vector<std::string> *out);

  // Extended attributes of a user, multi-valued, in the order they were added.
  Status AddAttribute(const std::string &user, const std::string &name, const std::string &value);
  Status UserAttributes(const std::string &user,
                        std::vector<std::pair<std::string, std::string>> *out);

  // Object spaces and protected objects.
  Status CreateObjectSpace(const std::string &root, const std::string &name, int type,
                           const std::string &description);
  Status ListObjectSpaces(std::vector<ObjectSpaceRecord> *out);
  Status CreateObject(const std::string &path, int type, const std::string &description);
  Status GetObject(const std::string &path, ObjectRecord *out);
  Status SetObjectType(const std::string &path, int type);
  Status DeleteObject(const std::string &path);
  // Names (single components) of the direct children of path, stored or implicit, sorted.
  Status ListChildren(const std::string &path, std::vector<std::string> *out);
  Status ListObjects(std::vector<ObjectRecord> *out);

  // ACLs.
  Status CreateAcl(const std::string &name);
  Status DeleteAcl(const std::string &name);
  Status SetAclEntry(const std::string &acl, const AclEntry &entry);
  Status RemoveAclEntry(const std::string &acl, const std::string &kind, const std::string &subject);
  Status GetAcl(const std::string &name, AclRecord *out);
  Status ListAcls(std::vector<std::string> *out);
  // Attaching replaces the ACL that the path had; the path need not hold an object.
  Status Attach(const std::string &path, const std::string &acl);
  Status Detach(const std::string &path);
  Status AttachedAcl(const std::string &path, std::string *acl);

  // The decision: the ACL attached nearest to the object (the object included) must grant
  // every letter of the operation to the subject's entry, and every ACL attached above the
  // object must grant 'T' to the subject's entry in it.
  // A decision asked again for the same subject, object and operation while the store is
  // unchanged (Version) is answered from this connection's memory without a query.
  Status Decide(const Subject &subject, std::string_view object, std::string_view operation,
                bool *permitted);

  // Where the store stands: two reads with nothing committed in between, by this connection
  // or any other (another process included), give equal versions; any commit that changed a
  // row makes them differ. Costs no query of the tables.
  struct Version {
    int64_t others = -1;  // moves when another connection commits
    int64_t own = -1;     // rows this connection changed
    bool operator==(const Version &o) const { return others == o.others && own == o.own; }
  };
  Status CurrentVersion(Version *out);
  // Whether the store moved (CurrentVersion) since this connection last asked here; true
  // the first time and when the version cannot be read.
  bool VersionMoved();
  // The file this connection reads, as its path named it when it was opened: a store put
  // in its place by rename (a restore) is another file, and a connection to the old one is
  // to be closed and opened anew.
  uint64_t fileDevice() const { return fileDevice_; }
  uint64_t fileInode() const { return fileInode_; }

  // Server registrations.
  Status RegisterServer(const std::string &name, const std::string &password,
                        const std::string &admin, int port, const std::string &mode);
  Status UnregisterServer(const std::string &name);
  Status GetServer(const std::string &name, ServerRecord *out);

  // Several changes in one transaction (the test kit, group modify with checks).
  Status Begin();
  Status Commit();
  void Rollback();

 private:
  Store() = default;
  struct FileId {
    uint64_t device = 0, inode = 0;
  };
  static Status OpenAt(const std::string &path, bool create, const FileId *same,
                       std::unique_ptr<Store> *out);
  Status Init(bool create);
  // The lockout of a password check (see Authenticate): the account's or the name's wrong
  // passwords in a row and the end of its lock (both 0 once a lock has run out), the checks of
  // the name being made by processes that still run, the check begun (0: refused unchecked,
  // the limit being reached) and ended.
  Status LockoutCount(const std::string &name, int64_t *uid, int64_t *failures, int64_t *until);
  Status LiveChecks(const std::string &name, int64_t *running);
  Status BeginCheck(const std::string &name, int64_t attempts, bool *locked, int64_t *check);
  Status EndCheck(const std::string &name, int64_t attempts, int64_t check, bool answered,
                  bool accepted);
  Status CountFailure(const std::string &name, int64_t attempts);
  Status Exec(const char *sql);
  Status HashPassword(const std::string &password, std::string *hash);
  Status UserId(const std::string &name, int64_t *id);
  Status GroupId(const std::string &name, int64_t *id);
  Status AclId(const std::string &name, int64_t *id);
  Status ObjectSpaceOf(const std::string &path, bool *found);
  Status SqlError(const char *what);

  Status DecideFromTables(const Subject &subject, const std::string &object,
                          const std::string &operation, bool *permitted);
  bool ReadWalHeader(uint64_t *out);

  // The header of the WAL index that every commit rewrites, in 8-byte words.
  static constexpr size_t kWalHeaderWords = 48 / sizeof(uint64_t);

  sqlite3 *db_ = nullptr;
  StmtCache *stmts_ = nullptr;  // this connection's prepared statements
  std::string path_;
  int txDepth_ = 0;
  // Decisions of the store at decisionsAt_, by subject, object and operation.
  std::unordered_map<std::string, bool> decisions_;
  Version decisionsAt_;
  std::string decisionKey_;  // Decide's key, kept for its room
  // The WAL index this connection shares with every other (mapped by SQLite itself, for as
  // long as the connection is open in WAL mode), and its header when data_version was last
  // read: while the header is the same, no connection has committed since, and the version
  // is known without opening a read transaction.
  bool walChecked_ = false;
  const volatile unsigned char *walIndex_ = nullptr;
  bool walKnown_ = false;
  uint64_t walHeader_[kWalHeaderWords] = {};
  int64_t walOthers_ = -1;
  // VersionMoved's last answer.
  bool looked_ = false;
  Version lookedAt_;
  // The file opened, as its path named it then.
  uint64_t fileDevice_ = 0;
  uint64_t fileInode_ = 0;
};

}  // namespace policy

#endif
