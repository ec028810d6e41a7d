// Certificate lookups against a real directory server: slapd on loopback ports with an mdb
// database, a schema and entries written by the test, and TLS with a CA and server
// certificate made by the openssl command line. ldapsearch with the same filter is the
// oracle for what the directory answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/MissingTool.h"
#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/sso/tests/CertificateUserTestSupport.h"
#include "testkit/SlapdTestSupport.h"

namespace {

using certtest::CertTest;
using certtest::Lookup;

using slapdtest::kSchema;
using slapdtest::kSlapd;
using tidewendtest::FreePort;

// Runs a program with an argument vector; its standard output, and its exit status.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  tidewendtest::Outcome r = tidewendtest::Run(args);
  if (out != nullptr) *out = r.output;
  return r.status;
}

// Writes two LDIF records: a parent role entry cn=<cn>,o=org and, beneath it, the secUser entry
// that holds the certificate DN. The parent comes first because slapadd needs a superior before
// its children, and the blank line after each record ends it. An empty principal leaves the
// principalname attribute out.
std::string User(const std::string& cn, const std::string& rdn, const std::string& certDn,
                 const std::string& principal) {
  std::string text = "dn: cn=" + cn + ",o=org\nobjectClass: organizationalRole\ncn: " + cn +
                     "\n\n";
  text += "dn: " + rdn + ",cn=" + cn + ",o=org\nobjectClass: secUser\n";
  text += "secAuthority: " + rdn.substr(rdn.find('=') + 1) + "\n";
  text += "secCertDN: " + certDn + "\n";
  if (!principal.empty()) text += "principalname: " + principal + "\n";
  return text + "\n";
}

// One directory server for the whole program; the restart test stops and starts it.
struct Directory {
  std::string dir;
  int port = 0;
  int tlsPort = 0;
  pid_t pid = -1;

  // Can be called again after stop(): the ports, configuration and database directory stay the
  // same, so a restarted server answers at the old address with the old data.
  bool start() {
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port) + "/ ldaps://127.0.0.1:" +
                       std::to_string(tlsPort) + "/";
    pid = slapdtest::Start(dir + "/slapd.conf", urls, {port, tlsPort});
    return pid > 0;
  }
  void stop() {
    slapdtest::Stop(pid);
    pid = -1;
  }
};

// Set only as the last step of the suite setup, so null means there is no running server for the
// tests to use.
Directory* g_directory = nullptr;

class SlapdTest : public CertTest {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves g_directory null, and SetUp then reports the missing tool for each
    // test.
    if (access(kSlapd, X_OK) != 0) return;
    char tmpl[] = "/tmp/certslapd.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto* d = new Directory;
    d->dir = tmpl;
    const std::string& dir = d->dir;
    std::filesystem::create_directory(dir + "/db");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any program reads it. The other files below are written the same way.
    std::ofstream(dir + "/sec.schema") << kSchema;

