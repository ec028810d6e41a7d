// Certificate lookups over an in-process directory client that counts its calls and
// allocations and fails on demand; the module path against libQEVXODA.
#include <gtest/gtest.h>
#include <ldap.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "platform/ldap/qev_ldap.h"
#include "platform/policy/zqauthzn.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/login/XodaBridge.h"
#include "qev_auth/plugin/sso/tests/CertificateUserTestSupport.h"

namespace {

using certtest::CertTest;
using certtest::Lookup;

// Attributes keep their order, and a name listed twice is an attribute with two values.
struct FakeEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Hands out heap objects for every handle and text, so that a lookup that forgets to
// release one shows up in live().
class FakeLdap : public QevLdapClient {
 public:
  // Any search that succeeds yields these entries, whatever its base or filter; tests check the
  // filter through lastFilter instead. Entry handles point into this vector, so it must not change
  // while a lookup runs.
  std::vector<FakeEntry> entries;
  int sslReason = 0;
  // Number of coming open calls that return null; it counts down, after which opens succeed again.
  int openFailures = 0;
  // One result is taken from the front per call, and an empty queue means success. {49} thus fails
  // the next bind and lets the following ones through.
  std::deque<int> bindResults;
  std::deque<int> searchResults;
  std::function<void()> duringSearch;  // a directory that takes its time

  // These count attempts, including the ones made to fail.
  int sslInits = 0, opens = 0, binds = 0, searches = 0, unbinds = 0;
  bool lastSsl = false;
  int lastTimeout = 0, lastTimeLimit = 0, lastScope = -1;
  std::string lastBase, lastFilter, lastBindDn;
  std::vector<std::string> lastAttributes;

  // Number of handles and texts handed out and not yet released. An open session counts as one, so
  // 1 is the resting value between lookups.
  int live() const { return live_; }

