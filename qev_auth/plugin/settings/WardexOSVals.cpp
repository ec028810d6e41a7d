#include "qev_auth/plugin/settings/WardexOSVals.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"

const WardexOSValsDefault WardexOSValsDefaults[kOSGeneralOptionCount + 1 + kOSSsoOptionCount +
                                               1] = {
    {"update_objectspace", OSValString, "yes"},
    {"update_admin_userid", OSValString, ""},
    {"update_admin_password", OSValString, ""},
    {"objectspace_branch_root", OSValString, "/JXproxy"},
    {"objectspace_branch_reverse", OSValString, "/reverse"},
    {"objectspace_branch_forward", OSValString, "/forward"},
    {"objectspace_filesystem_type", OSValString, "unix"},
    {"reverse_dns_lookup", OSValString, "yes"},
    {"require_ssl_errorfile", OSValString, ""},
    {"require_cert_errorfile", OSValString, ""},
    {"account_locked_errorfile", OSValString, ""},
    {"query_command", OSValString, ""},
    {"query_authentication", OSValString, ""},
    {"query_ca_file", OSValString, ""},
    {"query_interval", OSValInt, "1440"},
    {"query_files", OSValString, "no"},
    {"query_depth", OSValLong, "0"},
    {"query_removal", OSValString, "yes"},
    {"login_method", OSValList, ""},
    {"form_login_file", OSValList, ""},
    {"form_login_errorfile", OSValList, ""},
    {"form_logout_file", OSValList, ""},
    {"form_logout_url", OSValList, ""},
    {"form_type", OSValList, ""},
    {"form_chgpasswd_submit_url", OSValString, ""},
    {"form_chgpasswd_response_url", OSValString, "/"},
    {"form_chgpasswd_file", OSValString, ""},
    {"form_chgpasswd_generic_errorfile", OSValString, ""},
    {"form_chgpasswd_oldpasswd_errorfile", OSValString, ""},
    {"form_chgpasswd_newpasswd_errorfile", OSValString, ""},
    {"form_chgpasswd_verifypasswd_errorfile", OSValString, ""},
    {"form_signature_login", OSValString, ""},
    {"form_fieldname_postdata", OSValString, "PostCacheData"},
    {"form_fieldvalue_postdata", OSValString, "INSERT.POST.DATA.HERE"},
    {"form_fieldname_userid", OSValString, "UserID"},
    {"form_fieldname_password", OSValString, "Password"},
    {"form_fieldname_newpassword", OSValString, "NewPassword"},
    {"form_fieldname_verifynewpassword", OSValString, "VerifyNewPassword"},
    {"form_ssl_security", OSValString, "ssl_sessionId"},
    {"form_client_validation", OSValString, "yes"},
    {"form_ssl_sessions", OSValInt, "10000"},
    {"form_ssl_timeout", OSValInt, "20"},
    {"cookie_security_enabled", OSValString, "yes"},
    {"require_ssl", OSValString, "no"},
    {"accept_sso", OSValList, ""},
    {"submit_sso", OSValList, ""},
    {"realm", OSValString, ""},
    {"fix_absolute_urls", OSValString, "use_cookie"},
    {"domains", OSValList, ""},
    {"route", OSValList, ""},
    {"proxy", OSValString, ""},
    {"logging_flags", OSValString, "EWI"},
    {"logging_level", OSValLong, "3"},
    {"logging_file", OSValString, ""},
    {"user_cache_size", OSValInt, "20000"},
    {"user_cache_timeout", OSValInt, "10"},
    {"ldap_user_suffix", OSValString, ""},
    {"xoda_loaded", OSValString, "no"},
    {"xoda_enabled", OSValString, "no"},
    {"xoda_init_parameter", OSValList, ""},
    {"xoda_auth_parameter", OSValString, ""},
    {"xoda_sso_mapping", OSValString, "yes"},
    {"xoda_sso_headers", OSValString, "yes"},
    {"ssl_server_keyfile", OSValString, ""},
    {"ssl_server_keystashfile", OSValString, ""},
    {"ssl_server_cert", OSValString, ""},
    {nullptr, 0, nullptr},
    {"type", OSValString, ""},
    {"name", OSValString, ""},
    {"format", OSValString, ""},
    {"sso_realm", OSValString, ""},
    {"default_user", OSValString, ""},
    {"trust_basis", OSValString, "IP_address"},
    {"trust_list", OSValList, ""},
    {nullptr, 0, nullptr},
};

