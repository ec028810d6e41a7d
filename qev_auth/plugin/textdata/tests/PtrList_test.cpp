/*
 * Checks that the seventeenth append grows the list from 16 to 32 slots and that get answers null
 * outside the stored range.
 */
#include "qev_auth/plugin/textdata/PtrList.h"

#include <gtest/gtest.h>

TEST(PtrList, GrowsBySixteenAndBoundsGet) {
  PtrList list;
  EXPECT_EQ(list.capacity(), 16);
  int items[40];
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(list.append(&items[i]));
  EXPECT_EQ(list.capacity(), 32);
  EXPECT_EQ(list.count(), 17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(list.get(i), &items[i]);
  EXPECT_EQ(list.get(17), nullptr);
  EXPECT_EQ(list.get(-1), nullptr);
}