  int sslClientInit(const char*, const char*, int* reason) override {
    ++sslInits;
    *reason = sslReason;
    return sslReason;
  }
  QevLdapSession* open(const char*, int, bool ssl, int timeoutSeconds) override {
    ++opens;
    lastSsl = ssl;
    lastTimeout = timeoutSeconds;
    if (openFailures > 0) {
      --openFailures;
      return nullptr;
    }
    return reinterpret_cast<QevLdapSession*>(Hold(new int(0)));
  }
  int simpleBind(QevLdapSession*, const char* dn, const char*) override {
    ++binds;
    lastBindDn = dn;
    return Next(bindResults);
  }
  int search(QevLdapSession*, const char* base, int scope, const char* filter,
             char** attributes, int timeLimitSeconds, QevLdapResult** result) override {
    ++searches;
    lastBase = base;
    lastScope = scope;
    lastFilter = filter;
    lastTimeLimit = timeLimitSeconds;
    lastAttributes.clear();
    // The names are copied because the array belongs to the caller and may be gone when the test
    // looks at them.
    for (char** a = attributes; *a != nullptr; ++a) lastAttributes.push_back(*a);
    // Runs after the call was counted and recorded but before it returns, so a blocking hook keeps
    // the caller inside the search.
    if (duringSearch) duringSearch();
    // A failing search may still hand back a result message.
    *result = reinterpret_cast<QevLdapResult*>(Hold(new int(0)));
    return Next(searchResults);
  }
  int countEntries(QevLdapSession*, QevLdapResult*) override {
    return static_cast<int>(entries.size());
  }
  QevLdapEntry* firstEntry(QevLdapSession*, QevLdapResult*) override {
    return entries.empty() ? nullptr : reinterpret_cast<QevLdapEntry*>(&entries[0]);
  }
  // The cursor is a counted heap index into the entry's attributes. It is handed out even when the
  // entry has no attribute and the returned name is null, so the caller has to free it in that
  // case too.
  char* firstAttribute(QevLdapSession*, QevLdapEntry* entry, QevLdapCursor** cursor) override {
    size_t* index = new size_t(0);
    Hold(index);
    *cursor = reinterpret_cast<QevLdapCursor*>(index);
    return NameAt(entry, index);
  }
  char* nextAttribute(QevLdapSession*, QevLdapEntry* entry, QevLdapCursor* cursor) override {
    return NameAt(entry, reinterpret_cast<size_t*>(cursor));
  }
  void freeCursor(QevLdapCursor* cursor) override {
    if (cursor == nullptr) return;
    delete reinterpret_cast<size_t*>(cursor);
    --live_;
  }
  // Names are compared without regard to case, so a request for "principalname" finds
  // "PrincipalName". The array and its strings count as one object in live(), matched by the
  // single decrement in freeValues.
  char** getValues(QevLdapSession*, QevLdapEntry* entry, const char* name) override {
    auto* e = reinterpret_cast<FakeEntry*>(entry);
    std::vector<std::string> found;
    for (const auto& a : e->attributes) {
      if (strcasecmp(a.first.c_str(), name) == 0) found.push_back(a.second);
    }
    if (found.empty()) return nullptr;
    // One slot more than there are values; calloc leaves it null, and freeValues stops there.
    char** values = static_cast<char**>(std::calloc(found.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < found.size(); ++i) values[i] = strdup(found[i].c_str());
    ++live_;
    return values;
  }
  void freeValues(char** values) override {
    if (values == nullptr) return;
    for (char** v = values; *v != nullptr; ++v) std::free(*v);
    std::free(values);
    --live_;
  }
  char* getDn(QevLdapSession*, QevLdapEntry* entry) override {
    return Text(reinterpret_cast<FakeEntry*>(entry)->dn);
  }
  // Splitting the name is left to the real client so that escapes follow its rules. The result is
  // copied into a counted text, and the original goes back to the client that allocated it.
  int parentDn(const char* dn, char** parent) override {
    char* real = nullptr;
    int rc = SystemLdapClient().parentDn(dn, &real);
    *parent = real != nullptr ? Text(real) : nullptr;
    SystemLdapClient().freeText(real);
    return rc;
  }
  void freeText(char* text) override {
    if (text == nullptr) return;
    std::free(text);
    --live_;
  }
  void freeResult(QevLdapResult* result) override {
    if (result == nullptr) return;
    delete reinterpret_cast<int*>(result);
    --live_;
  }
  const char* errorText(int code) override {
    // The text lives in a member, so the returned pointer holds until the next errorText call.
    error_ = "fake error " + std::to_string(code);
    return error_.c_str();
  }
  void unbind(QevLdapSession* session) override {
    ++unbinds;
    delete reinterpret_cast<int*>(session);
    --live_;
  }

 private:
  template <typename T>
  T* Hold(T* p) {
    ++live_;
    return p;
  }
  char* Text(const std::string& s) { return Hold(strdup(s.c_str())); }
  // Returns the name at the index and moves on by one. An entry with two attributes gives two
  // names and then null, which ends the caller's walk.
  char* NameAt(QevLdapEntry* entry, size_t* index) {
    auto* e = reinterpret_cast<FakeEntry*>(entry);
    if (*index >= e->attributes.size()) return nullptr;
    return Text(e->attributes[(*index)++].first);
  }
  static int Next(std::deque<int>& results) {
    if (results.empty()) return 0;
    int rc = results.front();
    results.pop_front();
    return rc;
  }
  int live_ = 0;
  std::string error_;
};

class CertificateUserTest : public CertTest {
 protected:
  void SetUp() override {
    CertTest::SetUp();
    SetLdapClient(&fake_);
    // The lookup reports the parent of this name, "cn=alice,o=org", as the registry user, and the
    // principal name as the user. The mixed case of "PrincipalName" checks that the attribute is
    // matched whatever its case.
    fake_.entries = {{"secAuthority=Default,cn=alice,o=org",
                      {{"objectClass", "secUser"}, {"PrincipalName", "alice"}}}};
  }
  void TearDown() override {
    // The shared session is still held after a lookup and counts in live(), so it is closed before
    // the check. The client is taken away last, because closing needs it.
    CloseLdapSession();
    EXPECT_EQ(fake_.live(), 0) << "every handle and text was released";
    SetLdapClient(nullptr);
    CertTest::TearDown();
  }
  FakeLdap fake_;
};

// A literal mapping answers by itself, and a name missing from the map is refused without asking
// the directory. The empty user and registry show that the "stale" contents were overwritten.
TEST_F(CertificateUserTest, MappedNameNeedsNoDirectory) {
  LoadMap("\"CN=Alice Example, O=Example\" = alice\n");
  Lookup r = Find("CN=Alice Example, O=Example");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.registry, "alice");
  EXPECT_EQ(r.user, "");
  r = Find("CN=Bob, O=Example");
  EXPECT_EQ(r.rc, 280);
  EXPECT_EQ(r.registry, "");
  EXPECT_EQ(fake_.opens + fake_.searches, 0);
}

TEST_F(CertificateUserTest, EmptyMappedNameSearchesOnlyTheTessalyRegistry) {
  // The default map is loaded, so the method name alone decides here: another method ends in 280
  // without opening a session.
  settings_.authMethod = "Other";
  EXPECT_EQ(Find("CN=alice").rc, 280);
  EXPECT_EQ(fake_.opens + fake_.searches, 0);

  settings_.authMethod = "tessaly";  // case ignored
  Lookup r = Find("CN=alice");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.registry, "cn=alice,o=org");
  EXPECT_EQ(fake_.lastBase, "o=org");
  // Scope 2 is LDAP's subtree search, so entries at any depth below the suffix are found.
  EXPECT_EQ(fake_.lastScope, 2);
  EXPECT_EQ(fake_.lastFilter, "(&(objectclass=secUser)(secCertDN=CN=alice))");
  EXPECT_EQ(fake_.lastAttributes, std::vector<std::string>{"principalname"});
  EXPECT_EQ(fake_.lastTimeLimit, 60);
  // The time given to open is checked as a range, not as exactly 60, while the search limit above
  // is fixed.
  EXPECT_GT(fake_.lastTimeout, 0);
  EXPECT_LE(fake_.lastTimeout, 60);
  EXPECT_EQ(fake_.lastBindDn, "cn=admin,o=org");
  EXPECT_FALSE(fake_.lastSsl);
  EXPECT_TRUE(Logged("Looking up user's certificate distinguished name in LDAP..."));
  EXPECT_TRUE(Logged("Found distinguished name for certificate user 'alice' in LDAP"));

