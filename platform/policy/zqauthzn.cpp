// The authorization-service client library over the policy store.
#include "platform/policy/zqauthzn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_store.h"

const char *const azn_init_ldap_host = "azn_init_ldap_host";
const char *const azn_init_ldap_port = "azn_init_ldap_port";
const char *const azn_init_ldap_bind_dn = "azn_init_ldap_bind_dn";
const char *const azn_init_ldap_bind_pwd = "azn_init_ldap_bind_pwd";
const char *const azn_init_ldap_ssl_keyfile = "azn_init_ldap_ssl_keyfile";
const char *const azn_init_ldap_ssl_keyfile_dn = "azn_init_ldap_ssl_keyfile_dn";
const char *const azn_init_ldap_ssl_keyfile_pwd = "azn_init_ldap_ssl_keyfile_pwd";
const char *const azn_init_mode = "azn_init_mode";
const char *const azn_init_db_file = "azn_init_db_file";
const char *const azn_init_audit_file = "azn_init_audit_file";
const char *const azn_init_cache_refresh_interval = "azn_init_cache_refresh_interval";
const char *const azn_init_listen_flags = "azn_init_listen_flags";
const char *const azn_init_cfg_file = "azn_init_cfg_file";
const char *const QZ_UNAUTH = "QZ_UNAUTH";
const char *const QZ_LDAP = "QZ_LDAP";
const char *const azn_operation_read = "r";
const char *const azn_operation_modify = "m";
const char *const azn_operation_execute = "x";
const char *const azn_cred_principal_name = "azn_cred_principal_name";
const char *const azn_cred_group_names = "azn_cred_group_names";
const char *const azn_cred_user_info = "azn_cred_user_info";