namespace {

const WardexOSValsDefault* const kSsoRows = WardexOSValsDefaults + kOSGeneralOptionCount + 1;

char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
char* CopyText(const char* text) { return CopyText(text ? text : "", std::strlen(text ? text : "")); }

// Leading white space and one sign, then digits up to the first other character; anything
// else reads as 0. Every number option is a count, a size, a time or a level, so a negative
// value reads as 0 too, and a value past the 32-bit range stops at its limit.
int32_t ParseOptionNumber(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (IsAsciiSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  while (IsAsciiDigit(*p)) {
    if (value < INT32_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

bool IsWordEntryList(const char* name) {
  static const char* const kNames[] = {"login_method",     "form_login_file", "form_login_errorfile",
                                       "form_logout_file", "form_logout_url", "form_type"};
  for (const char* n : kNames) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

bool IsSplitList(const char* name) {
  return std::strcmp(name, "domains") == 0 || std::strcmp(name, "accept_sso") == 0 ||
         std::strcmp(name, "submit_sso") == 0 || std::strcmp(name, "trust_list") == 0;
}

bool IsListSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Frees the strings of a list the section owns; the list itself lives in the section's block.
void FreeListItems(PtrList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count(); ++i) std::free(list->get(i));
  list->clear();
}

void FreeText(WardexOSValsEntry& e) {
  if (e.ownsText) std::free(const_cast<char*>(e.text));
  e.text = nullptr;
  e.ownsText = 0;
}

}  // namespace

int IsSsoOption(const char* name) {
  if (name == nullptr) return 0;
  // Asked on every option lookup: most names begin with a letter no single sign-on option
  // begins with.
  struct FirstLetters {
    bool taken[256] = {};
    FirstLetters() {
      for (int i = 0; i < kOSSsoOptionCount; ++i)
        taken[static_cast<unsigned char>(kSsoRows[i].name[0])] = true;
    }
  };
  static const FirstLetters letters;
  if (!letters.taken[static_cast<unsigned char>(name[0])]) return 0;
  for (int i = 0; i < kOSSsoOptionCount; ++i) {
    const char* row = kSsoRows[i].name;
    if (row[0] == name[0] && std::strcmp(row, name) == 0) return 1;
  }
  return 0;
}

int CompareOptionNames(const char* a, const char* b) { return std::strcmp(a, b); }

const char* OSListEntryWord(const char* entry) { return entry ? entry : ""; }
const char* OSListEntryUrls(const char* entry) {
  return entry ? entry + std::strlen(entry) + 1 : "";
}

namespace {

// Counts the changes to any section (values, domains, a section freed), so that the memo of
// a domain match below never answers for a section that changed or for a new section at the
// address of a freed one. Sections change only while a configuration is read.
std::atomic<uint64_t> g_sectionChanges{0};

void SectionChanged() { g_sectionChanges.fetch_add(1, std::memory_order_relaxed); }

// Counts a change when it starts and when it is done, so that nothing remembered while the
// change is under way outlives it.
struct SectionChange {
  SectionChange() { SectionChanged(); }
  ~SectionChange() { SectionChanged(); }
  SectionChange(const SectionChange&) = delete;
  SectionChange& operator=(const SectionChange&) = delete;
};

// The last domain match of this thread: every request asks it of its host several times.
struct DomainMatchMemo {
  const WardexOSVals* section = nullptr;
  uint64_t changes = 0;
  int result = 0;
  char host[256] = "";
};
thread_local DomainMatchMemo t_domainMatch;

}  // namespace

WardexOSVals::WardexOSVals() = default;

WardexOSVals::~WardexOSVals() { release(); }

void WardexOSVals::release() {
  SectionChange change;
  for (int32_t i = 0; i < count_; ++i) {
    WardexOSValsEntry& e = entries_[i];
    if (e.type == OSValString) FreeText(e);
    if (e.type == OSValList && e.ownsList) dropList(e.list);
  }
  std::free(entries_);
  entries_ = nullptr;
  count_ = 0;
  room_ = 0;
  arena_ = nullptr;
  if (ownsKind_) std::free(const_cast<char*>(kind_));
  ownsKind_ = false;
  std::free(host_);
  std::free(path_);
  kind_ = nullptr;
  host_ = path_ = nullptr;
}

namespace {

// A kind's entries with their defaults, in the byte order of their names (findValue's binary
// search needs it). Worked out once and shared: a section holds entries of its own only for
// the options whose value differs from these, so a file of thousands of sections costs
// little more than what it sets.
struct EntryTemplate {
  WardexOSValsEntry entries[kOSGeneralOptionCount];
  // What a list option holds until the file gives it items; never written to.
  PtrList emptyLists[kOSGeneralOptionCount];
  int count = 0;
  void build(const WardexOSValsDefault* rows, int n) {
    int order[kOSGeneralOptionCount];
    for (int i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order, order + n, [rows](int a, int b) {
      return CompareOptionNames(rows[a].name, rows[b].name) < 0;
    });
    count = n;
    for (int i = 0; i < n; ++i) {
      const WardexOSValsDefault& row = rows[order[i]];
      WardexOSValsEntry& e = entries[i];
      e = WardexOSValsEntry{};
      e.name = row.name;
      e.type = static_cast<int8_t>(row.type);
      if (e.type == OSValString) {
        e.text = row.defaultText ? row.defaultText : "";
      } else if (e.type == OSValList) {
        e.list = &emptyLists[i];
      } else {
        e.number = ParseOptionNumber(row.defaultText);
      }
    }
  }
};

struct RowOrder {
  EntryTemplate general;
  EntryTemplate sso;
  RowOrder() {
    general.build(WardexOSValsDefaults, kOSGeneralOptionCount);
    sso.build(kSsoRows, kOSSsoOptionCount);
  }
};

const RowOrder& SortedRows() {
  static const RowOrder order;
  return order;
}

static_assert(sizeof(WardexOSValsEntry) <= 24, "an entry per option of every section");

const WardexOSValsEntry* FindIn(const WardexOSValsEntry* entries, int count, const char* name,
                                int* at) {
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    // The first letters settle most steps of the search without a call.
    const char* other = entries[mid].name;
    const unsigned char a = static_cast<unsigned char>(name[0]);
    const unsigned char b = static_cast<unsigned char>(other[0]);
    int c = a != b ? a - b : CompareOptionNames(name, other);
    if (c == 0) {
      *at = mid;
      return &entries[mid];
    }
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  *at = lo;
  return nullptr;
}

bool Inherits(const char* name) {
  return std::strcmp(name, "domains") != 0 && std::strcmp(name, "query_command") != 0 &&
         std::strcmp(name, "route") != 0;
}

}  // namespace

void* OSValsArena::take(size_t bytes) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes > left_) {
    // Chunks double up to a limit, so a small file keeps a small arena.
    size_t size = chunkBytes_;
    if (chunkBytes_ < 1024 * 1024) chunkBytes_ *= 2;
    if (size < bytes) size = bytes;
    void* chunk = std::malloc(size);
    if (chunk == nullptr) return nullptr;
    try {
      chunks_.push_back(chunk);
    } catch (const std::bad_alloc&) {
      std::free(chunk);
      return nullptr;
    }
    next_ = static_cast<char*>(chunk);
    left_ = size;
  }
  void* block = next_;
  next_ += bytes;
  left_ -= bytes;
  return block;
}

void OSValsArena::clear() {
  for (void* chunk : chunks_) std::free(chunk);
  chunks_.clear();
  next_ = nullptr;
  left_ = 0;
  chunkBytes_ = 16 * 1024;
}

int WardexOSVals::initFromDefaults(const char* kind) { return initFromDefaults(kind, nullptr); }

int WardexOSVals::initFromDefaults(const char* kind, OSValsArena* arena) {
  SectionChange change;
  release();
  sso_ = kind != nullptr && AsciiCaseCompare(kind, "SSO") == 0;
  // The section holds nothing of its own yet: every option answers with the table.
  arena_ = arena;
  // Kind, host and path stay null, which reads as "", until they are set.
  return kOSValsOk;
}

const WardexOSValsEntry* WardexOSVals::entries() const {
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  return t.entries;
}

int32_t WardexOSVals::entryCount() const {
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  return t.count;
}

int32_t WardexOSVals::ownEntryCount() const { return count_; }

PtrList* WardexOSVals::newList() {
  if (arena_ == nullptr) return new (std::nothrow) PtrList(kSectionListRoom);
  void* room = arena_->take(sizeof(PtrList));
  return room ? new (room) PtrList(kSectionListRoom) : nullptr;
}

void WardexOSVals::dropList(PtrList* list) {
  FreeListItems(list);
  if (arena_ == nullptr) delete list;
  else list->~PtrList();
}

WardexOSValsEntry* WardexOSVals::findOwn(const char* name, int* at) const {
  int where = 0;
  const WardexOSValsEntry* e = FindIn(entries_, count_, name, &where);
  if (at) *at = where;
  return const_cast<WardexOSValsEntry*>(e);
}

namespace {

// Where a thread last found a name for a section: callers ask the same few names of the same
// sections on every request. A slot is chosen by the section and the name's address, holds
// only while no section changed, and its text is confirmed, so a reused buffer holding
// another name misses. Each set holds two slots, the newer first, so that two names of a
// request that fall in one set do not push each other out on every request.
struct FindSlot {
  const WardexOSVals* section;
  const char* name;
  const WardexOSValsEntry* entry;
  uint64_t changes;
};
constexpr uintptr_t kFindSets = 64;
struct FindSet {
  FindSlot way[2];
};
thread_local FindSet t_findSets[kFindSets];

FindSet& SetFor(const WardexOSVals* section, const char* name) {
  // Both addresses are spread over the set's bits: names are literals a few bytes apart.
  const uint64_t mix = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) ^
                        (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section)) << 7)) *
                       0x9E3779B97F4A7C15ULL;
  return t_findSets[mix >> 58];
}
static_assert(kFindSets == 64, "SetFor takes the top six bits");