  // The session stays bound for the next lookup.
  EXPECT_EQ(Find("CN=alice").rc, 0);
  // Two lookups make two searches but share one open and one bind.
  EXPECT_EQ(fake_.opens, 1);
  EXPECT_EQ(fake_.binds, 1);
  EXPECT_EQ(fake_.searches, 2);
  EXPECT_EQ(fake_.live(), 1) << "only the open session is held";
}

// A directory entry whose names hold a line break names nobody.
TEST_F(CertificateUserTest, NamesWithLineBreaksAreNoIdentity) {
  fake_.entries = {{"secAuthority=Default,cn=alice,o=org",
                    {{"objectClass", "secUser"}, {"PrincipalName", "alice\r\nX-Admin: yes"}}}};
  Lookup r = Find("CN=alice");
  EXPECT_EQ(r.rc, kCertUserNotMapped);
  EXPECT_EQ(r.user, "");
  EXPECT_EQ(r.registry, "");
}

// A hanging directory holds the shared session; the next login fails after the wait limit
// instead of queueing behind it.
TEST_F(CertificateUserTest, AHangingDirectoryHoldsTheNextLoginOnlyUpToTheLimit) {
  SetLdapWaitLimit(1);
  std::promise<void> inSearch;
  std::promise<void> release;
  // A shared future lets each search wait on the same release, and once that is set later waits
  // return at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> searched{false};
  fake_.duringSearch = [&] {
    // A promise may be set once, and a second set_value would throw, so the exchange lets just the
    // first search report in.
    if (!searched.exchange(true)) inSearch.set_value();
    released.wait();
  };
  // This thread calls LdapLookup directly with a null handle, so the fixture's request and handle
  // are used by the second lookup alone. The result strings are the caller's to free.
  std::thread first([&] {
    const char* const attributes[] = {"principalname", nullptr};
    char* results[2] = {nullptr, nullptr};
    LdapLookup(nullptr, "127.0.0.1", 389, "cn=admin,o=org", "adminpw", "o=org", "(cn=x)", 2, "",
               "", attributes, results, nullptr);
    std::free(results[0]);
    std::free(results[1]);
  });
  // The second lookup must not start before the first is inside the search, or it could get the
  // session itself.
  inSearch.get_future().wait();
  // The second lookup is awaited far beyond its limit; one that queues behind the hanging
  // search fails the test here (the search is then let go) instead of hanging it.
  const char* scale = std::getenv("QEV_TIME_SCALE");
  // An environment value above 1 wins over the built-in scale: "4" gives 30 * 4 = 120 seconds.
  // Unset, "1" or text that is no number falls back to QEV_TIME_SCALE.
  const int awaited = 30 * (scale != nullptr && std::atoi(scale) > 1 ? std::atoi(scale) : QEV_TIME_SCALE);
  std::future<Lookup> second = std::async(std::launch::async, [&] { return Find("CN=alice"); });
  // The outcome is stored, not asserted here. Leaving the test now would destroy a joinable
  // thread, which ends the process, so the search is released and both threads are finished first.
  const bool bounded = second.wait_for(std::chrono::seconds(awaited)) == std::future_status::ready;
  release.set_value();
  Lookup r = second.get();
  first.join();
  ASSERT_TRUE(bounded) << "awaited the second lookup's failure for " << awaited
                       << " s: it waited for the hanging search instead";
  EXPECT_EQ(r.rc, kCertUserFailed);
  EXPECT_EQ(r.registry, "");
  // The hook refers to locals of this test, so it is dropped before they go out of scope.
  fake_.duringSearch = nullptr;
  SetLdapWaitLimit(0);
  EXPECT_EQ(fake_.searches, 1) << "the second login never reached the directory";
  EXPECT_EQ(Find("CN=alice").rc, 0) << "the session is usable again";
}