namespace {

constexpr uint32_t kListMagic = 0x4c495354;   // "LIST"
constexpr uint32_t kCredsMagic = 0x43524453;  // "CRDS"
constexpr const char *kVersion = "1.0";
constexpr const char *kAuthznIdName = "azn_cred_authzn_id";
constexpr const char *kLdapDnName = "azn_cred_ldap_dn";
constexpr const char *kUnauthPrincipal = "unauthenticated";

using Entries = std::vector<std::pair<std::string, std::string>>;

// Counts the credentials objects that exist, for zqazn_live_creds. Every request makes and
// drops some, on every worker at once: each thread counts in a slot of its own (shared by
// threads only past kLiveSlots), so that the workers do not all write one cache line. An
// object dropped on another thread than made it is counted up in one slot and down in
// another; the sum stays right.
constexpr size_t kLiveSlots = 64;
struct alignas(64) LiveSlot {
  std::atomic<long> count{0};
};
LiveSlot gLiveSlots[kLiveSlots];
std::atomic<size_t> gLiveNextSlot{0};
std::atomic<long> &LiveSlotOfThread() {
  thread_local std::atomic<long> *slot =
      &gLiveSlots[gLiveNextSlot.fetch_add(1, std::memory_order_relaxed) % kLiveSlots].count;
  return *slot;
}
struct LiveCount {
  LiveCount() { LiveSlotOfThread().fetch_add(1, std::memory_order_relaxed); }
  LiveCount(const LiveCount &) : LiveCount() {}
  LiveCount &operator=(const LiveCount &) { return *this; }
  ~LiveCount() { LiveSlotOfThread().fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

struct azn_attrlist_s {
  uint32_t magic = kListMagic;
  Entries entries;
};

// What filled credentials say. Never changed once a handle holds it (a new fill and
// azn_creds_modify make new facts), so copies share it: a request that finds cached
// credentials copies a count, not the user's strings.
struct CredsFacts {
  policy::Subject subject;
  std::string dn;
  Entries extra;  // extended attributes of the user, then those added by azn_creds_modify
};

struct azn_creds_s {
  uint32_t magic = kCredsMagic;
  bool filled = false;  // then facts is set
  std::shared_ptr<const CredsFacts> facts;
  LiveCount live;
};

namespace {

struct ErrorText {
  azn_status_t code;
  azn_status_t major;
  const char *text;
};

const ErrorText kErrors[] = {
    {ZQAZN_E_STORE_OPEN, AZN_S_SERVICE_ERROR, "The policy store cannot be opened"},
    {ZQAZN_E_STORE_IO, AZN_S_SERVICE_ERROR, "A read or write of the policy store failed"},
    {ZQAZN_E_NOT_INITIALIZED, AZN_S_SERVICE_ERROR, "The authorization service is not initialized"},
    {ZQAZN_E_INTERNAL, AZN_S_SERVICE_ERROR, "Internal error of the authorization service"},
    {ZQAZN_E_INVALID_ARGUMENT, AZN_S_API_ERROR, "Invalid argument"},
    {ZQAZN_E_INVALID_HANDLE, AZN_S_API_ERROR, "Invalid handle"},
    {ZQAZN_E_NOT_FOUND, AZN_S_FAILURE, "The attribute or value was not found"},
    {ZQAZN_E_PASSWORD_EXPIRED, AZN_S_FAILURE, "The password has expired"},
    {ZQAZN_E_UNKNOWN_PRINCIPAL, AZN_S_FAILURE, "The user is not known to the registry"},
    {ZQAZN_E_NO_MEMORY, AZN_S_SERVICE_ERROR, "Out of memory"},
    {ZQAZN_E_UNKNOWN_MECHANISM, AZN_S_API_ERROR, "Unknown authentication mechanism"},
    {ZQAZN_E_AUTHENTICATION_FAILED, AZN_S_FAILURE, "The user name or the password is not correct"},
    {ZQAZN_E_ALREADY_INITIALIZED, AZN_S_API_ERROR, "The authorization service is already initialized"},
    {ZQAZN_E_PASSWORD_REUSED, AZN_S_FAILURE, "The new password is the current password"},
    {ZQAZN_E_CONFIG, AZN_S_API_ERROR, "The authorization service configuration is not valid"},
    {ZQAZN_E_ACCOUNT_DISABLED, AZN_S_FAILURE, "The account is disabled"},
    {ZQAZN_E_TIME_OF_DAY, AZN_S_FAILURE, "The account may not log in at this time of day"},
    {ZQAZN_E_ACCOUNT_LOCKED, AZN_S_FAILURE, "The account is locked"},
    {ZQAZN_E_PASSWORD_TOO_SHORT, AZN_S_FAILURE, "The new password is shorter than 8 characters"},
    {ZQAZN_E_PASSWORD_REPEATS, AZN_S_FAILURE, "The new password repeats a character three times"},
    {ZQAZN_E_PASSWORD_ALPHA_ONLY, AZN_S_FAILURE, "The new password needs a character that is not a letter"},
    {ZQAZN_E_PASSWORD_SPACES, AZN_S_FAILURE, "The new password may not contain white space"},
    {ZQAZN_E_PASSWORD_HAS_NAME, AZN_S_FAILURE, "The new password may not contain the user name"},
    {ZQAZN_E_SCHEMA, AZN_S_SERVICE_ERROR, "The policy store was made by an incompatible version"},
};

azn_status_t FromRc(policy::Rc rc) {
  switch (rc) {
    case policy::Rc::Ok: return AZN_S_COMPLETE;
    case policy::Rc::NotFound: return ZQAZN_E_UNKNOWN_PRINCIPAL;
    case policy::Rc::Invalid: return ZQAZN_E_INVALID_ARGUMENT;
    case policy::Rc::Schema: return ZQAZN_E_SCHEMA;
    default: return ZQAZN_E_STORE_IO;
  }
}

// Connections to the store. Each thread keeps the one it used last, so that a decision
// takes no lock at all; a connection still in use on the thread (a nested call) or a thread's
// first call takes one from the shared pool, whose lock is held only to take or return a
// connection, never across a query. azn_shutdown and azn_initialize move to a new
// generation: a thread drops a connection of an older one when it next calls.
struct FileId {
  uint64_t device = 0, inode = 0;  // inode 0: no file
  bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
};

// The file at path: true and its id, false with errno when there is none or it cannot be
// looked at (by name: no descriptor of the store's files is opened here).
bool IdAt(const std::string &path, FileId *id) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

struct Service {
  std::mutex mu;
  std::atomic<bool> initialized{false};
  std::atomic<uint64_t> generation{0};
  std::string storePath;
  // The file that connections are made to, and the -wal and -shm beside it as they were once
  // it had been read (sidesKnown): while this process holds connections to the file, SQLite
  // keeps those two as they are.
  FileId store, wal, shm;
  bool sidesKnown = false;
  // Set (until the next initialisation) when another file stood at the path and the -wal and
  // -shm there could not be taken for the old file's: nothing is read from then on.
  std::atomic<bool> replaced{false};
  std::string replacedWhy;
  std::vector<std::unique_ptr<policy::Store>> idle;
  // Why initialisation failed or the store cannot be read, for the text of its status.
  azn_status_t failure = AZN_S_COMPLETE;
  std::string failureText;
  // zqazn_store_epoch: moved on by each connection that finds the store changed.
  std::atomic<uint64_t> epoch{1};
};

Service &Svc() {
  static Service *s = new Service();  // never destroyed: safe at process exit
  return *s;
}

// Why a call fails, for the text of its status: the caller's log then names the store's path
// and what is wrong with it. Returns the status.
azn_status_t NoteFailure(azn_status_t status, const std::string &text) {
  Service &s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  s.failure = status;
  s.failureText = text;
  return status;
}

azn_status_t NoteOpenFailure(const policy::Status &st) {
  return NoteFailure(st.rc == policy::Rc::Schema ? ZQAZN_E_SCHEMA : ZQAZN_E_STORE_OPEN, st.text);
}

azn_status_t StoreReplaced() {
  Service &s = Svc();
  std::string why;
  {
    std::lock_guard<std::mutex> g(s.mu);
    why = s.replacedWhy;
  }
  return NoteFailure(ZQAZN_E_STORE_OPEN, why);
}

// Under the service's mutex, after a successful open of the store's file: the -wal and -shm
// it is read with, the first time they are looked at.
void NoteSides(Service &s) {
  if (s.sidesKnown) return;
  s.wal = s.shm = FileId{};
  IdAt(s.storePath + "-wal", &s.wal);
  IdAt(s.storePath + "-shm", &s.shm);
  s.sidesKnown = true;
}

// Under the service's mutex: the file at the store's path is no longer the one this process
// reads (a restore renamed another into its place). The -wal and -shm there are still the
// old file's, which SQLite keeps while connections to the old file stand: a connection to the
// new file would read the old file's last changes as its own and could write them into it.
// So those two go first (the old file's connections keep what they have open); then the new
// file is the store, read whole from its next connection. When they cannot be told to be the
// old file's, or cannot be removed, nothing is read until the service starts again. True
// when connections may be made to the file at the path.
bool AdoptReplacement(Service &s) {
  if (s.replaced.load(std::memory_order_relaxed)) return false;
  FileId now;
  if (!IdAt(s.storePath, &now) || now == s.store) return true;  // gone, or taken on already
  std::string why;
  if (!s.sidesKnown) why = "its -wal and -shm were never looked at";
  const std::pair<const char *, FileId> sides[] = {{"-wal", s.wal}, {"-shm", s.shm}};
  for (const auto &side : sides) {
    if (!why.empty()) break;
    const std::string path = s.storePath + side.first;
    FileId at;
    if (!IdAt(path, &at)) {
      if (errno != ENOENT) why = "cannot look at " + path + ": " + strerror(errno);
      continue;
    }
    // Another file than the old one's: made for the new file once the old ones were gone.
    if (side.second.inode != 0 && !(at == side.second)) continue;
    if (side.second.inode == 0) why = path + " was made after the store was first read";
    else if (unlink(path.c_str()) != 0 && errno != ENOENT)
      why = "cannot remove " + path + ": " + strerror(errno);
  }
  if (!why.empty()) {
    s.replacedWhy = "the policy store " + s.storePath +
                    " was replaced by another file while it was in use, and the -wal and -shm"
                    " beside it may be the old file's (" + why +
                    "); no decision is made until the proxy is restarted";
    s.replaced.store(true, std::memory_order_release);
    return false;
  }
  s.store = now;
  s.sidesKnown = false;
  s.epoch.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool AdoptReplacement() {
  Service &s = Svc();
  std::lock_guard<std::mutex> g(s.mu);
  return AdoptReplacement(s);
}

struct ThreadConnection {
  std::unique_ptr<policy::Store> store;
  uint64_t generation = 0;
  bool inUse = false;
};

ThreadConnection &Mine() {
  thread_local ThreadConnection mine;
  return mine;
}

// What stands at the store's path. A look walks the whole path (so a folder put in place
// of the store's is found too), and that walk costs a decision more than the rest of it
// while every worker walks it at once. So the process shares its last look: a call takes it
// as it is while it is younger than kLookEveryNs and names the connection's own file, and
// looks again itself otherwise. A store renamed into place is read by every connection from
// at most a millisecond after the rename on; a look that names another file than the
// connection's is made afresh, so a connection opened since the last look is never taken
// for a replaced one.
class PathLook {
 public:
  static constexpr int64_t kLookEveryNs = 1000000;

  // Whether the file at the store's path is no longer the one the connection reads.
  bool Replaced(const policy::Store &store) {
    const int64_t now = NowNs();
    Seen seen;
    if (Read(&seen) && seen.at > now - kLookEveryNs && seen.device == store.fileDevice() &&
        seen.inode == store.fileInode())
      return false;
    struct stat st;
    if (lstat(store.path().c_str(), &st) != 0) return false;  // gone: the connection reads on meanwhile
    seen = Seen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), now};
    Write(seen);
    return seen.device != store.fileDevice() || seen.inode != store.fileInode();
  }

 private:
  struct Seen {
    uint64_t device = 0, inode = 0;
    int64_t at = 0;
  };
  static int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // The look is read without a lock, as a sequence lock: an odd count, or one that moved
  // during the read, is a write going on, and the caller then looks itself.
  bool Read(Seen *out) const {
    const uint64_t before = count_.load(std::memory_order_acquire);
    if (before & 1) return false;
    out->device = device_.load(std::memory_order_relaxed);
    out->inode = inode_.load(std::memory_order_relaxed);
    out->at = at_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return count_.load(std::memory_order_relaxed) == before;
  }
  void Write(const Seen &seen) {
    std::lock_guard<std::mutex> g(write_);
    if (seen.at < at_.load(std::memory_order_relaxed)) return;  // a later look is there
    const uint64_t before = count_.load(std::memory_order_relaxed);
    count_.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    device_.store(seen.device, std::memory_order_relaxed);
    inode_.store(seen.inode, std::memory_order_relaxed);
    at_.store(seen.at, std::memory_order_relaxed);
    count_.store(before + 2, std::memory_order_release);
  }

  std::mutex write_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> device_{0}, inode_{0};
  std::atomic<int64_t> at_{INT64_MIN};
};

PathLook &Look() {
  static PathLook *look = new PathLook();  // never destroyed: safe at process exit
  return *look;
}

class Lease {
 public:
  // What reads or writes the store checks for a store renamed into its place; what only
  // needs a working service (reads is false) does not.
  explicit Lease(bool reads = true) {
    Service &s = Svc();
    ThreadConnection &mine = *mine_;
    const uint64_t gen = s.generation.load(std::memory_order_acquire);
    if (!s.initialized.load(std::memory_order_acquire)) {
      status_ = ZQAZN_E_NOT_INITIALIZED;
      return;
    }
    if (reads && s.replaced.load(std::memory_order_acquire)) {
      status_ = StoreReplaced();
      return;
    }
    // A connection to a file that a restore renamed away reads a store nobody writes: it is
    // dropped, and the store now at the path opened.
    if (!mine.inUse && mine.store && reads && Look().Replaced(*mine.store)) {
      if (!AdoptReplacement()) {
        status_ = StoreReplaced();
        return;
      }
      mine.store.reset();
    }
    if (!mine.inUse && mine.store && mine.generation == gen &&
        s.generation.load(std::memory_order_acquire) == gen) {
      mine.inUse = true;
      own_ = true;
      gen_ = gen;
      return;
    }
    if (!mine.inUse) mine.store.reset();  // of an older generation
    std::string path;
    FileId file;
    bool refused = false;
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (!s.initialized.load(std::memory_order_relaxed)) {
        status_ = ZQAZN_E_NOT_INITIALIZED;
        return;
      }
      gen_ = s.generation.load(std::memory_order_relaxed);
      while (!s.idle.empty() && reads && Look().Replaced(*s.idle.back())) {
        if (!AdoptReplacement(s)) {
          refused = true;
          break;
        }
        s.idle.pop_back();
      }
      if (!refused && !s.idle.empty()) {
        store_ = std::move(s.idle.back());
        s.idle.pop_back();
      } else {
        path = s.storePath;
        file = s.store;
      }
    }
    if (refused) {
      status_ = StoreReplaced();
      return;
    }
    if (!store_) {
      // Only to the file the service reads; one put in its place is taken on first.
      policy::Status st = policy::Store::OpenSame(path, file.device, file.inode, &store_);
      if (st.rc == policy::Rc::Replaced) {
        if (!AdoptReplacement()) {
          status_ = StoreReplaced();
          return;
        }
        {
          std::lock_guard<std::mutex> g(s.mu);
          file = s.store;
        }
        st = policy::Store::OpenSame(path, file.device, file.inode, &store_);
      }
      if (!st.ok()) {
        status_ = NoteOpenFailure(st);
        return;
      }
      std::lock_guard<std::mutex> g(s.mu);
      if (file == s.store) NoteSides(s);
    }
    // The thread keeps it for its next call.
    if (!mine.inUse && !mine.store) {
      mine.store = std::move(store_);
      mine.generation = gen_;
      mine.inUse = true;
      own_ = true;
    }
  }
  ~Lease() {
    if (own_) {
      mine_->inUse = false;
      return;
    }
    if (!store_) return;
    Service &s = Svc();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.initialized.load(std::memory_order_relaxed) &&
        s.generation.load(std::memory_order_relaxed) == gen_)
      s.idle.push_back(std::move(store_));
  }
  azn_status_t status() const { return status_; }
  policy::Store &store() { return own_ ? *mine_->store : *store_; }

