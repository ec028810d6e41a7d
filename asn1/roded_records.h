/* The plain payload records of the cross-domain token and their attribute lists.
 *
 * Plain C, so that the token library can hand them across its C interface. Every text is a
 * NUL-terminated malloc() block owned by its record; the attribute list, each attribute, its
 * value array and each value are separate malloc() blocks too, so a record is released by
 * free()ing each text that is set, each attribute (its values, the value array, its name, the
 * attribute), the item array and the list, and then the record. A null text stands for "no
 * text": decoding gives null for an empty text. */
#ifndef ASN1_RODED_RECORDS_H
#define ASN1_RODED_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One attribute: a name and `count` values. */
typedef struct roded_attr {
  char* name;
  int32_t count;
  char** values; /* `count` texts; null when count is 0 */
} roded_attr;

/* An attribute list; an empty list is {0, null}. */
typedef struct roded_attr_list {
  int32_t count;
  roded_attr** items; /* `count` attributes; null when count is 0 */
} roded_attr_list;

/* Token type 0 ("ZQ-ID"). */
typedef struct roded_authtok {
  int32_t version; /* 1 when created by the token library */
  int32_t extra;   /* 0 when created by the token library */
  char* user;
  char* second;
  int32_t created; /* seconds since 1970 */
  roded_attr_list* attrs;
} roded_authtok;

/* Token type 1 ("ZQ-ECC"). */
typedef struct roded_ecc {
  char* first;
  char* second;
  char* third;
  int32_t created;
  roded_attr_list* attrs;
} roded_ecc;

/* Token type 2 ("ZQ-VF"). */
typedef struct roded_vft {
  int32_t status;
  char* first;
  char* second;
  char* third;
  int32_t created;
  roded_attr_list* attrs;
} roded_vft;

#ifdef __cplusplus
}
#endif

#endif
