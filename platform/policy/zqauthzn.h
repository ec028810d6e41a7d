/* The authorization-service client library (libzqauthzn.so): the azn_ calls, attribute lists,
 * status words and exported name constants that the plug-in uses, over the policy store.
 *
 * Conventions: every call returns an azn_status_t, 0 (AZN_S_COMPLETE) on success. Out handles
 * and texts are owned by the caller and released with the matching call (azn_attrlist_delete,
 * azn_creds_delete, azn_release_string, azn_release_strings, azn_release_buffer), each of
 * which takes the address of the handle and clears it. Credentials are immutable once filled,
 * so one handle may be read by many threads at once. */
#ifndef PLATFORM_POLICY_ZQAUTHZN_H
#define PLATFORM_POLICY_ZQAUTHZN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t azn_status_t;
typedef char *azn_string_t;
typedef struct azn_attrlist_s *azn_attrlist_h_t;
typedef struct azn_creds_s *azn_creds_h_t;

/* A buffer {length, value}: given by the caller as mechanism information, returned by the
 * library (credential text, authentication information) and then released with
 * azn_release_buffer. A returned value is also NUL-terminated past its length. */
typedef struct azn_buffer_desc_struct {
  size_t length;
  void *value;
} azn_buffer_desc;
typedef azn_buffer_desc *azn_buffer_t;

/* Mechanism information for azn_id_get_creds with QZ_LDAP (or a null mechanism, for other
 * registries): a zeroed record whose first member points to the name to look up. Pass
 * sizeof the record as the length; the library reads only the principal. */
typedef struct zqazn_ldap_mech_info {
  const char *principal;
  uint32_t reserved[6];
} zqazn_ldap_mech_info;

typedef struct zqazn_registry_mech_info {
  const char *principal;
  uint32_t reserved[14];
} zqazn_registry_mech_info;

/* Major status of a status word (azn_error_major). */
#define AZN_S_COMPLETE 0u
#define AZN_S_FAILURE 1u           /* a refusal, a rejected password, a missing entry */
#define AZN_S_SERVICE_ERROR 2u     /* the store or the service cannot answer */
#define AZN_S_API_ERROR 3u         /* a bad handle or argument, or the service not initialised */

/* Status words; azn_error_minor of each is the word itself. */
#define ZQAZN_E_STORE_OPEN 0x0001B303u          /* service error: the store cannot be opened */
#define ZQAZN_E_STORE_IO 0x0001B309u            /* service error: a store read or write failed */
#define ZQAZN_E_NOT_INITIALIZED 0x0001B30Bu     /* service error: azn_initialize has not run */
#define ZQAZN_E_INTERNAL 0x01000000u            /* service error */
#define ZQAZN_E_INVALID_ARGUMENT 0x01010000u
#define ZQAZN_E_INVALID_HANDLE 0x01020000u
#define ZQAZN_E_NOT_FOUND 0x01030000u           /* no such attribute, or no value at that index */
#define ZQAZN_E_PASSWORD_EXPIRED 0x01040000u    /* password accepted, but expired */
#define ZQAZN_E_UNKNOWN_PRINCIPAL 0x01050000u
#define ZQAZN_E_NO_MEMORY 0x01060000u           /* service error */
#define ZQAZN_E_UNKNOWN_MECHANISM 0x01070000u
#define ZQAZN_E_AUTHENTICATION_FAILED 0x01080000u /* wrong password or unknown user */
#define ZQAZN_E_ALREADY_INITIALIZED 0x01090000u
#define ZQAZN_E_PASSWORD_REUSED 0x010A0000u     /* policy: the new password is the current one */
#define ZQAZN_E_CONFIG 0x010B0000u              /* a bad initialisation attribute or configuration file */
#define ZQAZN_E_ACCOUNT_DISABLED 0x010E0000u
#define ZQAZN_E_TIME_OF_DAY 0x010F0000u
#define ZQAZN_E_ACCOUNT_LOCKED 0x01100000u
#define ZQAZN_E_PASSWORD_TOO_SHORT 0x01110000u  /* policy: fewer than 8 characters */
#define ZQAZN_E_PASSWORD_REPEATS 0x01120000u    /* policy: a character three times in a row */
#define ZQAZN_E_PASSWORD_ALPHA_ONLY 0x01130000u /* policy: no character that is not a letter */
#define ZQAZN_E_PASSWORD_SPACES 0x01140000u     /* policy: white space */
#define ZQAZN_E_PASSWORD_HAS_NAME 0x01150000u   /* policy: holds the user name */
#define ZQAZN_E_SCHEMA 0x01160000u              /* service error: a store of another version */

