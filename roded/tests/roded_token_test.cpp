// The token library through its exported interface.
#include "roded/roded_token.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "roded/RODEDKeyTable.h"
#include "roded/tests/record_support.h"
#include "roded/tests/test_support.h"

namespace {

// Made independently of this code, from the 37-byte envelope of the record below zero-padded
// to 40 bytes, with key 000102...17:
//   openssl enc -des-ede3 -nopad -K 000102030405060708090a0b0c0d0e0f1011121314151617 |
//     base64 -w0 | tr / -
// and checked with python3 (cryptography's TripleDES in ECB, base64 with altchars "+-").
const char kGoldenToken[] = "ZQ-ID=Vsb9TCr4QUWwv0Obns+vTEpOzV1mUHjCjoywiesEQqPf-XFIB-oOSg==";
// The same 24 key bytes, 00 to 17 in hex, as the text of a key file.
const char kGoldenKeyFile[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";
// Creation stamps a record with the current time, so a fixed value is needed to get the same token
// on each run.
const int32_t kGoldenCreated = 0x3C000000;

// The texts and the list not given here become empty ones in the record. The caller releases it.
roded_authtok* GoldenRecord() {
  roded_authtok* r = nullptr;
  EXPECT_EQ(RODED_OK, roded_authtok_create("alice", nullptr, nullptr, &r));
  r->created = kGoldenCreated;
  return r;
}

// Returns the token as a string and the status through the last argument, and frees the library's
// block itself. It also checks on each call that a failure leaves the text pointer null.
std::string EncodeText(int type, const char* key, int flags, const void* payload, int* status) {
  char* text = nullptr;
  int length = -1;
  *status = roded_token_encode(type, key, flags, payload, &text, &length);
  if (*status != RODED_OK) {
    EXPECT_EQ(nullptr, text);  // nothing handed out
    return "";
  }
  std::string s(text, static_cast<size_t>(length));
  // The length counts the characters without the terminating null, and the text holds no null
  // inside.
  EXPECT_EQ(std::strlen(text), static_cast<size_t>(length));
  roded_free(text);
  return s;
}

// The key table outlives a single test. A test that removes "golden" or "other" has to add them
// again, or the tests after it fail.
class RodedTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("golden", CountingKey(), 24));
    ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("other", CountingKey(100), 24));
  }
};

TEST_F(RodedTokenTest, EncodesTheGoldenTokenAndDecodesItBack) {
  roded_authtok* r = GoldenRecord();
  int st = -1;
  EXPECT_EQ(kGoldenToken, EncodeText(RODED_TYPE_AUTHTOK, "golden", RODED_FLAG_ENCRYPT, r, &st));
  EXPECT_EQ(RODED_OK, st);

  // Adding 6 skips "ZQ-ID=", so the second pass shows that the bare body decodes to the same
  // record.
  for (const std::string& text : {std::string(kGoldenToken), std::string(kGoldenToken + 6)}) {
    SCOPED_TRACE(text);
    void* out = nullptr;
    ASSERT_EQ(RODED_OK, roded_token_decode(RODED_TYPE_AUTHTOK, "golden", RODED_FLAG_ENCRYPT,
                                           text.data(), static_cast<int>(text.size()), &out));
    roded_authtok* got = static_cast<roded_authtok*>(out);
    EXPECT_EQ(1, got->version);
    EXPECT_EQ(0, got->extra);
    EXPECT_EQ(kGoldenCreated, got->created);
    EXPECT_STREQ("alice", got->user);
    EXPECT_EQ(nullptr, got->second);  // an empty text comes back as null
    // The record was created without a list, yet decoding gives an empty list and not null.
    ASSERT_NE(nullptr, got->attrs);
    EXPECT_EQ(0, got->attrs->count);
    EXPECT_EQ(RODED_OK, roded_authtok_free(&got));
    EXPECT_EQ(nullptr, got);
  }

  // The same key read from its key file gives the same token.
  TempDir dir;
  WriteFile(dir.file("roded.keys"), kGoldenKeyFile);
  ASSERT_EQ(RODED_OK, roded_keytab_add_file("golden-file", dir.file("roded.keys").c_str()));
  // Equality with the golden token shows that the key file was read to exactly the bytes that
  // CountingKey gives.
  EXPECT_EQ(kGoldenToken, EncodeText(RODED_TYPE_AUTHTOK, "golden-file", 2, r, &st));
  roded_authtok_free(&r);
}

