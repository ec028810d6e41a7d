// Whole flows through the real proxy host with the real plug-in and the real policy store, each
// test with its own servers on free loopback ports: a login session kept under the TLS session,
// a client certificate mapped to its user through a real directory server, a junction to a
// back end, logout, and the expired-password round. libcurl is the client, so that one
// connection (one TLS session) can carry several requests.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "testkit/LoopbackBackend.h"
#include "testkit/MissingTool.h"
#include "testkit/SlapdTestSupport.h"
#include "testkit/TidewendTestSupport.h"
#include "testkit/TlsTestSupport.h"

namespace {

using slapdtest::kSchema;
using slapdtest::kSlapd;
using tidewendtest::FreePort;
using tidewendtest::RunProgram;
using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

struct Reply {
  long status = 0;
  std::string head;
  std::string body;
  long connects = 0;  // new connections this request opened (0: an open one was reused)
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One libcurl handle: its open connection and TLS session carry over between requests.
class Client {
 public:
  Client(std::string ca = "", std::string cert = "", std::string key = "")
      : h_(curl_easy_init()), ca_(std::move(ca)), cert_(std::move(cert)), key_(std::move(key)) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A GET, or a form POST when body is given. Every request names the host "host1".
  Reply Send(const std::string& url, const std::vector<std::string>& headers = {},
             const std::string* body = nullptr) {
    Reply r;
    curl_easy_reset(h_);
    // The scheme's default port, so that the host is "host1" however the server listens.
    const bool tls = url.compare(0, 8, "https://") == 0;
    curl_slist* list = curl_slist_append(nullptr, tls ? "Host: host1:443" : "Host: host1:80");
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.head);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    if (!ca_.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    // The TLS flows run once more with TLS 1.2 as the newest version.
    const char* tlsMax = std::getenv("FLOWS_TLS_MAX");
    if (tlsMax != nullptr && std::string(tlsMax) == "1.2")
      curl_easy_setopt(h_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
    if (!cert_.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT, cert_.c_str());
      curl_easy_setopt(h_, CURLOPT_SSLKEY, key_.c_str());
    }
    if (body != nullptr) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      r.head = std::string("curl: ") + curl_easy_strerror(rc);
      return r;
    }
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.connects);
    return r;
  }
  Reply Post(const std::string& url, const std::string& body,
             const std::vector<std::string>& headers = {}) {
    return Send(url, headers, &body);
  }

 private:
  CURL* h_;
  std::string ca_, cert_, key_;
};

// The value of the first Set-Cookie for name, or "" when there is none.
std::string SetCookie(const Reply& r, const std::string& name) {
  std::string key = "Set-Cookie: " + name + "=";
  size_t at = r.head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.head.substr(at, r.head.find_first_of(";\r\n", at) - at);
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Echoes the request target, the method, the body and one header; counts what reached it.
struct EchoBackend {
  std::atomic<int> hits{0};
  tidewendtest::LoopbackBackend server{[this](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    std::string text = "echo " + req.method + " target=" + req.target + "\n";
    text += "x-test=" + req.get_header_value("X-Test") + "\n";
    text += "body=" + req.body + "\n";
    res.set_content(text, "text/plain");
  }};
};

// slapd on a loopback port with an mdb database of the given entries.
class Directory {
 public:
  bool Start(const std::string& dir, const std::string& schema, const std::string& ldif) {
    std::filesystem::create_directories(dir + "/db");
    WriteFile(dir + "/sec.schema", schema);
    WriteFile(dir + "/slapd.conf",
              "include /etc/ldap/schema/core.schema\ninclude " + dir + "/sec.schema\n"
              "pidfile " + dir + "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
              "database mdb\nsuffix \"o=org\"\nrootdn \"cn=admin,o=org\"\nrootpw adminpw\n"
              "directory " + dir + "/db\nmaxsize 1048576\n");
    WriteFile(dir + "/data.ldif", ldif);
    RunProgram({"slapadd", "-q", "-f", dir + "/slapd.conf", "-l", dir + "/data.ldif"});
    port = FreePort();
    std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    pid_ = slapdtest::Start(dir + "/slapd.conf", url, {port});
    return pid_ > 0;
  }
  ~Directory() { slapdtest::Stop(pid_); }
  int port = 0;

 private:
  pid_t pid_ = -1;
};

const char kPolicy[] = R"(
admin sec_master Admin-pw-1
user alice pw1-Alice
user bob pw2-Bob
user carol pw3-Carol expired
user erin pw5-Erin
user dave pw6-Dave disabled
objectspace /JXproxy
acl root any-other=Tr unauthenticated=Tr
attach /JXproxy root
acl closed any-other=T unauthenticated=T user:alice=Tr user:carol=Tr user:bob=Tr user:erin=Tr
attach /JXproxy/reverse/host1/docs/private closed
acl app any-other=T unauthenticated=T user:alice=Trmx
attach /JXproxy/reverse/host1/app app
acl change any-other=Trm
attach /JXproxy/reverse/host1/docs/chgpwd change
)";

