/*
 * Exercises the readers of a posted login form: the credential pair, a single raw field, URL
 * decoding, the strict base64 check and the recovery of a saved request body. Most tests walk a
 * table of inputs and expected results. Two take their expected results from a python3 child
 * process, to which inputs travel as hex lines in a temporary file. Inputs often sit in heap
 * blocks of exactly their own size, and outputs start with filler, so that overreads and untouched
 * bytes show. The last test alone needs a fake host, a thread table and a configuration file.
 */
#include "qev_auth/plugin/response/WardexFormFields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

// A heap copy of exactly the text and its NUL, so that a read past either end trips ASan.
struct Exact {
  explicit Exact(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
    std::memcpy(p, s.c_str(), s.size() + 1);
  }
  ~Exact() { std::free(p); }
  char* p;
};

// Two digits for each byte keep a line break or a zero byte inside an input from splitting its
// line in the file Python reads.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned because a byte from 0x80 up could otherwise be negative and index before the
  // digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverses Hex pair by pair: "4142" gives "AB". A single digit left at the end is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Runs a python3 script over lines of hex-coded inputs and returns its hex-coded output lines.
std::vector<std::string> Python(const char* script, const std::vector<std::string>& inputs) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/formfields-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const std::string& s : inputs) std::fprintf(f, "%s\n", Hex(s).c_str());
  // Closing flushes the buffered lines, so it has to come before the child opens the file.
  std::fclose(f);
  // The script stands between single quotes for the shell, so it must not contain one itself; the
  // callers' scripts use double quotes only.
  std::string command = std::string("python3 -c '") + script + "' < " + path;
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> out;
  char line[65536];
  while (p && std::fgets(line, sizeof line, p)) {
    // A line left empty after trimming is still kept, so that output i stays the answer to input
    // i.
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  if (p) pclose(p);
  std::remove(path);
  return out;
}

// Decodes with "+" read as a blank, into a heap block of exactly outSize bytes. strnlen keeps the
// read inside that block even if no NUL was written.
std::string Decoded(const std::string& in, size_t outSize) {
  Exact input(in);
  std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(std::malloc(outSize)), &std::free);
  UrlDecode(input.p, out.get(), outSize, 1);
  return std::string(out.get(), strnlen(out.get(), outSize));
}