    // A CA, a server certificate it signs for 127.0.0.1, and a second CA that signs nothing.
    std::string ext = dir + "/ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                   "/CN=Test CA"}),
              0);
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   dir + "/other.key", "-out", dir + "/other.pem", "-days", "2", "-subj",
                   "/CN=Other CA"}),
              0);
    ASSERT_EQ(RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}),
              0);
    // The subject alternative names are given with -extfile at signing time, because the request
    // made above does not carry them.
    ASSERT_EQ(RunProgram({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
                   "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem",
                   "-days", "2", "-extfile", ext}),
              0);
    chmod((dir + "/server.key").c_str(), 0600);

    // slapadd and slapd both read this one file, so the entries loaded offline land in the
    // database that the server later opens. The rootdn and rootpw here are the credentials with
    // which SearchDn and the direct LdapLookup call bind.
    std::ofstream(dir + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\n"
        << "include " << dir << "/sec.schema\n"
        << "pidfile " << dir << "/slapd.pid\n"
        << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "TLSCACertificateFile " << dir << "/ca.pem\n"
        << "TLSCertificateFile " << dir << "/server.pem\n"
        << "TLSCertificateKeyFile " << dir << "/server.key\n"
        << "database mdb\nsuffix \"o=org\"\nrootdn \"cn=admin,o=org\"\nrootpw adminpw\n"
        << "directory " << dir << "/db\nmaxsize 1048576\n";
    // The suffix entry must come first, since every later record hangs below o=org. The values are
    // picked to collide if a filter is not escaped: "CN=a*, O=org" read as a wildcard would also
    // match the entry for "CN=ab, O=org".
    std::string data = "dn: o=org\nobjectClass: organization\no: org\n\n";
    data += User("alice", "secAuthority=Default", "CN=alice, O=org", "alice");
    data += User("star", "secAuthority=Default", "CN=a*, O=org", "star");
    data += User("ab", "secAuthority=Default", "CN=ab, O=org", "ab");
    data += User("paren", "secAuthority=Default", "CN=a(b), O=org", "paren");
    data += User("backslash", "secAuthority=Default", "CN=back\\slash, O=org", "backslash");
    data += User("carol", "secAuthority=Default\\, Branch", "CN=Carol\\, Jr., O=org", "carol");
    data += User("twin1", "secAuthority=Default", "CN=twin, O=org", "twin1");
    data += User("twin2", "secAuthority=Default", "CN=twin, O=org", "twin2");
    std::ofstream(dir + "/data.ldif") << data;
    // The database is filled before the server starts, so slapadd has it to itself.
    ASSERT_EQ(RunProgram({"slapadd", "-q", "-f", dir + "/slapd.conf", "-l", dir + "/data.ldif"}), 0);

    d->port = FreePort();
    d->tlsPort = FreePort();
    ASSERT_TRUE(d->start()) << "slapd did not start";
    g_directory = d;
  }
  static void TearDownTestSuite() {
    if (g_directory == nullptr) return;
    // The server is stopped before its directory is removed, so it is not left running on deleted
    // files. The error_code overload keeps a failed removal from throwing.
    g_directory->stop();
    std::error_code ignored;
    std::filesystem::remove_all(g_directory->dir, ignored);
    delete g_directory;
    g_directory = nullptr;
  }
  void SetUp() override {
    if (g_directory == nullptr) QEV_MISSING_TOOL("no slapd");
    CertTest::SetUp();
    // Set after the base SetUp, so that nothing done there can replace the port.
    settings_.ldapPort = g_directory->port;
  }
  void TearDown() override {
    CloseLdapSession();
    CertTest::TearDown();
  }

  // The entry DN that ldapsearch finds with the filter, or "" (first of several).
  static std::string SearchDn(const std::string& filter, int* count) {
    std::string out;
    // Asking for attribute "1.1" returns entries without attributes, and ldif-wrap=no keeps a long
    // DN on one line, so each match can be read from a single "dn: " line. The exit status is not
    // looked at; no output gives a count of 0 and an empty string.
    RunProgram({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
         "ldap://127.0.0.1:" + std::to_string(g_directory->port), "-D", "cn=admin,o=org", "-w",
         "adminpw", "-b", "o=org", filter, "1.1"},
        &out);
    std::string first;
    *count = 0;
    size_t pos = 0;
    while ((pos = out.find("dn: ", pos)) != std::string::npos) {
      size_t end = out.find('\n', pos);
      if (*count == 0) first = out.substr(pos + 4, end - pos - 4);
      ++*count;
      // The next search resumes at the line end, so one entry is not counted twice. If the last
      // line has no newline, end is npos and the next find ends the loop.
      pos = end;
    }
    return first;
  }
};

// The matching entry is secAuthority=Default,cn=alice,o=org. The user name is its principalname,
// while the registry identity is its DN without the first RDN, cn=alice,o=org.
TEST_F(SlapdTest, DirectoryGivesPrincipalAndTheParentOfTheCertificateEntry) {
  Lookup r = Find("CN=alice, O=org");
  EXPECT_EQ(r.rc, 0) << Log();
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.registry, "cn=alice,o=org");
}

TEST_F(SlapdTest, MapNameAndOtherRegistriesNeverReachTheDirectory) {
  // A closed port: any directory traffic would fail the lookup.
  settings_.ldapPort = FreePort();
  LoadMap("\"CN=alice, O=org\" = alice\n<certdn> = <registry>\n");
  Lookup r = Find("CN=alice, O=org");
  EXPECT_EQ(r.rc, 0);
  // The plain name "alice" shows that the map answered, as the directory would have given
  // cn=alice,o=org.
  EXPECT_EQ(r.registry, "alice");
  settings_.authMethod = "Other";
  EXPECT_EQ(Find("CN=ab, O=org").rc, 280);
  EXPECT_FALSE(Logged("LDAP"));
}

