/*
 * Reads a small temporary file line by line and checks line ends, the length limit and the line
 * count.
 */
#include "qev_auth/plugin/textdata/LineReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

FILE* FromText(const std::string& s) {
  // The file is opened in binary mode, so CR LF survives, and it vanishes when the caller closes
  // it.
  FILE* f = std::tmpfile();
  std::fwrite(s.data(), 1, s.size(), f);
  std::rewind(f);
  return f;
}

TEST(LineReader, DropsLineEndsAndRefusesLongLines) {
  FILE* f = FromText("a b\r\nplain\n\n" + std::string(11, 'x') + "\n" + std::string(10, 'y') +
                     "\r\nlast");
  LineReader reader(f, 10);
  std::string line;
  ASSERT_EQ(reader.next(line), LineStatus::Ok);
  EXPECT_EQ(line, "a b");
  ASSERT_EQ(reader.next(line), LineStatus::Ok);
  EXPECT_EQ(line, "plain");
  ASSERT_EQ(reader.next(line), LineStatus::Ok);
  EXPECT_EQ(line, "");
  // The long line is consumed whole and counted, so the next call starts at line five.
  ASSERT_EQ(reader.next(line), LineStatus::TooLong);
  EXPECT_EQ(reader.lineNumber(), 4);
  ASSERT_EQ(reader.next(line), LineStatus::Ok);  // exactly the limit, CR not counted
  EXPECT_EQ(line, std::string(10, 'y'));
  ASSERT_EQ(reader.next(line), LineStatus::Ok);  // no final line end
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.lineNumber(), 6);
  EXPECT_EQ(reader.next(line), LineStatus::End);
  std::fclose(f);
}

}  // namespace