TEST(FormFields, CredentialsFromLoginBodies) {
  const std::string long300(300, 'a');
  const std::string long255(255, 'b');
  const std::string long256(256, 'c');
  struct {
    std::string body;
    const char* user;
    const char* password;
    int refused = 0;
  } cases[] = {
      {"UserID=j%2Bdoe&Password=a+b%26c", "j+doe", "a b&c"},
      {"UserID=&Password=x", "", "x"},
      {"UserID=" + long300 + "&Password=p", "", "p"},
      {"UserID=" + long255 + "&Password=" + long256, long255.c_str(), ""},
      // Fields match where a field starts: not inside xUserID or NewPassword.
      {"xUserID=eve&UserID=bob", "bob", ""},
      {"NewPassword=new&VerifyNewPassword=new&Password=old&UserID=u", "u", "old"},
      {"UserID=eve", "eve", ""},
      // A byte 0 or another control character refuses the login: both outputs stay empty.
      {"UserID=u&Password=abc%", "", "", 1},        // a lone "%" gives a byte 0
      {"UserID=u&Password=ab%4", "", "", 1},        // one digit left: read as far as it goes
      {"UserID=u&Password=x%zzy", "", "", 1},       // no hex digits: byte 0
      {"UserID=alice%00x&Password=p", "", "", 1},
      {"UserID=alice%0D%0Ax&Password=p", "", "", 1},
      {"UserID=al%7Fice&Password=p", "", "", 1},
      {"UserID=u&Password=", "u", ""},              // nothing after "=": no value
      {"Password=a&Password=b", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // 255 characters and a NUL just fit. The 256-character password and the 300-character user
    // name do not, and come back empty, not cut, without the login counting as refused.
    char user[256];
    char password[256];
    // The filler holds no NUL, so an empty result can only come from the function ending the text
    // itself.
    std::memset(user, 'x', sizeof user);
    std::memset(password, 'x', sizeof password);
    Exact body(c.body);
    EXPECT_EQ(GetFormCredentials(nullptr, user, sizeof user, password, sizeof password, "UserID",
                                 "Password", body.p),
              c.refused);
    EXPECT_EQ(std::string(user), c.user) << c.body.substr(0, 60);
    EXPECT_EQ(std::string(password), c.password) << c.body.substr(0, 60);
  }
  // Only the requested outputs are touched.
  char user[16] = "unchanged";
  // The field "Nothing" is missing, so the user buffer is emptied, while the null password output
  // is skipped although the body has that field.
  GetFormCredentials(nullptr, user, sizeof user, nullptr, 0, "Nothing", "Password", "Password=p");
  EXPECT_STREQ(user, "");
}

TEST(FormFields, RawFieldFitsOrStaysUntouched) {
  struct {
    const char* body;
    const char* name;
    size_t size;
    const char* expected;
  } cases[] = {
      {"a=1&b=22", "b", 3, "22"},
      {"a=1&b=22", "b", 2, "keep"},   // 2 characters and a NUL need 3
      {"a=1&b=22", "c", 8, "keep"},
      {"a=1&b=", "b", 8, "keep"},     // "b=" ends the body
      {"a=1&b=&c=3", "b", 8, ""},
      {"ab=1&b=2", "b", 8, "2"},
  };
  for (const auto& c : cases) {
    // Filled anew for each case: "keep" left in place tells a field that was not delivered from
    // one delivered empty.
    char out[16] = "keep";
    GetFormField(c.body, c.name, out, c.size);
    EXPECT_STREQ(out, c.expected) << c.body << " " << c.name;
  }
  char out[8] = "keep";
  GetFormField("x=1", std::string(64, 'x').c_str(), out, sizeof out);
  EXPECT_STREQ(out, "keep");
}

TEST(FormFields, UrlDecodeMatchesPython) {
  std::vector<std::string> inputs = {"a+b%20c", "%41%42%43", "%e2%82%AC+euro", "100%25+sure",
                                     "plain", "", "%2B%2b+", "~!*()'"};
  // The fixed seed gives the same 200 inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "abcXYZ019+-_.~";
  for (int i = 0; i < 200; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        char esc[4];
        unsigned byte = 1 + rng() % 255;  // %00 ends the text by design
        std::snprintf(esc, sizeof esc, rng() % 2 ? "%%%02X" : "%%%02x", byte);
        s += esc;
      } else {
        s += alphabet[rng() % alphabet.size()];
      }
    }
    inputs.push_back(s);
  }
  // Latin-1 maps each byte to one character and back, so the comparison is byte for byte and does
  // not depend on valid UTF-8.
  std::vector<std::string> expected = Python(
      "import sys, urllib.parse as u\n"
      "for l in sys.stdin:\n"
      "  s = bytes.fromhex(l.strip()).decode(\"latin-1\")\n"
      "  print(u.unquote_plus(s, encoding=\"latin-1\").encode(\"latin-1\").hex())\n",
      inputs);
  // Stops here if Python gave no or too few answers, since the loop indexes both lists together.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string want = Unhex(expected[i]);
    // First with just enough room, then one byte short: "plain" fits in 6 bytes, and in 5 it
    // becomes "plai" with its NUL.
    EXPECT_EQ(Decoded(inputs[i], want.size() + 1), want) << inputs[i];
    if (!want.empty()) {
      EXPECT_EQ(Decoded(inputs[i], want.size()), want.substr(0, want.size() - 1));
    }
  }
}

TEST(FormFields, UrlDecodeStopsAtTheEndOfShortEscapes) {
  struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"ab%", std::string("ab\0", 3)},
      {"ab%4", std::string("ab\x04", 3)},
      {"ab%4g", std::string("ab\x04", 3)},  // both characters after "%" are consumed
      {"%g1x", std::string("\0x", 2)},
      {"%", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    Exact in(c.in);
    char out[16];
    std::memset(out, 'z', sizeof out);
    UrlDecode(in.p, out, sizeof out, 1);
    // Compared by explicit length, because some expected results contain a zero byte that would
    // end a C string early.
    EXPECT_EQ(std::string(out, c.out.size()), c.out) << c.in;
    // The whole rest of the buffer must be zeroed, not only the byte after the text.
    for (size_t k = c.out.size(); k < sizeof out; ++k) EXPECT_EQ(out[k], '\0');
  }
  char out[4] = "zzz";
  UrlDecode("a+b", out, sizeof out, 0);
  EXPECT_STREQ(out, "a+b");
  UrlDecode("abcdef", out, 0, 1);  // no room: nothing written
  EXPECT_STREQ(out, "a+b");
}