TEST_F(RodedTokenTest, RoundTripsRecordsWithAttributes) {
  roded_authtok* r = nullptr;
  ASSERT_EQ(RODED_OK,
            roded_authtok_create("cn=Alice Example,o=corp", "realm",
                                 MakeAttrs({{"groups", "a", "bb", "ccc"}, {"tagged", "x1"}}), &r));
  int st = -1;
  const std::string text = EncodeText(RODED_TYPE_AUTHTOK, "golden", 2 | 4 | 8, r, &st);
  ASSERT_EQ(RODED_OK, st);  // bits other than sign and encrypt are ignored
  void* out = nullptr;
  ASSERT_EQ(RODED_OK, roded_token_decode(RODED_TYPE_AUTHTOK, "golden", 2, text.data(),
                                         static_cast<int>(text.size()), &out));
  roded_authtok* got = static_cast<roded_authtok*>(out);
  // Covers texts, creation time, and the names and values of the attributes in their order.
  EXPECT_TRUE(Same(r, got));
  roded_authtok_free(&got);
  roded_authtok_free(&r);
}

// Every status the interface can give, each from an input made for it.
TEST_F(RodedTokenTest, EachStatusIsReachedByItsInput) {
  // A key that the interface would refuse, put into the table behind its back, makes the
  // cipher steps themselves fail.
  static RODED3DESKey shortKey(16, static_cast<uint8_t*>(std::calloc(1, 16)),
                               RODEDHash::default_hash());
  // The key is static, so its address stays valid while the table can hand it out. The lookup
  // finds it, and its 16 bytes are then refused by encrypt, decrypt and sign.
  ASSERT_EQ(0, RODEDKeyTable::instance()->add("short", &shortKey));

  roded_authtok* tok = GoldenRecord();
  roded_ecc* ecc = nullptr;
  ASSERT_EQ(RODED_OK, roded_ecc_create("f", "s", "t", nullptr, &ecc));
  // A shallow copy that shares its texts with tok and points to a list on the stack. It must not
  // be passed to roded_authtok_free; tok alone is released.
  roded_authtok badAttrs = *tok;
  roded_attr_list negative{-1, nullptr};
  badAttrs.attrs = &negative;

  int st = -1;
  std::string signedEcc = EncodeText(RODED_TYPE_ECC, "golden", 1, ecc, &st);
  ASSERT_EQ(RODED_OK, st);
  // 11 characters carry 66 bits, which give 8 whole bytes. The length is right for the cipher, so
  // the failure comes from the DER step.
  const std::string shortTail = std::string("ZQ-ID=") + "AAAAAAAAAAA";  // 8 bytes, one block

  // The rows for encryption and signing use the short key, which passes the lookup and fails
  // inside the cipher. Signing is tried with an ecc record because the authtok type refuses flags
  // 1 before any signing.
  struct Encode {
    const char* name;
    int type;
    const char* key;
    int flags;
    const void* payload;
    int status;
  } encodes[] = {
      {"ok", RODED_TYPE_AUTHTOK, "golden", 2, tok, RODED_OK},
      {"no key", RODED_TYPE_AUTHTOK, "missing", 2, tok, RODED_E_NO_KEY},
      {"unknown type", 3, "golden", 2, tok, RODED_E_ARG},
      {"null key name", RODED_TYPE_AUTHTOK, nullptr, 2, tok, RODED_E_ARG},
      {"null payload", RODED_TYPE_AUTHTOK, "golden", 2, nullptr, RODED_E_ARG},
      {"bad attribute list", RODED_TYPE_AUTHTOK, "golden", 2, &badAttrs, RODED_E_DER_ENCODE},
      {"encryption fails", RODED_TYPE_AUTHTOK, "short", 2, tok, RODED_E_ENCRYPT},
      {"signing fails", RODED_TYPE_ECC, "short", 1, ecc, RODED_E_SIGN},
      {"flags 0", RODED_TYPE_AUTHTOK, "golden", 0, tok, RODED_E_PROTECTION},
      {"flags 1", RODED_TYPE_AUTHTOK, "golden", 1, tok, RODED_E_PROTECTION},
      {"flags 3", RODED_TYPE_AUTHTOK, "golden", 3, tok, RODED_E_PROTECTION},
  };
  for (const Encode& c : encodes) {
    SCOPED_TRACE(c.name);
    // The returned text is not used; EncodeText has already checked that a failed call handed out
    // nothing.
    EncodeText(c.type, c.key, c.flags, c.payload, &st);
    EXPECT_EQ(c.status, st);
  }

  // "decryption fails" uses the short key, and "other key" a proper but wrong one, which shows up
  // only as bad DER. signedEcc carries a signature but no encryption, so flags 3 asks for more
  // than the token has. The flags are checked before that token's data is used.
  struct Decode {
    const char* name;
    int type;
    const char* key;
    int flags;
    std::string text;
    int status;
  } decodes[] = {
      {"ok", RODED_TYPE_AUTHTOK, "golden", 2, kGoldenToken, RODED_OK},
      {"unknown type", 3, "golden", 2, kGoldenToken, RODED_E_ARG},
      {"no key", RODED_TYPE_AUTHTOK, "missing", 2, kGoldenToken, RODED_E_NO_KEY},
      {"empty text", RODED_TYPE_AUTHTOK, "golden", 2, "", RODED_E_ARG},
      {"only the name", RODED_TYPE_AUTHTOK, "golden", 2, "ZQ-ID=", RODED_E_ARG},
      {"other key", RODED_TYPE_AUTHTOK, "other", 2, kGoldenToken, RODED_E_DER_DECODE},
      {"not a wrapper", RODED_TYPE_ECC, "golden", 0, "ZQ-ECC=AAAA", RODED_E_DER_DECODE},
      {"decryption fails", RODED_TYPE_AUTHTOK, "short", 2, kGoldenToken, RODED_E_DECRYPT},
      {"signed by another key", RODED_TYPE_ECC, "other", 1, signedEcc, RODED_E_VERIFY},
      {"asked to verify", RODED_TYPE_AUTHTOK, "golden", 3, kGoldenToken, RODED_E_PROTECTION},
      {"not signed", RODED_TYPE_ECC, "golden", 3, signedEcc, RODED_E_PROTECTION},
      {"one block of zeros", RODED_TYPE_AUTHTOK, "golden", 2, shortTail, RODED_E_DER_DECODE},
  };
  for (const Decode& c : decodes) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(0x1);  // must stay as it was on failure
    st = roded_token_decode(c.type, c.key, c.flags, c.text.data(),
                            static_cast<int>(c.text.size()), &out);
    EXPECT_EQ(c.status, st);
    if (st == RODED_OK) {
      void* r = out;
      // The one row that expects success has this type, so its record is released with the
      // matching function.
      if (c.type == RODED_TYPE_AUTHTOK) {
        roded_authtok* a = static_cast<roded_authtok*>(r);
        roded_authtok_free(&a);
      }
    } else {
      EXPECT_EQ(reinterpret_cast<void*>(0x1), out);
    }
  }
  void* out = nullptr;
  // These calls have a known key and a valid type, so the negative length, the null text or the
  // null result pointer must cause the refusal.
  EXPECT_EQ(RODED_E_ARG, roded_token_decode(0, "golden", 2, kGoldenToken, -1, &out));
  EXPECT_EQ(RODED_E_ARG, roded_token_decode(0, "golden", 2, nullptr, 10, &out));
  EXPECT_EQ(RODED_E_ARG, roded_token_decode(0, "golden", 2, kGoldenToken, 10, nullptr));
  char* text = nullptr;
  EXPECT_EQ(RODED_E_ARG, roded_token_encode(0, "golden", 2, tok, &text, nullptr));

  TempDir dir;
  EXPECT_EQ(RODED_E_KEY_FILE, roded_keytab_add_file("nofile", dir.file("missing").c_str()));
  // A key file that fails to load leaves no entry under its name.
  EXPECT_EQ(RODED_E_NO_KEY, roded_keytab_search("nofile"));
  // 22 characters carry 132 bits, enough for 16 whole bytes. The file reads properly, but the
  // interface takes no key of that length.
  WriteFile(dir.file("short.keys"), "AAECAwQFBgcICQoLDA0ODw");  // 16 bytes
  EXPECT_EQ(RODED_E_KEY_FILE, roded_keytab_add_file("short16", dir.file("short.keys").c_str()));
  EXPECT_EQ(RODED_E_NO_KEY, roded_keytab_search("short16"));

  // Takes the unusable key out of the shared table before the next test.
  RODEDKeyTable::instance()->remove("short");
  roded_authtok_free(&tok);
  roded_ecc_free(&ecc);
}

