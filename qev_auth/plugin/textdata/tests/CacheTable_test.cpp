/*
 * Exercises the keyed cache and the MD5 code its keys are built with. Small cases fix the return
 * codes, eviction, age order and buffer rules one at a time. A random run then compares the table
 * step by step with a plain list, and a threaded run checks that concurrent calls lose or invent
 * no entries. Keys are byte strings passed with a length, and values are bare addresses that the
 * tests compare but do not read through, so the integers behind them can stay unset.
 */
#include "qev_auth/plugin/textdata/CacheTable.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qev_auth/plugin/textdata/WardexMd5.h"

namespace {

// Builds the same layout that makeKey produces: the 16 digest bytes, the readable name, then a
// NUL. Key(1) is therefore 16 + 5 + 1 = 22 bytes. Digest bytes may be zero, so such a key has to
// travel with its length.
std::string Key(int i) {
  std::string k(16, '\0');
  unsigned char d[16];
  std::string s = "user" + std::to_string(i);
  Md5Digest(d, s.data(), s.size());
  std::memcpy(&k[0], d, 16);
  return k + s + '\0';
}

// The pointer is good only while the string lives. With a temporary such as U(Key(1)) that is
// until the end of the call, so a later lookup works only if the table holds its own copy of the
// key.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int L(const std::string& s) { return static_cast<int>(s.size()); }

TEST(WardexMd5, AgreesWithOpenSslOverLengthsAndChunks) {
  std::mt19937 rng(3);
  // The lengths sit around the MD5 block edges. With 55 bytes the 0x80 mark and the 8 length bytes
  // still fill one 64-byte block exactly, while 56 bytes need a second block for the padding.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 1000u, 10000u}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    unsigned char ours[16], theirs[16];
    Md5Context ctx;
    Md5Init(&ctx);
    for (size_t pos = 0; pos < len;) {
      // A step is 1 to 70 bytes, so updates end in the middle of a block and sometimes span more
      // than one. For length 0 the loop makes no update at all, which must still give the digest
      // of the empty text.
      size_t step = std::min<size_t>(len - pos, 1 + rng() % 70);
      Md5Update(&ctx, data.data() + pos, step);
      pos += step;
    }
    Md5Final(ours, &ctx);
    EVP_Digest(data.data(), len, theirs, nullptr, EVP_md5(), nullptr);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 16)) << len;
  }
  unsigned char d[16];
  // The one-shot function is not used in the loop above, so it is checked here against the known
  // digest of "abc".
  Md5Digest(d, "abc", 3);
  const unsigned char abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(d, abc, 16));
}

TEST(CacheTable, UninitialisedTableRefusesEverything) {
  CacheTable t;
  std::string k = Key(1);
  void* v = nullptr;
  // The length is large enough for the calls below, so only the missing init can be the cause of
  // their refusal.
  int len = 64;
  unsigned char buf[64];
  EXPECT_EQ(t.insert(U(k), L(k), &v, nullptr), CacheNotInitialised);
  EXPECT_EQ(t.get(U(k), L(k), &v), CacheNotInitialised);
  EXPECT_EQ(t.remove(U(k), L(k)), CacheNotInitialised);
  EXPECT_EQ(t.touch(U(k), L(k)), CacheNotInitialised);
  EXPECT_EQ(t.peekOldest(buf, &len, &v), CacheNotInitialised);
  EXPECT_EQ(t.makeKey(buf, &len, ':', {"a"}), CacheNotInitialised);
}

// A capacity of 0 is accepted and behaves as 1: the first insert fits and the second pushes it
// out.
TEST(CacheTable, CapacityOneEvictsAndHandsBackTheValue) {
  CacheTable t;
  ASSERT_EQ(t.init(0, CacheModeEvict), CacheOk);
  int a, b;
  // Starts as a non-null address so that the check after the first insert proves insert writes
  // null when nothing was evicted.
  void* evicted = &a;
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &a, &evicted), CacheOk);
  EXPECT_EQ(evicted, nullptr);
  ASSERT_EQ(t.insert(U(Key(2)), L(Key(2)), &b, &evicted), CacheOk);
  EXPECT_EQ(evicted, &a);
  EXPECT_EQ(t.get(U(Key(1)), L(Key(1)), nullptr), CacheNotFound);
  EXPECT_EQ(t.count(), 1u);
}