bool Holds(const FindSlot& slot, const WardexOSVals* section, const char* name, uint64_t changes) {
  return slot.section == section && slot.name == name && slot.changes == changes &&
         std::strcmp(slot.entry->name, name) == 0;
}

}  // namespace

const WardexOSValsEntry* WardexOSVals::find(const char* name) const {
  const uint64_t changes = g_sectionChanges.load(std::memory_order_relaxed);
  FindSet& set = SetFor(this, name);
  if (Holds(set.way[0], this, name, changes)) return set.way[0].entry;
  if (Holds(set.way[1], this, name, changes)) return set.way[1].entry;
  int at = 0;
  const WardexOSValsEntry* e = FindIn(entries_, count_, name, &at);
  if (e == nullptr) {
    const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
    e = FindIn(t.entries, t.count, name, &at);
  }
  if (e != nullptr) {
    set.way[1] = set.way[0];
    set.way[0] = FindSlot{this, name, e, changes};
  }
  return e;
}

WardexOSValsEntry* WardexOSVals::addOwn(const WardexOSValsEntry& model, int at) {
  if (count_ == room_) {
    // Most sections set one or two options: start small.
    const int32_t room = room_ == 0 ? 2 : room_ * 2;
    void* bigger = std::realloc(entries_, sizeof(WardexOSValsEntry) * static_cast<size_t>(room));
    if (bigger == nullptr) return nullptr;
    entries_ = static_cast<WardexOSValsEntry*>(bigger);
    room_ = room;
  }
  std::memmove(entries_ + at + 1, entries_ + at,
               sizeof(WardexOSValsEntry) * static_cast<size_t>(count_ - at));
  ++count_;
  entries_[at] = model;
  return &entries_[at];
}