TEST_F(RodedTokenTest, KeyTableKeepsTheOlderOfTwoNamesakes) {
  ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("twin", CountingKey(), 24));
  // A second key under the same name is accepted and does not replace the first.
  ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("twin", CountingKey(100), 24));
  EXPECT_EQ(RODED_OK, roded_keytab_search("twin"));
  // Names are compared with regard to case.
  EXPECT_EQ(RODED_E_NO_KEY, roded_keytab_search("Twin"));
  EXPECT_EQ(RODED_E_ARG, roded_keytab_search(nullptr));

  roded_authtok* r = GoldenRecord();
  int st = -1;
  EXPECT_EQ(kGoldenToken, EncodeText(0, "twin", 2, r, &st));  // the first key
  // One call removes one entry, the older, so the name is still found and now leads to the second
  // key.
  EXPECT_EQ(RODED_OK, roded_keytab_remove("twin"));
  const std::string second = EncodeText(0, "twin", 2, r, &st);
  void* out = nullptr;
  // "other" holds the same bytes as the second twin, CountingKey(100), so decoding with it proves
  // which key made the token.
  ASSERT_EQ(RODED_OK, roded_token_decode(0, "other", 2, second.data(),
                                         static_cast<int>(second.size()), &out));
  roded_authtok* got = static_cast<roded_authtok*>(out);
  roded_authtok_free(&got);
  EXPECT_EQ(RODED_OK, roded_keytab_remove("twin"));
  EXPECT_EQ(RODED_E_NO_KEY, roded_keytab_search("twin"));
  EXPECT_EQ(RODED_OK, roded_keytab_remove("twin"));  // nothing left to remove
  roded_authtok_free(&r);

  // A refused buffer stays the caller's.
  uint8_t* sixteen = CountingKey();
  EXPECT_EQ(RODED_E_ARG, roded_keytab_add_buffer("sixteen", sixteen, 16));
  // Here the length is right and the missing name is the reason. As neither call took the buffer,
  // the test frees it.
  EXPECT_EQ(RODED_E_ARG, roded_keytab_add_buffer(nullptr, sixteen, 24));
  std::free(sixteen);
}

