// The wrappers around the module's entry points, with their diagnostic output, and the list
// helpers for extended attributes and authentication information.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

// 0 not known yet, 1 the value "1" (arguments too), 2 any other value (calls only).
std::atomic<int> g_debug{0};

// The switch for this call. The call that first finds the variable set prints nothing.
int DebugMode() {
  // A value that was found is kept until ResetXodaDebugSwitch. While the variable is unset nothing
  // is stored, so each call asks the environment again and the output can start later in the life
  // of the process. "1" gives mode 1, while "0" gives mode 2 and does not switch the output off.
  int mode = g_debug.load(std::memory_order_acquire);
  if (mode != 0) return mode;
  const char* value = std::getenv("ZQXXAUTHN_DEBUG");
  if (value != nullptr) {
    g_debug.store(std::strcmp(value, "1") == 0 ? 1 : 2, std::memory_order_release);
  }
  return 0;
}

// Passing a null pointer for %s is undefined in C, so texts that may be null go through here
// before they are printed.
const char* OrNull(const char* text) { return text != nullptr ? text : "NULL"; }

// The comparison is exact and case-sensitive, and the names must match those that
// BuildXodaAuthnInfo uses. A new item that carries a secret has to be added here, or PrintItems
// will write its value out.
bool IsSecretItem(const char* name) {
  return std::strcmp(name, "xauthn_password") == 0 || std::strcmp(name, "xauthn_token") == 0 ||
         std::strcmp(name, "xauthn_new_password") == 0;
}

// Stops at argc, which matters for the arguments built by the bridge: the slot behind the last
// word holds the host handle, and that is not text.
void PrintArgs(const char* function, int argc, char** argv) {
  std::fprintf(stderr, "DEBUG: %s int argc=%d\n", function, argc);
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    std::fprintf(stderr, "DEBUG: %s int argv[%d]=%s\n", function, i, OrNull(argv[i]));
  }
}

void PrintItems(const char* function, const XodaAuthnInfo* info) {
  if (info == nullptr) {
    std::fprintf(stderr, "DEBUG: %s authnInfo==NULL\n", function);
    return;
  }
  // A positive length without an array prints the same line as a negative length; both would break
  // the loop below.
  if (info->length < 0 || (info->length > 0 && info->items == nullptr)) {
    std::fprintf(stderr, "DEBUG: %s authnInfo->length < 0\n", function);
    return;
  }
  // The length is the number of slots, not of filled items. A list from BuildXodaAuthnInfo has 64
  // slots and at most eleven items, so at least 53 lines report a null name.
  for (int32_t i = 0; i < info->length; ++i) {
    const XodaAuthnItem& item = info->items[i];
    if (item.name == nullptr) {
      std::fprintf(stderr,
                   "DEBUG: %s authnInfo->items[%d].name = NULL or "
                   "authnInfo->items[%d].value = NULL\n",
                   function, i, i);
    } else if (IsSecretItem(item.name)) {
      // Tested before the null check on the value, so the output does not even tell whether a
      // password was given.
      continue;
    } else if (item.value == nullptr) {
      std::fprintf(stderr, "DEBUG: %s %s = NULL\n", function, item.name);
    } else if (std::strcmp(item.name, "Request-Headers") == 0) {
      // Authorization, Proxy-Authorization and Cookie carry passwords and session tokens.
      char* masked = MaskHeaderBlock(item.value);
      // When masking gives null the headers are withheld; falling back to the raw value would
      // print what the mask is there to hide.
      std::fprintf(stderr, "DEBUG: %s %s = %s\n", function, item.name,
                   masked != nullptr ? masked : "(not shown)");
      std::free(masked);
    } else {
      std::fprintf(stderr, "DEBUG: %s %s = %s\n", function, item.name, item.value);
    }
  }
}