const std::string kLogin = "UserID=alice&Password=pw1-Alice";

tidewendtest::Outcome Zqadmin(std::vector<std::string> words) {
  std::vector<std::string> args = {ZQADMIN_BIN, "-a", "sec_master", "-p", "Admin-pw-1"};
  args.insert(args.end(), words.begin(), words.end());
  return tidewendtest::Run(args, true);
}

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    dir_ = policy_.dir();
    std::filesystem::create_directories(dir_ + "/docs/private");
    std::filesystem::create_directories(dir_ + "/pages");
    WriteFile(dir_ + "/docs/index.html", "public page\n");
    WriteFile(dir_ + "/docs/private/index.html", "private page\n");
    for (const char* page : {"login", "login_error", "logout", "chgpwd", "chgpwd_generic",
                             "chgpwd_old", "chgpwd_new", "chgpwd_verify"})
      WriteFile(dir_ + "/pages/" + page + ".html", std::string(page) + " page\n");
    WriteFile(dir_ + "/usermap.conf", "");
  }
  // What the host logged, for a failing flow.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const char* log : {"/tidewend-error.log", "/tidewend-trace.log"}) {
      std::ifstream in(dir_ + log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() > 20000) text.erase(0, text.size() - 20000);
      std::printf("---- %s\n%s\n", log, text.c_str());
    }
  }
  // The object-space file: the Global section with the login method and the pages, more
  // Global lines, then further sections.
  void Osdef(const std::string& method, const std::string& global = "",
             const std::string& sections = "") {
    const std::string p = dir_ + "/pages/";
    WriteFile(dir_ + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\n"
              "login_method = " + method + "\nform_login_file = " + p + "login.html\n"
              "form_login_errorfile = " + p + "login_error.html\n" + global +
              "[Local: /JXproxy/reverse/host1]\ndomains = host1\n" + sections);
  }
  std::string Base(const std::string& more = "") {
    return "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
           "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + dir_ +
           "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n" + more;
  }
  // Starts tidewend with the plug-in on the base configuration and extra host lines.
  bool Start(Server* s, const std::string& base, const std::string& host = "") {
    WriteFile(dir_ + "/kestraneqevas.conf", base);
    const std::string lib = QEVAUTH_LIB;
    WriteFile(dir_ + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads 4\n" +
              PluginStepLines(lib, dir_) +
              "Pass /docs/* " + dir_ + "/docs/*\n" + host +
              "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\n"
              "Protect * WARDEX\n");
    return s->Start(dir_ + "/kestraneproxy.conf");
  }
  // A CA, a server certificate for 127.0.0.1 and client certificates it signs (subject
  // "/O=Test Org/CN=name"); the host lines that serve TLS with them.
  std::string Certificates(const std::vector<std::string>& clients) {
    auto ossl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      RunProgram(args);
    };
    const std::string d = dir_ + "/tls/";
    std::filesystem::create_directories(d);
    WriteFile(d + "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-days", "2", "-subj", "/CN=Flows CA", "-keyout", d + "ca.key", "-out",
                         d + "ca.pem"});
    ossl(ca);
    std::vector<std::string> who = clients;
    who.insert(who.begin(), "server");
    for (const std::string& name : who) {
      std::vector<std::string> req = {"req"};
      req.insert(req.end(), ec.begin(), ec.end());
      req.insert(req.end(), {"-subj", name == "server" ? "/CN=127.0.0.1" : "/O=Test Org/CN=" + name,
                             "-keyout", d + name + ".key", "-out", d + name + ".csr"});
      ossl(req);
      std::vector<std::string> sign = {"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem",
                                       "-CAkey", d + "ca.key", "-CAcreateserial", "-days", "2",
                                       "-out", d + name + ".pem"};
      if (name == "server") sign.insert(sign.end(), {"-extfile", d + "ext.cnf"});
      ossl(sign);
    }
    return "SSLCertFile " + d + "server.pem\nSSLKeyFile " + d + "server.key\n" +
           (clients.empty() ? "" : "SSLClientCAFile " + d + "ca.pem\n");
  }
  std::string Tls(const std::string& file) const { return dir_ + "/tls/" + file; }
  // The Global lines of the password change form at /docs/chgpwd.
  std::string ChangeForm(const std::string& responseUrl) const {
    const std::string p = dir_ + "/pages/";
    return "form_chgpasswd_submit_url = /docs/chgpwd\nform_chgpasswd_file = " + p +
           "chgpwd.html\nform_chgpasswd_response_url = " + responseUrl + "\n"
           "form_chgpasswd_generic_errorfile = " + p + "chgpwd_generic.html\n"
           "form_chgpasswd_oldpasswd_errorfile = " + p + "chgpwd_old.html\n"
           "form_chgpasswd_newpasswd_errorfile = " + p + "chgpwd_new.html\n"
           "form_chgpasswd_verifypasswd_errorfile = " + p + "chgpwd_verify.html\n";
  }
  // tidewend with the forms login and a lock after `attempts` wrong passwords in a row; the
  // private page's address, or "" when it did not start.
  std::string StartLockingForms(Server* s, int attempts, const std::string& global = "") {
    EXPECT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", std::to_string(attempts)}).status, 0);
    Osdef("forms", global);
    if (!Start(s, Base())) return "";
    return s->url + "/docs/private/index.html";
  }
  std::string Logs() const {
    return tidewendtest::ReadFile(dir_ + "/tidewend-error.log") +
           tidewendtest::ReadFile(dir_ + "/tidewend-trace.log");
  }
  // A form login of alice's (or the body's) on a client of its own: the session cookie's
  // header, or "" when the login made none.
  std::string SignIn(const std::string& page, const std::string& form = kLogin) {
    Client c;
    Reply r = c.Post(page, form, {"Cookie: Wardex-PreLogin=ON"});
    const std::string session = SetCookie(r, "Wardex-Authorization");
    return session.empty() ? "" : "Cookie: Wardex-Authorization=" + session;
  }

  policy_testkit::TempPolicy policy_{kPolicy};
  std::string dir_;
};