 private:
  // A call never parks, so its lease stays on the thread it began on: the thread's state is
  // looked up once, not at each use.
  ThreadConnection *const mine_ = &Mine();
  std::unique_ptr<policy::Store> store_;
  azn_status_t status_ = AZN_S_COMPLETE;
  uint64_t gen_ = 0;
  bool own_ = false;  // the thread's own connection
};

char *Dup(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

bool GoodList(azn_attrlist_h_t l) { return l && l->magic == kListMagic; }
bool GoodCreds(azn_creds_h_t c) { return c && c->magic == kCredsMagic; }

void CredsEntries(const CredsFacts &c, Entries *out) {
  // Built for every allowed request: room for all of them at once, not by doubling.
  out->reserve(out->size() + 3 + c.subject.groups.size() + c.extra.size());
  out->emplace_back(azn_cred_principal_name,
                    c.subject.unauthenticated ? kUnauthPrincipal : c.subject.user);
  if (!c.subject.unauthenticated) {
    out->emplace_back(kAuthznIdName, c.subject.user);
    if (!c.dn.empty()) out->emplace_back(kLdapDnName, c.dn);
  }
  for (const auto &g : c.subject.groups) out->emplace_back(azn_cred_group_names, g);
  for (const auto &e : c.extra) out->push_back(e);
}

bool ReservedName(const std::string &n) {
  return n == azn_cred_principal_name || n == azn_cred_group_names || n == kAuthznIdName ||
         n == kLdapDnName;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string &in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

azn_buffer_t NewBuffer(const std::string &bytes) {
  azn_buffer_t b = static_cast<azn_buffer_t>(malloc(sizeof(azn_buffer_desc)));
  if (!b) return nullptr;
  b->value = Dup(bytes);
  if (!b->value) {
    free(b);
    return nullptr;
  }
  b->length = bytes.size();
  return b;
}

bool KnownInitName(const std::string &n) {
  const char *const names[] = {azn_init_ldap_host, azn_init_ldap_port, azn_init_ldap_bind_dn,
                               azn_init_ldap_bind_pwd, azn_init_ldap_ssl_keyfile,
                               azn_init_ldap_ssl_keyfile_dn, azn_init_ldap_ssl_keyfile_pwd,
                               azn_init_mode, azn_init_db_file, azn_init_audit_file,
                               azn_init_cache_refresh_interval, azn_init_listen_flags,
                               azn_init_cfg_file};
  for (const char *k : names)
    if (n == k) return true;
  return false;
}

// The password rules of self-service changes, as status words.
azn_status_t CheckPasswordPolicy(const std::string &user, const std::string &pw) {
  switch (policy::CheckPasswordRules(user, pw)) {
    case policy::PasswordRule::Ok: return AZN_S_COMPLETE;
    case policy::PasswordRule::TooShort: return ZQAZN_E_PASSWORD_TOO_SHORT;
    case policy::PasswordRule::Repeats: return ZQAZN_E_PASSWORD_REPEATS;
    case policy::PasswordRule::AlphaOnly: return ZQAZN_E_PASSWORD_ALPHA_ONLY;
    case policy::PasswordRule::Spaces: return ZQAZN_E_PASSWORD_SPACES;
    case policy::PasswordRule::HasName: return ZQAZN_E_PASSWORD_HAS_NAME;
  }
  return ZQAZN_E_INTERNAL;
}

}  // namespace

extern "C" {

azn_status_t azn_error_major(azn_status_t status) {
  if (status == AZN_S_COMPLETE) return AZN_S_COMPLETE;
  for (const auto &e : kErrors)
    if (e.code == status) return e.major;
  return AZN_S_FAILURE;
}

azn_status_t azn_error_minor(azn_status_t status) { return status; }

azn_status_t azn_error_minor_get_string(azn_status_t minor, azn_string_t *text) {
  if (!text) return ZQAZN_E_INVALID_ARGUMENT;
  *text = nullptr;
  for (const auto &e : kErrors)
    if (e.code == minor) {
      std::string full = e.text;
      {
        Service &s = Svc();
        std::lock_guard<std::mutex> g(s.mu);
        if (minor == s.failure && !s.failureText.empty()) full += ": " + s.failureText;
      }
      *text = Dup(full);
      return *text ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
    }
  return ZQAZN_E_NOT_FOUND;
}

azn_status_t azn_attrlist_create(azn_attrlist_h_t *list) {
  if (!list) return ZQAZN_E_INVALID_ARGUMENT;
  *list = new (std::nothrow) azn_attrlist_s();
  return *list ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
}

azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char *name, const char *value) {
  if (!GoodList(list)) return ZQAZN_E_INVALID_HANDLE;
  if (!name || !*name || !value) return ZQAZN_E_INVALID_ARGUMENT;
  list->entries.emplace_back(name, value);
  return AZN_S_COMPLETE;
}

azn_status_t azn_attrlist_get_names(azn_attrlist_h_t list, azn_string_t **names) {
  if (!names) return ZQAZN_E_INVALID_ARGUMENT;
  *names = nullptr;
  if (!GoodList(list)) return ZQAZN_E_INVALID_HANDLE;
  std::vector<const std::string *> distinct;
  for (const auto &e : list->entries) {
    bool seen = false;
    for (const auto *d : distinct)
      if (*d == e.first) seen = true;
    if (!seen) distinct.push_back(&e.first);
  }
  azn_string_t *arr = static_cast<azn_string_t *>(calloc(distinct.size() + 1, sizeof(azn_string_t)));
  if (!arr) return ZQAZN_E_NO_MEMORY;
  for (size_t i = 0; i < distinct.size(); ++i) {
    arr[i] = Dup(*distinct[i]);
    if (!arr[i]) {
      azn_release_strings(&arr);
      return ZQAZN_E_NO_MEMORY;
    }
  }
  *names = arr;
  return AZN_S_COMPLETE;
}

azn_status_t azn_attrlist_get_entry_string_value(azn_attrlist_h_t list, const char *name,
                                                 unsigned index, azn_string_t *value) {
  if (!value) return ZQAZN_E_INVALID_ARGUMENT;
  *value = nullptr;
  if (!GoodList(list)) return ZQAZN_E_INVALID_HANDLE;
  if (!name) return ZQAZN_E_INVALID_ARGUMENT;
  unsigned seen = 0;
  for (const auto &e : list->entries) {
    if (e.first != name) continue;
    if (seen++ == index) {
      *value = Dup(e.second);
      return *value ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
    }
  }
  return ZQAZN_E_NOT_FOUND;
}

azn_status_t azn_attrlist_delete(azn_attrlist_h_t *list) {
  if (!list) return ZQAZN_E_INVALID_ARGUMENT;
  if (!*list) return AZN_S_COMPLETE;
  if (!GoodList(*list)) return ZQAZN_E_INVALID_HANDLE;
  (*list)->magic = 0;
  delete *list;
  *list = nullptr;
  return AZN_S_COMPLETE;
}

azn_status_t azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t *init_info) {
  if (init_data && !GoodList(init_data)) return ZQAZN_E_INVALID_HANDLE;
  if (init_info && *init_info && !GoodList(*init_info)) return ZQAZN_E_INVALID_HANDLE;
  NoteFailure(AZN_S_COMPLETE, "");
  std::string cfgFile, mode = "remote";
  if (init_data) {
    for (const auto &e : init_data->entries) {
      if (!KnownInitName(e.first)) return ZQAZN_E_CONFIG;
      if (e.first == azn_init_cfg_file) cfgFile = e.second;
      if (e.first == azn_init_mode) mode = e.second;
    }
  }
  if (mode != "local" && mode != "remote") return ZQAZN_E_CONFIG;
  std::string storePath;
  if (!cfgFile.empty()) {
    policy::CfgFile cfg;
    std::string err;
    if (!policy::ReadCfgFile(cfgFile, &cfg, &err)) return ZQAZN_E_CONFIG;
    if (const std::string *p = cfg.Get(policy::kAznStanza, policy::kStoreKey)) storePath = *p;
  }
  // The administration library finds the store through the environment alone; a file
  // that names another one would split decisions from administration. A path that names
  // no file is said first: it is the likelier slip, and the one to mend.
  const char *envStore = getenv("KESTRANE_POLICY_STORE");
  if (!storePath.empty() && envStore && *envStore && storePath != envStore) {
    for (const std::string &path : {std::string(envStore), storePath}) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return NoteFailure(ZQAZN_E_STORE_OPEN,
                           "the policy store " + path + " does not exist (" +
                               (path == envStore ? "KESTRANE_POLICY_STORE" : cfgFile) + ")");
    }
    return NoteFailure(ZQAZN_E_CONFIG, cfgFile + " names the policy store " + storePath +
                                           ", KESTRANE_POLICY_STORE names " + envStore +
                                           ": both must name the same store");
  }
  if (storePath.empty()) storePath = policy::DefaultStorePath();