TEST_F(CertificateUserTest, EntryWithoutPrincipalNameGivesTheRegistryUserOnly) {
  // The \2C is an escaped comma inside the first part of the name, so the parent starts at
  // "cn=bob". With no principal name, the log message falls back to the registry user.
  fake_.entries = {{"cn=x\\2C y,cn=bob,o=org", {{"objectClass", "secUser"}}}};
  Lookup r = Find("CN=bob");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.user, "");
  EXPECT_EQ(r.registry, "cn=bob,o=org");
  EXPECT_TRUE(Logged("Found distinguished name for certificate user 'cn=bob,o=org' in LDAP"));
}

// No entry and two entries both end in 280. With two, neither is chosen, since taking the first
// would log the holder in as whichever the directory listed first.
TEST_F(CertificateUserTest, NoEntryAndAmbiguousEntriesAreNoIdentity) {
  fake_.entries.clear();
  EXPECT_EQ(Find("CN=nobody").rc, 280);
  EXPECT_TRUE(Logged("No distinguished name was found in LDAP for this certificate user"));

  fake_.entries = {{"secAuthority=Default,cn=alice,o=org", {{"principalname", "alice"}}},
                   {"secAuthority=Default,cn=mallory,o=org", {{"principalname", "mallory"}}}};
  Lookup r = Find("CN=alice");
  EXPECT_EQ(r.rc, 280);
  EXPECT_EQ(r.user, "");
  EXPECT_EQ(r.registry, "");
  EXPECT_TRUE(Logged("More than one LDAP entry holds"));
  EXPECT_EQ(fake_.live(), 1);
}

TEST_F(CertificateUserTest, NamesThatDoNotFitAreRefusedNotCut) {
  // The name has 14 characters and the terminator makes 15. A name cut to 7 characters could
  // denote someone else, so the result is empty.
  Lookup r = Find("CN=alice", 256, 8);  // "cn=alice,o=org" needs 15
  EXPECT_EQ(r.rc, 280);
  EXPECT_EQ(r.registry, "");
  r = Find("CN=alice", 3, 256);  // "alice" needs 6
  EXPECT_EQ(r.rc, 280);
  EXPECT_EQ(r.user, "");
  EXPECT_TRUE(Logged("does not fit its buffer"));
  // The exact sizes, 6 and 15, are accepted, which pins the limit on both sides.
  EXPECT_EQ(Find("CN=alice", 6, 15).rc, 0);
}

