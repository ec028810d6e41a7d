// A growable array of pointers that never owns what it points to: whoever fills a list frees
// its items. Lists hold configuration entries and a few per-request strings: they grow in
// steps of 16 up to 32 items and double after that (a file can hold thousands of sections).
#pragma once

class PtrList {
 public:
  PtrList();
  // A list whose first room is smaller (or larger) than a step: the many short lists of a
  // large configuration. It grows like any other from there.
  explicit PtrList(int firstRoom);
  ~PtrList();
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

  // Stores the pointer at the end. False (and the list unchanged) when it cannot grow.
  bool append(void* item);
  // The item at the index, or null for an index outside 0 .. count - 1.
  void* get(int index) const;
  int count() const { return count_; }
  // Forgets every item (freeing them is the filler's business); the room stays.
  void clear() { count_ = 0; }
  int capacity() const { return capacity_; }

 private:
  bool grow();

  void** items_;
  int capacity_;
  int count_;
};
