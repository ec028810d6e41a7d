// Building and comparing payload records in the token tests.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roded/roded_token.h"

// Null stays null rather than becoming an empty text. The copy comes from malloc, so the library's
// record free functions can release it.
inline char* Dup(const char* s) {
  if (s == nullptr) return nullptr;
  char* c = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(c, s);
  return c;
}

// A list of attributes, each a name and its values, in malloc() blocks.
inline roded_attr_list* MakeAttrs(const std::vector<std::vector<const char*>>& attrs) {
  roded_attr_list* list = static_cast<roded_attr_list*>(std::calloc(1, sizeof(roded_attr_list)));
  // For an empty input the count is 0 and items stays null from calloc.
  list->count = static_cast<int32_t>(attrs.size());
  if (!attrs.empty())
    list->items = static_cast<roded_attr**>(std::calloc(attrs.size(), sizeof(roded_attr*)));
  for (size_t i = 0; i < attrs.size(); ++i) {
    roded_attr* a = static_cast<roded_attr*>(std::calloc(1, sizeof(roded_attr)));
    a->name = Dup(attrs[i][0]);
    // The first string is the name and the rest are values: {"group", "admins", "users"} gives a
    // count of 2, and {"empty"} gives 0 with values left null. Each inner list therefore needs at
    // least a name.
    a->count = static_cast<int32_t>(attrs[i].size() - 1);
    if (a->count > 0) a->values = static_cast<char**>(std::calloc(a->count, sizeof(char*)));
    for (int32_t j = 0; j < a->count; ++j) a->values[j] = Dup(attrs[i][j + 1]);
    list->items[i] = a;
  }
  return list;
}

// Null equals null but not an empty text, a difference that decoding brings about.
inline bool SameText(const char* a, const char* b) {
  return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

// Two null lists do not count as equal, so a record that lost its list fails the comparison. The
// order of attributes and values matters too.
inline bool SameAttrs(const roded_attr_list* a, const roded_attr_list* b) {
  if (a == nullptr || b == nullptr || a->count != b->count) return false;
  for (int32_t i = 0; i < a->count; ++i) {
    const roded_attr* x = a->items[i];
    const roded_attr* y = b->items[i];
    if (!SameText(x->name, y->name) || x->count != y->count) return false;
    for (int32_t j = 0; j < x->count; ++j)
      if (!SameText(x->values[j], y->values[j])) return false;
  }
  return true;
}

// Both records must be non-null. The creation time is compared as well, so two records made
// separately may differ.
inline bool Same(const roded_authtok* a, const roded_authtok* b) {
  return a->version == b->version && a->extra == b->extra && a->created == b->created &&
         SameText(a->user, b->user) && SameText(a->second, b->second) &&
         SameAttrs(a->attrs, b->attrs);
}
inline bool Same(const roded_ecc* a, const roded_ecc* b) {
  return a->created == b->created && SameText(a->first, b->first) &&
         SameText(a->second, b->second) && SameText(a->third, b->third) &&
         SameAttrs(a->attrs, b->attrs);
}
inline bool Same(const roded_vft* a, const roded_vft* b) {
  return a->status == b->status && a->created == b->created && SameText(a->first, b->first) &&
         SameText(a->second, b->second) && SameText(a->third, b->third) &&
         SameAttrs(a->attrs, b->attrs);
}
