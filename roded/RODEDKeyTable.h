// The token library's process-wide table of named keys.
//
// Names compare byte for byte; adding does not look for an existing name, so with two entries
// of one name the older is found and removed first. The table never destroys a key: a key
// that one thread found just before another removed it stays valid, because removed entries
// and their keys are kept until the process ends. A reader-writer lock lets request threads
// search while keys are added or removed.
#pragma once
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "roded/RODEDKey.h"

class RODEDKeyEntry {
 public:
  RODEDKeyEntry(const char* name, RODEDKey* key) : m_name(name), m_key(key) {}
  const char* name() const { return m_name.c_str(); }
  RODEDKey* key() const { return m_key; }

 private:
  std::string m_name;
  RODEDKey* m_key;  // not owned
};

class RODEDKeyTable {
 public:
  RODEDKeyTable();
  RODEDKeyTable(const RODEDKeyTable&) = delete;
  RODEDKeyTable& operator=(const RODEDKeyTable&) = delete;
  // Releases the entries, never their keys.
  virtual ~RODEDKeyTable();

  // The process-wide table, created on the first call and never destroyed.
  static RODEDKeyTable* instance();

  // Appends an entry. 0, or 2 when memory runs out (nothing added). Null arguments: 2.
  int add(const char* name, RODEDKey* key);
  RODEDKey* find(const char* name) const;
  // The entry stays valid until the table is destroyed, even after it is removed.
  const RODEDKeyEntry* lookupEntry(const char* name) const;
  void remove(const char* name);
  void remove_all();

 private:
  const RODEDKeyEntry* lookup_locked(const char* name) const;

  mutable std::shared_mutex m_lock;
  std::vector<RODEDKeyEntry*> m_entries;
  std::vector<RODEDKeyEntry*> m_removed;  // kept, so that found keys and entries stay valid
};

// RODEDKeyTable::instance()->find(name).
RODEDKey* roded_find_key(const char* name);