/* Permission results of azn_decision_access_allowed. */
#define AZN_C_PERMITTED 0
#define AZN_C_NOT_PERMITTED 1

/* Exported name constants. */
extern const char *const azn_init_ldap_host;
extern const char *const azn_init_ldap_port;
extern const char *const azn_init_ldap_bind_dn;
extern const char *const azn_init_ldap_bind_pwd;
extern const char *const azn_init_ldap_ssl_keyfile;
extern const char *const azn_init_ldap_ssl_keyfile_dn;
extern const char *const azn_init_ldap_ssl_keyfile_pwd;
extern const char *const azn_init_mode;
extern const char *const azn_init_db_file;
extern const char *const azn_init_audit_file;
extern const char *const azn_init_cache_refresh_interval;
extern const char *const azn_init_listen_flags;
extern const char *const azn_init_cfg_file;
extern const char *const QZ_UNAUTH;
extern const char *const QZ_LDAP;
extern const char *const azn_operation_read;
extern const char *const azn_operation_modify;
extern const char *const azn_operation_execute;
extern const char *const azn_cred_principal_name;
extern const char *const azn_cred_group_names;
extern const char *const azn_cred_user_info;

/* Status words. */
azn_status_t azn_error_major(azn_status_t status);
azn_status_t azn_error_minor(azn_status_t status);
/* The text of a minor status; a status with no text is ZQAZN_E_NOT_FOUND. */
azn_status_t azn_error_minor_get_string(azn_status_t minor, azn_string_t *text);

/* Attribute lists: ordered text entries, several per name. */
azn_status_t azn_attrlist_create(azn_attrlist_h_t *list);
azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char *name, const char *value);
/* Each distinct name once, in the order of its first entry; a null-terminated array. */
azn_status_t azn_attrlist_get_names(azn_attrlist_h_t list, azn_string_t **names);
/* The index-th value (from 0) of name; ZQAZN_E_NOT_FOUND past the last. */
azn_status_t azn_attrlist_get_entry_string_value(azn_attrlist_h_t list, const char *name,
                                                 unsigned index, azn_string_t *value);
azn_status_t azn_attrlist_delete(azn_attrlist_h_t *list);

/* Initialisation from the azn_init_* entries. azn_init_cfg_file names the policy API
 * configuration file, whose "aznapi-configuration" stanza names the store ("policy-store");
 * without one, $KESTRANE_POLICY_STORE or /var/lib/kestrane/policy.db. The information list
 * (created by the caller, or made here when *init_info is null) receives "AZN_VERSION". */
azn_status_t azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t *init_info);
azn_status_t azn_shutdown(void);

/* Credentials. */
azn_status_t azn_creds_create(azn_creds_h_t *creds);
azn_status_t azn_creds_delete(azn_creds_h_t *creds);
azn_status_t azn_creds_copy(azn_creds_h_t creds, azn_creds_h_t *copy);
/* Fills *creds (made here when null). Mechanism QZ_UNAUTH: the unauthenticated identity;
 * QZ_LDAP or null: the user named by the record's principal (disabled and locked accounts
 * are refused). The authority is not used. */
azn_status_t azn_id_get_creds(const char *authority, const char *mechanism,
                              azn_buffer_t mechanism_info, azn_creds_h_t *creds);
/* A copy of creds with the list's entries added; names the library sets itself
 * (principal, groups, distinguished name, authorization id) are refused. */
azn_status_t azn_creds_modify(azn_creds_h_t creds, unsigned subject_index,
                              azn_attrlist_h_t attrs, azn_creds_h_t *new_creds);
