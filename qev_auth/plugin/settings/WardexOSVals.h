// One section of the object-space definition file: the options of its kind whose value
// differs from the kind's table (set by the file, or inherited from the parent section), each
// with its type, value and a flag telling whether the file set it; every other option answers
// with the table's default, shared by all sections. Plus the section's
// kind, host (for a single sign-on section: the entry name), junction path and the junction
// sections attached to it. The plug-in and the object space manager share this record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qev_auth/plugin/textdata/PtrList.h"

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

constexpr int kOSGeneralOptionCount = 66;
constexpr int kOSSsoOptionCount = 7;
// The general options, an empty row, the single sign-on options, an empty row.
extern const WardexOSValsDefault WardexOSValsDefaults[kOSGeneralOptionCount + 1 +
                                                      kOSSsoOptionCount + 1];

// Kept small: a file can hold thousands of sections.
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
  // The same with the section's own lists taken from the arena, which must outlive it.
  int initFromDefaults(const char* kind, OSValsArena* arena);
  // 0; 223 for a key the section does not hold (single sign-on keys in a general section are
  // ignored with 0); 100 when memory cannot be had. Keys compare without regard to case.
  int setValue(const char* key, const char* value, int quoted);
  // The value of an option by its exact table name: the address of the number for the number
  // types, the string or the PtrList for the others. Asking for a name the section does not
  // hold is a programming error.
  const void* findValue(const char* name, int32_t* type, int32_t* status) const;
  // Takes every unset option except domains, query_command and route from the parent:
  // numbers by value, strings as copies, lists shared; an option the parent leaves at the
  // default stays at the default. An earlier parent's values are replaced. 0, or 100.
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

  // The kind's options with their defaults, in the order findValue searches.
  const WardexOSValsEntry* entries() const;
  int32_t entryCount() const;
  // How many options the section holds values of its own for (set or inherited).
  int32_t ownEntryCount() const;

  // The junction sections attached to this one, in attachment order (not owned). Most
  // sections have one or none.
  PtrList children{kSectionListRoom};
  static constexpr int kSectionListRoom = 2;

 private:
  // The entry that answers for the option: the section's own, else the table's.
  const WardexOSValsEntry* find(const char* name) const;
  // The section's own entry, or null with *at where it would go.
  WardexOSValsEntry* findOwn(const char* name, int* at) const;
  WardexOSValsEntry* addOwn(const WardexOSValsEntry& model, int at);
  PtrList* newList();
  void dropList(PtrList* list);
  int appendToList(WardexOSValsEntry* e, const char* text, size_t length, bool wordEntry);
  void release();

  // The section's own entries, sorted by name.
  WardexOSValsEntry* entries_ = nullptr;
  int32_t count_ = 0;
  int32_t room_ = 0;
  OSValsArena* arena_ = nullptr;  // where its own lists live; null: the heap
  const char* kind_ = nullptr;
  char* host_ = nullptr;
  char* path_ = nullptr;
  bool sso_ = false;
  bool ownsKind_ = false;  // false: kind_ is one of the kind names of the table
};
