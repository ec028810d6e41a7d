/*
 * Maps byte-string keys to caller-owned pointers in a fixed number of slots and keeps the entries
 * in order of age. Slots hold key and value, index_ finds a slot by key, the list between head_
 * (oldest side) and tail_ (newest side) gives the age, and freeSlots_ holds the unused slot
 * numbers; insert and removeSlot keep these four in step. init() must come first, as lookups and
 * changes return CacheNotInitialised before it. Values are handed back or forgotten, never freed
 * here.
 */
#include "qev_auth/plugin/textdata/CacheTable.h"

#include <cstring>
#include <new>

#include "qev_auth/plugin/textdata/WardexMd5.h"

CacheTable::CacheTable() : initialised_(0), mode_(CacheModeEvict), capacity_(0), count_(0) {
  // The two ends are sentinels without an entry, so linking and unlinking need no test for an
  // empty list or a missing neighbour.
  head_ = {0, nullptr, &tail_};
  tail_ = {0, &head_, nullptr};
}

CacheTable::~CacheTable() { freeNodes(); }

// Leaves an empty but usable list. The slots still point at the deleted nodes, so the caller must
// discard them as well.
void CacheTable::freeNodes() {
  for (Node* n = head_.next; n && n != &tail_;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
  head_.next = &tail_;
  tail_.prev = &head_;
}

unsigned CacheTable::count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return count_;
}

unsigned CacheTable::capacity() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return capacity_;
}

// Bytes 0 to 3 of each group of eight are shifted by 0, 8, 16 and 24 bits, bytes 4 to 7 by 0, 4, 8
// and 12, and the sum may wrap. "AB" gives 65 + (66 << 8) = 16961.
uint32_t CacheTable::hash(const unsigned char* key, int keyLength) {
  uint32_t h = 0;
  int n = keyLength < 16 ? keyLength : 16;
  for (int i = 0; i < n; ++i) {
    int shift = (i % 8) < 4 ? 8 * (i % 4) : 4 * (i % 4);
    h += static_cast<uint32_t>(key[i]) << shift;
  }
  return h;
}

int CacheTable::init(unsigned capacity, int mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capacity == 0) capacity = 1;
  // A table used before starts empty: the entries of its first life, and their age list,
  // would otherwise outlive the slots they point at. Values stay the callers'.
  std::vector<Slot> fresh;
  std::vector<unsigned> freeList;
  try {
    fresh.resize(capacity);
    freeList.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return CacheNoMemory;  // the table stays as it was
  }
  // Filled from the highest number down, so that back() hands out slot 0 first.
  for (unsigned i = capacity; i > 0; --i) freeList.push_back(i - 1);
  freeNodes();
  // The old slots live on in fresh until the return, so the keys that the index views still exist
  // when it is cleared.
  slots_.swap(fresh);
  freeSlots_.swap(freeList);
  index_.clear();
  try {
    index_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    // Only the index's head start is lost; it grows as entries come.
  }
  mode_ = mode;
  capacity_ = capacity;
  count_ = 0;
  initialised_ = 1;
  changed();
  return CacheOk;
}

void CacheTable::linkNewest(Node* node) {
  node->prev = tail_.prev;
  node->next = &tail_;
  tail_.prev->next = node;
  tail_.prev = node;
}

void CacheTable::unlink(Node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

// Returns capacity_, one past the last slot, when the key is absent. Callers hold the lock and
// have checked that the key is not null and its length is positive.
unsigned CacheTable::find(const unsigned char* key, int keyLength) const {
  auto it = index_.find(std::string_view(reinterpret_cast<const char*>(key),
                                         static_cast<size_t>(keyLength)));
  return it == index_.end() ? capacity_ : it->second;
}

void CacheTable::removeSlot(unsigned slot) {
  Slot& s = slots_[slot];
  // Equal keys may be present more than once, so the index entry is picked by its slot number. It
  // must go before the slot is reset, because its key is a view of the slot's own string.
  auto range = index_.equal_range(std::string_view(s.key));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == slot) {
      index_.erase(it);
      break;
    }
  }
  unlink(s.node);
  delete s.node;
  s = Slot();
  // Cannot allocate: init() reserved room for every slot number.
  freeSlots_.push_back(slot);
  --count_;
  changed();
}

int CacheTable::insert(const unsigned char* key, int keyLength, void* value, void** evicted) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (evicted) *evicted = nullptr;
  if (!initialised_) return CacheNotInitialised;
  if (key == nullptr || keyLength <= 0) return CacheNotFound;
  // The eviction comes before the allocations below, so *evicted can be set even when
  // CacheNoMemory is returned; the caller has to look at it in that case too.
  if (count_ == capacity_) {
    if (mode_ == CacheModeRefuse) return CacheFull;
    unsigned oldest = head_.next->slot;
    if (evicted) *evicted = slots_[oldest].value;
    removeSlot(oldest);
  }
  Node* node = new (std::nothrow) Node{0, nullptr, nullptr};
  if (node == nullptr) return CacheNoMemory;
  unsigned slot = freeSlots_.back();
  try {
    slots_[slot].key.assign(reinterpret_cast<const char*>(key), keyLength);
    // The view must be taken from the slot's copy, not from the caller's key, which need not
    // outlive the call.
    index_.emplace(std::string_view(slots_[slot].key), slot);
  } catch (const std::bad_alloc&) {
    slots_[slot].key.clear();
    delete node;
    return CacheNoMemory;
  }
  // The slot leaves the free list only now that nothing more can fail; after an error above it is
  // still free.
  freeSlots_.pop_back();
  slots_[slot].value = value;
  slots_[slot].node = node;
  node->slot = slot;
  linkNewest(node);
  ++count_;
  changed();
  return CacheOk;
}

