/*
 * Keeps a process-wide list of named keys under a reader-writer lock, shared by lookups and held
 * exclusively by changes. Removed entries move to a second list and are deleted only with the
 * table, so an entry pointer obtained earlier stays valid after the lock is released.
 */
#include "roded/RODEDKeyTable.h"

#include <cstring>
#include <mutex>
#include <new>

RODEDKeyTable::RODEDKeyTable() { m_entries.reserve(20); }

RODEDKeyTable::~RODEDKeyTable() {
  for (RODEDKeyEntry* e : m_entries) delete e;
  for (RODEDKeyEntry* e : m_removed) delete e;
}

RODEDKeyTable* RODEDKeyTable::instance() {
  // Deliberately never destroyed: keys found in it may be used until the very end.
  static RODEDKeyTable* const table = new RODEDKeyTable();
  return table;
}

int RODEDKeyTable::add(const char* name, RODEDKey* key) {
  if (name == nullptr || key == nullptr) return 2;
  try {
    // The entry is built before the lock is taken, so lookups do not wait for its construction.
    RODEDKeyEntry* entry = new RODEDKeyEntry(name, key);
    std::unique_lock<std::shared_mutex> guard(m_lock);
    try {
      m_entries.push_back(entry);
    } catch (...) {
      delete entry;
      return 2;
    }
    return 0;
  } catch (...) {
    return 2;
  }
}

// The caller must hold m_lock, shared or exclusive. Names are not checked for duplicates on
// adding: the oldest match wins, and removing it uncovers the next one.
const RODEDKeyEntry* RODEDKeyTable::lookup_locked(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const RODEDKeyEntry* e : m_entries)
    if (std::strcmp(e->name(), name) == 0) return e;
  return nullptr;
}

const RODEDKeyEntry* RODEDKeyTable::lookupEntry(const char* name) const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return lookup_locked(name);
}

RODEDKey* RODEDKeyTable::find(const char* name) const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  const RODEDKeyEntry* e = lookup_locked(name);
  return e != nullptr ? e->key() : nullptr;
}

void RODEDKeyTable::remove(const char* name) {
  if (name == nullptr) return;
  std::unique_lock<std::shared_mutex> guard(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (std::strcmp((*it)->name(), name) != 0) continue;
    try {
      m_removed.push_back(*it);
    } catch (...) {
      return;  // out of memory: the entry stays in the table rather than be lost while in use
    }
    m_entries.erase(it);
    // erase() invalidates the iterator, so the loop must end here.
    return;
  }
}

void RODEDKeyTable::remove_all() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  try {
    // The pointers are copied before the table is cleared, so a failed allocation leaves every
    // entry findable.
    m_removed.insert(m_removed.end(), m_entries.begin(), m_entries.end());
  } catch (...) {
    return;
  }
  m_entries.clear();
}

RODEDKey* roded_find_key(const char* name) { return RODEDKeyTable::instance()->find(name); }