int WardexOSVals::appendToList(WardexOSValsEntry* e, const char* text, size_t length,
                               bool wordEntry) {
  char* item;
  if (wordEntry) {
    // The word ends at the first blank or tab, whichever comes first, so a tab-separated
    // value does not turn into an unknown word.
    size_t w = 0;
    while (w < length && text[w] != ' ' && text[w] != '\t') ++w;
    size_t u = w;
    while (u < length && IsAsciiSpace(static_cast<unsigned char>(text[u]))) ++u;
    item = static_cast<char*>(std::malloc(length + 2));
    if (item == nullptr) return kOSValsNoMemory;
    std::memcpy(item, text, w);
    item[w] = '\0';
    std::memcpy(item + w + 1, text + u, length - u);
    item[w + 1 + (length - u)] = '\0';
  } else {
    item = CopyText(text, length);
    if (item == nullptr) return kOSValsNoMemory;
  }
  if (!e->ownsList) {
    // The table's empty list or a list shared from the parent is never written through:
    // the section's first item starts a list of its own.
    PtrList* own = newList();
    if (own == nullptr) {
      std::free(item);
      return kOSValsNoMemory;
    }
    e->list = own;
    e->ownsList = 1;
  }
  if (!e->list->append(item)) {
    std::free(item);
    return kOSValsNoMemory;
  }
  return kOSValsOk;
}