// Called before the module runs, so it shows what the caller passed in and not the module's
// answer. XodaAuthenticate clears the identity first, so on that path the type is 0, the texts are
// "NULL" and no attributes follow.
void PrintIdentity(const char* function, const XodaIdentity* identity) {
  if (identity == nullptr) {
    std::fprintf(stderr, "DEBUG: %s identity==NULL\n", function);
    return;
  }
  std::fprintf(stderr, "DEBUG: %s prin_type = %d\n", function, identity->prinType);
  // Type 1 labels the principal "dn", any other type "name". The next line prints the same field
  // again under a second label.
  std::fprintf(stderr, "DEBUG: %s %s = %s\n", function, identity->prinType == 1 ? "dn" : "name",
               OrNull(identity->principal));
  std::fprintf(stderr, "DEBUG: %s registry name = %s\n", function, OrNull(identity->principal));
  std::fprintf(stderr, "DEBUG: %s user_info = %s\n", function, OrNull(identity->userInfo));
  std::fprintf(stderr, "DEBUG: %s authnmech_info = %s\n", function,
               OrNull(identity->authnmechInfo));
  for (int32_t i = 0; identity->attributes != nullptr && i < identity->attributeCount; ++i) {
    const XodaAttribute& a = identity->attributes[i];
    if (a.name == nullptr) continue;
    std::fprintf(stderr, "DEBUG: %s %s = %s\n", function, a.name, OrNull(a.value));
  }
}

// A null text is copied as null and is not a failure. The flag is set but not cleared here, so a
// loop can share one flag over many copies and test it once at the end.
char* CopyText(const char* text, bool* failed) {
  if (text == nullptr) return nullptr;
  char* copy = strdup(text);
  if (copy == nullptr) *failed = true;
  return copy;
}

}  // namespace

// The next wrapper call looks at the environment again and, if it finds the variable set, is once
// more the silent first call.
void ResetXodaDebugSwitch() { g_debug.store(0, std::memory_order_release); }

uint32_t ixauthn_initialize(int argc, char** argv) {
  // Read once per call, so both tests below see the same mode even if another thread changes the
  // switch in between.
  int mode = DebugMode();
  if (mode == 1) PrintArgs("ixauthn_initialize()", argc, argv);
  if (mode != 0) std::fprintf(stderr, "DEBUG: ixauthn_initialize() calling xauthn_initialize()\n");
  return xauthn_initialize(argc, argv);
}

uint32_t ixauthn_shutdown(int argc, char** argv) {
  int mode = DebugMode();
  if (mode == 1) PrintArgs("ixauthn_shutdown()", argc, argv);
  if (mode != 0) std::fprintf(stderr, "DEBUG: ixauthn_shutdown() calling xauthn_shutdown()\n");
  return xauthn_shutdown(argc, argv);
}

uint32_t ixauthn_authenticate(XodaAuthnInfo* info, XodaIdentity* identity) {
  int mode = DebugMode();
  if (mode == 1) {
    std::fprintf(stderr, "DEBUG: ixauthn_authenticate()\n");
    PrintItems("ixauthn_authenticate()", info);
    PrintIdentity("ixauthn_authenticate()", identity);
  }
  if (mode != 0) {
    std::fprintf(stderr, "DEBUG: ixauthn_authenticate() calling xauthn_authenticate()\n");
  }
  return xauthn_authenticate(info, identity);
}

uint32_t ixauthn_change_password(XodaAuthnInfo* info) {
  int mode = DebugMode();
  if (mode == 1) {
    std::fprintf(stderr, "DEBUG: ixauthn_change_password()\n");
    PrintItems("ixauthn_change_password()", info);
  }
  if (mode != 0) {
    std::fprintf(stderr, "DEBUG: ixauthn_change_password() calling xauthn_change_password()\n");
  }
  return xauthn_change_password(info);
}

// --- extended attributes ---

XodaAttributeList* ixauthn_xattrs_new(int32_t n) {
  // Makes n empty slots, not room for n more: count is n from the start, and a null name, which
  // calloc provides, marks a slot as free. With n = 0 the array stays null and the first add
  // creates it through realloc.
  if (n < 0) return nullptr;
  auto* list = static_cast<XodaAttributeList*>(std::calloc(1, sizeof(XodaAttributeList)));
  if (list == nullptr) return nullptr;
  if (n > 0) {
    list->items = static_cast<XodaAttribute*>(std::calloc(static_cast<size_t>(n),
                                                          sizeof(XodaAttribute)));
    if (list->items == nullptr) {
      std::free(list);
      return nullptr;
    }
  }
  list->count = n;
  return list;
}

