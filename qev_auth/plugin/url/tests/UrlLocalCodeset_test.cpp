// The plug-in's local code set under generated locales, through the decode chain.
#include "qev_auth/plugin/url/UrlLocalCodeset.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/MissingTool.h"
#include "urlcanon/UrlCanonical.h"

namespace {

// The decode chain under generated locales: the locale's code-set name picks the
// converter, and python3 decodes the same URLs with urllib.parse.unquote_to_bytes, strict
// UTF-8 and the locale's codec.
class GeneratedLocaleTest : public ::testing::Test {
 protected:
  // A folder of the build tree per process: tests may run in parallel.
  static void SetUpTestSuite() {
    if (system("command -v localedef >/dev/null 2>&1") != 0) return;
    std::string base = std::string(QEV_BINARY_DIR) + "/test-locales.XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back(0);
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl.data();
  }
  static bool Generate(const std::string& charmap) {
    std::string cmd = "localedef -i en_US -f " + charmap + " " + dir_ + "/en_US." + charmap +
                      " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) <= 1;  // 1: warnings only
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The code-set name that the generated locale reports, asked in a child process (glibc
  // keeps what it loads from LOCPATH for the life of the process).
  static std::string CodesetOf(const std::string& locale) {
    std::string cmd = "LOCPATH=" + dir_ + " LC_ALL=" + locale + " locale charmap 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[64] = "";
    if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
    pclose(p);
    std::string name = buf;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }

  static std::string Python(const std::string& codec, const std::string& input) {
    std::string in = dir_ + "/in.txt", outPath = dir_ + "/out.txt";
    std::ofstream(in) << input;
    std::string script =
        "import sys, urllib.parse\n"
        "for line in open(sys.argv[1]).read().splitlines():\n"
        "    kind, text = line.split(' ', 1)\n"
        "    try:\n"
        "        if kind == 'p':\n"
        "            r = urllib.parse.unquote_to_bytes(text).decode('utf-8').encode(sys.argv[2])\n"
        "        else:\n"
        "            r = chr(int(text, 16)).encode(sys.argv[2])\n"
        "        print(r.hex())\n"
        "    except (UnicodeError, ValueError):\n"
        "        print('FAIL')\n";
    std::ofstream(dir_ + "/oracle.py") << script;
    std::string cmd = "python3 " + dir_ + "/oracle.py " + in + " " + codec + " > " + outPath;
    if (system(cmd.c_str()) != 0) return "";
    std::stringstream s;
    s << std::ifstream(outPath).rdbuf();
    return s.str();
  }

  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  }

  void Compare(const std::string& charmap, const std::string& codec) {
    if (dir_.empty()) QEV_MISSING_TOOL("localedef is not installed");
    ASSERT_TRUE(Generate(charmap)) << "localedef failed for " << charmap;
    std::string name = CodesetOf("en_US." + charmap);
    ASSERT_FALSE(name.empty());
    // The plug-in takes its code set from its one local code-set name, which follows the
    // environment's locale: the same code set as the generated locale's own.
    setenv("LC_ALL", ("en_US." + charmap).c_str(), 1);
    InitLocalCodeset();
    setenv("LC_ALL", "C", 1);
    ASSERT_NE(LocalCodeset(), nullptr) << name;
    char mapped[64];
    ASSERT_EQ(IconvCodesetName(name.c_str(), mapped, sizeof mapped), 0);
    EXPECT_STREQ(LocalCodeset(), mapped);

    // Path segments of escaped bytes and characters, and %u escapes of the query.
    std::mt19937 rng(1234);
    std::vector<std::string> paths;
    std::vector<unsigned> points;
    auto escape = [](unsigned char c) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      return std::string(b);
    };
    for (unsigned c = 0xA0; c < 0x100; ++c) paths.push_back("/x" + escape(c));
    for (unsigned c = 0x80; c < 0xA0; ++c) {
      paths.push_back("/x" + escape(0xC2) + escape(c));  // C1 controls and the CP1252 range
    }
    for (int i = 0; i < 400; ++i) {
      std::string p = "/";
      int len = 1 + rng() % 4;
      for (int k = 0; k < len; ++k) {
        unsigned cp;
        switch (rng() % 4) {
          case 0: cp = 0x20 + rng() % 0x5F; break;
          case 1: cp = 0xA0 + rng() % 0x60; break;
          case 2: cp = 0x152 + rng() % 0x30; break;  // a few CP1252 extras and neighbours
          default: cp = 0x2010 + rng() % 0x30; break;
        }
        if (cp == '%' || cp == '?' || cp == '#' || cp == '/' || cp == '.' || cp == 0x7F) cp = 'a';
        char utf8[4];
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
        if (n == 1) utf8[0] = static_cast<char>(cp);
        if (n == 2) utf8[0] = static_cast<char>(0xC0 | (cp >> 6)), utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
        if (n == 3) {
          utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
          utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        for (size_t j = 0; j < n; ++j) {
          unsigned char b = static_cast<unsigned char>(utf8[j]);
          p += (b >= 0x80 || rng() % 2) ? escape(b) : std::string(1, static_cast<char>(b));
        }
      }
      paths.push_back(p);
    }
    for (unsigned cp = 0x80; cp < 0x180; ++cp) points.push_back(cp);
    points.insert(points.end(), {0x20AC, 0x2019, 0x4E00, 0xFFFD});

    std::string input;
    for (const auto& p : paths) input += "p " + p + "\n";
    for (unsigned cp : points) {
      char b[16];
      std::snprintf(b, sizeof b, "q %04X\n", cp);
      input += b;
    }
    std::string expected = Python(codec, input);
    ASSERT_FALSE(expected.empty()) << "python3 did not run";
    std::istringstream lines(expected);
    void* converter = nullptr;
    CanonicalUrl out;
    std::string line;
    size_t i = 0;
    int failures = 0, accepted = 0;
    for (; std::getline(lines, line); ++i) {
      std::string url, got;
      if (i < paths.size()) {
        url = paths[i];
        got = CanonicalizeUrl(&converter, url.c_str(), 1, &out) == 0 ? Hex(out.full) : "FAIL";
      } else {
        char b[16];
        std::snprintf(b, sizeof b, "?q=%%u%04X", points[i - paths.size()]);
        url = b;
        got = CanonicalizeUrl(&converter, url.c_str(), 1, &out) == 0
                  ? Hex(out.full + out.queryOffset + 2)
                  : "FAIL";
      }
      const std::string& want = line;
      if (got != want && ++failures < 10) ADD_FAILURE() << url << ": " << got << " != " << want;
      accepted += got != "FAIL";
    }
    // Both outcomes occur, so the comparison is not empty on either side.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, static_cast<int>(i) - 20);
    EXPECT_EQ(i, paths.size() + points.size());
    EXPECT_EQ(failures, 0);
    CloseUtf8Converter(&converter);
    SetLocalCodeset("8859-1");
  }

  static std::string dir_;
};
std::string GeneratedLocaleTest::dir_;

TEST_F(GeneratedLocaleTest, Cp1252MatchesPython) { Compare("CP1252", "cp1252"); }
TEST_F(GeneratedLocaleTest, Latin1MatchesPython) { Compare("ISO-8859-1", "latin-1"); }

}  // namespace
