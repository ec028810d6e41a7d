// The indexed section lookup against the rule it replaces: Local when its domains match the
// host, else the first Remote section in file order whose domains match, else Global; then
// the first junction of that server, in attachment order, whose path covers the request path.
#include "qev_auth/plugin/settings/WardexOSIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

// The junction rule as it reads: "/" added to both paths where missing, a "*" path covers
// what begins with its stem, an empty path covers all, the query is no part of the path.
bool LinearJunctionMatches(const std::string& junction, std::string request) {
  request = request.substr(0, request.find('?'));
  if (junction.empty()) return true;
  if (junction.back() == '*') {
    const std::string stem = junction.substr(0, junction.size() - 1);
    return request.compare(0, stem.size(), stem) == 0;
  }
  std::string j = junction, r = request;
  if (j.back() != '/') j += '/';
  if (r.empty() || r.back() != '/') r += '/';
  return r.compare(0, j.size(), j) == 0;
}

const WardexOSVals* LinearLookup(const WardexOSCfgCls& cfg, const char* host, const char* path) {
  const WardexOSVals* server = nullptr;
  if (cfg.localSection()->matchesDomain(host)) server = cfg.localSection();
  for (int i = 0; server == nullptr && i < cfg.remoteSections().count(); ++i) {
    auto* remote = static_cast<const WardexOSVals*>(cfg.remoteSections().get(i));
    if (remote->matchesDomain(host)) server = remote;
  }
  if (server == nullptr) server = cfg.globalSection();
  for (int i = 0; i < server->children.count(); ++i) {
    auto* junction = static_cast<const WardexOSVals*>(server->children.get(i));
    if (LinearJunctionMatches(junction->getPath(nullptr, 0), path)) return junction;
  }
  return server;
}

class OSIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWardexResolver(&kResolver);
    char tmpl[] = "/tmp/osindex_test_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    NewRequest();
    SetWardexResolver(nullptr);
    std::remove(path_.c_str());
  }
  int Read(WardexOSCfgCls& cfg, const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    NewRequest();
    return cfg.readConfigFile(nullptr, path_.c_str());
  }
  void NewRequest() {
    std::free(th.ownedStrings[0]);
    th.ownedStrings[0] = nullptr;
    th.cachedSection = nullptr;
  }
  // The section of a fresh request, named "host" or "host:path".
  std::string Answer(WardexOSCfgCls& cfg, const std::string& url) {
    NewRequest();
    const WardexOSVals* s = cfg.findSection(&th, url.c_str(), nullptr);
    if (s == nullptr) return "(null)";
    std::string name = s->getHost(nullptr, 0);
    if (s->getPath(nullptr, 0)[0] != '\0') name += std::string(":") + s->getPath(nullptr, 0);
    return name;
  }

  ThreadHandle th;
  std::string path_;
};