// The count must be the one the array was made with. Empty slots need no test, since free accepts
// null; the structure that holds the array is left to the caller.
void ixauthn_xattrs_free_items(XodaAttribute* items, int32_t count) {
  if (items == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(items[i].name);
    std::free(items[i].value);
  }
  std::free(items);
}

int ixauthn_xattrs_free(XodaAttributeList* list) {
  if (list == nullptr) return 1;
  ixauthn_xattrs_free_items(list->items, list->count);
  std::free(list);
  return 0;
}

// Fills the first slot without a name and grows the array only when there is none. On 0 the list
// owns both texts; on 1 they still belong to the caller. The name must not be null, because such
// an entry would still look free and the next add would overwrite it.
int ixauthn_xattrs_add(XodaAttributeList* list, char* name, char* value) {
  if (list == nullptr) return 1;
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->items[i].name == nullptr) {
      list->items[i].name = name;
      list->items[i].value = value;
      return 0;
    }
  }
  // The result goes to a separate pointer, since a failed realloc leaves the old array valid and
  // still owned by the list. With two full slots it asks for three, fills index 2 and then raises
  // the count to 3. The new slot is not zeroed by realloc, so both fields are set before it is
  // counted.
  auto* grown = static_cast<XodaAttribute*>(
      std::realloc(list->items, (static_cast<size_t>(list->count) + 1) * sizeof(XodaAttribute)));
  if (grown == nullptr) return 1;
  list->items = grown;
  list->items[list->count].name = name;
  list->items[list->count].value = value;
  ++list->count;
  return 0;
}

// The text handed out still belongs to the list and is valid only while the list keeps it. The
// search ends at the first matching name even if its value is null, so that case looks the same as
// no match.
int ixauthn_xattrs_find(const XodaAttributeList* list, const char* name, const char** value) {
  if (list == nullptr || value == nullptr) return 1;
  *value = nullptr;
  for (int32_t i = 0; name != nullptr && i < list->count; ++i) {
    if (list->items[i].name != nullptr && std::strcmp(list->items[i].name, name) == 0) {
      *value = list->items[i].value;
      break;
    }
  }
  return 0;
}

// The array carries no count of its own: the caller takes it from the list and passes it to
// ixauthn_xattrs_free_items. Null stands for an empty list as well as for lack of memory, so a
// caller that must tell them apart checks the count first, as ixauthn_xattrs_copy does.
XodaAttribute* ixauthn_xattrs_export(const XodaAttributeList* list) {
  if (list == nullptr || list->count <= 0) return nullptr;
  auto* items = static_cast<XodaAttribute*>(
      std::calloc(static_cast<size_t>(list->count), sizeof(XodaAttribute)));
  if (items == nullptr) return nullptr;
  bool failed = false;
  for (int32_t i = 0; i < list->count; ++i) {
    items[i].name = CopyText(list->items[i].name, &failed);
    items[i].value = CopyText(list->items[i].value, &failed);
  }
  // A copy that failed is null in the array, so the partly filled array can be released in the
  // normal way.
  if (failed) {
    ixauthn_xattrs_free_items(items, list->count);
    return nullptr;
  }
  return items;
}

XodaAttributeList* ixauthn_xattrs_copy(const XodaAttributeList* list) {
  if (list == nullptr) return nullptr;
  auto* copy = static_cast<XodaAttributeList*>(std::calloc(1, sizeof(XodaAttributeList)));
  if (copy == nullptr) return nullptr;
  // An empty list is copied as count 0 with a null array, which ixauthn_xattrs_add can still
  // extend.
  if (list->count > 0) {
    copy->items = ixauthn_xattrs_export(list);
    if (copy->items == nullptr) {
      std::free(copy);
      return nullptr;
    }
    copy->count = list->count;
  }
  return copy;
}

// --- authentication information ---

XodaAuthnInfo* ixauthn_authninfo_new(int32_t n) {
  // Works like ixauthn_xattrs_new: length counts slots, and those without a name are free for
  // ixauthn_authninfo_add.
  if (n < 0) return nullptr;
  auto* list = static_cast<XodaAuthnInfo*>(std::calloc(1, sizeof(XodaAuthnInfo)));
  if (list == nullptr) return nullptr;
  if (n > 0) {
    list->items = static_cast<XodaAuthnItem*>(std::calloc(static_cast<size_t>(n),
                                                          sizeof(XodaAuthnItem)));
    if (list->items == nullptr) {
      std::free(list);
      return nullptr;
    }
  }
  list->length = n;
  return list;
}