TEST_F(Flows, LoginSessionKeptUnderTheTlsSession) {
  Osdef("forms");
  Server s;
  ASSERT_TRUE(Start(&s, Base(), Certificates({}))) << "exit " << s.exitCode;
  ASSERT_EQ(s.url.compare(0, 8, "https://"), 0) << s.url;
  const std::string page = s.url + "/docs/private/index.html";

  Client browser(Tls("ca.pem"));
  Reply r = browser.Send(page);
  EXPECT_TRUE(Has(r.body, "login page")) << r.head << r.body;
  EXPECT_EQ(SetCookie(r, "Wardex-PreLogin"), "ON") << r.head;
  // A login posted from another site carries no mark: the browser keeps it to this one.
  EXPECT_TRUE(Has(r.head, "Set-Cookie: Wardex-PreLogin=ON; path=/; secure; HttpOnly; SameSite=Lax"))
      << r.head;

  r = browser.Post(page, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(r.connects, 0) << "the login must travel on the first TLS session";
  // The session is the TLS session: no session cookie is handed out.
  EXPECT_EQ(SetCookie(r, "Wardex-Authorization"), "") << r.head;

  // Same TLS session, no credentials and no cookie: the page.
  for (int i = 0; i < 2; ++i) {
    r = browser.Send(page);
    EXPECT_EQ(r.connects, 0);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_TRUE(Has(r.body, "private page")) << r.body;
  }

  // Another TLS session is somebody else: the form again.
  Client other(Tls("ca.pem"));
  r = other.Send(page);
  EXPECT_TRUE(Has(r.body, "login page")) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "private page"));

  // A wrong password on a fresh session gets the error page and no session.
  Client wrong(Tls("ca.pem"));
  r = wrong.Post(page, "UserID=alice&Password=nope", {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_TRUE(Has(r.body, "login_error page")) << r.head << r.body;
  r = wrong.Send(page);
  EXPECT_FALSE(Has(r.body, "private page")) << r.body;
}

// One request on a TLS connection of its own, answered up to the close; *resumed says whether
// the session was resumed, *keep (when given) gets the session to resume later.
std::string TlsAsk(int port, const tidewendtls::ClientOptions& o, const std::string& request,
                   bool* resumed = nullptr, SSL_SESSION** keep = nullptr) {
  tidewendtls::Client c(port, 20000, o);
  if (!c.ok() || !c.Send(request)) return "<no TLS session>";
  const std::string r = c.Read();
  if (resumed != nullptr) *resumed = c.resumed();
  if (keep != nullptr) *keep = c.Session();
  return r;
}

// A login kept under the TLS session stays with every resumption of that session, on TLS 1.2
// (by session id or by ticket) and TLS 1.3 alike; a client that resumes its own ticket while
// naming the victim's session id, which TLS 1.2 sends in the clear, is nobody.
TEST_F(Flows, ALoginUnderTheTlsSessionIsKeptByItsResumptionsAndClaimedByNoOtherSession) {
  Osdef("forms");
  Server s;
  ASSERT_TRUE(Start(&s, Base(), Certificates({}))) << "exit " << s.exitCode;
  const std::string page = "GET /docs/private/index.html HTTP/1.1\r\nHost: host1:443\r\nConnection: close\r\n\r\n";
  const std::string login = "POST /docs/private/index.html HTTP/1.1\r\nHost: host1:443\r\n"
                            "Cookie: Wardex-PreLogin=ON\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(kLogin.size()) + "\r\nConnection: close\r\n\r\n" +
                            kLogin;
  struct Case {
    const char* name;
    int maxVersion;
    bool tickets;
  } cases[] = {{"TLS 1.2, session id", TLS1_2_VERSION, false},
               {"TLS 1.2, ticket", TLS1_2_VERSION, true},
               {"TLS 1.3", 0, true}};
  SSL_SESSION* victim = nullptr;
  for (const Case& c : cases) {
    tidewendtls::ClientOptions o;
    o.maxVersion = c.maxVersion;
    o.tickets = c.tickets;
    SSL_SESSION* session = nullptr;
    std::string r = TlsAsk(s.port, o, login, nullptr, &session);
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 302"), 0) << c.name << "\n" << r;
    // Every TLS connection has its session identity, the first one given a ticket too.
    EXPECT_FALSE(Has(r, "Set-Cookie: Wardex-Authorization=")) << c.name << "\n" << r;
    ASSERT_NE(session, nullptr) << c.name;
    o.resume = session;
    for (int i = 0; i < 2; ++i) {
      bool resumed = false;
      r = TlsAsk(s.port, o, page, &resumed);
      EXPECT_TRUE(resumed) << c.name;
      EXPECT_TRUE(Has(r, "private page")) << c.name << "\n" << r;
    }
    if (victim == nullptr) victim = session;
    else SSL_SESSION_free(session);
  }

  // The attacker's own TLS 1.2 session, with a ticket, made to carry the victim's session id.
  unsigned int idLength = 0;
  const unsigned char* id = SSL_SESSION_get_id(victim, &idLength);
  ASSERT_GT(idLength, 0u) << "the victim's session id is on the wire";
  tidewendtls::ClientOptions o;
  o.maxVersion = TLS1_2_VERSION;
  SSL_SESSION* own = nullptr;
  std::string r = TlsAsk(s.port, o, page, nullptr, &own);
  EXPECT_TRUE(Has(r, "login page")) << r;
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(SSL_SESSION_set1_id(own, id, idLength), 1);
  o.resume = own;
  bool resumed = false;
  r = TlsAsk(s.port, o, page, &resumed);
  EXPECT_TRUE(resumed) << "the server took the ticket";
  EXPECT_FALSE(Has(r, "private page")) << r;
  EXPECT_TRUE(Has(r, "login page")) << r;
  SSL_SESSION_free(own);
  SSL_SESSION_free(victim);
}

// Any other form_ssl_security keys the session by a cookie, secure over TLS, whatever the
// TLS session.
TEST_F(Flows, LoginSessionUnderACookieOverTls) {
  Osdef("forms", "form_ssl_security = cookie\n");
  Server s;
  ASSERT_TRUE(Start(&s, Base(), Certificates({}))) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";

  Client browser(Tls("ca.pem"));
  Reply r = browser.Post(page, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  const std::string session = SetCookie(r, "Wardex-Authorization");
  ASSERT_NE(session, "") << r.head;
  const size_t at = r.head.find("Set-Cookie: Wardex-Authorization=");
  EXPECT_TRUE(Has(r.head.substr(at, r.head.find('\n', at) - at), "; secure")) << r.head;

  // The same TLS session without the cookie is nobody; another one with it is the user.
  r = browser.Send(page);
  EXPECT_EQ(r.connects, 0);
  EXPECT_TRUE(Has(r.body, "login page")) << r.head << r.body;
  Client other(Tls("ca.pem"));
  r = other.Send(page, {"Cookie: Wardex-Authorization=" + session});
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "private page")) << r.body;
}