  Service &s = Svc();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.initialized) return ZQAZN_E_ALREADY_INITIALIZED;
  }
  // Opening once here reports a missing or foreign store at start-up, not at the first request.
  std::unique_ptr<policy::Store> first;
  policy::Status st = policy::Store::Open(storePath, &first);
  if (!st.ok()) return NoteOpenFailure(st);
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.initialized) return ZQAZN_E_ALREADY_INITIALIZED;
    s.initialized = true;
    ++s.generation;
    s.storePath = storePath;
    s.store = FileId{first->fileDevice(), first->fileInode()};
    s.sidesKnown = false;
    NoteSides(s);
    s.replaced = false;
    s.replacedWhy.clear();
    s.failure = AZN_S_COMPLETE;
    s.failureText.clear();
    s.idle.clear();
    s.idle.push_back(std::move(first));
  }
  if (init_info) {
    if (!*init_info && azn_attrlist_create(init_info) != AZN_S_COMPLETE) return ZQAZN_E_NO_MEMORY;
    (*init_info)->entries.emplace_back("AZN_VERSION", kVersion);
  }
  return AZN_S_COMPLETE;
}

azn_status_t azn_shutdown(void) {
  Service &s = Svc();
  std::vector<std::unique_ptr<policy::Store>> closing;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.initialized) return ZQAZN_E_NOT_INITIALIZED;
    s.initialized = false;
    ++s.generation;
    closing.swap(s.idle);
    // A file renamed into place that no call has met yet: the old file's -wal and -shm,
    // which its connections leave behind, must not meet it at the next start.
    FileId now;
    if (IdAt(s.storePath, &now) && !(now == s.store)) AdoptReplacement(s);
  }
  // The caller's own is closed too: the next initialisation may open another file.
  ThreadConnection &mine = Mine();
  if (!mine.inUse) mine.store.reset();
  return AZN_S_COMPLETE;
}

