/* Uses the token library exactly as the plug-in does: the key file added once at start-up,
 * then per request either create, encode, free the text and free the record, or decode and
 * free the record. Run with the key file as its argument; exit 0 when every step gave what
 * was expected. */
#include <stdio.h>
#include <string.h>

#include "roded/roded_token.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "xdomtok_client: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: xdomtok_client <key file>\n");
    return 2;
  }
  expect(roded_keytab_add_file("ZQ-ID-key", argv[1]) == RODED_OK, "key file not added");
  expect(roded_keytab_add_file("broken", "/nonexistent/roded.keys") == RODED_E_KEY_FILE,
         "missing key file accepted");

  for (int request = 0; request < 20; ++request) {
    char user[32];
    snprintf(user, sizeof user, "user%d@example", request);

    roded_authtok* tok = NULL;
    expect(roded_authtok_create(user, "", NULL, &tok) == RODED_OK, "create failed");
    char* text = NULL;
    int length = 0;
    expect(roded_token_encode(RODED_TYPE_AUTHTOK, "ZQ-ID-key", RODED_FLAG_ENCRYPT, tok, &text,
                              &length) == RODED_OK,
           "encode failed");
    expect(text != NULL && strncmp(text, "ZQ-ID=", 6) == 0 && (int)strlen(text) == length,
           "encoded text malformed");
    roded_authtok_free(&tok);
    expect(tok == NULL, "free left the pointer set");

    void* record = NULL;
    expect(roded_token_decode(RODED_TYPE_AUTHTOK, "ZQ-ID-key", RODED_FLAG_ENCRYPT, text, length,
                              &record) == RODED_OK,
           "decode failed");
    roded_authtok* back = (roded_authtok*)record;
    expect(back != NULL && back->user != NULL && strcmp(back->user, user) == 0,
           "decoded user differs");
    roded_authtok_free(&back);

    /* Failure paths must not leak either. */
    record = NULL;
    expect(roded_token_decode(RODED_TYPE_AUTHTOK, "ZQ-ID-key", RODED_FLAG_ENCRYPT, "ZQ-ID=AAAA",
                              10, &record) == RODED_E_DECRYPT && record == NULL,
           "bad token accepted");
    expect(roded_token_decode(RODED_TYPE_AUTHTOK, "ZQ-ID-key", 0, text, length, &record) ==
               RODED_E_PROTECTION,
           "unprotected decode accepted");
    roded_free(text);
  }
  expect(roded_keytab_remove_all() == RODED_OK, "remove_all failed");
  return failures == 0 ? 0 : 1;
}