TEST_F(OSIndexTest, PrecedenceAndTiesFollowFileAndAttachmentOrder) {
  // Enough junctions under Local for them to be indexed.
  std::string text =
      "[Global]\n"
      "[Local: www]\ndomains = www.example.org both.example.org\n"
      "[Remote: wild]\ndomains = *.example.org\n"
      "[Remote: exact]\ndomains = exact.example.org both.example.org\n"
      "[Remote: pre]\ndomains = pre*\n"
      "[Remote: mid]\ndomains = m*d.example.net\n"
      "[Junction: /app*]\n[Junction: /app/x]\n"
      "[Junction: /b/c]\n[Junction: /b*]\n"
      "[Junction: /d]\n[Junction: www:/d]\n"
      "[Junction: /e/]\n[Junction: /f]\n[Junction: /g/*]\n[Junction: /]\n"
      "[Remote: any]\ndomains = *\n";
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, text), kOSCfgOk);
  ASSERT_GE(cfg.localSection()->children.count(), kOSJunctionIndexMin);
  const struct {
    const char* url;
    const char* section;
  } cases[] = {
      {"http://exact.example.org/x", "wild"},     // an earlier wildcard beats a later name
      {"http://both.example.org/x", "www:/"},     // Local before any Remote
      {"http://EXACT.example.org/x", "wild"},
      {"http://prefix.example.net/x", "pre"},
      {"http://mud.example.net/", "mid"},
      {"http://md.example.net/", "mid"},
      {"http://mdx.example.net/", "any"},         // only the last Remote covers every host
      {"http://www.example.org/app/x/y", "www:/app*"},  // first attached, not longest
      {"http://www.example.org/apple", "www:/app*"},
      {"http://www.example.org/b/c", "www:/b/c"},
      {"http://www.example.org/b/cd", "www:/b*"},
      {"http://www.example.org/d/", "www:/d"},
      {"http://www.example.org/e", "www:/e"},
      {"http://www.example.org/f?to=/app", "www:/f"},  // the query is no part of the path
      {"http://www.example.org/fx", "www:/"},
      {"http://www.example.org/g", "www:/"},      // "/g/*" wants the "/" after /g
      {"http://www.example.org/g/", "www:/g/*"},
      {"http://www.example.org/", "www:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(cfg, c.url), c.section) << c.url;
}

// A generated table with shared hosts, overlapping patterns of every shape, duplicate and
// nested junction paths, and servers with short (walked) and long (indexed) junction lists.
TEST_F(OSIndexTest, IndexedLookupsAnswerAsTheLinearRule) {
  std::mt19937 rng(20261215);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* segments[] = {"a", "ab", "app", "b", "x"};
  auto randomPath = [&](int maxDepth) {
    std::string p;
    int depth = pick(maxDepth + 1);
    for (int d = 0; d < depth; ++d) p += std::string("/") + segments[pick(5)];
    return p;
  };
  std::string text = "[Global]\n[Local: www]\ndomains = www.example.org *.local.example.org\n";
  const int kRemotes = 60;
  for (int r = 0; r < kRemotes; ++r) {
    const std::string h = "h" + std::to_string(pick(10));
    const std::string patterns[] = {
        h + ".example.org", "*.example.org", "*.z" + std::to_string(pick(3)) + ".example.org",
        h + "*", "h*.example.org", "*." + h + ".example.org", "H" + h.substr(1) + ".Example.ORG",
        h + ".example.org:8080", "*ple.org*", "*" + h + "*", "**." + h + ".net",
        h + ".example.org**"};
    std::string domains;
    int count = 1 + pick(3);
    for (int k = 0; k < count; ++k) {
      // The catch-all patterns only now and then, or they would answer every host.
      int which = pick(12);
      if ((which == 1 || which == 9) && pick(8) != 0) which = 0;
      domains += patterns[which] + " ";
    }
    text += "[Remote: " + h + "]\ndomains = " + domains + "\n";
  }
  for (int j = 0; j < 500; ++j) {
    std::string host = pick(3) == 0 ? "www" : "h" + std::to_string(pick(10));
    std::string p = randomPath(3);
    switch (pick(8)) {
      case 0: p += "*"; break;
      case 1: p += "/"; break;
      case 2: p = pick(4) == 0 ? "/" : (pick(2) ? "*" : p); break;
      default: break;
    }
    if (p.empty()) p = "/" + std::string(segments[pick(5)]);
    text += (pick(4) == 0 && host == "www") ? "[Junction: " + p + "]\n"
                                            : "[Junction: " + host + ":" + p + "]\n";
  }
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, text), kOSCfgOk);
  ASSERT_GE(cfg.localSection()->children.count(), kOSJunctionIndexMin);

  const std::string hosts[] = {"www.example.org", "a.local.example.org", "h3.example.org",
                               "H7.EXAMPLE.ORG", "h1", "h12", "x.z1.example.org",
                               "h4.example.org:8080", "h4.example.org:443", "apple.org",
                               "q.h5.net", "h9.example.org.evil", "unknown.test", "mh2m",
                               "proxy.example.org:8443", "a.h6.example.org"};
  int junctionAnswers = 0, serverAnswers = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string path = randomPath(4);
    if (pick(3) == 0) path += "/";
    if (pick(6) == 0) path += "?next=/app/x";
    if (path.empty() || path[0] != '/') path = "/" + path;
    const std::string url = "http://" + hosts[pick(16)] + path;
    char host[1024], splitPath[1024];
    ASSERT_EQ(SplitUrl(&th, url.c_str(), host, sizeof host, splitPath, sizeof splitPath), 0);
    const WardexOSVals* want = LinearLookup(cfg, host, splitPath);
    NewRequest();
    const WardexOSVals* got = cfg.findSection(&th, url.c_str(), nullptr);
    ASSERT_EQ(got, want) << url << " gave " << got->getHost(nullptr, 0) << ":"
                         << got->getPath(nullptr, 0) << ", the rule " << want->getHost(nullptr, 0)
                         << ":" << want->getPath(nullptr, 0);
    (want->getPath(nullptr, 0)[0] != '\0' ? junctionAnswers : serverAnswers)++;
  }
  // The table is only a test if both kinds of answer come up often.
  EXPECT_GT(junctionAnswers, 1000);
  EXPECT_GT(serverAnswers, 300);
}

}  // namespace