TEST(CacheTable, RefuseModeLeavesAFullTableAlone) {
  CacheTable t;
  ASSERT_EQ(t.init(2, CacheModeRefuse), CacheOk);
  int v;
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &v, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(2)), L(Key(2)), &v, nullptr), CacheOk);
  // With two entries in a table of two, the third insert must fail without making room, so the
  // oldest key is still found afterwards.
  EXPECT_EQ(t.insert(U(Key(3)), L(Key(3)), &v, nullptr), CacheFull);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.get(U(Key(1)), L(Key(1)), nullptr), CacheOk);
}

TEST(CacheTable, DuplicateKeysAreSeparateEntries) {
  CacheTable t;
  ASSERT_EQ(t.init(4, CacheModeEvict), CacheOk);
  int a, b;
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &a, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &b, nullptr), CacheOk);
  void* v = nullptr;
  EXPECT_EQ(t.get(U(Key(1)), L(Key(1)), &v), CacheOk);
  // Which of the two equal keys is found is left open. Each remove then takes out just one of
  // them, so the third call finds nothing.
  EXPECT_TRUE(v == &a || v == &b);
  EXPECT_EQ(t.remove(U(Key(1)), L(Key(1))), CacheOk);
  EXPECT_EQ(t.remove(U(Key(1)), L(Key(1))), CacheOk);
  EXPECT_EQ(t.remove(U(Key(1)), L(Key(1))), CacheNotFound);
}

TEST(CacheTable, TouchAndPeekOldest) {
  CacheTable t;
  ASSERT_EQ(t.init(8, CacheModeEvict), CacheOk);
  unsigned char buf[64];
  int len = sizeof buf;
  void* v;
  EXPECT_EQ(t.peekOldest(buf, &len, &v), CacheEmpty);
  int a, b;
  // This key has no closing NUL and is 16 + 9 = 25 bytes, against 22 for Key(2), so the length
  // alone tells which entry was reported.
  std::string k1 = Key(1).substr(0, 16) + "012345678";  // 25 bytes
  ASSERT_EQ(L(k1), 25);
  ASSERT_EQ(t.insert(U(k1), L(k1), &a, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(2)), L(Key(2)), &b, nullptr), CacheOk);
  EXPECT_EQ(t.touch(U(Key(2)), L(Key(2))), CacheAlreadyNewest);
  // The length goes in as the room in the buffer and comes back as the size of the key. After a
  // refusal it says how much is needed, here 25, so it has to be set again before the next call.
  len = 10;
  EXPECT_EQ(t.peekOldest(buf, &len, &v), CacheBufferTooSmall);
  EXPECT_EQ(len, 25);
  // Makes k1 the newest, which leaves Key(2) as the oldest although it was inserted later.
  EXPECT_EQ(t.touch(U(k1), L(k1)), CacheOk);
  len = sizeof buf;
  ASSERT_EQ(t.peekOldest(buf, &len, &v), CacheOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), Key(2));
  EXPECT_EQ(v, &b);
}

// The combined search must age the entry exactly as get() followed by touch() when the
// caller keeps it, and leave the age order alone when it does not.
TEST(CacheTable, GetAndTouchAgesOnlyWhatTheCallerKeeps) {
  CacheTable t;
  ASSERT_EQ(t.init(8, CacheModeEvict), CacheOk);
  int a, b, c;
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &a, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(2)), L(Key(2)), &b, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(3)), L(Key(3)), &c, nullptr), CacheOk);
  auto oldest = [&t]() {
    unsigned char buf[64];
    int len = sizeof buf;
    void* v = nullptr;
    EXPECT_EQ(t.peekOldest(buf, &len, &v), CacheOk);
    return v;
  };
  // The context is the one value to keep. Searching Key(1) yields &a, so passing &b rejects it and
  // passing &a keeps it.
  auto keepIfB = [](void* value, void* context) { return value == context; };
  void* v = nullptr;
  // Found but not kept: the value comes back, the oldest stays the oldest.
  EXPECT_EQ(t.getAndTouch(U(Key(1)), L(Key(1)), &v, keepIfB, &b), CacheOk);
  EXPECT_EQ(v, &a);
  EXPECT_EQ(oldest(), &a);
  // Kept: the oldest becomes the newest, the next one is now the oldest.
  EXPECT_EQ(t.getAndTouch(U(Key(1)), L(Key(1)), &v, keepIfB, &a), CacheOk);
  EXPECT_EQ(v, &a);
  EXPECT_EQ(oldest(), &b);
  // The newest kept again stays where it is; a missing key changes nothing.
  EXPECT_EQ(t.getAndTouch(U(Key(1)), L(Key(1)), &v, keepIfB, &a), CacheOk);
  EXPECT_EQ(t.getAndTouch(U(Key(9)), L(Key(9)), &v, keepIfB, &a), CacheNotFound);
  EXPECT_EQ(oldest(), &b);
  // The answer proves that Key(1) really is at the newest end, which peekOldest alone could not
  // show with three entries.
  EXPECT_EQ(t.touch(U(Key(1)), L(Key(1))), CacheAlreadyNewest);
}