/* A new list with the attributes of subject 0: azn_cred_principal_name,
 * "azn_cred_authzn_id", "azn_cred_ldap_dn" (when the user has one), azn_cred_group_names
 * (one entry per group), the user's extended attributes and any added by azn_creds_modify. */
azn_status_t azn_creds_get_attrlist_for_subject(azn_creds_h_t creds, unsigned subject_index,
                                                azn_attrlist_h_t *attrs);
/* The first value of one attribute of subject 0. */
azn_status_t azn_creds_get_attr_value_string(azn_creds_h_t creds, unsigned subject_index,
                                             const char *name, azn_string_t *value);
/* The same value without a copy: *value points into the credentials and stays valid while
 * the handle lives (no allocation, so never ZQAZN_E_NO_MEMORY). Nothing to release. */
azn_status_t zqazn_creds_attr_view(azn_creds_h_t creds, unsigned subject_index, const char *name,
                                   const char **value);
/* The credential text: printable (base64), for carrying in a header. */
azn_status_t azn_creds_get_pac(azn_creds_h_t creds, unsigned pac_service, azn_buffer_t *pac);

/* The decision: status 0 when one was made, *permission AZN_C_PERMITTED or
 * AZN_C_NOT_PERMITTED. The operation is a string of permission letters ("r", "m", "x", ...),
 * every one of which must be granted. */
azn_status_t azn_decision_access_allowed(azn_creds_h_t creds, const char *protected_resource,
                                         const char *operation, int *permission);

/* Passwords. Authentication answers 0, ZQAZN_E_PASSWORD_EXPIRED, ZQAZN_E_TIME_OF_DAY,
 * ZQAZN_E_ACCOUNT_DISABLED, ZQAZN_E_ACCOUNT_LOCKED, a service error, or
 * ZQAZN_E_AUTHENTICATION_FAILED; the account's state is told only after the right password,
 * except the lock that the store's "lockout-attempts" wrong passwords in a row set: for
 * "lockout-seconds" every password then answers ZQAZN_E_ACCOUNT_LOCKED, so that guesses made
 * during the lock learn nothing.
 * When the password is accepted and both out pointers are given, they receive the mechanism
 * and the authentication information. */
azn_status_t azn_util_password_authenticate(const char *principal, const char *password,
                                            azn_string_t *mechanism, azn_buffer_t *auth_info);
azn_status_t azn_util_password_change(const char *principal, const char *new_password);
/* A password kept from a login that was authenticated before (a login session's), checked
 * again: it is no guess, so it never counts toward the lockout, and the lock that wrong
 * passwords set does not refuse it (a session opened before the lock stands). It answers as
 * azn_util_password_authenticate does otherwise: ZQAZN_E_AUTHENTICATION_FAILED once the
 * account's password is another, ZQAZN_E_ACCOUNT_LOCKED for a lock set by an administrator. */
azn_status_t zqazn_password_recheck(const char *principal, const char *password);

/* Where the store stands, for a cache of what was read from it: a number that stays the same
 * while nothing is committed to the store (by any connection or process, or by putting
 * another file in its place) and grows past every earlier value once something is. Read it
 * before reading what is to be cached. */
azn_status_t zqazn_store_epoch(uint64_t *epoch);
/* A fingerprint of what a login of principal rests on (its password hash, the flags that
 * refuse or mark it, its DN and its groups): 0 when the account does not exist or may not log in now (disabled,
 * locked by hand or after wrong passwords), else a number that changes with any of them. */
azn_status_t zqazn_account_stamp(const char *principal, uint64_t *stamp);

/* A copy of creds that shares nothing with it, unlike azn_creds_copy's: the copies made from
 * it (azn_creds_copy) count their uses on it alone, so that a thread that keeps one for its
 * own requests touches no memory that other threads' copies touch. */
azn_status_t zqazn_creds_clone(azn_creds_h_t creds, azn_creds_h_t *clone);

azn_status_t azn_release_string(azn_string_t *text);
/* Test hook: how many credentials objects exist now (made and not yet deleted), so that a
 * test can see every handle freed exactly once. */
long zqazn_live_creds(void);
azn_status_t azn_release_strings(azn_string_t **texts);
azn_status_t azn_release_buffer(azn_buffer_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