TEST_F(SlapdTest, SpecialCharactersInTheDnMatchOnlyThemselves) {
  struct Case {
    const char* dn;
    int rc;
    const char* user;
    const char* registry;
  };
  const Case cases[] = {
      {"CN=a*, O=org", 0, "star", "cn=star,o=org"},
      {"CN=ab, O=org", 0, "ab", "cn=ab,o=org"},
      {"CN=a(b), O=org", 0, "paren", "cn=paren,o=org"},
      {"CN=back\\slash, O=org", 0, "backslash", "cn=backslash,o=org"},
      // The entry's own RDN holds an escaped comma; its parent is still cn=carol.
      {"CN=Carol\\, Jr., O=org", 0, "carol", "cn=carol,o=org"},
      {"CN=*, O=org", 280, "", ""},
      {"CN=a*", 280, "", ""},
  };
  for (const Case& c : cases) {
    Lookup r = Find(c.dn);
    EXPECT_EQ(r.rc, c.rc) << c.dn << "\n" << Log();
    EXPECT_EQ(r.user, c.user) << c.dn;
    EXPECT_EQ(r.registry, c.registry) << c.dn;

    // The oracle: ldapsearch with the same filter finds the same entry.
    char escaped[1024];
    // The filter is built from the escaped value, so "CN=a*, O=org" is compared literally; the
    // same string then goes to both LdapLookup and ldapsearch.
    ASSERT_TRUE(EscapeLdapFilterValue(c.dn, escaped, sizeof escaped));
    std::string filter = std::string("(&(objectclass=secUser)(secCertDN=") + escaped + "))";
    const char* const attributes[] = {"principalname", nullptr};
    char* results[2];
    int entries = 0;
    // Status 0 is expected even for the last two cases, which match nothing; only the entry count
    // and the null results tell them apart from a hit.
    ASSERT_EQ(LdapLookup(&th_, "127.0.0.1", g_directory->port, "cn=admin,o=org", "adminpw",
                         "o=org", filter.c_str(), 2, "", "", attributes, results, &entries),
              0);
    int count = 0;
    std::string oracle = SearchDn(filter, &count);
    EXPECT_EQ(entries, count) << filter;
    // results[1] holds the entry's own DN, not its parent. With no match it is null and is
    // compared as an empty string, which is what SearchDn returns then.
    EXPECT_EQ(results[1] != nullptr ? results[1] : "", oracle) << filter;
    // The caller owns both result strings; free accepts the null ones left when nothing matched.
    std::free(results[0]);
    std::free(results[1]);
  }
}

// Two entries hold CN=twin, O=org, and the lookup must refuse with 280 and empty results instead
// of picking one.
TEST_F(SlapdTest, TwoEntriesWithOneDnAreNoIdentity) {
  Lookup r = Find("CN=twin, O=org");
  EXPECT_EQ(r.rc, 280);
  EXPECT_EQ(r.user, "");
  EXPECT_EQ(r.registry, "");
  EXPECT_TRUE(Logged("More than one LDAP entry holds"));
  // Confirms that the directory really returns both entries, so the 280 above does not come from
  // missing data. The value has no filter special characters and needs no escaping.
  int count = 0;
  SearchDn("(&(objectclass=secUser)(secCertDN=CN=twin, O=org))", &count);
  EXPECT_EQ(count, 2);
}

// The first lookup gets a session going, so that the stop hits one already in use. The failure
// must be 1, not the 280 that means no identity, and the lookup after the restart must recover
// without help from the test.
TEST_F(SlapdTest, ServerRestartFailsOneLookupThenReconnects) {
  ASSERT_EQ(Find("CN=alice, O=org").rc, 0);
  g_directory->stop();
  Lookup r = Find("CN=alice, O=org");
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Logged("API failure occured in LDAP client: "));
  // The server is shared by the whole suite, so it has to be running again when this test ends.
  ASSERT_TRUE(g_directory->start());
  r = Find("CN=alice, O=org");
  EXPECT_EQ(r.rc, 0) << Log();
  EXPECT_EQ(r.registry, "cn=alice,o=org");
}

TEST_F(SlapdTest, TlsSessionChecksTheServerAgainstTheCaFile) {
  settings_.ldapPort = g_directory->tlsPort;
  std::string ca = g_directory->dir + "/ca.pem";
  // settings_ keeps only the pointer, so the string ca must outlive the lookups that use it.
  settings_.sslKeyFile = ca.c_str();
  settings_.sslKeyFilePassword = "unused";
  Lookup r = Find("CN=alice, O=org");
  EXPECT_EQ(r.rc, 0) << Log();
  EXPECT_EQ(r.registry, "cn=alice,o=org");
  // Without closing, the next lookup could go through the session already accepted under the first
  // CA file, and the other CA would never be tried.
  CloseLdapSession();

  std::string other = g_directory->dir + "/other.pem";
  settings_.sslKeyFile = other.c_str();
  EXPECT_EQ(Find("CN=alice, O=org").rc, 1) << "a server the CA file does not vouch for";
  CloseLdapSession();

  // A CA file that cannot be read must fail the lookup, not lead to a connection with an unchecked
  // server.
  settings_.sslKeyFile = "/nonexistent/ca.pem";
  EXPECT_EQ(Find("CN=alice, O=org").rc, 1);
}

}  // namespace
