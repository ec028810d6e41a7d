// Request contexts on many threads, against the test host.
#include "qev_auth/plugin/host/ThreadHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {

// Exercises the life of request contexts: creating the table, giving a thread its entry at its
// first reset, clearing and reusing that entry for later requests, and finding it again through
// the published key, the thread id or the global context. Tests play several workers by starting
// real threads, mostly joined one at a time so that the outcome is fixed, and read what the
// plug-in published or logged from the fake requests. The table and the identity releaser are
// shared by the whole process, so a test has to create its own table first, and both are dropped
// after it.
class ThreadHandleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeThreadTable();
    SetXodaIdentityReleaser(nullptr);
  }
  FakeHost host;
};

// The id as a signed decimal, the form in which the key name and the trace line carry it.
std::string Tid() { return std::to_string(static_cast<int>(KwinGetCurrentThreadId())); }

bool TraceHas(const FakeRequest* r, const std::string& piece) {
  for (const std::string& line : r->traceLog()) {
    if (line.find(piece) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ThreadHandleTest, CreateRefusesFewerThanOneThread) {
  FakeRequest* init = host.newRequest();
  // A refused creation leaves nothing behind: there is no global context, and a reset has no table
  // to take an entry from.
  EXPECT_EQ(CreateThreadTable(init->handle(), 0), 1);
  EXPECT_EQ(CreateThreadTable(init->handle(), -3), 1);
  EXPECT_EQ(GlobalThreadHandle(), nullptr);
  EXPECT_EQ(ResetThreadHandle(init->handle()), nullptr) << "no table, no context";
  ASSERT_EQ(CreateThreadTable(init->handle(), 4), 0);
  EXPECT_EQ(ThreadMaxSize(), 4);
  // The table starts empty whatever its capacity, because entries are appended as threads make
  // their first reset.
  EXPECT_EQ(ThreadTableSize(), 0);
  ASSERT_NE(GlobalThreadHandle(), nullptr);
  EXPECT_EQ(GlobalThreadHandle()->hostHandle, nullptr) << "the init request's handle dies with it";
  EXPECT_EQ(GlobalThreadHandle()->traceLetters, nullptr);
}

TEST_F(ThreadHandleTest, GlobalContextLogsWithoutAnyRequestsHandle) {
  FakeRequest* init = host.newRequest();
  ASSERT_EQ(CreateThreadTable(init->handle(), 4), 0);
  // Creating the table may itself log or call the host through the init request, so the counts are
  // taken afterwards and only growth would show a stray use of its handle.
  const size_t initLines = init->traceLog().size();
  const size_t initCalls = init->journal().size();
  ThreadHandle* found = nullptr;
  std::string written;
  std::thread([&] {
    FakeRequest* o = host.newRequest();
    found = FindThreadHandle(o->handle());  // a thread without an entry
    // The global context has no host handle, so its message must turn up on standard error rather
    // than in a request's log.
    testing::internal::CaptureStderr();
    LogMessage(found, 152);
    written = testing::internal::GetCapturedStderr();
  }).join();
  ASSERT_TRUE(IsGlobalThreadHandle(found));
  EXPECT_EQ(init->traceLog().size(), initLines);
  EXPECT_EQ(init->journal().size(), initCalls) << "no host call with the init request's handle";
  EXPECT_EQ(host.strayCalls(), 0u);
  EXPECT_NE(written.find("Could not allocate memory for thread table\r\n"), std::string::npos)
      << written;
}

TEST_F(ThreadHandleTest, FirstRequestAppendsLaterOnesReuseWithConverterKept) {
  ASSERT_EQ(CreateThreadTable(nullptr, 8), 0);
  FakeRequest* r1 = host.newRequest();
  ThreadHandle* th = ResetThreadHandle(r1->handle());
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(ThreadTableSize(), 1);
  EXPECT_EQ(th->threadId, KwinGetCurrentThreadId());
  EXPECT_EQ(th->hostHandle, r1->handle());
  EXPECT_TRUE(TraceHas(r1, "ResetThreadHandle(): Making A New Entry"));
  EXPECT_TRUE(TraceHas(r1, "ResetThreadHandle(): ThreadId = " + Tid()));
  EXPECT_EQ(r1->value("Wardex-Performance-KeyName_THREADHANDLE"), Tid() + ":");
  EXPECT_EQ(r1->value("Wardex-Performance-KeyValue_THREADHANDLE"),
            std::to_string(reinterpret_cast<uintptr_t>(th)));

  // What one request leaves behind.
  int converter = 0;
  // Only the address matters: it is a marker that must come through the reset unchanged.
  th->urlConverter = &converter;
  // These strings come from malloc because the reset releases them with free. Slots 0 and 9 are
  // the two ends of the ten, so a loop that missed either would leave a pointer behind.
  th->ownedStrings[0] = strdup("host:/url");
  th->ownedStrings[9] = strdup("last");
  th->datamorphFind = strdup("find");
  th->datamorphReplacement = strdup("replace");
  std::strcpy(th->userName, "alice");
  th->loginKind = LoginPassword;
  th->responseKind = ResponseData;
  // Full text buffers, and the fields on either side of each.
  char* const texts[] = {th->requestUrl, th->encodedPath, th->requestPath, th->responseBody};
  // The fill leaves no terminator in the four buffers that a reset empties by their first byte
  // only. The fields set next lie between or after them (requestHostAsGiven just before
  // encodedPath, requestPathSplit just after requestPath), so a clear that skipped too much would
  // leave one of them set.
  for (char* t : texts) std::memset(t, 'x', 1024);
  std::strcpy(th->requestHostAsGiven, "before.example");
  th->requestPathSplit = 1;
  th->bodyPrefixLength = 5;
  std::strcpy(th->responseContentType, "text/html");
  th->tlsMemo = 1;
  th->sectionMemoRead = 7;

  FakeRequest* r2 = host.newRequest();
  ThreadHandle* again = ResetThreadHandle(r2->handle());
  EXPECT_EQ(again, th);
  EXPECT_EQ(ThreadTableSize(), 1);
  EXPECT_FALSE(TraceHas(r2, "Making A New Entry"));
  EXPECT_EQ(again->urlConverter, &converter);
  EXPECT_EQ(again->hostHandle, r2->handle());
  EXPECT_EQ(again->userName[0], '\0');
  EXPECT_EQ(again->loginKind, 0);
  EXPECT_EQ(again->responseKind, ResponseNone);
  // Only the first byte is promised to change; the rest of the old text may still be there.
  for (char* t : texts) EXPECT_EQ(t[0], '\0');
  EXPECT_EQ(again->requestHostAsGiven[0], '\0');
  EXPECT_EQ(again->requestPathSplit, 0);
  EXPECT_EQ(again->bodyPrefixLength, 0);
  EXPECT_EQ(again->responseContentType[0], '\0');
  EXPECT_EQ(again->tlsMemo, 0);
  EXPECT_EQ(again->sectionMemoRead, 0u);
  for (char* s : again->ownedStrings) EXPECT_EQ(s, nullptr);  // freed: LeakSanitizer checks
  EXPECT_EQ(again->datamorphFind, nullptr);
  EXPECT_EQ(again->datamorphReplacement, nullptr);
}

// Every step reads the request's Cookie header through one per-request copy: it must be read
// again for the next request, even one under the same host handle, and after the plug-in
// itself replaces the header.
TEST_F(ThreadHandleTest, CookieHeaderIsReadOncePerRequestAndAgainWhenItCanHaveChanged) {
  ASSERT_EQ(CreateThreadTable(nullptr, 8), 0);
  FakeRequest* r1 = host.newRequest();
  r1->setVariable("HTTP_Cookie", "a=1");
  ThreadHandle* th = ResetThreadHandle(r1->handle());
  ASSERT_NE(th, nullptr);
  ASSERT_NE(RequestCookieHeader(th), nullptr);
  EXPECT_STREQ(RequestCookieHeader(th), "a=1");

  // This changes the host's variable directly, not through the plug-in's SetVariable, so only the
  // reset can drop the remembered "a=1". The handle is the same as before and could not reveal the
  // new request.
  r1->setVariable("HTTP_Cookie", "b=2");
  th = ResetThreadHandle(r1->handle());
  ASSERT_NE(th, nullptr);
  ASSERT_NE(RequestCookieHeader(th), nullptr);
  EXPECT_STREQ(RequestCookieHeader(th), "b=2") << "a new request under the same handle";

  // No reset comes between this and the next read, so SetVariable itself must drop the remembered
  // "b=2".
  ASSERT_EQ(SetVariable(th, "HTTP_Cookie", "c=3", 1), 0);
  ASSERT_NE(RequestCookieHeader(th), nullptr);
  EXPECT_STREQ(RequestCookieHeader(th), "c=3") << "replaced within the request";

  FakeRequest* r2 = host.newRequest();
  th = ResetThreadHandle(r2->handle());
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(RequestCookieHeader(th), nullptr) << "a request without cookies";
}

// An entry makes its key texts once, at its first reset, and reuses them. A text kept per thread
// or per process instead would go on publishing the old address after a new table is made, or
// another thread's entry.
TEST_F(ThreadHandleTest, PublishedKeyFollowsTheEntryAcrossTablesAndThreads) {
  auto published = [](const FakeRequest* r) {
    return r->value("Wardex-Performance-KeyName_THREADHANDLE") + "=" +
           r->value("Wardex-Performance-KeyValue_THREADHANDLE");
  };
  // For thread id 1234 and an entry at address 4096 this gives "1234:=4096"; the "=" is only the
  // separator that published puts between the two variables.
  auto expected = [](const ThreadHandle* th) {
    return std::to_string(static_cast<int>(th->threadId)) + ":=" +
           std::to_string(reinterpret_cast<uintptr_t>(th));
  };
  ASSERT_EQ(CreateThreadTable(nullptr, 4), 0);
  FakeRequest* first = host.newRequest();
  ThreadHandle* th = ResetThreadHandle(first->handle());
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(published(first), expected(th));
  // Kept as a number, since it is only compared later and the first table's entry is not touched
  // again.
  const uintptr_t firstEntry = reinterpret_cast<uintptr_t>(th);

  // A second table is made while the first still exists, so its entry lies elsewhere.
  ASSERT_EQ(CreateThreadTable(nullptr, 4), 0);
  FakeRequest* second = host.newRequest();
  th = ResetThreadHandle(second->handle());
  ASSERT_NE(th, nullptr);
  ASSERT_NE(reinterpret_cast<uintptr_t>(th), firstEntry);
  EXPECT_EQ(published(second), expected(th));

  std::string otherPublished, otherExpected;
  std::thread([&] {
    FakeRequest* r = host.newRequest();
    ThreadHandle* other = ResetThreadHandle(r->handle());
    // A fatal assertion here would end only this lambda. Returning early leaves both strings
    // empty, which the check after the join reports.
    if (other == nullptr) return;
    otherPublished = published(r);
    otherExpected = expected(other);
  }).join();
  EXPECT_FALSE(otherExpected.empty());
  EXPECT_EQ(otherPublished, otherExpected);
  EXPECT_NE(otherPublished, published(second));
}

TEST_F(ThreadHandleTest, LookupByPublishedKeyByThreadIdOrGlobal) {
  FakeRequest* init = host.newRequest();
  ASSERT_EQ(CreateThreadTable(init->handle(), 8), 0);
  FakeRequest* r = host.newRequest();
  ThreadHandle* mine = ResetThreadHandle(r->handle());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetThreadHandle(r->handle()), mine);
  EXPECT_EQ(GetThreadHandle(nullptr), mine) << "a null host handle finds the entry by thread id";

  ThreadHandle* other = nullptr;
  ThreadHandle* otherLookup = nullptr;
  std::thread([&] {
    FakeRequest* o = host.newRequest();
    // The lookup comes before this thread's first reset, so a valid host handle alone yields only
    // the global context; the reset on the next line is what creates the entry.
    otherLookup = GetThreadHandle(o->handle());  // never ran a pre-exit step
    other = ResetThreadHandle(o->handle());
  }).join();
  EXPECT_EQ(otherLookup, GlobalThreadHandle());
  EXPECT_TRUE(IsGlobalThreadHandle(otherLookup));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  EXPECT_FALSE(IsGlobalThreadHandle(mine));
}

TEST_F(ThreadHandleTest, PublishedPointerIsTrustedOnlyWhenItIsTheCallersEntry) {
  ASSERT_EQ(CreateThreadTable(nullptr, 8), 0);
  ThreadHandle* theirs = nullptr;
  // The entry stays in the table after its thread has ended, so the address is that of a real
  // entry with a different owner.
  std::thread([&] { theirs = ResetThreadHandle(host.newRequest()->handle()); }).join();
  FakeRequest* r = host.newRequest();
  ThreadHandle* mine = ResetThreadHandle(r->handle());
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(mine, nullptr);

  static char notAnEntry[sizeof(ThreadHandle)];
  const std::string forged[] = {
      std::to_string(reinterpret_cast<uintptr_t>(theirs)),      // another thread's entry
      std::to_string(reinterpret_cast<uintptr_t>(notAnEntry)),  // not in the table
      std::to_string(reinterpret_cast<uintptr_t>(mine) + 8),    // inside an entry
      "12abc",
      "99999999999999999999999999",
  };
  // The key's name variable stays correct throughout, so only the pointer value can cause the
  // refusal. Each lookup then falls back to the thread id and still finds the caller's entry. The
  // address 8 bytes into an entry lies within the table but is not the start of an entry, and the
  // 26-digit number does not fit in 64 bits.
  for (const std::string& value : forged) {
    r->setVariable("Wardex-Performance-KeyValue_THREADHANDLE", value);
    EXPECT_EQ(FindThreadHandle(r->handle()), mine) << value;
  }
  // A name that does not end in ":" does not match the key either.
  r->setVariable("Wardex-Performance-KeyName_THREADHANDLE", Tid());
  // The key is looked up as name ":" value, here the id, a colon and an empty value, while the
  // variable now holds the id alone.
  EXPECT_EQ(GetPerformanceKey(GetThreadHandle(r->handle()), "THREADHANDLE", Tid().c_str(), ""),
            nullptr);
}

TEST_F(ThreadHandleTest, PerformanceKeyNeedsAHostHandle) {
  FakeRequest* r = host.newRequest();
  ThreadHandle th;
  int target = 0;
  // The context has no host handle yet, so this must publish nothing; the lookup after the handle
  // is set would otherwise find the key.
  SetPerformanceKey(&th, "K", "n", "v", &target);
  th.hostHandle = r->handle();
  EXPECT_EQ(GetPerformanceKey(&th, "K", "n", "v"), nullptr);
  SetPerformanceKey(&th, "K", "n", "v", &target);
  EXPECT_EQ(r->value("Wardex-Performance-KeyName_K"), "n:v");
  EXPECT_EQ(GetPerformanceKey(&th, "K", "n", "v"), &target);
  EXPECT_EQ(GetPerformanceKey(&th, "K", "n", "V"), nullptr) << "compared case-sensitively";
  th.hostHandle = nullptr;
  // The variables are still on the request, but without a handle the context cannot read them.
  EXPECT_EQ(GetPerformanceKey(&th, "K", "n", "v"), nullptr);
}

TEST_F(ThreadHandleTest, AFullTableRefusesNewThreadsAndKeepsServingKnownOnes) {
  ASSERT_EQ(CreateThreadTable(nullptr, 2), 0);
  std::vector<ThreadHandle*> got(3, nullptr);
  FakeRequest* third = host.newRequest();
  for (int i = 0; i < 3; ++i) {
    std::thread([&, i] {
      // The threads run one after another, so the first two take both entries and the third is
      // refused. Its request is kept in a variable because its error log is read afterwards.
      got[i] = ResetThreadHandle(i == 2 ? third->handle() : host.newRequest()->handle());
    }).join();
  }
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_EQ(ThreadTableSize(), 2);
  ASSERT_EQ(third->errorLog().size(), 1u);
  EXPECT_EQ(third->errorLog()[0], "Server Error: The thread table is full (2 entries); request refused");
}

TEST_F(ThreadHandleTest, ManyThreadsEachGetTheirOwnEntry) {
  constexpr int kThreads = 16;
  constexpr int kRequests = 40;
  ASSERT_EQ(CreateThreadTable(nullptr, kThreads), 0);
  std::vector<FakeRequest*> reqs;
  // All 640 requests are made before any thread starts, so the threads do not call newRequest at
  // the same time.
  for (int i = 0; i < kThreads * kRequests; ++i) reqs.push_back(host.newRequest());
  std::vector<ThreadHandle*> first(kThreads, nullptr);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRequests; ++k) {
        // Each thread has its own block of 40 requests: thread 2 at k = 5 uses index 85.
        FakeRequest* r = reqs[t * kRequests + k];
        ThreadHandle* th = ResetThreadHandle(r->handle());
        if (k == 0) first[t] = th;
        // Compares the entry with the one from the thread's first request and looks it up both
        // ways, by published key and, with a null handle, by thread id, while other threads may
        // still be appending entries.
        if (th == nullptr || th != first[t] || GetThreadHandle(r->handle()) != th ||
            GetThreadHandle(nullptr) != th || th->threadId != KwinGetCurrentThreadId()) {
          ++mismatches;
        }
        // Leaves a string for the next reset to free, moving through the ten slots so that each is
        // used four times in 40 requests.
        th->ownedStrings[k % kOwnedStringSlots] = strdup("per-request");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ThreadTableSize(), kThreads);
  // The loop proves that each thread keeps its entry; 16 different addresses prove that no two
  // threads share one.
  std::set<ThreadHandle*> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

// The releaser is a plain function pointer with no room for test data, so what it was given is
// recorded in a global.
XodaIdentity* g_released = nullptr;
void RecordRelease(XodaIdentity* identity) {
  g_released = identity;
  std::free(identity->principal);
  identity->principal = nullptr;
}

TEST_F(ThreadHandleTest, ResetReleasesALeftoverModuleIdentity) {
  ASSERT_EQ(CreateThreadTable(nullptr, 2), 0);
  SetXodaIdentityReleaser(&RecordRelease);
  FakeRequest* r = host.newRequest();
  ThreadHandle* th = ResetThreadHandle(r->handle());
  ASSERT_NE(th, nullptr);
  // A principal that is still set stands for an identity that an earlier request left in the
  // context.
  th->xodaIdentity.principal = strdup("cn=alice");
  g_released = nullptr;
  ResetThreadHandle(r->handle());
  // The releaser gets the entry's own field, not a copy, so the pointer it clears is cleared in
  // the context as well.
  EXPECT_EQ(g_released, &th->xodaIdentity);
  EXPECT_EQ(th->xodaIdentity.principal, nullptr);
}

}  // namespace
