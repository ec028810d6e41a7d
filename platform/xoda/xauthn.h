/* The interface between the plug-in and an external authentication module: the records the
   two exchange and the module's four entry points. A module is a shared library exporting
   these functions with C linkage.

   Ownership: the plug-in owns the information list it passes; the module fills the identity
   with texts and an attribute array allocated with malloc, which the plug-in frees with free.
   Every entry point may be called on several threads at once. */
#ifndef QEV_PLATFORM_XODA_XAUTHN_H
#define QEV_PLATFORM_XODA_XAUTHN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XodaAttribute {
  char* name;
  char* value;
} XodaAttribute;

/* Extended attributes: count items; an item with a null name is empty. */
typedef struct XodaAttributeList {
  int32_t count;
  XodaAttribute* items;
} XodaAttributeList;

/* The identity a module returns. The last two words have the layout of XodaAttributeList. */
typedef struct XodaIdentity {
  int32_t prinType; /* 0 the principal is a user name, 1 a distinguished name */
  char* principal;
  char* userInfo;
  char* authnmechInfo;
  int32_t attributeCount;
  XodaAttribute* attributes;
} XodaIdentity;

/* One item of authentication information; length counts the bytes of the value. */
typedef struct XodaAuthnItem {
  char* name;
  char* value;
  int32_t length;
} XodaAuthnItem;

/* The information sent with every call: length items, of which the unused ones have a null
   name and value and are to be skipped. */
typedef struct XodaAuthnInfo {
  int32_t length;
  XodaAuthnItem* items;
} XodaAuthnInfo;

/* Status words: 0 success; anything else is the module's own failure code. */
typedef uint32_t xauthn_status_t;

/* argv holds argc words and then, in argv[argc], the host's request handle (not a null
   pointer); argc 0 comes with a null argv. */
xauthn_status_t xauthn_initialize(int argc, char** argv);
xauthn_status_t xauthn_shutdown(int argc, char** argv);
xauthn_status_t xauthn_authenticate(XodaAuthnInfo* info, XodaIdentity* identity);
xauthn_status_t xauthn_change_password(XodaAuthnInfo* info);

#ifdef __cplusplus
}
#endif

#endif
