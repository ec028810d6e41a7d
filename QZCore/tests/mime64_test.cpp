/*
 * Checks both Base64 variants against Python's base64 module, then against fixed lengths, padding
 * and malformed text. Encode and Decode wrap the functions under test, so each malloc'd result is
 * copied into a C++ container and freed in one place. The comparison writes its inputs to a
 * temporary file as hex lines and reads back one output line per input in the same order, so it
 * needs python3 on the path.
 */
#include "QZCore/mime64_new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Encode(char* (*fn)(const uint8_t*, uint32_t), const Bytes& data) {
  char* text = fn(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_NE(nullptr, text);
  // EXPECT_NE does not stop the function, and a std::string must not be built from null.
  std::string s = text != nullptr ? text : "";
  std::free(text);
  return s;
}

Bytes Decode(void (*fn)(const char*, uint32_t, uint8_t**, uint32_t*), const std::string& text) {
  uint8_t* out = nullptr;
  // A value the decoder must overwrite, so that a count left unset shows up.
  uint32_t count = 12345;
  fn(text.data(), static_cast<uint32_t>(text.size()), &out, &count);
  EXPECT_NE(nullptr, out);  // set even when nothing decodes
  Bytes b(out, out + count);
  std::free(out);
  return b;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Mime64Test, EncodesLikePythonForBothAlphabets) {
  // A fixed seed gives the same inputs on every run. Lengths 0 to 69 cover each remainder of 3
  // many times.
  std::mt19937 rng(31337);
  std::vector<Bytes> inputs;
  for (size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    inputs.push_back(b);
  }
  // All ones encode to nothing but the last alphabet character, where the variants differ. The
  // 1001 zero bytes below leave a remainder of 2 and so one "=".
  inputs.push_back(Bytes(3000, 0xFF));
  inputs.push_back(Bytes(1001, 0x00));

  char path[] = "/tmp/mime64_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the stream below opens the file again.
  close(fd);
  {
    // The enclosing block closes the stream, which flushes the data before Python opens the file.
    std::ofstream f(path);
    static const char* digits = "0123456789abcdef";
    for (const auto& b : inputs) {
      // An empty input becomes an empty line, for which Python prints just the bar.
      for (uint8_t x : b) f << digits[x >> 4] << digits[x & 15];
      f << "\n";
    }
  }
  const std::string cmd =
      std::string("python3 -c \"import sys, base64\n"
                  "for line in open(sys.argv[1]):\n"
                  "  d = bytes.fromhex(line.strip())\n"
                  "  print(base64.b64encode(d).decode() + '|' +"
                  " base64.b64encode(d, altchars=b'+-').decode())\" ") +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string output;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, got);
  const int status = pclose(p);
  // Removed before the status is asserted, so a failed Python run leaves no file behind.
  unlink(path);
  ASSERT_EQ(0, status) << "python3 failed";

  size_t start = 0;
  for (const auto& b : inputs) {
    const size_t end = output.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    // The bar is in neither alphabet, so the first one found separates the two texts.
    const size_t bar = line.find('|');
    SCOPED_TRACE(b.size());
    EXPECT_EQ(line.substr(0, bar), Encode(mime64_encode_std, b));
    EXPECT_EQ(line.substr(bar + 1), Encode(mime64_encode_dash, b));
    EXPECT_EQ(b, Decode(mime64_decode_std, line.substr(0, bar)));
    EXPECT_EQ(b, Decode(mime64_decode_dash, line.substr(bar + 1)));
  }
}

TEST(Mime64Test, EncodedLengthsAndPadding) {
  const struct {
    size_t n;
    size_t chars;
    const char* tail;
  } cases[] = {{0, 0, ""}, {1, 4, "=="}, {2, 4, "="}, {20, 28, "="}, {24, 32, ""}};
  for (const auto& c : cases) {
    const std::string s = Encode(mime64_encode_dash, Bytes(c.n, 0xAB));
    EXPECT_EQ(c.chars, s.size()) << c.n;
    // For one byte the last character other than "=" is at index 1, giving 4 - 1 - 1 = 2. For
    // empty text npos wraps around and the result is 0.
    const size_t pads = s.size() - s.find_last_not_of('=') - 1;
    EXPECT_EQ(std::string(c.tail), s.substr(s.size() - (s.empty() ? 0 : pads))) << c.n;
  }
  // The indexes are 62, 63 and 60, so the variants differ in the second character alone.
  EXPECT_EQ("+-8=", Encode(mime64_encode_dash, Bytes{0xFB, 0xFF}));
  EXPECT_EQ("+/8=", Encode(mime64_encode_std, Bytes{0xFB, 0xFF}));
  EXPECT_EQ(nullptr, mime64_encode_dash(nullptr, 3));
}

TEST(Mime64Test, LenientDecoding) {
  using DecodeFn = void (*)(const char*, uint32_t, uint8_t**, uint32_t*);
  // 26 + 4 + 2 characters, a multiple of 4, so no padding is needed.
  const std::string key32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+-";
  // The literal after \xff is split because the hex escape would otherwise take in the 9. The text
  // with an embedded NUL needs an explicit length of 5, or it would end after "Zm".
  const struct {
    DecodeFn fn;
    std::string text;
    Bytes want;
  } cases[] = {
      {mime64_decode_std, "Zg==", Str("f")},
      {mime64_decode_std, "Zm8=", Str("fo")},
      {mime64_decode_std, "Zm9v", Str("foo")},
      {mime64_decode_std, "Zm9vYg", Str("foob")},  // unpadded tail of two characters
      {mime64_decode_std, "Z", {}},                 // a dangling character is dropped
      {mime64_decode_std, "Zm9v=Zm9v", Str("foo")}, // "=" ends the text
      {mime64_decode_dash, "+-8=", Bytes{0xFB, 0xFF}},
      {mime64_decode_std, "+/8=", Bytes{0xFB, 0xFF}},
      {mime64_decode_dash, "Zm/9v", Str("foo")},    // "/" is not in the plus/minus alphabet
      {mime64_decode_std, "Zm-9v", Str("foo")},     // "-" is not in the standard one
      {mime64_decode_std, "Zm\x80\xff" "9v", Str("foo")},
      {mime64_decode_std, std::string("Zm\0" "9v", 5), Str("foo")},
      {mime64_decode_dash, "", {}},
      {mime64_decode_dash, " \r\n\t \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Decode(c.fn, c.text)) << c.text;

  // A key file's 32 characters give 24 bytes, whatever line end or blanks follow them.
  for (const char* tail : {"", "\n", "\r\n", "  \t\n"}) {
    EXPECT_EQ(24u, Decode(mime64_decode_dash, key32 + tail).size()) << tail;
  }
  // 24 bytes divide evenly by 3, so encoding gives the 32 characters back without "=" and without
  // the line end.
  EXPECT_EQ(key32, Encode(mime64_encode_dash, Decode(mime64_decode_dash, key32 + "\r\n")));

  // Only the given length is read.
  uint8_t* out = nullptr;
  uint32_t count = 0;
  // Reading past the fourth character would give "foobar" instead of "foo".
  mime64_decode_std("Zm9vYmFy", 4, &out, &count);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(Str("foo"), Bytes(out, out + count));
  // Freed before the next call, which overwrites out with a new buffer.
  std::free(out);
  // Null text counts as empty whatever the length says, and still yields a buffer to free.
  mime64_decode_std(nullptr, 9, &out, &count);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0u, count);
  std::free(out);
}

}  // namespace