int WardexOSVals::setValue(const char* key, const char* value, int quoted) {
  SectionChange change;
  if (key == nullptr) return kOSValsUnknownKey;
  if (value == nullptr) value = "";
  // Every table name is lower case, so folding the key once makes the exact search
  // case-insensitive.
  char name[64];
  size_t n = std::strlen(key);
  if (n >= sizeof name) return kOSValsUnknownKey;
  for (size_t i = 0; i <= n; ++i) name[i] = static_cast<char>(AsciiToLower(static_cast<unsigned char>(key[i])));
  if (std::strcmp(name, "form_session_size") == 0) std::strcpy(name, "form_ssl_sessions");
  if (std::strcmp(name, "form_session_timeout") == 0) std::strcpy(name, "form_ssl_timeout");

  int at = 0;
  WardexOSValsEntry* e = findOwn(name, &at);
  if (e == nullptr) {
    const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
    int slot = 0;
    const WardexOSValsEntry* d = FindIn(t.entries, t.count, name, &slot);
    if (d == nullptr) {
      if (!sso_ && IsSsoOption(key)) return kOSValsOk;
      return kOSValsUnknownKey;
    }
    e = addOwn(*d, at);
    if (e == nullptr) return kOSValsNoMemory;
  }
  e->set = 1;
  switch (e->type) {
    case OSValLong:
    case OSValInt:
      e->number = ParseOptionNumber(value);
      return kOSValsOk;
    case OSValString: {
      char* copy = CopyText(value);
      if (copy == nullptr) return kOSValsNoMemory;
      FreeText(*e);
      e->text = copy;
      e->ownsText = 1;
      return kOSValsOk;
    }
    default:
      break;
  }
  const size_t length = std::strlen(value);
  if (IsWordEntryList(e->name)) return appendToList(e, value, length, true);
  if (!IsSplitList(e->name) || quoted) {
    return length == 0 ? kOSValsOk : appendToList(e, value, length, false);
  }
  const bool domains = std::strcmp(e->name, "domains") == 0;
  size_t i = 0;
  while (i < length) {
    while (i < length && IsListSeparator(value[i])) ++i;
    size_t start = i;
    while (i < length && !IsListSeparator(value[i])) ++i;
    size_t w = i - start;
    if (w == 0) continue;
    const char* word = value + start;
    if (domains) {
      // A plain host covers requests on port 80, which carry no port, and on port 443.
      const char* p80 = nullptr;
      for (size_t k = 0; k + 3 <= w; ++k) {
        if (std::memcmp(word + k, ":80", 3) == 0) {
          p80 = word + k;
          break;
        }
      }
      if (p80 != nullptr && p80 + 3 == word + w) w -= 3;
      int rc = appendToList(e, word, w, false);
      if (rc != kOSValsOk) return rc;
      if (std::memchr(word, ':', w) == nullptr) {
        char* with443 = static_cast<char*>(std::malloc(w + 5));
        if (with443 == nullptr) return kOSValsNoMemory;
        std::memcpy(with443, word, w);
        std::memcpy(with443 + w, ":443", 5);
        rc = appendToList(e, with443, w + 4, false);
        std::free(with443);
        if (rc != kOSValsOk) return rc;
      }
    } else {
      int rc = appendToList(e, word, w, false);
      if (rc != kOSValsOk) return rc;
    }
  }
  return kOSValsOk;
}

const void* WardexOSVals::findValue(const char* name, int32_t* type, int32_t* status) const {
  const WardexOSValsEntry* e = name ? find(name) : nullptr;
  assert(e != nullptr && "foundcfg");
  if (e == nullptr) {
    // Release builds: a wrong name reads as an unknown option rather than a crash.
    if (status) *status = kOSValsUnknownKey;
    return nullptr;
  }
  if (type) *type = e->type;
  if (status) *status = kOSValsOk;
  switch (e->type) {
    case OSValString:
      return e->text;
    case OSValList:
      return e->list;
    default:
      return &e->number;
  }
}