std::string DirectoryUser(const std::string& cn, const std::string& certDn) {
  return "dn: cn=" + cn + ",o=org\nobjectClass: organizationalRole\ncn: " + cn + "\n\n" +
         "dn: secAuthority=Default,cn=" + cn + ",o=org\nobjectClass: secUser\n"
         "secAuthority: Default\nsecCertDN: " + certDn + "\nprincipalname: " + cn + "\n\n";
}

TEST_F(Flows, ClientCertificateMappedThroughTheDirectory) {
  if (access(kSlapd, X_OK) != 0) QEV_MISSING_TOOL("no slapd");
  // The directory entry's parent names the user in the registry.
  ASSERT_EQ(policy_.Build("user cn=dave,o=org unused-Pw9\n"
                          "acl closed user:cn=dave,o=org=Tr\n"),
            "");
  Directory directory;
  ASSERT_TRUE(directory.Start(dir_ + "/ldap", kSchema,
                              "dn: o=org\nobjectClass: organization\no: org\n\n" +
                                  DirectoryUser("dave", "CN=dave,O=Test Org") +
                                  DirectoryUser("erin", "CN=erin,O=Test Org")))
      << "slapd did not start";
  WriteFile(dir_ + "/usermap.conf", "<certdn> = <registry>\n");
  Osdef("certificate", "ldap_user_suffix = o=org\n");
  const std::string ldap = "Tessaly_LDAP_Host 127.0.0.1\nTessaly_LDAP_Port " +
                           std::to_string(directory.port) +
                           "\nTessaly_LDAP_Admin_DN cn=admin,o=org\nTessaly_LDAP_Admin_Password adminpw\n";
  // QEV_Support changes nothing here: a certificate that maps to nobody is nobody.
  std::string base = Base(ldap + "QEV_Support yes\n");
  base.replace(base.find("Tessaly_User_Registry none"), 26, "Tessaly_User_Registry LDAP");
  Server s;
  ASSERT_TRUE(Start(&s, base, Certificates({"dave", "erin", "mallory"}))) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";

  Client dave(Tls("ca.pem"), Tls("dave.pem"), Tls("dave.key"));
  Reply r = dave.Send(page);
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "private page")) << r.body;
  r = dave.Send(page);  // the same TLS session again
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "private page")) << r.body;

  // The directory knows erin, the registry does not: refused, never let in as somebody.
  Client erin(Tls("ca.pem"), Tls("erin.pem"), Tls("erin.key"));
  r = erin.Send(page);
  EXPECT_EQ(r.status, 403) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "private page")) << r.body;
  r = dave.Send(s.url + "/docs/index.html");
  EXPECT_TRUE(Has(r.body, "public page")) << r.body;

  // A certificate the directory does not know, and none at all: no identity.
  std::unique_ptr<Client> strangers[] = {
      std::make_unique<Client>(Tls("ca.pem"), Tls("mallory.pem"), Tls("mallory.key")),
      std::make_unique<Client>(Tls("ca.pem"))};
  for (auto& c : strangers) {
    r = c->Send(page);
    EXPECT_NE(r.status, 200) << r.head << r.body;
    EXPECT_FALSE(Has(r.body, "private page")) << r.body;
    r = c->Send(s.url + "/docs/index.html");
    EXPECT_TRUE(Has(r.body, "public page")) << r.head << r.body;
  }
}