azn_status_t azn_creds_create(azn_creds_h_t *creds) {
  if (!creds) return ZQAZN_E_INVALID_ARGUMENT;
  *creds = new (std::nothrow) azn_creds_s();
  return *creds ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
}

azn_status_t azn_creds_delete(azn_creds_h_t *creds) {
  if (!creds) return ZQAZN_E_INVALID_ARGUMENT;
  if (!*creds) return AZN_S_COMPLETE;
  if (!GoodCreds(*creds)) return ZQAZN_E_INVALID_HANDLE;
  (*creds)->magic = 0;
  delete *creds;
  *creds = nullptr;
  return AZN_S_COMPLETE;
}

azn_status_t azn_creds_copy(azn_creds_h_t creds, azn_creds_h_t *copy) {
  if (!copy) return ZQAZN_E_INVALID_ARGUMENT;
  *copy = nullptr;
  if (!GoodCreds(creds)) return ZQAZN_E_INVALID_HANDLE;
  *copy = new (std::nothrow) azn_creds_s(*creds);
  return *copy ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
}

azn_status_t zqazn_creds_clone(azn_creds_h_t creds, azn_creds_h_t *clone) {
  if (!clone) return ZQAZN_E_INVALID_ARGUMENT;
  *clone = nullptr;
  if (!GoodCreds(creds)) return ZQAZN_E_INVALID_HANDLE;
  std::unique_ptr<azn_creds_s> made(new (std::nothrow) azn_creds_s);
  if (!made) return ZQAZN_E_NO_MEMORY;
  made->filled = creds->filled;
  if (creds->facts) {
    try {
      made->facts = std::make_shared<const CredsFacts>(*creds->facts);
    } catch (const std::bad_alloc &) {
      return ZQAZN_E_NO_MEMORY;
    }
  }
  *clone = made.release();
  return AZN_S_COMPLETE;
}