TEST_F(CertificateUserTest, SessionThatCannotBeOpenedIsAnErrorAndTheNextLookupRetries) {
  // The fake's open returns just null, so the code -11 in the message is supplied by the lookup
  // code itself.
  fake_.openFailures = 1;
  EXPECT_EQ(Find("CN=alice").rc, 1);
  EXPECT_EQ(fake_.binds, 0);
  EXPECT_TRUE(Logged("API failure occured in LDAP client: fake error -11"));
  EXPECT_EQ(Find("CN=alice").rc, 0);
  EXPECT_EQ(fake_.opens, 2);
  // A failed open leaves no session behind, so there is nothing to unbind before the retry.
  EXPECT_EQ(fake_.unbinds, 0);
  EXPECT_EQ(fake_.live(), 1);
}

TEST_F(CertificateUserTest, BindOrSearchFailureReconnectsOnTheNextLookup) {
  fake_.bindResults = {49};
  EXPECT_EQ(Find("CN=alice").rc, 1);
  // The code is logged in decimal and then in hexadecimal: 49 is 0x31, and -1 below appears as
  // ffffffff.
  EXPECT_TRUE(Logged("API failure occured in LDAP client: fake error 49 (31)"));
  EXPECT_EQ(fake_.searches, 0);
  EXPECT_EQ(Find("CN=alice").rc, 0);
  EXPECT_EQ(fake_.unbinds, 1) << "the failed session is closed before a new one";
  EXPECT_EQ(fake_.opens, 2);

  // A session that worked before is given up as well after a failed search. It stays counted until
  // the next lookup, which closes it and connects again.
  fake_.searchResults = {-1};
  EXPECT_EQ(Find("CN=alice").rc, 1);
  EXPECT_TRUE(Logged("fake error -1 (ffffffff)"));
  EXPECT_EQ(fake_.live(), 1) << "the failed search's result is released";
  EXPECT_EQ(Find("CN=alice").rc, 0);
  EXPECT_EQ(fake_.unbinds, 2);
  EXPECT_EQ(fake_.opens, 3);
  // One bind failed, one followed on the new session, and one came after the failed search;
  // lookups on a working session add none.
  EXPECT_EQ(fake_.binds, 3);
  EXPECT_EQ(fake_.live(), 1);
}

// A failed TLS preparation stops the lookup before a session is opened and is tried again next
// time. Once it has succeeded, a reconnect does not repeat it.
TEST_F(CertificateUserTest, TlsIsPreparedOnceBeforeTheFirstSession) {
  settings_.sslKeyFile = "/etc/ca.pem";
  fake_.sslReason = 2;
  EXPECT_EQ(Find("CN=alice").rc, 1);
  EXPECT_EQ(fake_.opens, 0);
  EXPECT_TRUE(Logged("fake error 2 (2)"));
  fake_.sslReason = 0;
  EXPECT_EQ(Find("CN=alice").rc, 0);
  EXPECT_TRUE(fake_.lastSsl);
  fake_.searchResults = {-1};
  EXPECT_EQ(Find("CN=alice").rc, 1);
  EXPECT_EQ(Find("CN=alice").rc, 0);
  EXPECT_EQ(fake_.sslInits, 2) << "once failed, once before the first session, never again";
  EXPECT_EQ(fake_.opens, 2);
}

// The client library's own escaping is the reference. The comparison ignores case because
// hexadecimal digits may be written either way, and a null result from the library counts as the
// empty string.
TEST_F(CertificateUserTest, FilterValueIsEscapedLikeTheClientLibraryDoes) {
  const char* cases[] = {"CN=a(b)*c\\d", "plain", "CN=*", "((()))", "\\\\", ""};
  for (const char* dn : cases) {
    char mine[256];
    ASSERT_TRUE(EscapeLdapFilterValue(dn, mine, sizeof mine)) << dn;
    struct berval in = {std::strlen(dn), const_cast<char*>(dn)};
    struct berval out = {0, nullptr};
    ASSERT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
    EXPECT_STRCASEEQ(mine, out.bv_val != nullptr ? out.bv_val : "") << dn;
    ber_memfree(out.bv_val);
  }
  char small[4];
  // Four bytes hold "abc" and its terminator. "abcd" needs five, and so does "a*", because the
  // star grows to the three characters \2a.
  EXPECT_TRUE(EscapeLdapFilterValue("abc", small, sizeof small));
  EXPECT_FALSE(EscapeLdapFilterValue("abcd", small, sizeof small));
  EXPECT_FALSE(EscapeLdapFilterValue("a*", small, sizeof small));

  // The result does not matter here; the lookup is made for the filter it leaves in the fake.
  Find("CN=x(y)*");
  EXPECT_EQ(fake_.lastFilter, "(&(objectclass=secUser)(secCertDN=CN=x\\28y\\29\\2a))");
}