TEST_F(Flows, JunctionCarriesTheRequestToTheBackEndAndTheAnswerBack) {
  EchoBackend backend;
  Osdef("basic", "",
        "[Junction: /app = http://127.0.0.1:" + std::to_string(backend.server.port) + "/base]\n");
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  Client c;

  Reply r = c.Send(s.url + "/app/x/y?q=1");
  EXPECT_EQ(r.status, 401) << r.head << r.body;
  EXPECT_EQ(backend.hits.load(), 0);
  r = c.Send(s.url + "/app/x/y?q=1", {"Authorization: Basic Ym9iOnB3Mi1Cb2I="});  // bob
  EXPECT_EQ(r.status, 403) << r.head << r.body;
  EXPECT_EQ(backend.hits.load(), 0);

  const std::string alice = "Authorization: Basic YWxpY2U6cHcxLUFsaWNl";
  r = c.Send(s.url + "/app/x/./z/../y?q=1", {alice, "X-Test: one"});
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.body, "echo GET target=/base/x/y?q=1\nx-test=one\nbody=\n");
  EXPECT_EQ(backend.hits.load(), 1);

  r = c.Post(s.url + "/app/form", "a=1&b=two", {alice, "Content-Type: text/plain"});
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(r.body, "echo POST target=/base/form\nx-test=\nbody=a=1&b=two\n");
  EXPECT_EQ(backend.hits.load(), 2);
  // The host's own files are still its own.
  r = c.Send(s.url + "/docs/index.html");
  EXPECT_TRUE(Has(r.body, "public page")) << r.body;
  EXPECT_EQ(backend.hits.load(), 2);
}

