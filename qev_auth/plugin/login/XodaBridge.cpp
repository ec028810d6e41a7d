// The plug-in side of the external authentication module.
#include "qev_auth/plugin/login/XodaBridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Turns FreeXodaIdentity, which returns an int, into a void function whose address can be
// registered as the releaser.
void ReleaseIdentity(XodaIdentity* identity) { FreeXodaIdentity(identity); }

// Every context reset releases what the module left in the context.
void InstallReleaser() { SetXodaIdentityReleaser(&ReleaseIdentity); }

using ModuleCall = uint32_t (*)(int, char**);

// The words are cut out of a local copy, so the argv pointers lead into a buffer that is gone once
// this returns; they are valid for the duration of the call only. The parameter "a b" gives argc 2
// and three slots: the two words, then the host handle in argv[2].
uint32_t CallWithWords(ThreadHandle* th, const char* parameter, ModuleCall call) {
  const char* text = parameter != nullptr ? parameter : "";
  int argc = CountTokens(text, " \t", 1);
  // Covers a null parameter, which was turned into empty text above, and keeps a negative count
  // away from the size conversion below, where it would become a huge number.
  if (argc <= 0) return call(0, nullptr);
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  std::vector<char*> argv(static_cast<size_t>(argc) + 1, nullptr);
  // Room for one more token than there are, so every separator after the last word is cut
  // off too (SplitTokens leaves the rest of the text to a token that fills the last slot).
  SplitTokens(copy.data(), " \t", argv.data(), argc + 1, 1);
  // Has to follow the split, because SplitTokens was given this slot as well. The handle lies
  // outside argc; without a context the slot holds null, the usual end of an argv.
  argv[static_cast<size_t>(argc)] = static_cast<char*>(th != nullptr ? th->hostHandle : nullptr);
  return call(argc, argv.data());
}

// Adds copies of name and value; the list takes them.
bool AddItem(XodaAuthnInfo* info, const char* name, const char* value) {
  // A missing value counts as success, so the chain in BuildXodaAuthnInfo goes on without the
  // item.
  if (value == nullptr) return true;
  char* n = strdup(name);
  char* v = strdup(value);
  // The list owns the two copies only once the add has returned 0. Until then they belong to this
  // function, which also frees the one that succeeded when the other strdup failed.
  if (n == nullptr || v == nullptr ||
      ixauthn_authninfo_add(info, n, v, static_cast<int32_t>(std::strlen(v))) != 0) {
    std::free(n);
    std::free(v);
    return false;
  }
  return true;
}

// One translation from a module status to an authorization-service word. Several module codes
// share a mapped word, so the table cannot be read backwards.
struct StatusRow {
  uint32_t module;
  uint32_t mapped;
};

// Rows are grouped by result and not sorted by code (0x1321206F stands before 0x1321206E), which
// rules out a binary search. Each module code has one row. The 1 that the bridge returns when the
// information list cannot be built passes through as 1.
const StatusRow kStatusMap[] = {
    {0, 0},
    {1, 1},
    {0x13212064, 0x1000000},
    {0x13212065, 0x1000000},
    {0x1321206F, 0x1000000},
    {0x1321206E, 0x1B30B},
    {0x13212075, 0x1B30B},
    {0x13212077, 0x1B30B},
    {0x13212070, 0x1160000},
    {0x13212074, 0x1160000},
    {0x13212079, 0x1160000},
    {0x13212073, 0x1B303},
    {0x13212076, 0x1B303},
    {0x132120C8, 0x1020000},
    {0x132120C9, 0x1020000},
    {0x132120CA, 0x1020000},
    {0x132120CB, 0x10E0000},
    {0x132120CD, 0x10E0000},
    {0x132120CF, 0x10E0000},
    {0x132120D0, 0x10E0000},
    {0x132120CC, 0x1040000},
    {0x132120CE, 0x10F0000},
    {0x132120D1, 0x1020000},
    {0x132120D2, 0x1020000},
    {0x132120D3, 0x1020000},
    {0x132120D4, 0x1020000},
    {0x132120D6, 0x1020000},
    {0x1321212C, 0x1110000},
    {0x1321212D, 0x1110000},
    {0x1321212E, 0x1120000},
    {0x1321212F, 0x1130000},
    {0x13212130, 0x1140000},
    {0x13212131, 0x1150000},
    {0x13212132, 0x10E0000},
};

}  // namespace

uint32_t InitXodaModule(ThreadHandle* th, const char* parameter) {
  InstallReleaser();
  return CallWithWords(th, parameter, &ixauthn_initialize);
}

uint32_t ShutdownXodaModule(ThreadHandle* th, const char* parameter) {
  return CallWithWords(th, parameter, &ixauthn_shutdown);
}

int FreeXodaIdentity(XodaIdentity* identity) {
  if (identity == nullptr) return 0;
  std::free(identity->principal);
  std::free(identity->userInfo);
  std::free(identity->authnmechInfo);
  ixauthn_xattrs_free_items(identity->attributes, identity->attributeCount);
  // Clearing the pointers and the count together makes a repeated release harmless: the next call
  // frees null pointers and finds no attribute array.
  std::memset(identity, 0, sizeof *identity);
  return 0;
}

