// The fixed-capacity table behind the login-session table and the user cache: binary keys to
// caller-owned values, kept in order of age, refusing (mode 1) or evicting the oldest (mode 2)
// when full. Every operation holds the table's own mutex, always the innermost lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum CacheStatus {
  CacheOk = 0,
  CacheNoMemory = 100,
  CacheNotInitialised = 320,
  CacheEmpty = 321,
  CacheFull = 322,
  CacheNotFound = 323,
  CacheAlreadyNewest = 324,
  CacheBufferTooSmall = 325,
};

enum CacheMode { CacheModeRefuse = 1, CacheModeEvict = 2 };

class CacheTable {
 public:
  CacheTable();
  ~CacheTable();
  CacheTable(const CacheTable&) = delete;
  CacheTable& operator=(const CacheTable&) = delete;

  int init(unsigned capacity, int mode);
  // Adds an entry (an equal key already present is not replaced: callers remove it first).
  // In mode 2 a full table first drops its oldest entry, whose value goes to *evicted.
  int insert(const unsigned char* key, int keyLength, void* value, void** evicted);
  int remove(const unsigned char* key, int keyLength);
  int touch(const unsigned char* key, int keyLength);
  int get(const unsigned char* key, int keyLength, void** value);
  // get() and touch() in one search: the entry found becomes the newest only when
  // keep(value, context) says so (an entry the caller will not use keeps its age).
  int getAndTouch(const unsigned char* key, int keyLength, void** value,
                  bool (*keep)(void* value, void* context), void* context);
  // The oldest entry: its key into the buffer (room in *keyLength, key length out).
  int peekOldest(unsigned char* keyBuffer, int* keyLength, void** value);
  // MD5 of the strings joined by the separator, then the first string and a NUL, cut to fit
  // the room given in *keyLength (at least 17).
  int makeKey(unsigned char* keyBuffer, int* keyLength, char separator,
              std::initializer_list<const char*> strings);

  unsigned count() const;
  unsigned capacity() const;

  // How often the table changed: an entry added or removed, one made the newest that was not,
  // a new start. A caller that keeps a copy of what it found may use it while this stays
  // the same, without the table's lock. One that changes a value in place calls changed().
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  void changed() { changes_.fetch_add(1, std::memory_order_acq_rel); }

  // The table's slot hash over the first 16 key bytes, before the modulus.
  static uint32_t hash(const unsigned char* key, int keyLength);

 private:
  struct Node {
    unsigned slot;
    Node* prev;
    Node* next;
  };
  struct Slot {
    std::string key;  // empty when free
    void* value = nullptr;
    Node* node = nullptr;
  };
  // The index's own hash: the slot hash sums shifted bytes, which spreads keys over the
  // slots well enough but chains badly in a bucket table.
  struct KeyHash {
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };

  unsigned find(const unsigned char* key, int keyLength) const;
  void removeSlot(unsigned slot);
  void linkNewest(Node* node);
  static void unlink(Node* node);
  void freeNodes();

  int initialised_;
  int mode_;
  unsigned capacity_;
  unsigned count_;
  std::vector<Slot> slots_;
  std::vector<unsigned> freeSlots_;
  // An index by key, so that a miss does not scan the table under the lock. Its keys view
  // the slots' own key copies (the slot array never moves after init), so a lookup builds
  // no string and allocates nothing.
  std::unordered_multimap<std::string_view, unsigned, KeyHash> index_;
  Node head_;
  Node tail_;
  mutable std::recursive_mutex mutex_;
  // On a line of its own: every worker reads it, and the lock's line moves with every use.
  alignas(64) std::atomic<uint64_t> changes_{0};
};
