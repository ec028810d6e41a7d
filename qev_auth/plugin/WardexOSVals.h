// One section of the object-space definition file: the full option set of its kind, each
// option with its type, value and a flag telling whether the file set it, plus the section's
// kind, host (for a single sign-on section: the entry name), junction path and the junction
// sections attached to it. The plug-in and the object space manager share this record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qev_auth/plugin/PtrList.h"

struct QueryDefinition;

// Status codes shared with the object-space reader.
constexpr int kOSValsOk = 0;
constexpr int kOSValsNoMemory = 100;
constexpr int kOSValsBadLine = 221;
constexpr int kOSValsUnknownKey = 223;

enum WardexOSValType : int32_t {
  OSValLong = 0,    // a number read through WardexOSCfgCls::getLongValue
  OSValString = 1,
  OSValInt = 2,     // a number read through WardexOSCfgCls::getIntValue
  OSValList = 4,    // a PtrList of strings
};

struct WardexOSValsDefault {
  const char* name;  // null in the empty rows
  int32_t type;
  const char* defaultText;
};

constexpr int kOSGeneralOptionCount = 64;
constexpr int kOSSsoOptionCount = 7;
// The general options, an empty row, the single sign-on options, an empty row.
extern const WardexOSValsDefault WardexOSValsDefaults[kOSGeneralOptionCount + 1 +
                                                      kOSSsoOptionCount + 1];

// Kept small: every section holds one for each option of its kind, and a file can hold
// thousands of sections.
struct WardexOSValsEntry {
  const char* name;  // points into WardexOSValsDefaults
  union {
    const char* text;  // OSValString; a default of the table until the option gets a value
    PtrList* list;     // OSValList; its strings belong to the section that owns the list
  };
  int32_t number;    // OSValLong, OSValInt
  int8_t type;       // a WardexOSValType
  int8_t set;        // 1 once the file gave a value
  int8_t ownsList;   // 0 when the list is the parent's, shared by inheritance
  int8_t ownsText;   // 1 when text is this section's own copy, to be freed with it
};

// 1 when the name is exactly one of the single sign-on option names.
int IsSsoOption(const char* name);
// Byte order of option names, the order findValue searches in.
int CompareOptionNames(const char* a, const char* b);

// The parts of an entry of the six login-method lists: the value's first word, and the rest
// of the value (the URL list, possibly empty). Only for entries of those lists.
const char* OSListEntryWord(const char* entry);
const char* OSListEntryUrls(const char* entry);

// Room for the option blocks of many sections, handed out in order and given back all at
// once: a file of thousands of sections would otherwise cost as many large heap blocks, made
// and freed again on every read.
class OSValsArena {
 public:
  OSValsArena() = default;
  ~OSValsArena() { clear(); }
  OSValsArena(const OSValsArena&) = delete;
  OSValsArena& operator=(const OSValsArena&) = delete;

  // Null when memory cannot be had.
  void* take(size_t bytes);
  // Frees every block handed out; the sections that use them must be gone.
  void clear();

 private:
  std::vector<void*> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t chunkBytes_ = 16 * 1024;
};

class WardexOSVals {
 public:
  WardexOSVals();
  ~WardexOSVals();
  WardexOSVals(const WardexOSVals&) = delete;
  WardexOSVals& operator=(const WardexOSVals&) = delete;

  // Entries of the kind's table ("SSO", any case: the single sign-on options; otherwise the
  // general ones) with their defaults, sorted by name; kind, host and path "". 0, or 100.
  int initFromDefaults(const char* kind);
  // The same with the option block taken from the arena, which must outlive the section.
  int initFromDefaults(const char* kind, OSValsArena* arena);
  // 0; 223 for a key the section does not hold (single sign-on keys in a general section are
  // ignored with 0); 100 when memory cannot be had. Keys compare without regard to case.
  int setValue(const char* key, const char* value, int quoted);
  // The value of an option by its exact table name: the address of the number for the number
  // types, the string or the PtrList for the others. Asking for a name the section does not
  // hold is a programming error.
  const void* findValue(const char* name, int32_t* type, int32_t* status) const;
  // Copies every unset option except domains, query_command and route from the parent:
  // numbers by value, strings as copies, lists shared. 0, or 100.
  int inheritFrom(const WardexOSVals& parent);

  // Each stores a copy; 0, or 100. setPath refuses (221) a path over 1023 characters and
  // drops one trailing "/" from a path longer than one character.
  int setTypeName(const char* text);
  int setHost(const char* text);
  int setPath(const char* text);
  const char* getTypeName() const { return kind_ ? kind_ : ""; }
  // The text; with a buffer, also a copy of at most size - 1 characters.
  const char* getHost(char* buffer, size_t size) const;
  const char* getPath(char* buffer, size_t size) const;
  bool isSsoSection() const { return sso_; }

  // 1 when the host matches, ASCII case folded, one of the section's domain patterns.
  int matchesDomain(const char* host) const;

  // The object space manager's record of this section (built into qevosm only).
  QueryDefinition* buildQueryDefinition(int32_t* status) const;

  const WardexOSValsEntry* entries() const { return entries_; }
  int32_t entryCount() const { return count_; }

  // The junction sections attached to this one, in attachment order (not owned).
  PtrList children;

 private:
  WardexOSValsEntry* find(const char* name) const;
  // The section's own list for a list option, kept beside the entries.
  PtrList* ownList(const WardexOSValsEntry* e) const;
  int appendToList(WardexOSValsEntry* e, const char* text, size_t length, bool wordEntry);
  void release();

  // One block: the entries, then one PtrList for each list option.
  WardexOSValsEntry* entries_ = nullptr;
  PtrList* lists_ = nullptr;
  int32_t count_ = 0;
  int32_t listCount_ = 0;
  char* kind_ = nullptr;
  char* host_ = nullptr;
  char* path_ = nullptr;
  bool sso_ = false;
  bool ownsBlock_ = true;  // false for a block of an arena
};