int CacheTable::remove(const unsigned char* key, int keyLength) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialised_) return CacheNotInitialised;
  if (key == nullptr || keyLength <= 0) return CacheNotFound;
  unsigned slot = find(key, keyLength);
  if (slot == capacity_) return CacheNotFound;
  removeSlot(slot);
  return CacheOk;
}

int CacheTable::touch(const unsigned char* key, int keyLength) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialised_) return CacheNotInitialised;
  if (key == nullptr || keyLength <= 0) return CacheNotFound;
  unsigned slot = find(key, keyLength);
  if (slot == capacity_) return CacheNotFound;
  Node* node = slots_[slot].node;
  // Nothing moves, so changes() stays the same and copies that callers keep remain usable.
  if (node->next == &tail_) return CacheAlreadyNewest;
  unlink(node);
  linkNewest(node);
  changed();
  return CacheOk;
}

int CacheTable::get(const unsigned char* key, int keyLength, void** value) {
  return getAndTouch(key, keyLength, value, nullptr, nullptr);
}

int CacheTable::getAndTouch(const unsigned char* key, int keyLength, void** value,
                            bool (*keep)(void* value, void* context), void* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialised_) return CacheNotInitialised;
  if (key == nullptr || keyLength <= 0) return CacheNotFound;
  unsigned slot = find(key, keyLength);
  if (slot == capacity_) return CacheNotFound;
  void* found = slots_[slot].value;
  if (value) *value = found;
  // keep runs with the lock held. It must not remove the entry, since the slot's node is read
  // after it returns. The value has been handed out already, whatever keep answers.
  if (keep != nullptr && keep(found, context)) {
    Node* node = slots_[slot].node;
    if (node->next != &tail_) {
      unlink(node);
      linkNewest(node);
      changed();
    }
  }
  return CacheOk;
}

int CacheTable::peekOldest(unsigned char* keyBuffer, int* keyLength, void** value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialised_) return CacheNotInitialised;
  // Without this test head_.next would be tail_, whose slot number belongs to no entry.
  if (count_ == 0) return CacheEmpty;
  const Slot& s = slots_[head_.next->slot];
  int needed = static_cast<int>(s.key.size());
  // Reports the length needed, so the caller can come back with a larger buffer.
  if (keyLength == nullptr || *keyLength < needed) {
    if (keyLength) *keyLength = needed;
    return CacheBufferTooSmall;
  }
  std::memcpy(keyBuffer, s.key.data(), needed);
  *keyLength = needed;
  if (value) *value = s.value;
  return CacheOk;
}

// The key length includes the closing NUL. With room for 40 bytes and "alice" as the first string,
// the key is 16 digest bytes, "alice" and a NUL: 22 bytes. With room for 17 it is the digest and
// the NUL.
int CacheTable::makeKey(unsigned char* keyBuffer, int* keyLength, char separator,
                        std::initializer_list<const char*> strings) {
  // The key depends on the strings alone: the lock is held for the check only, so that
  // hashing keeps no other thread out of the table.
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!initialised_) return CacheNotInitialised;
  }
  if (keyLength == nullptr) return CacheBufferTooSmall;
  const int room = *keyLength;
  if (room < 17 || keyBuffer == nullptr) {
    *keyLength = 17;
    return CacheBufferTooSmall;
  }
  // The joined text is bounded like the work buffer it always lived in; it is hashed as it
  // is joined, so a lookup's key costs no allocation under the lock.
  constexpr size_t kWork = 4095;
  Md5Context md5;
  Md5Init(&md5);
  size_t joined = 0;
  auto add = [&md5, &joined](const char* text, size_t n) {
    // joined never exceeds kWork, so the subtraction cannot wrap; text past the limit does not
    // affect the digest.
    if (n > kWork - joined) n = kWork - joined;
    Md5Update(&md5, text, n);
    joined += n;
  };
  const char* first = "";
  bool isFirst = true;
  for (const char* s : strings) {
    // A null string ends the list, even when others follow it.
    if (s == nullptr) break;
    if (isFirst) {
      first = s;
      isFirst = false;
    } else {
      add(&separator, 1);
    }
    add(s, std::strlen(s));
  }
  std::memset(keyBuffer, 0, room);
  Md5Final(keyBuffer, &md5);
  size_t firstLength = std::strlen(first);
  if (firstLength > kWork) firstLength = kWork;
  size_t fit = static_cast<size_t>(room) - 17;
  if (firstLength > fit) firstLength = fit;
  std::memcpy(keyBuffer + 16, first, firstLength);
  keyBuffer[16 + firstLength] = '\0';
  *keyLength = static_cast<int>(16 + firstLength + 1);
  return CacheOk;
}