TEST(FormFields, StrictBase64AgreesWithPython) {
  std::vector<std::string> inputs = {"", "QQ==", "QUI=", "QUJD", "QQ=", "QQ", "Q===", "QQ==QUJD",
                                     "QQ==junk", "QU I=", "QUJD\n", "QU-_", "QUJDRA==", "=QUJ",
                                     "QR==", "Q=Q=", "<script>alert(1)</script>", "YT0xJmI9Mg=="};
  std::vector<std::string> expected = Python(
      "import sys, base64, binascii\n"
      "for l in sys.stdin:\n"
      "  s = bytes.fromhex(l.strip())\n"
      "  try:\n"
      "    print(\"ok\" + base64.b64decode(s, validate=True).hex())\n"
      "  except (binascii.Error, ValueError):\n"
      "    print(\"bad\")\n",
      inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool ok = expected[i].compare(0, 2, "ok") == 0;
    EXPECT_EQ(IsStrictBase64(inputs[i].data(), inputs[i].size()), ok) << inputs[i];
    // Empty text is valid base64, but an empty field counts as a failure for GetPostDataField, so
    // it is left out here.
    if (!ok || inputs[i].empty()) continue;
    // Appended without URL encoding, which works because no accepted input contains "+" or "%".
    std::string body = "PostCacheData=" + inputs[i];
    std::vector<char> buf(body.begin(), body.end());  // exact size, no NUL
    uint32_t length = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(GetPostDataField("PostCacheData", buf.data(), &length, 1), 0) << inputs[i];
    EXPECT_EQ(std::string(buf.data(), length), Unhex(expected[i].substr(2))) << inputs[i];
  }
}

TEST(FormFields, PostDataFieldRestoresTheSavedBody) {
  // base64 of "a=1&b=2" is "YT0xJmI9Mg==", URL-encoded as a browser sends a form field.
  std::string body = "UserID=u&Password=p&PostCacheData=YT0xJmI9Mg%3D%3D";
  std::vector<char> buf(body.begin(), body.end());
  uint32_t length = static_cast<uint32_t>(buf.size());
  // The result replaces the body in the same buffer, and length shrinks to the 7 bytes of
  // "a=1&b=2".
  ASSERT_EQ(GetPostDataField("PostCacheData", buf.data(), &length, 1), 0);
  EXPECT_EQ(std::string(buf.data(), length), "a=1&b=2");

  body = "PostCacheData=a+b%26c";
  buf.assign(body.begin(), body.end());
  length = static_cast<uint32_t>(buf.size());
  // With the last argument 0 the field is only URL-decoded, not taken as base64.
  ASSERT_EQ(GetPostDataField("PostCacheData", buf.data(), &length, 0), 0);
  EXPECT_EQ(std::string(buf.data(), length), "a b&c");

  struct {
    const char* body;
  } failures[] = {
      {"UserID=u"},
      {"PostCacheData=&UserID=u"},
      {"PostCacheData="},
      {"PostCacheData=QQ%3D%3Djunk"},     // text after the padding
      {"PostCacheData=%3Cscript%3E"},
      {"xPostCacheData=YT0xJmI9Mg%3D%3D"},
  };
  for (const auto& f : failures) {
    std::string b = f.body;
    std::vector<char> v(b.begin(), b.end());
    uint32_t n = static_cast<uint32_t>(v.size());
    EXPECT_EQ(GetPostDataField("PostCacheData", v.data(), &n, 1), 1) << f.body;
  }
}

// Every reader of the saved-body field asks the same accessor: the configured name, else
// "PostCacheData".
TEST(FormFields, PostDataFieldNameFromTheConfiguration) {
  char dir[] = "/tmp/formfields.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/osdef.conf";
  FakeHost host;
  FakeRequest* req = host.newRequest();
  ASSERT_EQ(CreateThreadTable(req->handle(), 2), 0);
  struct {
    const char* setting;
    const char* name;
  } cases[] = {
      {"form_fieldname_postdata = SavedBody\n", "SavedBody"},
      {"", "PostCacheData"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Opening it also truncates it: the second case leaves only the section line, and the
    // name from the first must not survive.
    std::ofstream(path) << "[Global]\n" << c.setting;
    ThreadHandle* th = ResetThreadHandle(req->handle());
    ASSERT_EQ(GlobalOSConfig().readConfigFile(th, path.c_str()), 0) << c.setting;
    // Starts as "x", so a name that was never written fails the comparison.
    char name[kFormFieldNameMax + 1] = "x";
    PostDataFieldName(th, "/app", name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.setting;
  }
  FreeThreadTable();
  std::remove(path.c_str());
  // rmdir removes only an empty directory, so the file has to go first.
  rmdir(dir);
}

}  // namespace