azn_status_t azn_id_get_creds(const char *authority, const char *mechanism,
                              azn_buffer_t mechanism_info, azn_creds_h_t *creds) {
  (void)authority;
  if (!creds) return ZQAZN_E_INVALID_ARGUMENT;
  if (*creds && !GoodCreds(*creds)) return ZQAZN_E_INVALID_HANDLE;
  auto made = std::make_shared<CredsFacts>();
  CredsFacts &filled = *made;
  if (mechanism && strcmp(mechanism, QZ_UNAUTH) == 0) {
    Lease lease(false);
    if (lease.status()) return lease.status();
    filled.subject.unauthenticated = true;
  } else if (!mechanism || strcmp(mechanism, QZ_LDAP) == 0) {
    if (!mechanism_info || !mechanism_info->value || mechanism_info->length < sizeof(const char *))
      return ZQAZN_E_INVALID_ARGUMENT;
    const char *principal;
    memcpy(&principal, mechanism_info->value, sizeof principal);
    // An empty name is no identity: nothing may be granted to it.
    if (!principal || !*principal) return ZQAZN_E_UNKNOWN_PRINCIPAL;
    Lease lease;
    if (lease.status()) return lease.status();
    policy::UserRecord u;
    policy::Status st = lease.store().GetUser(principal, &u);
    if (!st.ok()) return FromRc(st.rc);
    if (u.disabled) return ZQAZN_E_ACCOUNT_DISABLED;
    if (u.locked) return ZQAZN_E_ACCOUNT_LOCKED;
    filled.subject.unauthenticated = false;
    filled.subject.user = u.name;
    filled.dn = u.dn;
    st = lease.store().UserGroups(u.name, &filled.subject.groups);
    if (!st.ok()) return FromRc(st.rc);
    st = lease.store().UserAttributes(u.name, &filled.extra);
    if (!st.ok()) return FromRc(st.rc);
  } else {
    return ZQAZN_E_UNKNOWN_MECHANISM;
  }
  if (!*creds) {
    *creds = new (std::nothrow) azn_creds_s();
    if (!*creds) return ZQAZN_E_NO_MEMORY;
  }
  (*creds)->facts = std::move(made);
  (*creds)->filled = true;
  return AZN_S_COMPLETE;
}

