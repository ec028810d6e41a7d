/* The policy server's administration library (libqzadminapi.so): an administrator's context,
 * object spaces and protected objects, over the policy store.
 *
 * Every call that takes a response out pointer sets it (when the pointer is not null) to a
 * new response, also on success; a failing call returns 0 and its response holds at least
 * one message. Contexts, responses, objects, name arrays and each name are freed with
 * qzadmin_free. Paths are absolute ("/JXproxy/host/docs"), with no empty, "." or ".."
 * component and no trailing "/". A path that was never created exists implicitly with
 * type 0; listing a path with nothing below it succeeds with no children. */
#ifndef PLATFORM_POLICY_QZADMINAPI_H
#define PLATFORM_POLICY_QZADMINAPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qzadmin_context qzadmin_context;
typedef struct qzadmin_response qzadmin_response;
typedef struct qzadmin_protobj qzadmin_protobj;

/* Protected object types. */
#define OBJ_TYPE_UNKNOWN 0
#define OBJ_TYPE_FILE 2
#define OBJ_TYPE_DIRECTORY 4
#define OBJ_TYPE_JUNCTION 5
#define OBJ_TYPE_SERVER 9
#define OBJ_TYPE_APP_CONTAINER 10
#define OBJ_TYPE_CONTAINER 11
#define OBJ_TYPE_MAX 17

/* Logs an administrator in (the password is checked) on the store named by
 * $KESTRANE_POLICY_STORE, else /var/lib/kestrane/policy.db. 1 on success. */
int qzadmin_context_createdefault(const char *admin_id, const char *password,
                                  qzadmin_context **context, qzadmin_response **response);
/* Ends the session; the context is then refused by every call. 1 on success. */
int qzadmin_context_delete(qzadmin_context *context, qzadmin_response **response);

/* Creates an object space rooted at root, with its root object of the given type. */
int qzadmin_objectspace_create(qzadmin_context *context, const char *root, int type,
                               const char *description, qzadmin_response **response);

/* Protected objects; each must lie in an object space. */
int qzadmin_protobj_create(qzadmin_context *context, const char *path, int type,
                           const char *description, qzadmin_response **response);
int qzadmin_protobj_get(qzadmin_context *context, const char *path, qzadmin_protobj **object,
                        qzadmin_response **response);
int qzadmin_protobj_gettype(const qzadmin_protobj *object);
const char *qzadmin_protobj_getname(const qzadmin_protobj *object);
const char *qzadmin_protobj_getdesc(const qzadmin_protobj *object);
int qzadmin_protobj_settype(qzadmin_context *context, const char *path, int type,
                            qzadmin_response **response);
/* Fails for an object that has objects below it and for an object space's root. */
int qzadmin_protobj_delete(qzadmin_context *context, const char *path,
                           qzadmin_response **response);
/* The names (single components) of the direct children, sorted. */
int qzadmin_protobj_list2(qzadmin_context *context, const char *path, unsigned long *count,
                          char ***names, qzadmin_response **response);

unsigned long qzadmin_response_getcount(const qzadmin_response *response);
/* The index-th message, or null past the last. */
const char *qzadmin_response_getmessage(const qzadmin_response *response, unsigned long index);

/* Frees anything the library returned; null is ignored. */
void qzadmin_free(void *p);

#ifdef __cplusplus
}
#endif

#endif
