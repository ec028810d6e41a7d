/*
 * Tests the SHA digest object and the key table. The ordering test uses a table of its own and so
 * leaves the process-wide one alone, while the last test looks up a name in the shared table and
 * relies on no other test adding it.
 */
#include "roded/RODEDKeyTable.h"

#include "roded/tests/test_support.h"

namespace {

TEST(XDomSHAHashTest, DigestsAsSha1AndRefusesMissingOutputs) {
  XDomSHAHash sha;
  uint32_t n = 0;
  uint8_t* digest = nullptr;
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(0, sha.hash(3, abc, &n, &digest));
  const Bytes got(digest, digest + n);
  std::free(digest);
  const Bytes fips = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(fips, got);
  digest = nullptr;
  EXPECT_EQ(1, sha.hash(3, abc, nullptr, &digest));
  EXPECT_EQ(1, sha.hash(3, abc, &n, nullptr));
  EXPECT_EQ(nullptr, digest);
  EXPECT_STREQ("SHA", sha.name());
}

TEST(XDomSHAHashTest, TheLibrarysObjectStaysTheDefault) {
  RODEDHash* before = RODEDHash::default_hash();
  ASSERT_NE(nullptr, before);
  EXPECT_STREQ("SHA", before->name());
  {
    // Neither building nor destroying a second digest object may change the default, hence the
    // check inside the block and again after it.
    XDomSHAHash later;
    EXPECT_EQ(before, RODEDHash::default_hash());
  }
  EXPECT_EQ(before, RODEDHash::default_hash());
}

TEST(RODEDKeyTableTest, FindsByExactNameOldestFirst) {
  RODEDKeyTable table;
  // The keys can live on the stack because the table never deletes them. Declared after the table,
  // they are destroyed before it, so its destructor must not touch them.
  RODED3DESKey a(nullptr), b(nullptr), c(nullptr);
  EXPECT_EQ(nullptr, table.find("k"));
  EXPECT_EQ(nullptr, table.lookupEntry("k"));
  ASSERT_EQ(0, table.add("k", &a));
  ASSERT_EQ(0, table.add("k", &b));
  ASSERT_EQ(0, table.add("K", &c));
  EXPECT_EQ(2, table.add(nullptr, &a));
  EXPECT_EQ(2, table.add("x", nullptr));

  EXPECT_EQ(&a, table.find("k"));
  EXPECT_EQ(&c, table.find("K"));
  EXPECT_EQ(nullptr, table.find("k "));
  EXPECT_EQ(nullptr, table.find(nullptr));

  const RODEDKeyEntry* entry = table.lookupEntry("k");
  ASSERT_NE(nullptr, entry);
  table.remove("k");
  EXPECT_EQ(&b, table.find("k"));
  // A removed entry, and its key, stay valid for whoever found them.
  EXPECT_STREQ("k", entry->name());
  EXPECT_EQ(&a, entry->key());

  table.remove_all();
  EXPECT_EQ(nullptr, table.find("k"));
  EXPECT_EQ(nullptr, table.find("K"));
  // An emptied table stays usable, and a key that was removed can be added again under another
  // name.
  ASSERT_EQ(0, table.add("k", &c));
  EXPECT_EQ(&c, table.find("k"));
}

TEST(RODEDKeyTableTest, TheProcessTableIsCreatedOnFirstUse) {
  EXPECT_EQ(nullptr, roded_find_key("never added anywhere"));
  EXPECT_EQ(RODEDKeyTable::instance(), RODEDKeyTable::instance());
}

}  // namespace