TEST_F(RodedTokenTest, RemoveAllEmptiesTheTableForLaterKeys) {
  ASSERT_EQ(RODED_OK, roded_keytab_remove_all());
  EXPECT_EQ(RODED_E_NO_KEY, roded_keytab_search("golden"));
  // Put the suite's keys back for the tests after this one.
  ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("golden", CountingKey(), 24));
  ASSERT_EQ(RODED_OK, roded_keytab_add_buffer("other", CountingKey(100), 24));
  EXPECT_EQ(RODED_OK, roded_keytab_search("golden"));
}

TEST_F(RodedTokenTest, CreateAndFreeRecords) {
  // Read before the record is made, so its creation time cannot be smaller.
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  roded_vft* v = nullptr;
  ASSERT_EQ(RODED_OK, roded_vft_create_with_status(42, nullptr, "t", &v));
  EXPECT_EQ(42, v->status);
  // A null text becomes an empty one on creation, whereas decoding turns an empty text into null.
  EXPECT_STREQ("", v->first);
  EXPECT_STREQ("", v->second);
  EXPECT_STREQ("t", v->third);
  ASSERT_NE(nullptr, v->attrs);
  EXPECT_EQ(0, v->attrs->count);
  EXPECT_EQ(nullptr, v->attrs->items);
  EXPECT_LE(before, v->created);
  EXPECT_EQ(RODED_OK, roded_vft_free(&v));
  EXPECT_EQ(nullptr, v);
  // The first free set v to null, so a second call is refused rather than releasing the block
  // twice.
  EXPECT_EQ(RODED_E_ARG, roded_vft_free(&v));
  EXPECT_EQ(RODED_E_ARG, roded_vft_free(nullptr));

  roded_authtok* a = nullptr;
  ASSERT_EQ(RODED_OK, roded_authtok_create(nullptr, nullptr, nullptr, &a));
  EXPECT_EQ(1, a->version);
  EXPECT_EQ(0, a->extra);
  EXPECT_STREQ("", a->user);
  EXPECT_EQ(RODED_OK, roded_authtok_free(&a));
  EXPECT_EQ(RODED_E_ARG, roded_authtok_free(&a));

  // A given list is taken over, also when the call cannot hand out a record; a list with an
  // array under count 0 is released whole.
  roded_attr_list* list = MakeAttrs({});
  // The array under count 0 must be released by itself, as a loop over the items would not lead to
  // it.
  list->items = static_cast<roded_attr**>(std::malloc(sizeof(roded_attr*)));
  // The null result pointer makes the call fail, but the list has been taken over all the same, so
  // it must not be freed here.
  EXPECT_EQ(RODED_E_ARG, roded_ecc_create("a", "b", "c", list, nullptr));
  roded_ecc* e = nullptr;
  ASSERT_EQ(RODED_OK, roded_ecc_create("a", "b", "c", MakeAttrs({{"n", "v"}}), &e));
  EXPECT_EQ(1, e->attrs->count);
  EXPECT_EQ(RODED_OK, roded_ecc_free(&e));
  EXPECT_EQ(RODED_E_ARG, roded_ecc_free(&e));
  // Null is accepted here, while the record free functions answer it with RODED_E_ARG.
  roded_free(nullptr);
}

