/*
 * Checks Base64 encoding and decoding against fixed strings, malformed input and the output of
 * python3 for 200 generated inputs. The two helpers free the returned buffers and hand the results
 * on as std::string, so that the tests compare plain values.
 */
#include "qev_auth/plugin/textdata/Base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string Encode(const std::string& s) {
  char* e = Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  std::string r = e ? e : "<null>";
  std::free(e);
  return r;
}

bool Decode(const std::string& text, std::string& out) {
  // Starts at a nonzero value, so that a length the decoder failed to set cannot pass for an empty
  // result.
  size_t n = 12345;
  unsigned char* d = Base64Decode(text.data(), text.size(), &n);
  if (d == nullptr) return false;
  EXPECT_EQ(d[n], '\0');
  out.assign(reinterpret_cast<char*>(d), n);
  std::free(d);
  return true;
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("abcd"), "YWJjZA==");
}

TEST(Base64, DecoderIsStrict) {
  std::string out;
  ASSERT_TRUE(Decode("YWJjZA==", out));
  EXPECT_EQ(out, "abcd");
  EXPECT_FALSE(Decode("YWJjZA", out));     // padding missing
  EXPECT_FALSE(Decode("YWJj ZA==", out));  // a blank inside
  EXPECT_FALSE(Decode("YWJjZ===", out));   // a lone character
  EXPECT_FALSE(Decode("YW\nJj", out));
  ASSERT_TRUE(Decode("YWJjZA==trailing!", out));  // after the padding nothing counts
  EXPECT_EQ(out, "abcd");
  ASSERT_TRUE(Decode("", out));
  EXPECT_EQ(out, "");
  // A failed decode must leave the caller's length as it was.
  size_t untouched = 7;
  EXPECT_EQ(Base64Decode("!!!!", 4, &untouched), nullptr);
  EXPECT_EQ(untouched, 7u);
}

// Random inputs against python3's base64 module.
TEST(Base64, AgreesWithPython) {
  std::mt19937 rng(7);
  std::string script = "import base64,sys\n";
  std::vector<std::string> inputs;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 69 bytes; 69 bytes encode to 92 characters, well within line below.
    std::string s(rng() % 70, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    inputs.push_back(s);
  }
  char path[] = "/tmp/b64_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  for (const auto& s : inputs) {
    // Hex keeps newlines and NULs in the data from breaking the one-input-per-line form; unsigned
    // char stops sign extension from printing more than two digits.
    for (unsigned char c : s) std::fprintf(f, "%02x", c);
    std::fputc('\n', f);
  }
  std::fclose(f);
  std::string cmd = "python3 -c \"import base64,sys\n"
                    "for l in open(sys.argv[1]):\n"
                    "  print(base64.b64encode(bytes.fromhex(l.strip())).decode())\" ";
  cmd += path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  for (const auto& s : inputs) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::string expected(line);
    // An empty input gives a line of only "\n": the search returns npos, adding 1 wraps to 0, and
    // the whole string is erased.
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(Encode(s), expected);
    std::string back;
    ASSERT_TRUE(Decode(expected, back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(pclose(p), 0);
  std::remove(path);
}

}  // namespace
