// The bridge to the external authentication module: start and stop arguments, the
// authentication information sent with every call, the identity it returns, the mapping of
// its status words, the wrappers every module call goes through and the list helpers.
//
// Wrappers: ixauthn_initialize and its siblings call the module function of the same name
// without the "i" and return its result unchanged. When the environment variable
// ZQXXAUTHN_DEBUG is set they print "DEBUG: " lines about each call to standard error
// (from the call after the one that first found it set): with the value "1" the arguments
// and information items, with any other value only the line naming the module call.
// Passwords, tokens and new passwords are never printed, and the values of Authorization,
// Proxy-Authorization and Cookie in the request headers are masked.
#pragma once

#include <cstdint>

#include "platform/xoda/xauthn.h"

struct ThreadHandle;

// The information list starts with this many empty items and grows one item at a time.
constexpr int32_t kXodaInfoItems = 64;

// Start / stop the module with the words of parameter (blanks and tabs separate, double
// quotes group and are removed); argv[argc] is the context's host handle, and no words give
// argc 0 with a null argv. The module's status.
uint32_t InitXodaModule(ThreadHandle* th, const char* parameter);
uint32_t ShutdownXodaModule(ThreadHandle* th, const char* parameter);

// Asks the module for an identity. Any identity already held in *identity is released
// first, and so is a partial one the module leaves behind on failure; on success the caller
// releases it with FreeXodaIdentity (a context reset does so too). The module's status (0
// success); 1 when the information list cannot be built.
uint32_t XodaAuthenticate(ThreadHandle* th, const char* extendedParameter, const char* user,
                          const char* password, const char* certDn, XodaIdentity* identity);
uint32_t XodaChangePassword(ThreadHandle* th, const char* extendedParameter, const char* user,
                            const char* oldPassword, const char* newPassword);

// Frees every text and the attributes and zeroes all six words; a second call does nothing.
// A null identity is allowed. 0.
int FreeXodaIdentity(XodaIdentity* identity);

// The authorization-service status word for a module status (0x1000000 for unknown codes).
uint32_t MapXodaStatus(uint32_t moduleStatus);

// The information list of one call, in a fixed item order; null when memory ran out. Items
// for null arguments and absent host variables are left out.
XodaAuthnInfo* BuildXodaAuthnInfo(ThreadHandle* th, const char* extendedParameter,
                                  const char* user, const char* password,
                                  const char* newPassword, const char* certDn);
void FreeXodaAuthnInfo(XodaAuthnInfo* info);

// Forgets what the wrappers learned of ZQXXAUTHN_DEBUG (for tests).
void ResetXodaDebugSwitch();

// The wrappers.
uint32_t ixauthn_initialize(int argc, char** argv);
uint32_t ixauthn_shutdown(int argc, char** argv);
uint32_t ixauthn_authenticate(XodaAuthnInfo* info, XodaIdentity* identity);
uint32_t ixauthn_change_password(XodaAuthnInfo* info);

// List helpers. A null list gives 1 (or null). add takes the texts it is given (no copy);
// the lists own their texts, which free releases.
XodaAttributeList* ixauthn_xattrs_new(int32_t n);
int ixauthn_xattrs_free(XodaAttributeList* list);
int ixauthn_xattrs_add(XodaAttributeList* list, char* name, char* value);
// *value: the first item of that name (not a copy), or null when there is none; 0 both ways.
int ixauthn_xattrs_find(const XodaAttributeList* list, const char* name, const char** value);
XodaAttributeList* ixauthn_xattrs_copy(const XodaAttributeList* list);
// A new array of list->count items with copies of every text.
XodaAttribute* ixauthn_xattrs_export(const XodaAttributeList* list);
// Frees count items and their texts (what ixauthn_xattrs_export and identities hold).
void ixauthn_xattrs_free_items(XodaAttribute* items, int32_t count);

XodaAuthnInfo* ixauthn_authninfo_new(int32_t n);
int ixauthn_authninfo_free(XodaAuthnInfo* list);
// A length of 0 stores the value's string length.
int ixauthn_authninfo_add(XodaAuthnInfo* list, char* name, char* value, int32_t length);
// A new copy of the first value of that name (free() it) and its length; null and 0 when
// there is none. 0, or 1 for a null list or when the copy cannot be made.
int ixauthn_authninfo_find(const XodaAuthnInfo* list, const char* name, char** value,
                           int32_t* length);
XodaAuthnInfo* ixauthn_authninfo_copy(const XodaAuthnInfo* list);
XodaAuthnItem* ixauthn_authninfo_export(const XodaAuthnInfo* list);
