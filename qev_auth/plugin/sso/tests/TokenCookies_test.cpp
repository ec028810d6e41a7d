/*
 * Mints and reads the two single sign-on cookies, VEXA and Palisar, through a fake web request
 * under a clock the tests move. The keys and the cookie security setting are loaded once for the
 * suite, while clock, lifetimes and request are set anew for each test. In mode 2 a handler reuses
 * an incoming token or makes one, sending it to the browser and on to the server behind; in mode 1
 * it returns the user a token names. The tests feed a minted token back as the next request's
 * cookie and check return code, headers and log.
 */
#include "qev_auth/plugin/sso/TokenCookies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"
#include "roded/roded_token.h"

namespace {

// Seconds since 1970, read by the handlers through kFixedClock, so assigning to it moves time at
// once. Tokens take their times from it too.
int64_t g_now = 1700000000;
int64_t FixedNow() { return g_now; }
const KwinClock kFixedClock = {nullptr, FixedNow};

class TokenCookieTest : public ::testing::Test {
 protected:
  // The key file and configuration file are needed just while they are read, so both are unlinked
  // straight afterwards.
  static void SetUpTestSuite() {
    char path[] = "/tmp/token_cookie_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kFixedKeyFile, std::strlen(kFixedKeyFile)),
              static_cast<ssize_t>(std::strlen(kFixedKeyFile)));
    close(fd);
    ASSERT_EQ(vexa_read_key_file(path, kFixedPassword, nullptr), 0);
    unlink(path);
    unsigned char* key = static_cast<unsigned char*>(std::malloc(24));
    // A repeatable key made by a formula: the bytes run 11, 48, 85 and so on, and wrap at 256, so
    // i = 7 gives 270 - 256 = 14.
    for (int i = 0; i < 24; ++i) key[i] = static_cast<unsigned char>(i * 37 + 11);
    ASSERT_EQ(roded_keytab_add_buffer("cookie-key", key, 24), 0);
    char osdef[] = "/tmp/token_cookie_osdef_XXXXXX";
    fd = mkstemp(osdef);
    ASSERT_GE(fd, 0);
    // The array includes a terminator, hence the sizes of one less when it is written.
    const char text[] = "[Global]\ncookie_security_enabled = yes\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    ASSERT_EQ(GlobalOSConfig().readConfigFile(nullptr, osdef), 0);
    unlink(osdef);
  }
  static void TearDownTestSuite() {
    vexa_delete_keys(nullptr);
    roded_keytab_remove_all();
  }
  void SetUp() override {
    g_now = 1700000000;
    KwinSetClock(&kFixedClock);
    WardexCfg& cfg = GlobalWardexCfg();
    // Lifetimes are in minutes: 10 makes a token that expires 600 seconds after it was made. They
    // are set again for each test because some tests change the configuration.
    cfg.VEXA_Cookie_TTL = 10;
    cfg.Palisar_Cookie_TTL = 10;
    SetText(&cfg.Palisar_Cookie_Keylabel, "cookie-key");
    SetText(&cfg.VEXA_Cookie_Validation, "");
    NewRequest();
  }
  void TearDown() override {
    std::free(th.forwardedCookies);
    th.forwardedCookies = nullptr;
    KwinSetClock(nullptr);
  }
  // The field must hold null or heap memory, because the old value is freed before the copy
  // replaces it.
  static void SetText(char** field, const char* value) {
    std::free(*field);
    *field = strdup(value);
  }
  void NewRequest(const std::string& cookies = "") {
    // Forwarded cookies are heap memory held by the handle, so they are released before the handle
    // is cleared for the next request.
    std::free(th.forwardedCookies);
    th.clear();
    req = host.newRequest();
    th.hostHandle = req->handle();
    std::strcpy(th.requestUrl, "/app/page");
    std::strcpy(th.requestHostAsGiven, "www.example.com");
    // Without cookies the variable stays unset, which is the case of a browser that sent no Cookie
    // header.
    if (!cookies.empty()) req->setVariable("HTTP_Cookie", cookies);
  }
  std::string Log() const {
    std::string all;
    for (const auto& line : req->traceLog()) all += line + "\n";
    return all;
  }
  // The user goes in and out through one 256-byte buffer: mode 2 reads the name from it and mode 1
  // writes the name found. A longer name is cut to 255 characters, and the zeroed buffer keeps it
  // terminated. The second name becomes the token's name beside the user part.
  int Vexa(int mode, std::string* user, const char* second = "", int serverOnly = 0) {
    char buffer[256] = {0};
    std::strncpy(buffer, user->c_str(), sizeof buffer - 1);
    int rc = HandleVexaCookie(&th, buffer, second, mode, serverOnly);
    *user = buffer;
    return rc;
  }
  int Palisar(int mode, std::string* user, int serverOnly = 0) {
    char buffer[256] = {0};
    std::strncpy(buffer, user->c_str(), sizeof buffer - 1);
    int rc = HandlePalisarCookie(&th, buffer, mode, serverOnly);
    *user = buffer;
    return rc;
  }
  // The name may hold two parts joined by "$", as in "alice$cn=alice": the user part and then the
  // name. The lifetime is in seconds.
  static std::string VexaToken(const char* name, int64_t lifetime = 600) {
    char* token = nullptr;
    int length = 0;
    EXPECT_EQ(vexa_token_encode(nullptr, name, lifetime, &token, &length), 0);
    std::string out = token ? token : "";
    vexa_free(token);
    return out;
  }
  static std::string PalisarToken(const char* user) {
    roded_authtok* record = nullptr;
    EXPECT_EQ(roded_authtok_create(user, nullptr, nullptr, &record), 0);
    char* text = nullptr;
    int length = 0;
    EXPECT_EQ(roded_token_encode(RODED_TYPE_AUTHTOK, "cookie-key", RODED_FLAG_ENCRYPT, record,
                                 &text, &length),
              0);
    // The first six characters of the encoded text are dropped. The tests put "ZQ-ID=", which is
    // just as long, in front themselves.
    std::string out = text ? text + 6 : "";
    roded_free(text);
    roded_authtok_free(&record);
    return out;
  }
  // The token value of the first Set-Cookie of that cookie, or "".
  std::string SetCookieValue(const std::string& name) const {
    // The equals sign is part of the comparison, so a longer cookie name with the same start does
    // not match. For "ZQ-ID=abc; path=/" the value starts at 6 and the semicolon is at 9, which
    // leaves 9 - 5 - 1 = 3 characters.
    for (const auto& v : req->values("HTTP_Set-Cookie"))
      if (v.compare(0, name.size() + 1, name + "=") == 0)
        return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    return "";
  }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

TEST_F(TokenCookieTest, VexaMintsSetsAndForwards) {
  std::string user = "alice";
  ASSERT_EQ(Vexa(2, &user, "cn=alice"), 0);
  auto headers = req->values("HTTP_Set-Cookie");
  ASSERT_EQ(headers.size(), 2u);
  const std::string token = SetCookieValue("VexaToken");
  EXPECT_EQ(headers[0], "VexaToken=" + token + "; path=/; domain=.example.com; HttpOnly");
  // The timer runs out 60 seconds after minting, long before the token's own 600, so a token is
  // renewed while it is still valid.
  EXPECT_EQ(headers[1], "Wardex-CredTimer1=1700000060; path=/; domain=.example.com; HttpOnly");
  EXPECT_NE(req->value("PROXY_Cookie").find("VexaToken=" + token), std::string::npos);

  char *name = nullptr, *userPart = nullptr, *realm = nullptr;
  int reserved = 0, version = 0;
  int64_t expiry = 0;
  ASSERT_EQ(vexa_token_decode(nullptr, token.c_str(), static_cast<int>(token.size()), &name,
                              &userPart, &realm, &reserved, &expiry, &version, 1),
            0);
  EXPECT_STREQ(name, "cn=alice");
  EXPECT_STREQ(userPart, "alice");
  EXPECT_EQ(expiry, 1700000000 + 600);
  vexa_free(name);
  vexa_free(userPart);
  vexa_free(realm);

  const std::string log = Log();
  for (const char* text : {"No VEXA credential cookie was found in HTTP headers",
                           "No VEXA credential timer cookie was found",
                           "Creating VEXA credential and timer cookies",
                           "Wardex-CredTimer1=1700000060",
                           "Successfully inserted VEXA cookie for user 'alice'"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  // The token is a credential, so the log may show that it was set but not its text.
  EXPECT_EQ(log.find(token), std::string::npos);  // the token only masked
  EXPECT_NE(log.find("VexaToken=<"), std::string::npos);

  // The token read back: the user part wins over the name.
  NewRequest("VexaToken=" + token);
  std::string found;
  EXPECT_EQ(Vexa(1, &found), 0);
  EXPECT_EQ(found, "alice");
}

TEST_F(TokenCookieTest, VexaTimerStates) {
  const std::string mine = VexaToken("alice$cn=alice");
  const std::string theirs = VexaToken("mallory$cn=mallory");
  // A token is reused when it is readable, belongs to this user and its timer lies ahead. A timer
  // equal to the current second has already expired, and text that is no number counts as expired
  // too. The 5000-character token is treated as if no cookie had come.
  struct {
    const char* what;
    std::string cookies;
    bool mints;
    const char* message;
  } cases[] = {
      {"valid timer", "VexaToken=" + mine + "; Wardex-CredTimer1=1700000001", false, nullptr},
      {"timer now", "VexaToken=" + mine + "; Wardex-CredTimer1=1700000000", true, "timer cookie has expired"},
      {"timer past", "VexaToken=" + mine + "; Wardex-CredTimer1=1699999999", true, "timer cookie has expired"},
      {"timer letters", "VexaToken=" + mine + "; Wardex-CredTimer1=soon", true, "timer cookie has expired"},
      {"no timer", "VexaToken=" + mine, true, "timer cookie was found"},
      {"no token", "Wardex-CredTimer1=1800000000", true, "No VEXA credential cookie was found in HTTP"},
      {"another user's token", "VexaToken=" + theirs + "; Wardex-CredTimer1=1800000000", true, nullptr},
      {"unreadable token", "VexaToken=AAAA; Wardex-CredTimer1=1800000000", true, nullptr},
      {"token too long", "VexaToken=" + std::string(5000, 'A') + "; Wardex-CredTimer1=1800000000", true, "No VEXA credential cookie"},
  };
  for (const auto& c : cases) {
    NewRequest(c.cookies);
    std::string user = "alice";
    // Each case succeeds, because a token that cannot be used is replaced and not reported as an
    // error.
    EXPECT_EQ(Vexa(2, &user, "cn=alice"), 0) << c.what;
    EXPECT_EQ(req->has("HTTP_Set-Cookie"), c.mints) << c.what;
    EXPECT_EQ(req->has("PROXY_Cookie"), c.mints) << c.what;
    if (c.message != nullptr) {
      EXPECT_NE(Log().find(c.message), std::string::npos) << c.what;
    }
    if (c.mints) {
      // A running timer must not let Mallory's token pass for Alice's request.
      EXPECT_NE(SetCookieValue("VexaToken"), theirs) << c.what;
    }
  }
}

TEST_F(TokenCookieTest, ServerOnlyAndSecureCookies) {
  std::string user = "alice";
  // With serverOnly set, the browser gets neither token nor timer cookie, and the token goes just
  // to the server behind.
  ASSERT_EQ(Vexa(2, &user, "cn=alice", 1), 0);
  EXPECT_FALSE(req->has("HTTP_Set-Cookie"));
  EXPECT_NE(req->value("PROXY_Cookie").find("VexaToken="), std::string::npos);

  NewRequest();
  ASSERT_EQ(Palisar(2, &user, 1), 0);
  EXPECT_FALSE(req->has("HTTP_Set-Cookie"));
  EXPECT_NE(req->value("PROXY_Cookie").find("ZQ-ID="), std::string::npos);

  NewRequest();
  // These two variables mark the request as encrypted, which adds "; secure" to both the token and
  // the timer cookie.
  req->setVariable("SSL_SESSIONID", "abc");
  req->setVariable("HTTPS", "ON");
  ASSERT_EQ(Vexa(2, &user, "cn=alice"), 0);
  for (const auto& v : req->values("HTTP_Set-Cookie"))
    EXPECT_NE(v.find("; secure"), std::string::npos) << v;
}

TEST_F(TokenCookieTest, VexaReadsOnlyAcceptableTokens) {
  // The signature text replaced: taken only with validation switched off.
  std::string forged;
  {
    // Three parts joined by "%": the user data, the expiry in milliseconds, here 300 seconds after
    // the test's clock, and a signature made of one repeated letter. It is encrypted with the real
    // key, so the signature check alone can refuse it.
    const std::string text = "u:user\\:ldap.example\\:389/eve%1700000300000%" + std::string(172, 'A');
    char* value = nullptr;
    ASSERT_EQ(vexa_encrypt_token(vexa_default_keys(),
                                 reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                 &value, nullptr),
              0);
    forged = value;
    vexa_free(value);
  }
  const std::string plain = VexaToken("bob", 600);
  // Tokens are minted while the table is built, at 1700000000. Bob's 600 seconds are good at
  // ...599 and over at ...600. A lifetime of 601 is refused since it exceeds the configured 10
  // minutes, even though the token has not expired.
  struct {
    const char* what;
    std::string token;
    int64_t now;
    const char* validation;
    uint32_t ttl;
    int rc;
    const char* userOrWhy;
  } cases[] = {
      {"no user part", plain, 1700000000, "", 10, 0, "bob"},
      {"one second before expiry", plain, 1700000599, "", 10, 0, "bob"},
      {"at the expiry second", plain, 1700000600, "", 10, 1, "VEXA cookie has expired"},
      {"made with a lifetime of 0", VexaToken("bob", 0), 1700000000, "", 10, 1, "VEXA cookie has expired"},
      {"expiry beyond the lifetime", VexaToken("bob", 601), 1700000000, "", 10, 1, "expires later"},
      {"validation off takes any signature", forged, 1700000000, "NO", 10, 0, "eve"},
      {"validation on", forged, 1700000000, "yes", 10, 1, "Token signature is not valid"},
      {"not a token", "AAAAAAAAAAA=", 1700000000, "", 10, 1, "Failed to decode or decrypt the token"},
  };
  for (const auto& c : cases) {
    NewRequest("VexaToken=" + c.token);
    g_now = c.now;
    SetText(&GlobalWardexCfg().VEXA_Cookie_Validation, c.validation);
    GlobalWardexCfg().VEXA_Cookie_TTL = c.ttl;
    std::string user;
    EXPECT_EQ(Vexa(1, &user), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(user, c.userOrWhy) << c.what;
    } else {
      EXPECT_EQ(user, "") << c.what;
      EXPECT_NE(Log().find(c.userOrWhy), std::string::npos) << c.what << "\n" << Log();
    }
    g_now = 1700000000;
  }
  NewRequest();
  std::string user;
  EXPECT_EQ(Vexa(1, &user), 1);
  EXPECT_NE(Log().find("No VEXA credential cookie was found for single sign-on"), std::string::npos);
  // A mode that is neither 1 nor 2 is refused.
  EXPECT_EQ(Vexa(3, &user), 1);
}

// "$" separates the user part from the name and "%" separates the fields of a token, so a user
// holding either would read back as something else. An empty user is refused as well.
TEST_F(TokenCookieTest, VexaRefusesNamesThatWouldChangeMeaning) {
  for (const char* bad : {"bo$b", "", "50%"}) {
    NewRequest();
    std::string user = bad;
    EXPECT_EQ(Vexa(2, &user, "cn=b"), 1) << bad;
    EXPECT_FALSE(req->has("HTTP_Set-Cookie")) << bad;
    EXPECT_NE(Log().find("Could not create an VEXA cookie"), std::string::npos) << bad;
  }
  NewRequest();
  // Each part is within the limit alone, but 200 + 1 + 60 = 261 characters with the "$" are not.
  std::string user(200, 'u');
  EXPECT_EQ(Vexa(2, &user, std::string(60, 'n').c_str()), 1);  // joined name over 255
}

TEST_F(TokenCookieTest, PalisarMintsAndReadsBack) {
  std::string user = "alice";
  ASSERT_EQ(Palisar(2, &user), 0);
  const std::string token = SetCookieValue("ZQ-ID");
  ASSERT_FALSE(token.empty());
  // The value must not start with the cookie name again, or the header would read
  // "ZQ-ID=ZQ-ID=...".
  EXPECT_NE(token.compare(0, 6, "ZQ-ID="), 0);
  EXPECT_EQ(SetCookieValue("Wardex-CredTimer2"), "1700000060");
  EXPECT_NE(req->value("PROXY_Cookie").find("ZQ-ID=" + token), std::string::npos);
  EXPECT_EQ(Log().find(token), std::string::npos);
  EXPECT_NE(Log().find("Successfully inserted Palisar cookie for user 'alice'"), std::string::npos);

  // Reused only for its own user while the timer runs.
  NewRequest("ZQ-ID=" + token + "; Wardex-CredTimer2=1700000060");
  EXPECT_EQ(Palisar(2, &user), 0);
  EXPECT_FALSE(req->has("HTTP_Set-Cookie"));
  // The timer still runs, but the token is Alice's, so Bob gets a new one.
  NewRequest("ZQ-ID=" + token + "; Wardex-CredTimer2=1700000060");
  std::string other = "bob";
  EXPECT_EQ(Palisar(2, &other), 0);
  EXPECT_NE(SetCookieValue("ZQ-ID"), token);
  NewRequest("ZQ-ID=" + token + "; Wardex-CredTimer2=1700000000");
  EXPECT_EQ(Palisar(2, &user), 0);
  EXPECT_NE(Log().find("Palisar credential timer cookie has expired"), std::string::npos);

  NewRequest("ZQ-ID=" + token);
  std::string found;
  EXPECT_EQ(Palisar(1, &found), 0);
  EXPECT_EQ(found, "alice");
}

TEST_F(TokenCookieTest, PalisarAges) {
  // The age is the reading time minus the making time and must stay below 600 seconds. The wrap
  // case is made 6 seconds before 2^32 and read 20 after it, an age of 26 seconds, which must come
  // out right although the seconds no longer fit in 32 bits. A null user stands for the
  // 300-character name.
  struct {
    const char* what;
    int64_t made, read;
    const char* user;
    int rc;
    const char* why;
  } cases[] = {
      {"age equals the lifetime", 1700000000, 1700000600, "alice", 1, "Palisar cookie has expired"},
      {"one second younger", 1700000000, 1700000599, "alice", 0, nullptr},
      {"made in the future", 1700000100, 1700000000, "alice", 1, "in the future"},
      {"across the 32-bit wrap", 4294967290LL, 4294967296LL + 20, "alice", 0, nullptr},
      {"empty user", 1700000000, 1700000001, "", 1, "usable user"},
      {"control character", 1700000000, 1700000001, "al\tice", 1, "usable user"},
      {"user over 255", 1700000000, 1700000001, nullptr, 1, "usable user"},
  };
  const std::string longUser(300, 'l');
  for (const auto& c : cases) {
    // The clock is set to the making time for the token and then to the reading time for the
    // handler, which may lie earlier, as in the future case.
    g_now = c.made;
    const std::string token = PalisarToken(c.user ? c.user : longUser.c_str());
    g_now = c.read;
    NewRequest("ZQ-ID=" + token);
    std::string user;
    EXPECT_EQ(Palisar(1, &user), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(user, c.user) << c.what;
    }
    if (c.why != nullptr) {
      EXPECT_NE(Log().find(c.why), std::string::npos) << c.what << Log();
    }
  }
  g_now = 1700000000;
  // This value is no token at all, so decoding fails before a user or an age can be checked.
  NewRequest("ZQ-ID=bm90IGEgdG9rZW4=");
  std::string user;
  EXPECT_EQ(Palisar(1, &user), 1);
  EXPECT_NE(Log().find("Could not extract user from credential cookie (error = "), std::string::npos);
  NewRequest();
  EXPECT_EQ(Palisar(1, &user), 1);
  EXPECT_NE(Log().find("No Palisar credential cookie was found for single sign-on"), std::string::npos);
}

}  // namespace