uint32_t MapXodaStatus(uint32_t moduleStatus) {
  for (const StatusRow& row : kStatusMap) {
    if (row.module == moduleStatus) return row.mapped;
  }
  // For example, 0x13212078 has no row and ends here, with the same word as 0x13212064.
  return 0x1000000;
}

// Each AddItem fills the first empty slot, so the order of the calls is the order of the items,
// and the first failure skips the remaining ones. At most eleven of the 64 slots are filled here,
// so the list does not grow; its length stays 64 and the unused slots keep null names.
XodaAuthnInfo* BuildXodaAuthnInfo(ThreadHandle* th, const char* extendedParameter,
                                  const char* user, const char* password,
                                  const char* newPassword, const char* certDn) {
  XodaAuthnInfo* info = ixauthn_authninfo_new(kXodaInfoItems);
  if (info == nullptr) return nullptr;
  bool ok = AddItem(info, "xauthn_browser_info", GetVariable(th, "HTTP_User-Agent"));
  ok = ok && AddItem(info, "xauthn_ipaddr", GetVariable(th, "CLIENT_ADDR"));
  // Without a context the item is still sent, with an empty value; a null value would leave it
  // out.
  ok = ok && AddItem(info, "Request-URI", th != nullptr ? th->requestUrl : "");
  ok = ok && AddItem(info, "Request-Headers", GetVariable(th, "REQHDR"));
  ok = ok && AddItem(info, "xauthn_username", user);
  // The module takes the password under both names.
  ok = ok && AddItem(info, "xauthn_password", password);
  ok = ok && AddItem(info, "xauthn_token", password);
  ok = ok && AddItem(info, "xauthn_new_password", newPassword);
  ok = ok && AddItem(info, "xauthn_cert_dn", certDn);
  ok = ok && AddItem(info, "xauthn_extended_parameter", extendedParameter);
  if (ok && th != nullptr && th->hostHandle != nullptr) {
    // The module may reach the request through the host with this variable.
    char handle[32];
    // The pointer travels as decimal text: a handle at 0x1000 becomes "4096". A 64-bit number
    // needs at most 20 digits, so 32 bytes are enough.
    std::snprintf(handle, sizeof handle, "%lu",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(th->hostHandle)));
    int32_t mode = HOSTPLUG_MODE_SET;
    host_set_variable_ex(th->hostHandle, "xauthn_extended_handle", handle, &mode);
    // Reads the variable back from the host, so the item carries what the host holds under that
    // name. If the host gives null, the item is left out and the list still counts as complete.
    ok = AddItem(info, "xauthn_extended_handle", GetVariable(th, "xauthn_extended_handle"));
  }
  if (!ok) {
    // A list without an item the caller asked for would change what the module decides.
    FreeXodaAuthnInfo(info);
    return nullptr;
  }
  return info;
}

void FreeXodaAuthnInfo(XodaAuthnInfo* info) {
  if (info == nullptr) return;
  // Passwords do not outlive the call in freed memory.
  for (int32_t i = 0; i < info->length; ++i) {
    // The length counts empty slots too, and those have null values.
    if (info->items[i].value != nullptr) {
      // Writing through volatile keeps the compiler from dropping stores to memory that is about
      // to be freed. Every value is overwritten, not just the passwords, up to its terminating
      // zero.
      volatile char* p = info->items[i].value;
      while (*p != '\0') *p++ = '\0';
    }
  }
  ixauthn_authninfo_free(info);
}

uint32_t XodaAuthenticate(ThreadHandle* th, const char* extendedParameter, const char* user,
                          const char* password, const char* certDn, XodaIdentity* identity) {
  InstallReleaser();
  // Done before the list is built, so the identity is empty even when this returns 1 without
  // calling the module.
  FreeXodaIdentity(identity);
  XodaAuthnInfo* info = BuildXodaAuthnInfo(th, extendedParameter, user, password, nullptr, certDn);
  if (info == nullptr) return 1;
  uint32_t status = 0;
  // The lambda works on this function's locals by reference, so it must have finished when
  // HostRunBlocking returns: the list is freed on the next line and status is read after that.
  HostRunBlocking(th, [&] { status = ixauthn_authenticate(info, identity); });
  FreeXodaAuthnInfo(info);
  if (status != 0) FreeXodaIdentity(identity);
  return status;
}

uint32_t XodaChangePassword(ThreadHandle* th, const char* extendedParameter, const char* user,
                            const char* oldPassword, const char* newPassword) {
  // The old password goes out as both password and token, the new one as an item of its own. The
  // null certificate DN leaves that item out.
  XodaAuthnInfo* info =
      BuildXodaAuthnInfo(th, extendedParameter, user, oldPassword, newPassword, nullptr);
  if (info == nullptr) return 1;
  uint32_t status = 0;
  HostRunBlocking(th, [&] { status = ixauthn_change_password(info); });
  FreeXodaAuthnInfo(info);
  return status;
}