TEST_F(RodedTokenTest, DecodesWhileOtherThreadsAddAndRemoveKeys) {
  // Both variables are shared between threads and so are atomic: stop ends the writers, and
  // failures collects the readers' results for one check at the end.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([w, &stop] {
      char name[32];
      for (int i = 0; !stop.load(); ++i) {
        // The writer's number is part of the name, so the two writers never touch each other's
        // entries. i % 8 makes each writer go through eight names again and again.
        std::snprintf(name, sizeof name, "churn-%d-%d", w, i % 8);
        roded_keytab_add_buffer(name, CountingKey(static_cast<uint8_t>(i)), 24);
        // Each add is followed by its remove, so the table keeps changing without growing.
        roded_keytab_remove(name);
      }
    });
  }
  // Four readers decode 400 times each while the table changes around the "golden" entry, which no
  // thread removes.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 400; ++i) {
        void* out = nullptr;
        // sizeof counts the terminating null of the array, so 1 is taken off to get the text
        // length.
        if (roded_token_decode(0, "golden", 2, kGoldenToken,
                               static_cast<int>(sizeof kGoldenToken - 1), &out) != RODED_OK) {
          ++failures;
          continue;
        }
        roded_authtok* a = static_cast<roded_authtok*>(out);
        if (std::strcmp(a->user, "alice") != 0) ++failures;
        roded_authtok_free(&a);
      }
    });
  }
  // The writers are threads 0 and 1 and the readers start at 2. The readers are joined first so
  // that the table keeps changing until their last decode. stop must be set before the writers are
  // joined, since they would otherwise run for ever.
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(0, failures.load());
}

TEST(XdomtokLibraryTest, ExportsExactlyTheFifteenFunctions) {
  // nm lists the symbols that the shared library itself defines in its dynamic table. XDOMTOK_PATH
  // is a string literal supplied by the build and joined to its neighbours.
  FILE* p = popen("nm -D --defined-only '" XDOMTOK_PATH "'", "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // The first field is skipped, so a match count of 2 means type and name. The limit of 399
    // leaves room for the terminating null in the 400-byte array.
    char type = 0;
    char name[400] = {0};
    // "<address> <type> <name>"
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) names.push_back(name);
  }
  // A non-zero exit status stops the test here, so a failed nm run is not mistaken for a library
  // with the wrong exports.
  ASSERT_EQ(0, pclose(p));
  // Puts the names in the byte order of the expected list. The comparison covers the whole list,
  // so an extra export fails just like a missing one.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "roded_authtok_create",  "roded_authtok_free",      "roded_ecc_create",
      "roded_ecc_free",        "roded_free",              "roded_keytab_add_buffer",
      "roded_keytab_add_file", "roded_keytab_remove",     "roded_keytab_remove_all",
      "roded_keytab_search",   "roded_token_decode",      "roded_token_encode",
      "roded_vft_create",      "roded_vft_create_with_status", "roded_vft_free",
  };
  EXPECT_EQ(expected, names);
}

}  // namespace
