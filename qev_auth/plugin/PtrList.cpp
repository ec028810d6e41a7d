/*
 * Keeps untyped pointers in insertion order in an array that gains sixteen slots whenever append
 * finds it full. The destructor frees the array, not what the pointers refer to.
 */
#include "qev_auth/plugin/PtrList.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kGrowStep = 16;
}

PtrList::PtrList()
    : items_(static_cast<void**>(std::calloc(kGrowStep, sizeof(void*)))),
      capacity_(items_ ? kGrowStep : 0),
      count_(0) {}

PtrList::~PtrList() { std::free(items_); }

bool PtrList::grow() {
  int newCapacity = capacity_ + kGrowStep;
  void** bigger = static_cast<void**>(std::calloc(newCapacity, sizeof(void*)));
  // The old array is still intact here, so a failed append loses no entries.
  if (bigger == nullptr) return false;
  if (count_ > 0) std::memcpy(bigger, items_, sizeof(void*) * count_);
  std::free(items_);
  items_ = bigger;
  capacity_ = newCapacity;
  return true;
}

bool PtrList::append(void* item) {
  if (count_ == capacity_ && !grow()) return false;
  items_[count_++] = item;
  return true;
}

void* PtrList::get(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}