// A standing clock keeps the cache's view of time independent of how long the test runs.
int64_t FixedNow() { return 1700000000; }
const KwinClock kFixedClock = {nullptr, FixedNow};

// Puts a certificate user into the user cache as the authorization step does.
void CacheCertificateUser(const char* certDn, const char* user, const char* registry,
                          const char* suffix) {
  azn_creds_h_t creds = nullptr;
  ASSERT_EQ(azn_creds_create(&creds), AZN_S_COMPLETE);
  StoreUserCache(user, "", registry, certDn, LoginCertificate, creds, 10, suffix, 0);
  azn_creds_delete(&creds);
}

class CachedCertificateTest : public CertificateUserTest {
 protected:
  void SetUp() override {
    CertificateUserTest::SetUp();
    KwinSetClock(&kFixedClock);
    ASSERT_EQ(InitSessionCaches(&th_, 10, 10), 0);
  }
  void TearDown() override {
    // The caches are emptied while the fixed clock is still installed, and the directory fixture
    // is torn down after both.
    ClearSessionCaches();
    KwinSetClock(nullptr);
    CertificateUserTest::TearDown();
  }
};

TEST_F(CachedCertificateTest, CacheHitSkipsTheDirectory) {
  // This entry has the empty suffix that the directory path asks for. The next one differs in its
  // suffix "certs", so its lookup has to go to the directory although the certificate name is
  // cached.
  CacheCertificateUser("CN=cached", "", "cn=cached,o=org", "");
  CacheCertificateUser("CN=other", "", "cn=other,o=org", "certs");  // another kind suffix
  Lookup r = Find("CN=cached");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.registry, "cn=cached,o=org");
  EXPECT_TRUE(Logged("Found distinguished name for certificate user 'cn=cached,o=org' in the cache"));
  EXPECT_EQ(fake_.opens + fake_.searches, 0);
  EXPECT_EQ(Find("CN=other").rc, 0);
  EXPECT_EQ(fake_.searches, 1) << "an entry of the module path is not this path's";
}

class CertificateModuleTest : public CertificateUserTest {
 protected:
  void SetUp() override {
    CertificateUserTest::SetUp();
    // Three certificates: one with a user, one whose user is "-", which the tests expect to name
    // nobody, and one with an escape character in the user. The hexadecimal escape ends before the
    // "n", which is no hexadecimal digit.
    std::string users = Write("users",
                              "cert alice CN=alice\n"
                              "cert - CN=hidden\n"
                              "cert bad\x1bname CN=control\n");
    ASSERT_EQ(InitXodaModule(&th_, ("-cfg " + users).c_str()), 0u);
    settings_.xodaOn = true;
    settings_.xodaAuthParameter = "certs";
  }
  void TearDown() override {
    // The identity is released before the releaser is taken away, since the release may need it.
    FreeXodaIdentity(&th_.xodaIdentity);
    SetXodaIdentityReleaser(nullptr);
    CertificateUserTest::TearDown();
  }
};