TEST(CacheTable, MakeKeyJoinsDigestsAndKeepsTheFirstString) {
  CacheTable t;
  ASSERT_EQ(t.init(1, CacheModeEvict), CacheOk);
  unsigned char key[64];
  int len = sizeof key;
  ASSERT_EQ(t.makeKey(key, &len, ':', {"alice", "2", "10.0.0.1"}), CacheOk);
  // 16 digest bytes, 5 for "alice" and 1 for the NUL. The other strings go into the digest only.
  EXPECT_EQ(len, 22);
  unsigned char expected[16];
  Md5Digest(expected, "alice:2:10.0.0.1", 16);
  EXPECT_EQ(0, std::memcmp(key, expected, 16));
  // Six bytes, so the closing NUL is compared too.
  EXPECT_EQ(0, std::memcmp(key + 16, "alice", 6));

  // The smallest key is the digest and a NUL, 17 bytes, and that is the size reported back. From
  // there on a short buffer is no error: 19 bytes hold 16 + "al" + NUL.
  len = 16;
  EXPECT_EQ(t.makeKey(key, &len, ':', {"a"}), CacheBufferTooSmall);
  EXPECT_EQ(len, 17);
  len = 19;  // room for two characters of the first string
  ASSERT_EQ(t.makeKey(key, &len, ':', {"alice"}), CacheOk);
  EXPECT_EQ(len, 19);
  EXPECT_EQ(0, std::memcmp(key + 16, "al", 3));
}

// Random operations against a plain model with the same age order.
TEST(CacheTable, BehavesLikeAnLruModel) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(11);
  for (int mode : {CacheModeRefuse, CacheModeEvict}) {
    const unsigned capacity = 16;
    CacheTable t;
    ASSERT_EQ(t.init(capacity, mode), CacheOk);
    std::list<int> age;  // oldest first; unique keys in this model
    // An entry is recognised by the address of its element, so this vector must not be resized
    // during the run.
    std::vector<int> values(64);
    for (int step = 0; step < 20000; ++step) {
      // 40 keys compete for 16 places, so full tables and missing keys both come up often.
      int k = rng() % 40;
      std::string key = Key(k);
      bool present = std::find(age.begin(), age.end(), k) != age.end();
      switch (rng() % 4) {
        case 0: {
          // The table would store a second entry for the same key, which this list of unique keys
          // cannot represent.
          if (present) break;
          void* evicted = nullptr;
          int rc = t.insert(U(key), L(key), &values[k], &evicted);
          if (age.size() == capacity && mode == CacheModeRefuse) {
            ASSERT_EQ(rc, CacheFull);
          } else {
            ASSERT_EQ(rc, CacheOk);
            if (age.size() == capacity) {
              // The evicted value has to be the front of the list, so it is compared before the
              // front is dropped.
              ASSERT_EQ(evicted, &values[age.front()]);
              age.pop_front();
            } else {
              ASSERT_EQ(evicted, nullptr);
            }
            age.push_back(k);
          }
          break;
        }
        case 1:
          ASSERT_EQ(t.remove(U(key), L(key)), present ? CacheOk : CacheNotFound);
          if (present) age.remove(k);
          break;
        case 2: {
          int rc = t.touch(U(key), L(key));
          if (!present) {
            ASSERT_EQ(rc, CacheNotFound);
          } else if (age.back() == k) {
            ASSERT_EQ(rc, CacheAlreadyNewest);
          } else {
            ASSERT_EQ(rc, CacheOk);
            age.remove(k);
            age.push_back(k);
          }
          break;
        }
        case 3: {
          void* v = nullptr;
          // The list stays as it is, because a plain get does not age an entry. If it did, the
          // check of the oldest entry would fail within some later steps.
          ASSERT_EQ(t.get(U(key), L(key), &v), present ? CacheOk : CacheNotFound);
          if (present) {
            ASSERT_EQ(v, &values[k]);
          }
          break;
        }
      }
      ASSERT_EQ(t.count(), age.size());
      if (!age.empty()) {
        unsigned char buf[64];
        int len = sizeof buf;
        void* v;
        ASSERT_EQ(t.peekOldest(buf, &len, &v), CacheOk);
        ASSERT_EQ(v, &values[age.front()]);
      }
    }
  }
}