// With QOSControl yes the plug-in names the user to the host, and the host's access line
// carries it where the common log format has it; a request nobody logged in for has "-".
TEST_F(Flows, TheAccessLineNamesTheAuthenticatedUser) {
  Osdef("forms");
  Server s;
  ASSERT_TRUE(Start(&s, Base(), "QOSControl yes\n")) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";
  Client c;
  Reply r = c.Send(page);
  EXPECT_TRUE(Has(r.body, "login page")) << r.head << r.body;
  r = c.Post(page, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  const std::string session = SetCookie(r, "Wardex-Authorization");
  ASSERT_NE(session, "") << r.head << r.body;
  r = c.Send(page, {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "private page")) << r.head << r.body;
  // The host writes the line before it answers.
  const std::string trace = tidewendtest::ReadFile(dir_ + "/tidewend-trace.log");
  EXPECT_TRUE(Has(trace, "127.0.0.1 - - \"GET /docs/private/index.html\" 200")) << trace;
  EXPECT_TRUE(Has(trace, "127.0.0.1 - alice \"GET /docs/private/index.html\" 200")) << trace;
}

// A full session table: a user's own oldest session gives way first, then the oldest of the
// user who holds more than one; a login that still finds no room is refused with 503 and
// gets no session cookie.
TEST_F(Flows, AFullSessionTableLetsOneUsersSessionsGiveWayAndRefusesWith503) {
  Osdef("forms", "form_ssl_sessions = 2\n");
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";
  auto login = [&](const std::string& form, Reply* r) {
    Client c;
    *r = c.Post(page, form, {"Cookie: Wardex-PreLogin=ON"});
    return SetCookie(*r, "Wardex-Authorization");
  };
  auto serves = [&](const std::string& session) {
    Client c;
    return Has(c.Send(page, {"Cookie: Wardex-Authorization=" + session}).body, "private page");
  };
  Reply r;
  const std::string alice1 = login(kLogin, &r);
  const std::string alice2 = login(kLogin, &r);
  const std::string bob = login("UserID=bob&Password=pw2-Bob", &r);
  ASSERT_NE(bob, "") << r.head << r.body;
  EXPECT_FALSE(serves(alice1));
  EXPECT_TRUE(serves(alice2));
  const std::string alice3 = login(kLogin, &r);
  ASSERT_NE(alice3, "") << r.head << r.body;
  EXPECT_FALSE(serves(alice2));
  EXPECT_TRUE(serves(alice3));
  EXPECT_TRUE(serves(bob));

  // Two users with one session each: no room for a third.
  EXPECT_EQ(login("UserID=erin&Password=pw5-Erin", &r), "");
  EXPECT_EQ(r.status, 503) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "login_error page")) << r.body;
  EXPECT_FALSE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << r.head;
  EXPECT_TRUE(Has(tidewendtest::ReadFile(dir_ + "/tidewend-error.log") +
                      tidewendtest::ReadFile(dir_ + "/tidewend-trace.log"),
                  "Could not create login session for user 'erin'"));
  EXPECT_TRUE(serves(alice3));
  EXPECT_TRUE(serves(bob));
}

// A form login of a disabled account is told so on a page of its own, still refused with 403
// and given no session.
TEST_F(Flows, AFormLoginOfADisabledAccountGetsThePageThatSaysSo) {
  Osdef("forms", "account_locked_errorfile = " LOGIN_PAGES "/account_locked.html\n");
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  Client c;
  Reply r = c.Post(s.url + "/docs/private/index.html", "UserID=dave&Password=pw6-Dave",
                   {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_EQ(r.status, 403) << r.head << r.body;
  EXPECT_TRUE(Has(r.head, "Content-Type: text/html")) << r.head;
  EXPECT_TRUE(Has(r.body, "This account is locked or disabled")) << r.body;
  EXPECT_FALSE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << r.head;
}

TEST_F(Flows, LogoutEndsTheSession) {
  Osdef("forms", "form_logout_url = /docs/logout\nform_logout_file = " + dir_ +
                     "/pages/logout.html\n");
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";
  Client c;
  Reply r = c.Post(page, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  const std::string session = SetCookie(r, "Wardex-Authorization");
  ASSERT_NE(session, "") << r.head << r.body;
  const std::string cookie = "Cookie: Wardex-Authorization=" + session;
  r = c.Send(page, {cookie});
  EXPECT_TRUE(Has(r.body, "private page")) << r.head << r.body;

  r = c.Send(s.url + "/docs/logout", {cookie});
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "logout page")) << r.body;
  EXPECT_TRUE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << r.head;

  // The old cookie names no session any more: the login form comes back.
  r = c.Send(page, {cookie});
  EXPECT_TRUE(Has(r.body, "login page")) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "private page"));
}