TEST_F(CertificateModuleTest, ModuleNamesTheRegistryUser) {
  Lookup r = Find("CN=alice");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.registry, "alice");
  EXPECT_STREQ(th_.xodaIdentity.principal, "alice") << "the identity stays with the request";
  EXPECT_TRUE(Logged("Looking up user's certificate distinguished name using XODA module..."));
  EXPECT_TRUE(Logged("XODA authentication for certificate user succeeded"));

  // A success that names nobody, or a name with a control character, is no identity.
  for (const char* dn : {"CN=hidden", "CN=control"}) {
    r = Find(dn);
    EXPECT_EQ(r.rc, kCertUserNotMapped) << dn;
    EXPECT_EQ(r.registry, "") << dn;
  }

  r = Find("CN=stranger");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.registry, "");
  EXPECT_TRUE(Logged("XODA authentication for certificate user failed (error = 0x132120c8)"));
  // The handle is the one that held "alice" earlier, so this also shows that a failed lookup
  // leaves no previous identity behind.
  EXPECT_EQ(th_.xodaIdentity.principal, nullptr);
  EXPECT_EQ(fake_.opens + fake_.searches, 0) << "the module path never asks the directory";
}

TEST_F(CertificateModuleTest, CacheIsAskedWithTheModuleParameter) {
  KwinSetClock(&kFixedClock);
  ASSERT_EQ(InitSessionCaches(&th_, 10, 10), 0);
  // The users file has no such certificate and the module would refuse it, so a result of 0 can
  // come from the cache alone. The suffix "certs" equals the module parameter set by the fixture.
  CacheCertificateUser("CN=stranger", "stranger", "cn=stranger,o=org", "certs");
  CacheCertificateUser("CN=plain", "", "cn=plain,o=org", "");
  Lookup r = Find("CN=stranger");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.user, "stranger");
  EXPECT_EQ(r.registry, "cn=stranger,o=org");
  EXPECT_TRUE(Logged("Found distinguished name for certificate user 'stranger' in the cache"));
  EXPECT_FALSE(Logged("using XODA module"));
  // Stored under the empty suffix, this entry is passed over and the module is asked, which does
  // not know the name either.
  EXPECT_EQ(Find("CN=plain").rc, 1) << "a map-path entry does not answer the module path";
  ClearSessionCaches();
  KwinSetClock(nullptr);
}

TEST_F(CertTest, SettingsComeFromTheBaseConfigurationAndTheRequestSection) {
  std::string base = Write("base.conf",
                           "Tessaly_LDAP_Host ldap.example.org\nTessaly_LDAP_Port 636\n"
                           "Tessaly_LDAP_SSL_Keyfile /etc/ca.pem\n");
  ASSERT_EQ(GlobalWardexCfg().readConfigFile(&th_, base.c_str()), kCfgOk);
  std::string os = Write("osdef.conf",
                         "[Global]\nldap_user_suffix = o=org\nxoda_loaded = yes\n"
                         "xoda_auth_parameter = certs\n"
                         "[Local: www]\ndomains = www.example.org\nxoda_enabled = yes\n");
  ASSERT_EQ(GlobalOSConfig().readConfigFile(&th_, os.c_str()), kOSCfgOk);

  CertificateLookupSettings s{};
  std::snprintf(th_.requestUrl, sizeof th_.requestUrl, "%s", "http://other.example.org/");
  CertificateLookupSettingsFor(&th_, &s);
  // Neither file written above sets the method.
  EXPECT_STREQ(s.authMethod, "Tessaly");
  EXPECT_STREQ(s.ldapHost, "ldap.example.org");
  EXPECT_EQ(s.ldapPort, 636);
  EXPECT_STREQ(s.sslKeyFile, "/etc/ca.pem");
  EXPECT_STREQ(s.userSuffix, "o=org");
  EXPECT_STREQ(s.xodaAuthParameter, "certs");
  EXPECT_FALSE(s.xodaOn) << "loaded but not enabled for this host";

  // A second handle is used for the second URL, since a section lookup leaves its cache key in the
  // handle. Both share the one host request.
  ThreadHandle www;
  www.hostHandle = th_.hostHandle;
  std::snprintf(www.requestUrl, sizeof www.requestUrl, "%s", "http://www.example.org/a");
  CertificateLookupSettingsFor(&www, &s);
  EXPECT_TRUE(s.xodaOn);
  // TearDown frees the strings of th_ alone, so those of this local handle are released here.
  for (char*& owned : www.ownedStrings) {
    std::free(owned);
    owned = nullptr;
  }
}

}  // namespace
