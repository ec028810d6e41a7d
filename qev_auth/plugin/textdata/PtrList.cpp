#include "qev_auth/plugin/textdata/PtrList.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kGrowStep = 16;
}

// The room is taken at the first append: a section holds a dozen lists, most of them never
// filled, and a file can hold thousands of sections.
PtrList::PtrList() : items_(nullptr), capacity_(kGrowStep), count_(0) {}

PtrList::PtrList(int firstRoom) : items_(nullptr), capacity_(firstRoom > 0 ? firstRoom : 1), count_(0) {}

PtrList::~PtrList() { std::free(items_); }

bool PtrList::grow() {
  // Steps of 16 while the list is small; past that the list doubles, so that a file of
  // thousands of sections fills its lists in linear time.
  int step = capacity_ < kGrowStep * 2 ? kGrowStep : capacity_;
  int newCapacity = capacity_ + step;
  void** bigger = static_cast<void**>(std::realloc(items_, sizeof(void*) * newCapacity));
  if (bigger == nullptr) return false;
  std::memset(bigger + capacity_, 0, sizeof(void*) * step);
  items_ = bigger;
  capacity_ = newCapacity;
  return true;
}

bool PtrList::append(void* item) {
  if (items_ == nullptr) {
    items_ = static_cast<void**>(std::calloc(capacity_, sizeof(void*)));
    if (items_ == nullptr) return false;
  }
  if (count_ == capacity_ && !grow()) return false;
  items_[count_++] = item;
  return true;
}

void* PtrList::get(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}