TEST_F(Flows, ExpiredPasswordLeadsThroughTheChangeFormToThePage) {
  // The administrator's target, on another host, is used as written.
  Osdef("forms", ChangeForm("http://portal.example/docs/private/index.html"));
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  const std::string page = s.url + "/docs/private/index.html";
  const std::string change = s.url + "/docs/chgpwd";
  Client c;

  Reply r = c.Post(page, "UserID=carol&Password=pw3-Carol", {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_TRUE(Has(r.body, "chgpwd page")) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "private page"));
  std::string session = SetCookie(r, "Wardex-Authorization");
  ASSERT_NE(session, "") << r.head;
  // Asking for the change page is no submission: the blank form, with no message yet.
  r = c.Send(change, {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd page")) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "chgpwd_verify page")) << r.body;
  // A submission with nothing typed is checked like any other.
  r = c.Post(change, "Password=&NewPassword=&VerifyNewPassword=",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd_verify page")) << r.head << r.body;
  // A change whose two new passwords differ changes nothing.
  r = c.Post(change, "Password=pw3-Carol&NewPassword=New-pw4&VerifyNewPassword=New-pw5",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd_verify page")) << r.head << r.body;
  r = c.Post(change, "Password=wrong&NewPassword=New-pw4&VerifyNewPassword=New-pw4",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd_old page")) << r.head << r.body;

  // The store's password rules refuse a short one.
  r = c.Post(change, "Password=pw3-Carol&NewPassword=New-pw4&VerifyNewPassword=New-pw4",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd_new page")) << r.head << r.body;

  r = c.Post(change, "Password=pw3-Carol&NewPassword=Fresh-pw44&VerifyNewPassword=Fresh-pw44",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_TRUE(Has(r.head, "\nLocation: http://portal.example/docs/private/index.html\r")) << r.head;
  std::string renewed = SetCookie(r, "Wardex-Authorization");
  ASSERT_NE(renewed, "") << r.head;
  r = c.Send(page, {"Cookie: Wardex-Authorization=" + renewed});
  EXPECT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_TRUE(Has(r.body, "private page")) << r.body;

  // The store holds the new password, no longer expired; the old one is refused.
  Client later;
  r = later.Post(page, "UserID=carol&Password=pw3-Carol", {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_TRUE(Has(r.body, "login_error page")) << r.head << r.body;
  r = later.Post(page, "UserID=carol&Password=Fresh-pw44", {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "chgpwd page"));
}

// A password set by the administrator ends the form sessions that keep the old one: each gets
// the login form at its next request, a page and its pictures alike, and no check of the old
// password a session keeps counts as a wrong guess, however many sessions there are (more
// than the lockout's limit here). The new password then logs in.
TEST_F(Flows, ANewPasswordEndsTheSessionsThatKeepTheOldOneAndLocksNobodyOut) {
  Server s;
  const std::string page = StartLockingForms(&s, 2);
  ASSERT_NE(page, "") << "exit " << s.exitCode;
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(SignIn(page));
    ASSERT_NE(sessions.back(), "") << i;
  }
  Client c;
  for (const std::string& session : sessions)
    EXPECT_TRUE(Has(c.Send(page, {session}).body, "private page"));

  ASSERT_EQ(Zqadmin({"user", "modify", "alice", "password", "Fresh-pw44"}).status, 0);
  for (const std::string& session : sessions)
    for (int i = 0; i < 2; ++i) {
      Reply r = c.Send(page, {session});
      EXPECT_TRUE(Has(r.body, "login page")) << i << r.head << r.body;
    }
  EXPECT_TRUE(Has(Zqadmin({"user", "show", "alice"}).output, "Account locked: no"));
  EXPECT_TRUE(Has(Logs(), "Login session of user 'alice' ended")) << Logs();
  EXPECT_FALSE(Has(Logs(), "Authentication failed for user 'alice'"));
  const std::string renewed = SignIn(page, "UserID=alice&Password=Fresh-pw44");
  ASSERT_NE(renewed, "");
  EXPECT_TRUE(Has(c.Send(page, {renewed}).body, "private page"));
}

// Wrong passwords sent by anyone lock the account for new logins only: the owner's open
// session goes on. A lock by the administrator ends it.
TEST_F(Flows, AnAutomaticLockoutStopsNewLoginsButNotTheOpenSession) {
  Server s;
  const std::string page = StartLockingForms(&s, 2);
  ASSERT_NE(page, "") << "exit " << s.exitCode;
  const std::string session = SignIn(page);
  ASSERT_NE(session, "");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SignIn(page, "UserID=alice&Password=wrong"), "");
  Client other;
  Reply r = other.Post(page, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_EQ(r.status, 403) << "not locked: " << r.head << r.body;
  ASSERT_TRUE(Has(Zqadmin({"user", "show", "alice"}).output, "Account locked: yes"));
  Client c;
  for (int i = 0; i < 3; ++i) {
    r = c.Send(page, {session});
    EXPECT_EQ(r.status, 200) << i << r.head << r.body;
    EXPECT_TRUE(Has(r.body, "private page")) << i << r.body;
  }
  ASSERT_EQ(Zqadmin({"user", "modify", "alice", "locked", "yes"}).status, 0);
  r = c.Send(page, {session});
  EXPECT_EQ(r.status, 403) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "private page"));
}

// While the sign-in page is out (its Wardex-PreLogin cookie held), only a POST of its form,
// which carries the user field, is a login: a reload, the favicon, Back, a link or another
// form get the login page again, count for nothing, log no failed login and leave the page's
// cookie. A submission with no name is refused but never counted: the sign-in page never says
// the account is locked.
TEST_F(Flows, OnlyTheLoginFormsSubmissionIsALoginAndAnEmptyNameIsNeverLocked) {
  Server s;
  const std::string page =
      StartLockingForms(&s, 2, "account_locked_errorfile = " LOGIN_PAGES "/account_locked.html\n");
  ASSERT_NE(page, "") << "exit " << s.exitCode;
  const std::string preLogin = "Cookie: Wardex-PreLogin=ON";
  const std::string search = "q=news";
  struct Case {
    const char* what;
    std::string url;
    const std::string* body;
  } cases[] = {{"reload", page, nullptr},
               {"favicon", s.url + "/favicon.ico", nullptr},
               {"a link", s.url + "/docs/private/other.html", nullptr},
               {"another form", page, &search}};
  for (const Case& c : cases)
    for (int i = 0; i < 3; ++i) {
      Client client;
      Reply r = client.Send(c.url, {preLogin}, c.body);
      EXPECT_FALSE(Has(r.body, "login_error page")) << c.what << " " << i << r.head << r.body;
      EXPECT_FALSE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << c.what;
      // The page is still out: the form posted from it after these must be a login.
      EXPECT_FALSE(Has(r.head, "Set-Cookie: Wardex-PreLogin=DELETE")) << c.what << r.head;
      if (c.url == page) {
        EXPECT_TRUE(Has(r.body, "login page")) << c.what << r.head << r.body;
      }
    }
  EXPECT_FALSE(Has(Logs(), "Authentication failed for user")) << Logs();

  for (int i = 0; i < 3; ++i) {
    Client client;
    Reply r = client.Post(page, "UserID=&Password=pw1-Alice", {preLogin});
    EXPECT_TRUE(Has(r.body, "login_error page")) << i << r.head << r.body;
    EXPECT_NE(r.status, 403) << i;
    EXPECT_FALSE(Has(r.body, "This account is locked")) << i;
  }
  const std::string session = SignIn(page);
  ASSERT_NE(session, "");
  Client c;
  EXPECT_TRUE(Has(c.Send(page, {session}).body, "private page"));
}

// The sign-in form posted at the password change address by a signed-out user signs in, and
// the change form follows: it is no change submission, whose two new passwords would differ.
TEST_F(Flows, SigningInAtThePasswordChangeAddressShowsTheChangeForm) {
  Osdef("forms", ChangeForm("/docs/private/index.html"));
  Server s;
  ASSERT_TRUE(Start(&s, Base())) << "exit " << s.exitCode;
  const std::string change = s.url + "/docs/chgpwd";
  Client c;
  ASSERT_TRUE(Has(c.Send(change).body, "login page"));
  Reply r = c.Post(change, kLogin, {"Cookie: Wardex-PreLogin=ON"});
  EXPECT_FALSE(Has(r.body, "chgpwd_verify page")) << r.body;
  const std::string session = SetCookie(r, "Wardex-Authorization");
  EXPECT_NE(session, "") << r.head << r.body;
  if (r.status == 302) r = c.Send(change, {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd page")) << r.head << r.body;

  // Signed in, the change form's submission is one.
  r = c.Post(change, "Password=pw1-Alice&NewPassword=Fresh-pw44&VerifyNewPassword=Fresh-pw45",
             {"Cookie: Wardex-Authorization=" + session});
  EXPECT_TRUE(Has(r.body, "chgpwd_verify page")) << r.head << r.body;
}

}  // namespace