azn_status_t azn_creds_modify(azn_creds_h_t creds, unsigned subject_index,
                              azn_attrlist_h_t attrs, azn_creds_h_t *new_creds) {
  if (!new_creds) return ZQAZN_E_INVALID_ARGUMENT;
  if (!GoodCreds(creds) || !creds->filled || !GoodList(attrs)) return ZQAZN_E_INVALID_HANDLE;
  if (*new_creds && !GoodCreds(*new_creds)) return ZQAZN_E_INVALID_HANDLE;
  if (subject_index != 0) return ZQAZN_E_INVALID_ARGUMENT;
  for (const auto &e : attrs->entries)
    if (ReservedName(e.first)) return ZQAZN_E_INVALID_ARGUMENT;
  auto result = std::make_shared<CredsFacts>(*creds->facts);
  for (const auto &e : attrs->entries) result->extra.push_back(e);
  if (!*new_creds) {
    *new_creds = new (std::nothrow) azn_creds_s();
    if (!*new_creds) return ZQAZN_E_NO_MEMORY;
  }
  (*new_creds)->facts = std::move(result);
  (*new_creds)->filled = true;
  return AZN_S_COMPLETE;
}

azn_status_t azn_creds_get_attrlist_for_subject(azn_creds_h_t creds, unsigned subject_index,
                                                azn_attrlist_h_t *attrs) {
  if (!attrs) return ZQAZN_E_INVALID_ARGUMENT;
  if (!GoodCreds(creds) || !creds->filled) return ZQAZN_E_INVALID_HANDLE;
  if (*attrs && !GoodList(*attrs)) return ZQAZN_E_INVALID_HANDLE;
  if (subject_index != 0) return ZQAZN_E_INVALID_ARGUMENT;
  if (!*attrs && azn_attrlist_create(attrs) != AZN_S_COMPLETE) return ZQAZN_E_NO_MEMORY;
  CredsEntries(*creds->facts, &(*attrs)->entries);
  return AZN_S_COMPLETE;
}

namespace {

// The first of CredsEntries' entries of that name, found in its order without copying them:
// the plug-in asks for one attribute of every request's credentials. 0 or the status.
azn_status_t FindCredsAttr(azn_creds_h_t creds, unsigned subject_index, const char *name,
                           const std::string **found) {
  *found = nullptr;
  if (!GoodCreds(creds) || !creds->filled) return ZQAZN_E_INVALID_HANDLE;
  if (subject_index != 0 || !name) return ZQAZN_E_INVALID_ARGUMENT;
  static const std::string unauthPrincipal(kUnauthPrincipal);
  const CredsFacts &c = *creds->facts;
  if (std::strcmp(name, azn_cred_principal_name) == 0) {
    *found = c.subject.unauthenticated ? &unauthPrincipal : &c.subject.user;
  } else if (!c.subject.unauthenticated && std::strcmp(name, kAuthznIdName) == 0) {
    *found = &c.subject.user;
  } else if (!c.subject.unauthenticated && !c.dn.empty() && std::strcmp(name, kLdapDnName) == 0) {
    *found = &c.dn;
  } else if (std::strcmp(name, azn_cred_group_names) == 0 && !c.subject.groups.empty()) {
    *found = &c.subject.groups.front();
  } else {
    for (const auto &e : c.extra)
      if (e.first == name) {
        *found = &e.second;
        break;
      }
  }
  return *found == nullptr ? ZQAZN_E_NOT_FOUND : AZN_S_COMPLETE;
}

}  // namespace

azn_status_t azn_creds_get_attr_value_string(azn_creds_h_t creds, unsigned subject_index,
                                             const char *name, azn_string_t *value) {
  if (!value) return ZQAZN_E_INVALID_ARGUMENT;
  *value = nullptr;
  const std::string *found = nullptr;
  azn_status_t st = FindCredsAttr(creds, subject_index, name, &found);
  if (st != AZN_S_COMPLETE) return st;
  *value = Dup(*found);
  return *value ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
}

azn_status_t zqazn_creds_attr_view(azn_creds_h_t creds, unsigned subject_index, const char *name,
                                   const char **value) {
  if (!value) return ZQAZN_E_INVALID_ARGUMENT;
  *value = nullptr;
  const std::string *found = nullptr;
  azn_status_t st = FindCredsAttr(creds, subject_index, name, &found);
  if (st == AZN_S_COMPLETE) *value = found->c_str();
  return st;
}

azn_status_t azn_creds_get_pac(azn_creds_h_t creds, unsigned pac_service, azn_buffer_t *pac) {
  (void)pac_service;
  if (!pac) return ZQAZN_E_INVALID_ARGUMENT;
  *pac = nullptr;
  if (!GoodCreds(creds) || !creds->filled) return ZQAZN_E_INVALID_HANDLE;
  Entries all;
  CredsEntries(*creds->facts, &all);
  std::string text = "zqpac 1\n";
  for (const auto &e : all) text += e.first + "=" + e.second + "\n";
  *pac = NewBuffer(Base64(text));
  return *pac ? AZN_S_COMPLETE : ZQAZN_E_NO_MEMORY;
}

azn_status_t azn_decision_access_allowed(azn_creds_h_t creds, const char *protected_resource,
                                         const char *operation, int *permission) {
  if (!permission) return ZQAZN_E_INVALID_ARGUMENT;
  *permission = AZN_C_NOT_PERMITTED;
  if (!GoodCreds(creds) || !creds->filled) return ZQAZN_E_INVALID_HANDLE;
  if (!protected_resource || !operation) return ZQAZN_E_INVALID_ARGUMENT;
  Lease lease;
  if (lease.status()) return lease.status();
  bool permitted = false;
  policy::Status st = lease.store().Decide(creds->facts->subject, protected_resource, operation, &permitted);
  if (!st.ok()) return st.rc == policy::Rc::Invalid ? ZQAZN_E_INVALID_ARGUMENT : ZQAZN_E_STORE_IO;
  *permission = permitted ? AZN_C_PERMITTED : AZN_C_NOT_PERMITTED;
  return AZN_S_COMPLETE;
}