int WardexOSVals::inheritFrom(const WardexOSVals& parent) {
  SectionChange change;
  // What an earlier parent gave goes: the options stay unset, and this parent decides anew.
  int32_t kept = 0;
  for (int32_t i = 0; i < count_; ++i) {
    WardexOSValsEntry& e = entries_[i];
    if (!e.set) {
      if (e.type == OSValString) FreeText(e);
      if (e.type == OSValList && e.ownsList) dropList(e.list);
      continue;
    }
    entries_[kept++] = e;
  }
  count_ = kept;
  // Only what the parent holds of its own can differ from the table: an option it leaves
  // at the default leaves this section's at the same default.
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  for (int32_t i = 0; i < parent.count_; ++i) {
    const WardexOSValsEntry& p = parent.entries_[i];
    if (!Inherits(p.name)) continue;
    int slot = 0;
    const WardexOSValsEntry* d = FindIn(t.entries, t.count, p.name, &slot);
    if (d == nullptr || d->type != p.type) continue;
    int at = 0;
    if (findOwn(p.name, &at) != nullptr) continue;  // set by the file
    WardexOSValsEntry copy = *d;
    switch (p.type) {
      case OSValString: {
        if (p.text == nullptr || p.text == d->text || std::strcmp(p.text, d->text) == 0) continue;
        if (!p.ownsText) {
          // A default of the table, which outlives every section.
          copy.text = p.text;
          break;
        }
        char* text = CopyText(p.text);
        if (text == nullptr) return kOSValsNoMemory;
        copy.text = text;
        copy.ownsText = 1;
        break;
      }
      case OSValList:
        if (p.list == d->list) continue;
        copy.list = p.list;
        copy.ownsList = 0;
        break;
      default:
        if (p.number == d->number) continue;
        copy.number = p.number;
        break;
    }
    copy.set = 0;
    if (addOwn(copy, at) == nullptr) {
      if (copy.ownsText) std::free(const_cast<char*>(copy.text));
      return kOSValsNoMemory;
    }
  }
  return kOSValsOk;
}

int WardexOSVals::setTypeName(const char* text) {
  // The usual spellings are shared: thousands of sections would each hold the same word.
  static const char* const kKinds[] = {"Global", "Local", "Remote", "Junction", "SSO"};
  for (const char* kind : kKinds) {
    if (text == nullptr || std::strcmp(text, kind) != 0) continue;
    if (ownsKind_) std::free(const_cast<char*>(kind_));
    kind_ = kind;
    ownsKind_ = false;
    return kOSValsOk;
  }
  char* copy = CopyText(text);
  if (copy == nullptr) return kOSValsNoMemory;
  if (ownsKind_) std::free(const_cast<char*>(kind_));
  kind_ = copy;
  ownsKind_ = true;
  return kOSValsOk;
}

int WardexOSVals::setHost(const char* text) {
  char* copy = CopyText(text);
  if (copy == nullptr) return kOSValsNoMemory;
  std::free(host_);
  host_ = copy;
  return kOSValsOk;
}

int WardexOSVals::setPath(const char* text) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n > 1023) return kOSValsBadLine;
  if (n > 1 && text[n - 1] == '/') --n;
  char* copy = CopyText(text, n);
  if (copy == nullptr) return kOSValsNoMemory;
  std::free(path_);
  path_ = copy;
  return kOSValsOk;
}

namespace {
const char* CopyOut(const char* text, char* buffer, size_t size) {
  if (text == nullptr) text = "";
  if (buffer != nullptr && size > 0) {
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return text;
}
}  // namespace

const char* WardexOSVals::getHost(char* buffer, size_t size) const {
  return CopyOut(host_, buffer, size);
}

const char* WardexOSVals::getPath(char* buffer, size_t size) const {
  return CopyOut(path_, buffer, size);
}

int WardexOSVals::matchesDomain(const char* host) const {
  if (host == nullptr) return 0;
  DomainMatchMemo& memo = t_domainMatch;
  const uint64_t changes = g_sectionChanges.load(std::memory_order_relaxed);
  const size_t n = std::strlen(host);
  if (memo.section == this && memo.changes == changes && n < sizeof memo.host &&
      std::memcmp(memo.host, host, n + 1) == 0) {
    return memo.result;
  }
  int result = 0;
  const WardexOSValsEntry* e = find("domains");
  if (e != nullptr && e->list != nullptr) {
    for (int i = 0; i < e->list->count() && result == 0; ++i) {
      if (WildcardMatch(host, static_cast<const char*>(e->list->get(i)), 0)) result = 1;
    }
  }
  if (n < sizeof memo.host) {
    memo.section = this;
    memo.changes = changes;
    memo.result = result;
    std::memcpy(memo.host, host, n + 1);
  }
  return result;
}
