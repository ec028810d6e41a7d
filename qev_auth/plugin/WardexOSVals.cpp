/*
 * Holds the option table and turns it into sections that can be filled, inherited and searched.
 * The table is sorted once per kind into a template. A section starts as a byte copy of that
 * template, setValue then overwrites single entries, inheritFrom fills those left unset from a
 * parent, and findValue reads the result by binary search. An entry's index therefore means the
 * same option in the section and in its template, and several methods rely on that. Texts and
 * lists may be borrowed from the table or a parent, so the ownership flags decide what release
 * frees.
 */
#include "qev_auth/plugin/WardexOSVals.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qev_auth/plugin/AsciiType.h"
#include "qev_auth/plugin/ScanPattern.h"

// Rows are reached by position, so both counts in the header must change together with the rows,
// and the two empty rows must stay in place. Names have to be lower case and shorter than 64
// characters, or setValue cannot reach them. The default text of a list option is not read: lists
// start empty.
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
    {"query_command", OSValString, ""},
    {"query_authentication", OSValString, ""},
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

// Skips the 64 general rows and the empty row after them, so it points at row 65, "type".
const WardexOSValsDefault* const kSsoRows = WardexOSValsDefaults + kOSGeneralOptionCount + 1;

// Takes a length, so a piece of a longer value can be copied without being terminated itself. The
// result comes from malloc and has to be released with free.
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
  // Read as unsigned char so that bytes above 127 do not reach the character tests as negative
  // values.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (IsAsciiSpace(*p)) ++p;
  bool negative = false;
  // Takes one sign at most: " +12abc" gives 12, while "+-5" stops at the second sign and gives 0.
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  while (IsAsciiDigit(*p)) {
    // Digits stop being added once the value has reached the limit, which keeps the 64-bit sum
    // from overflowing on a long run of digits. For "21474836489" the value is 2147483648 after
    // ten digits, the last 9 is skipped, and the return line cuts the result to 2147483647.
    if (value < INT32_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// These lists store each value as two strings back to back, the layout OSListEntryWord and
// OSListEntryUrls take apart. A name added here changes the layout of its entries for every
// reader.
bool IsWordEntryList(const char* name) {
  static const char* const kNames[] = {"login_method",     "form_login_file", "form_login_errorfile",
                                       "form_logout_file", "form_logout_url", "form_type"};
  for (const char* n : kNames) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// An unquoted value of these options is cut into words, one item per word. List options in neither
// group, such as "route", keep the whole value as one item.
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

// Leaves the text null, so a caller that goes on using the entry must assign a new one. Table
// defaults have ownsText 0 and are only let go, not freed.
void FreeText(WardexOSValsEntry& e) {
  if (e.ownsText) std::free(const_cast<char*>(e.text));
  e.text = nullptr;
  e.ownsText = 0;
}

}  // namespace

int IsSsoOption(const char* name) {
  if (name == nullptr) return 0;
  for (int i = 0; i < kOSSsoOptionCount; ++i) {
    if (std::strcmp(kSsoRows[i].name, name) == 0) return 1;
  }
  return 0;
}

int CompareOptionNames(const char* a, const char* b) { return std::strcmp(a, b); }

const char* OSListEntryWord(const char* entry) { return entry ? entry : ""; }
// Steps over the word and its terminator to the second string that appendToList wrote. An ordinary
// one-string item has nothing valid there. For "basic /a /b" the entry is "basic", a zero byte,
// then "/a /b".
const char* OSListEntryUrls(const char* entry) {
  return entry ? entry + std::strlen(entry) + 1 : "";
}

WardexOSVals::WardexOSVals() = default;

WardexOSVals::~WardexOSVals() { release(); }

// Puts the section back to its empty state, so initFromDefaults can run again on a section already
// in use. A list borrowed from a parent is left alone, since its strings belong to another
// section.
void WardexOSVals::release() {
  for (int32_t i = 0; i < count_; ++i) {
    WardexOSValsEntry& e = entries_[i];
    if (e.type == OSValString) FreeText(e);
    if (e.type == OSValList && e.ownsList) FreeListItems(e.list);
  }
  // The lists were built by placement new inside the block, so their destructors must be called by
  // hand, before the block goes. This covers each slot, including those whose entry now points at
  // a parent's list, and it is needed for arena blocks as well.
  for (int32_t k = 0; k < listCount_; ++k) lists_[k].~PtrList();
  if (ownsBlock_) std::free(entries_);
  ownsBlock_ = true;
  entries_ = nullptr;
  lists_ = nullptr;
  count_ = 0;
  listCount_ = 0;
  std::free(kind_);
  std::free(host_);
  std::free(path_);
  kind_ = host_ = path_ = nullptr;
}

namespace {

// A kind's entries with their defaults, in the byte order of their names (findValue's binary
// search needs it), and each list option's place among the section's lists. Worked out once:
// every section of a large file starts as a copy of it, its texts pointing at the table's
// defaults until the file sets them.
struct EntryTemplate {
  WardexOSValsEntry entries[kOSGeneralOptionCount];
  // The index into the section's lists_ for a list option, or -1 for an entry of another type.
  int listSlot[kOSGeneralOptionCount];
  // 0 for the options a section never takes from its parent.
  bool inherits[kOSGeneralOptionCount];
  int count = 0;
  int listCount = 0;
  void build(const WardexOSValsDefault* rows, int n) {
    int order[kOSGeneralOptionCount];
    for (int i = 0; i < n; ++i) order[i] = i;
    // Sorts row numbers rather than rows, leaving the table as it is. In the general set
    // "accept_sso" is row 42 but sorts first, so order[0] is 42.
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
      listSlot[i] = -1;
      // These three describe one section alone; inheritFrom leaves them as the section has them
      // even when they are unset.
      inherits[i] = std::strcmp(row.name, "domains") != 0 &&
                    std::strcmp(row.name, "query_command") != 0 &&
                    std::strcmp(row.name, "route") != 0;
      if (e.type == OSValString) {
        // Points into the table with ownsText left at 0, so copying the template bytes into a
        // section creates nothing that has to be freed.
        e.text = row.defaultText ? row.defaultText : "";
      } else if (e.type == OSValList) {
        // Slots are numbered in sorted order: "accept_sso" gets 0 and "domains", the next list by
        // name, gets 1.
        listSlot[i] = listCount++;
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

// Built on the first call, which C++ guards against concurrent callers, and only read afterwards,
// so all sections can share it without a lock.
const RowOrder& SortedRows() {
  static const RowOrder order;
  return order;
}

// With 64-bit pointers, the name and the text or list pointer take 16 bytes, the number 4 and the
// four small fields 4, which makes exactly 24.
static_assert(sizeof(WardexOSValsEntry) <= 24, "an entry per option of every section");
// Because of this, the end of any number of entries is a properly aligned place for the first
// PtrList, as initFromDefaults assumes.
static_assert(sizeof(WardexOSValsEntry) % alignof(PtrList) == 0,
              "the lists follow the entries in one block");

}  // namespace

void* OSValsArena::take(size_t bytes) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  // Rounds up to the strictest basic alignment so that the next block starts aligned too. With an
  // alignment of 16, a request for 100 bytes takes 112.
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  // What is left of the current chunk is given up when a request does not fit; it comes back with
  // clear.
  if (bytes > left_) {
    // Chunks double up to a limit, so a small file keeps a small arena.
    size_t size = chunkBytes_;
    if (chunkBytes_ < 1024 * 1024) chunkBytes_ *= 2;
    // A request larger than the usual chunk gets a chunk of exactly its own size.
    if (size < bytes) size = bytes;
    void* chunk = std::malloc(size);
    if (chunk == nullptr) return nullptr;
    // Growing the vector can throw, and the chunk would then be lost. Callers expect null on lack
    // of memory, not an exception.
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

// Also resets the chunk size, so the arena can be used again and starts small.
void OSValsArena::clear() {
  for (void* chunk : chunks_) std::free(chunk);
  chunks_.clear();
  next_ = nullptr;
  left_ = 0;
  chunkBytes_ = 16 * 1024;
}

int WardexOSVals::initFromDefaults(const char* kind) { return initFromDefaults(kind, nullptr); }

// Drops the old contents first, so a failed allocation leaves an empty section in which find
// returns null for every name. A null kind selects the general options.
int WardexOSVals::initFromDefaults(const char* kind, OSValsArena* arena) {
  release();
  sso_ = kind != nullptr && AsciiCaseCompare(kind, "SSO") == 0;
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  const size_t entryBytes = sizeof(WardexOSValsEntry) * static_cast<size_t>(t.count);
  const size_t blockBytes = entryBytes + sizeof(PtrList) * static_cast<size_t>(t.listCount);
  void* block = arena ? arena->take(blockBytes) : std::malloc(blockBytes);
  if (block == nullptr) return kOSValsNoMemory;
  // Recorded as soon as the block is taken, because release must not pass arena memory to free.
  ownsBlock_ = arena == nullptr;
  entries_ = static_cast<WardexOSValsEntry*>(block);
  // A plain byte copy is enough: the template's entries hold numbers, flags and pointers into the
  // table. List pointers are still null in the copy and are set in the loop below.
  std::memcpy(entries_, t.entries, entryBytes);
  lists_ = reinterpret_cast<PtrList*>(static_cast<char*>(block) + entryBytes);
  for (int k = 0; k < t.listCount; ++k) new (lists_ + k) PtrList;
  count_ = t.count;
  listCount_ = t.listCount;
  for (int i = 0; i < count_; ++i) {
    if (t.listSlot[i] < 0) continue;
    entries_[i].list = lists_ + t.listSlot[i];
    entries_[i].ownsList = 1;
  }
  // Kind, host and path stay null, which reads as "", until they are set.
  return kOSValsOk;
}

// Uses the entry's position to find its slot in the template, so the pointer must come from this
// section's own entries_ and name a list option. The result is this section's list even while the
// entry points at a parent's.
PtrList* WardexOSVals::ownList(const WardexOSValsEntry* e) const {
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  const int slot = t.listSlot[e - entries_];
  assert(slot >= 0 && slot < listCount_);
  return lists_ + slot;
}

// Needs the byte order set up by the template. With 64 entries it takes at most seven comparisons,
// and an empty section gives null at once because hi starts at -1.
WardexOSValsEntry* WardexOSVals::find(const char* name) const {
  int lo = 0;
  int hi = count_ - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = CompareOptionNames(name, entries_[mid].name);
    if (c == 0) return &entries_[mid];
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

int WardexOSVals::appendToList(WardexOSValsEntry* e, const char* text, size_t length,
                               bool wordEntry) {
  char* item;
  if (wordEntry) {
    // The word ends at the first blank or tab, whichever comes first, so a tab-separated
    // value does not turn into an unknown word.
    size_t w = 0;
    while (w < length && text[w] != ' ' && text[w] != '\t') ++w;
    // Skips the whole run of white space after the word, so the second string starts at the first
    // URL.
    size_t u = w;
    while (u < length && IsAsciiSpace(static_cast<unsigned char>(text[u]))) ++u;
    // Two extra bytes for the two terminators. For "basic /a /b", 11 characters, w is 5 and u is
    // 6: the word ends at index 5, "/a /b" starts at 6 and its terminator lands at 11. A lone word
    // gets an empty second string, so OSListEntryUrls still has something to read.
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
    // A list shared from the parent is never written through; the file only sets values
    // before inheritance, so this only happens to a caller that sets values afterwards.
    PtrList* own = ownList(e);
    own->clear();
    e->list = own;
    e->ownsList = 1;
  }
  // The list takes the item over only when append succeeds; otherwise it has to be freed here.
  if (!e->list->append(item)) {
    std::free(item);
    return kOSValsNoMemory;
  }
  return kOSValsOk;
}

int WardexOSVals::setValue(const char* key, const char* value, int quoted) {
  if (key == nullptr) return kOSValsUnknownKey;
  if (value == nullptr) value = "";
  // Every table name is lower case, so folding the key once makes the exact search
  // case-insensitive.
  char name[64];
  size_t n = std::strlen(key);
  // A key that does not fit the buffer is longer than any table name, so it can be refused as
  // unknown. The loop below also copies the terminator.
  if (n >= sizeof name) return kOSValsUnknownKey;
  for (size_t i = 0; i <= n; ++i) name[i] = static_cast<char>(AsciiToLower(static_cast<unsigned char>(key[i])));
  // Two alternative key names are mapped to the table's names before the search, so both spellings
  // set the same entry.
  if (std::strcmp(name, "form_session_size") == 0) std::strcpy(name, "form_ssl_sessions");
  if (std::strcmp(name, "form_session_timeout") == 0) std::strcpy(name, "form_ssl_timeout");

  WardexOSValsEntry* e = find(name);
  if (e == nullptr) {
    if (!sso_ && IsSsoOption(key)) return kOSValsOk;
    return kOSValsUnknownKey;
  }
  // Set before the value is looked at, so even an empty value that adds nothing to a list, such as
  // one for "accept_sso", keeps inheritFrom from filling the option from the parent.
  e->set = 1;
  switch (e->type) {
    case OSValLong:
    case OSValInt:
      e->number = ParseOptionNumber(value);
      return kOSValsOk;
    case OSValString: {
      // Copied before the old text is freed, so a failed allocation keeps the old text and the
      // value may even point into it. A repeated text option keeps its last value, whereas list
      // options collect one after another.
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
    // Trailing separators leave an empty last word, which must not become an item.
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
      // Drops the port only if the first ":80" ends the word. "a.com:80" becomes "a.com", while in
      // "a.com:8080" more digits follow and the word stays whole.
      if (p80 != nullptr && p80 + 3 == word + w) w -= 3;
      int rc = appendToList(e, word, w, false);
      if (rc != kOSValsOk) return rc;
      // A name without a port gets a second entry: "a.com" is stored as "a.com" and "a.com:443". A
      // word that still has a port, such as "a.com:8080", is stored once and covers that port
      // alone.
      if (std::memchr(word, ':', w) == nullptr) {
        // Five extra bytes hold ":443" and its terminator. appendToList makes its own copy, so
        // this buffer is freed whether or not the append worked.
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

// The result points into the section, or into what it borrows, and becomes invalid when the option
// is set again or the section is released. The type is left unwritten for an unknown name.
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
      // Both number types are stored as int32_t, so the caller must read through an int32_t
      // pointer, for OSValLong too.
      return &e->number;
  }
}

// Inherited entries keep set at 0, so a later call can replace them again. To pass values down
// several levels, a parent must have inherited before its own children do.
int WardexOSVals::inheritFrom(const WardexOSVals& parent) {
  const EntryTemplate& t = sso_ ? SortedRows().sso : SortedRows().general;
  // Sections of the same kind hold the same options in the same order.
  const bool sameLayout = parent.sso_ == sso_ && parent.count_ == count_;
  for (int32_t i = 0; i < count_; ++i) {
    WardexOSValsEntry& e = entries_[i];
    if (e.set || !t.inherits[i]) continue;
    // With equal layouts the index alone finds the option. The general and single sign-on sets
    // have no name in common, so sections of different kinds take nothing from each other.
    const WardexOSValsEntry* p = sameLayout ? &parent.entries_[i] : parent.find(e.name);
    if (p == nullptr || p->type != e.type) continue;
    switch (e.type) {
      case OSValString: {
        // Most unset options hold the same default as the parent: nothing to copy.
        if (e.text != nullptr && e.text == p->text) break;
        if (e.text != nullptr && p->text != nullptr && std::strcmp(e.text, p->text) == 0) break;
        if (!p->ownsText && p->text != nullptr) {
          // The parent holds a default of the table, which outlives every section.
          FreeText(e);
          e.text = p->text;
          break;
        }
        char* copy = CopyText(p->text);
        if (copy == nullptr) return kOSValsNoMemory;
        FreeText(e);
        e.text = copy;
        e.ownsText = 1;
        break;
      }
      case OSValList:
        // Frees this section's own strings before the pointer is replaced. From then on the list
        // is the parent's, or the one the parent itself borrowed, so the section that owns it must
        // outlive this one.
        if (e.ownsList) FreeListItems(e.list);
        e.list = p->list;
        e.ownsList = 0;
        break;
      default:
        e.number = p->number;
        break;
    }
  }
  return kOSValsOk;
}

int WardexOSVals::setTypeName(const char* text) {
  // The new copy is made before the old text is freed, so a failure leaves the old one in place;
  // setHost and setPath follow the same order.
  char* copy = CopyText(text);
  if (copy == nullptr) return kOSValsNoMemory;
  std::free(kind_);
  kind_ = copy;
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
  // The length is checked before the slash is dropped, so 1023 characters plus a trailing "/" are
  // refused.
  if (n > 1023) return kOSValsBadLine;
  // "/a/" is stored as "/a", while "/" alone stays, since it would otherwise become empty.
  if (n > 1 && text[n - 1] == '/') --n;
  char* copy = CopyText(text, n);
  if (copy == nullptr) return kOSValsNoMemory;
  std::free(path_);
  path_ = copy;
  return kOSValsOk;
}

namespace {
// Returns the stored text in full, not the buffer. A caller that wants the shortened copy must
// read its buffer, which is terminated even when the text is cut: a size of 4 keeps three
// characters.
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

// The host is compared whole, port included, which is why setValue stores the ":443" form as well.
// Since "domains" is not inherited, a section that sets none matches no host.
int WardexOSVals::matchesDomain(const char* host) const {
  const WardexOSValsEntry* e = find("domains");
  if (e == nullptr || e->list == nullptr || host == nullptr) return 0;
  for (int i = 0; i < e->list->count(); ++i) {
    if (WildcardMatch(host, static_cast<const char*>(e->list->get(i)), 0)) return 1;
  }
  return 0;
}