TEST(CacheTable, ManyThreadsKeepTheCountConsistent) {
  // Each thread has keys of its own and the table never fills, so every thread's own model
  // says exactly which of its calls must succeed, and the counts must add up at the end.
  CacheTable t;
  constexpr int kThreads = 16;
  // Room for 16 threads with 50 keys each and at most two entries per key, 1600 in all, so
  // CacheFull cannot occur.
  ASSERT_EQ(t.init(kThreads * 50 * 2, CacheModeRefuse), CacheOk);
  std::vector<std::thread> threads;
  // A thread writes only to its own element, so these two vectors need no lock.
  std::vector<int> held(kThreads, 0);
  std::vector<int> mismatches(kThreads, 0);
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&t, &held, &mismatches, n] {
      std::mt19937 rng(n);
      std::map<std::string, int> model;
      int value;
      for (int i = 0; i < 2000; ++i) {
        // Thread 1 uses keys 1000 to 1049, thread 2 uses 2000 to 2049, so no thread can change
        // what another one expects.
        std::string key = Key(n * 1000 + static_cast<int>(rng() % 50));
        int& have = model[key];
        switch (rng() % 5) {
          case 0:
            if (have < 2) {
              if (t.insert(U(key), L(key), &value, nullptr) == CacheOk) ++have; else ++mismatches[n];
            }
            break;
          case 1: {
            int rc = t.remove(U(key), L(key));
            if (rc != (have > 0 ? CacheOk : CacheNotFound)) ++mismatches[n];
            if (rc == CacheOk) --have;
            break;
          }
          // The result is ignored: whether a present key is already the newest depends on what the
          // other threads just did.
          case 2: t.touch(U(key), L(key)); break;
          case 3: (void)t.count(); break;  // read while others write
          default:
            if (t.get(U(key), L(key), nullptr) != (have > 0 ? CacheOk : CacheNotFound)) {
              ++mismatches[n];
            }
            break;
        }
      }
      for (const auto& entry : model) held[n] += entry.second;
    });
  }
  // The tallies may be read only after the threads have ended.
  for (auto& th : threads) th.join();
  unsigned expected = 0;
  for (int n = 0; n < kThreads; ++n) {
    EXPECT_EQ(mismatches[n], 0) << "thread " << n;
    expected += static_cast<unsigned>(held[n]);
  }
  EXPECT_EQ(t.count(), expected);
  unsigned drained = 0;
  unsigned char buf[64];
  for (;;) {
    int len = sizeof buf;
    // Received but not read through: it is the address of a local variable in a thread that has
    // finished.
    void* v;
    if (t.peekOldest(buf, &len, &v) != CacheOk) break;
    // A key with two entries comes up twice, and each remove takes one of them, so the rounds
    // still add up to the count.
    ASSERT_EQ(t.remove(buf, len), CacheOk);
    ++drained;
  }
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(t.count(), 0u);
}

TEST(CacheTable, InitAgainStartsEmptyWithAFreshAgeList) {
  CacheTable t;
  ASSERT_EQ(t.init(2, CacheModeEvict), CacheOk);
  int a, b, c, d;
  ASSERT_EQ(t.insert(U(Key(1)), L(Key(1)), &a, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(2)), L(Key(2)), &b, nullptr), CacheOk);
  // The second init drops both entries. Had they stayed in the age list, the eviction below would
  // hand back &a or &b and not &c.
  ASSERT_EQ(t.init(2, CacheModeEvict), CacheOk);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.get(U(Key(1)), L(Key(1)), nullptr), CacheNotFound);
  unsigned char buf[64];
  int len = sizeof buf;
  void* v = nullptr;
  EXPECT_EQ(t.peekOldest(buf, &len, &v), CacheEmpty);
  ASSERT_EQ(t.insert(U(Key(3)), L(Key(3)), &c, nullptr), CacheOk);
  ASSERT_EQ(t.insert(U(Key(4)), L(Key(4)), &d, nullptr), CacheOk);
  void* evicted = nullptr;
  ASSERT_EQ(t.insert(U(Key(5)), L(Key(5)), &a, &evicted), CacheOk);
  EXPECT_EQ(evicted, &c) << "the oldest entry of the new life goes first";
  EXPECT_EQ(t.get(U(Key(4)), L(Key(4)), nullptr), CacheOk);
  EXPECT_EQ(t.count(), 2u);
}

}  // namespace