namespace {
// Releases the texts without overwriting them; FreeXodaAuthnInfo does that before it comes here.
void FreeInfoItems(XodaAuthnItem* items, int32_t length) {
  if (items == nullptr) return;
  for (int32_t i = 0; i < length; ++i) {
    std::free(items[i].name);
    std::free(items[i].value);
  }
  std::free(items);
}
}  // namespace

int ixauthn_authninfo_free(XodaAuthnInfo* list) {
  if (list == nullptr) return 1;
  FreeInfoItems(list->items, list->length);
  std::free(list);
  return 0;
}

// Takes ownership of both texts on 0 and leaves them with the caller on 1, which AddItem relies on
// when it frees its copies. As with the attributes, a null name would leave the slot looking free.
int ixauthn_authninfo_add(XodaAuthnInfo* list, char* name, char* value, int32_t length) {
  if (list == nullptr) return 1;
  // "abc" with length 0 is stored with length 3. A length other than 0 is stored as given, without
  // a check against the text.
  if (length == 0 && value != nullptr) length = static_cast<int32_t>(std::strlen(value));
  for (int32_t i = 0; i < list->length; ++i) {
    if (list->items[i].name == nullptr) {
      list->items[i] = XodaAuthnItem{name, value, length};
      return 0;
    }
  }
  // Grows by one slot, and a failed realloc leaves the list as it was.
  auto* grown = static_cast<XodaAuthnItem*>(
      std::realloc(list->items, (static_cast<size_t>(list->length) + 1) * sizeof(XodaAuthnItem)));
  if (grown == nullptr) return 1;
  list->items = grown;
  list->items[list->length] = XodaAuthnItem{name, value, length};
  ++list->length;
  return 0;
}

// Unlike ixauthn_xattrs_find, this hands out a copy, so the result outlives the list and the
// caller must free it. An item with a null value gives null, its stored length and 0.
int ixauthn_authninfo_find(const XodaAuthnInfo* list, const char* name, char** value,
                           int32_t* length) {
  if (list == nullptr || value == nullptr) return 1;
  *value = nullptr;
  if (length != nullptr) *length = 0;
  for (int32_t i = 0; name != nullptr && i < list->length; ++i) {
    const XodaAuthnItem& item = list->items[i];
    if (item.name == nullptr || std::strcmp(item.name, name) != 0) continue;
    if (item.value != nullptr) {
      *value = strdup(item.value);
      // The length has not been set yet, so a failed copy leaves the caller with null and 0.
      if (*value == nullptr) return 1;
    }
    if (length != nullptr) *length = item.length;
    break;
  }
  return 0;
}

// Follows the rules of ixauthn_xattrs_export: null for an empty list or lack of memory, and the
// count is to be taken from the source. The lengths are carried over as stored, not measured
// again.
XodaAuthnItem* ixauthn_authninfo_export(const XodaAuthnInfo* list) {
  if (list == nullptr || list->length <= 0) return nullptr;
  auto* items = static_cast<XodaAuthnItem*>(
      std::calloc(static_cast<size_t>(list->length), sizeof(XodaAuthnItem)));
  if (items == nullptr) return nullptr;
  bool failed = false;
  for (int32_t i = 0; i < list->length; ++i) {
    items[i].name = CopyText(list->items[i].name, &failed);
    items[i].value = CopyText(list->items[i].value, &failed);
    items[i].length = list->items[i].length;
  }
  if (failed) {
    FreeInfoItems(items, list->length);
    return nullptr;
  }
  return items;
}

XodaAuthnInfo* ixauthn_authninfo_copy(const XodaAuthnInfo* list) {
  if (list == nullptr) return nullptr;
  auto* copy = static_cast<XodaAuthnInfo*>(std::calloc(1, sizeof(XodaAuthnInfo)));
  if (copy == nullptr) return nullptr;
  // Empty slots are copied too, in the same places, so a later add to the copy fills the slot it
  // would have filled in the source.
  if (list->length > 0) {
    copy->items = ixauthn_authninfo_export(list);
    if (copy->items == nullptr) {
      std::free(copy);
      return nullptr;
    }
    copy->length = list->length;
  }
  return copy;
}