namespace {

// What an accepted password's account allows; 0 when it may log in now.
azn_status_t AccountStatus(const policy::UserRecord &u) {
  if (u.disabled) return ZQAZN_E_ACCOUNT_DISABLED;
  if (u.locked) return ZQAZN_E_ACCOUNT_LOCKED;
  if (u.timeOfDayDenied) return ZQAZN_E_TIME_OF_DAY;
  return AZN_S_COMPLETE;
}

// A password checked by the store: a login's (counted, and refused while the lockout lasts)
// or one checked again (neither). 0 and the account when it may log in now.
azn_status_t PasswordStatus(const char *principal, const char *password, bool login,
                            policy::UserRecord *u) {
  if (!principal || !password) return ZQAZN_E_INVALID_ARGUMENT;
  Lease lease;
  if (lease.status()) return lease.status();
  policy::PasswordCheck pc;
  policy::Store &store = lease.store();
  policy::Status st = login ? store.Authenticate(principal, password, &pc, u)
                            : store.VerifyPassword(principal, password, &pc, u);
  if (!st.ok()) return ZQAZN_E_STORE_IO;
  if (pc == policy::PasswordCheck::Locked) return ZQAZN_E_ACCOUNT_LOCKED;
  if (pc != policy::PasswordCheck::Accepted) return ZQAZN_E_AUTHENTICATION_FAILED;
  return AccountStatus(*u);
}

}  // namespace

azn_status_t azn_util_password_authenticate(const char *principal, const char *password,
                                            azn_string_t *mechanism, azn_buffer_t *auth_info) {
  if (mechanism) *mechanism = nullptr;
  if (auth_info) *auth_info = nullptr;
  policy::UserRecord u;
  if (azn_status_t refused = PasswordStatus(principal, password, true, &u)) return refused;
  if (mechanism && auth_info) {
    *mechanism = Dup(QZ_LDAP);
    *auth_info = NewBuffer(u.name);
    if (!*mechanism || !*auth_info) {
      azn_release_string(mechanism);
      azn_release_buffer(auth_info);
      return ZQAZN_E_NO_MEMORY;
    }
  }
  return u.passwordExpired ? ZQAZN_E_PASSWORD_EXPIRED : AZN_S_COMPLETE;
}

azn_status_t zqazn_password_recheck(const char *principal, const char *password) {
  policy::UserRecord u;
  if (azn_status_t refused = PasswordStatus(principal, password, false, &u)) return refused;
  return u.passwordExpired ? ZQAZN_E_PASSWORD_EXPIRED : AZN_S_COMPLETE;
}

azn_status_t azn_util_password_change(const char *principal, const char *new_password) {
  if (!principal || !new_password) return ZQAZN_E_INVALID_ARGUMENT;
  if (strlen(new_password) > policy::kMaxPasswordLength) return ZQAZN_E_INVALID_ARGUMENT;
  Lease lease;
  if (lease.status()) return lease.status();
  policy::UserRecord u;
  policy::Status st = lease.store().GetUser(principal, &u);
  if (!st.ok()) return FromRc(st.rc);
  azn_status_t policyStatus = CheckPasswordPolicy(u.name, new_password);
  if (policyStatus) return policyStatus;
  policy::PasswordCheck same;
  st = lease.store().VerifyPassword(principal, new_password, &same, nullptr);
  if (!st.ok()) return ZQAZN_E_STORE_IO;
  if (same == policy::PasswordCheck::Accepted) return ZQAZN_E_PASSWORD_REUSED;
  st = lease.store().SetPassword(principal, new_password);
  return st.ok() ? AZN_S_COMPLETE : FromRc(st.rc);
}

azn_status_t zqazn_store_epoch(uint64_t *epoch) {
  if (!epoch) return ZQAZN_E_INVALID_ARGUMENT;
  *epoch = 0;
  Lease lease;
  if (lease.status()) return lease.status();
  // Each connection moves the number on when it first sees a change, so a commit made before
  // this call has moved it past any value read before that commit.
  Service &s = Svc();
  if (lease.store().VersionMoved()) s.epoch.fetch_add(1, std::memory_order_acq_rel);
  *epoch = s.epoch.load(std::memory_order_acquire);
  return AZN_S_COMPLETE;
}

azn_status_t zqazn_account_stamp(const char *principal, uint64_t *stamp) {
  if (!stamp) return ZQAZN_E_INVALID_ARGUMENT;
  *stamp = 0;
  if (!principal) return ZQAZN_E_INVALID_ARGUMENT;
  Lease lease;
  if (lease.status()) return lease.status();
  policy::Status st = lease.store().AccountStamp(principal, stamp);
  return st.ok() ? AZN_S_COMPLETE : ZQAZN_E_STORE_IO;
}

long zqazn_live_creds(void) {
  long live = 0;
  for (const LiveSlot &slot : gLiveSlots) live += slot.count.load(std::memory_order_relaxed);
  return live;
}

azn_status_t azn_release_string(azn_string_t *text) {
  if (!text) return ZQAZN_E_INVALID_ARGUMENT;
  free(*text);
  *text = nullptr;
  return AZN_S_COMPLETE;
}

azn_status_t azn_release_strings(azn_string_t **texts) {
  if (!texts) return ZQAZN_E_INVALID_ARGUMENT;
  if (*texts) {
    for (azn_string_t *p = *texts; *p; ++p) free(*p);
    free(*texts);
  }
  *texts = nullptr;
  return AZN_S_COMPLETE;
}

azn_status_t azn_release_buffer(azn_buffer_t *buffer) {
  if (!buffer) return ZQAZN_E_INVALID_ARGUMENT;
  if (*buffer) {
    free((*buffer)->value);
    free(*buffer);
  }
  *buffer = nullptr;
  return AZN_S_COMPLETE;
}

}  // extern "C"
