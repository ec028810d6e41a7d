// The login form in a real browser: tidewend with the plug-in and a policy store, and headless
// chromium walking through the form, its reloads, a wrong and a right password, the session
// cookie on a second page, logout, and a sign-in at the password change address
// (login_browser.py). The screenshots stay in the build tree.
// The browser belongs to the installed dependencies, so a missing one fails the test; only
// QEV_NO_BROWSER=1 says that this machine has none and skips it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/MissingTool.h"
#include "platform/policy/policy_testkit.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::Outcome;
using tidewendtest::ReadFile;
using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

// Only open is attached here. The lists closed and change are defined but cover nothing until the
// test attaches them below, once the port is known. In closed, user:alice alone gets r; any-other
// and unauthenticated get T, which is what makes the private pages ask for a login.
const char* kPolicy = R"(
user alice pw1-Alice
objectspace /JXproxy
acl open any-other=Tr unauthenticated=Tr
attach /JXproxy open
acl closed any-other=T unauthenticated=T user:alice=Tr
acl change any-other=Trm unauthenticated=T
)";

// Both arguments go into the HTML unescaped, and title appears twice, as the document title and as
// the heading, so callers must pass text that is already valid markup.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body><h1>" + title + "</h1>\n" + body + "\n</body></html>\n";
}

// The form posts back to the page that was asked for; the plug-in knows it by its cookie.
std::string LoginForm(const std::string& message) {
  // The form has no action attribute, so the browser submits it to the address it is showing. The
  // message stands before the form and may be empty.
  return Page("Log in", message + "<form method=\"post\">\n"
                        "<p><label>User <input type=\"text\" name=\"UserID\"></label></p>\n"
                        "<p><label>Password <input type=\"password\" name=\"Password\"></label></p>\n"
                        "<p><input type=\"submit\" value=\"Log in\"></p>\n</form>");
}

// The order matters: the pages and configuration must exist before the server starts, the port is
// known only after that, and the access lists must be attached before the browser makes its first
// request. Setup steps use ASSERT because nothing after them would mean anything; the checks on
// the results mostly use EXPECT, so that one failure still leaves the other evidence.
TEST(LoginBrowser, FormLoginSessionAndLogoutInChromium) {
  const char* none = std::getenv("QEV_NO_BROWSER");
  if (none != nullptr && std::strcmp(none, "1") == 0) {
    QEV_MISSING_TOOL("QEV_NO_BROWSER=1: this machine has no browser");
  }
  // Declared before the server, so it is destroyed after it: the store and the directory object
  // outlive the process that uses them.
  policy_testkit::TempPolicy policy(kPolicy);
  ASSERT_TRUE(policy.ok()) << policy.error();
  const std::string dir = policy.dir();
  std::filesystem::create_directories(dir + "/docs/private");
  std::filesystem::create_directories(dir + "/pages");
  // No file is written for the logout link. Its address must stay equal to form_logout_url in
  // osdef.conf.
  const std::string links =
      "<p><a href=\"/docs/private/second.html\">Second page</a> "
      "<a href=\"/docs/private/logout\">Log out</a></p>";
  WriteFile(dir + "/docs/private/index.html", Page("Private page", "<p>Only alice.</p>" + links));
  WriteFile(dir + "/docs/private/second.html", Page("Second page", "<p>Still alice.</p>" + links));
  WriteFile(dir + "/pages/login.html", LoginForm(""));
  WriteFile(dir + "/pages/login_error.html",
            LoginForm("<p id=\"message\">The user name or password is wrong.</p>\n"));
  WriteFile(dir + "/pages/logout.html", Page("Logged out", "<p>Your session has ended.</p>"));
  const std::pair<const char*, const char*> changePages[] = {
      {"chgpwd", ""},
      {"chgpwd_generic", "The password was not changed."},
      {"chgpwd_old", "The old password is wrong."},
      {"chgpwd_new", "The new password is not allowed."},
      {"chgpwd_verify", "The two new passwords differ."}};
  // An empty text leaves the message paragraph out: chgpwd has "" and shows the bare form, while
  // chgpwd_old shows "The old password is wrong." above the same form.
  for (const auto& page : changePages)
    WriteFile(dir + "/pages/" + page.first + ".html",
              Page("Change password",
                   (page.second[0] ? "<p id=\"message\">" + std::string(page.second) + "</p>\n"
                                   : std::string()) +
                       "<form method=\"post\">\n"
                       "<p><label>Old <input type=\"password\" name=\"Password\"></label></p>\n"
                       "<p><label>New <input type=\"password\" name=\"NewPassword\"></label></p>\n"
                       "<p><label>Again <input type=\"password\" name=\"VerifyNewPassword\">"
                       "</label></p>\n<p><input type=\"submit\" value=\"Change\"></p>\n</form>"));
  WriteFile(dir + "/usermap.conf", "");
  // The branch root and the reverse part give the start of the object names attached later,
  // /JXproxy/reverse/. The change address /docs/chgpwd lies outside /docs/private, so it can carry
  // an access list of its own.
  WriteFile(dir + "/osdef.conf",
            "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
            "objectspace_branch_forward = forward/\nlogin_method = forms\n"
            "form_type = text/html\n"
            "form_login_file = " + dir + "/pages/login.html\n"
            "form_login_errorfile = " + dir + "/pages/login_error.html\n"
            "form_logout_url = /docs/private/logout\n"
            "form_logout_file = " + dir + "/pages/logout.html\n"
            "form_chgpasswd_submit_url = /docs/chgpwd\n"
            "form_chgpasswd_file = " + dir + "/pages/chgpwd.html\n"
            "form_chgpasswd_response_url = /docs/private/index.html\n"
            "form_chgpasswd_generic_errorfile = " + dir + "/pages/chgpwd_generic.html\n"
            "form_chgpasswd_oldpasswd_errorfile = " + dir + "/pages/chgpwd_old.html\n"
            "form_chgpasswd_newpasswd_errorfile = " + dir + "/pages/chgpwd_new.html\n"
            "form_chgpasswd_verifypasswd_errorfile = " + dir + "/pages/chgpwd_verify.html\n"
            "reverse_dns_lookup = no\n[Local]\ndomains = 127.0.0.1\n");
  // Tessaly_SSL_File names the configuration of the temporary store, the same store that
  // policy.Build changes while the server runs.
  WriteFile(dir + "/kestraneqevas.conf",
            "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
            "Tessaly_SSL_File " + policy.cfgFile() + "\nObjectSpace_File " + dir +
            "/osdef.conf\nUserMap_File " + dir + "/usermap.conf\n");
  const std::string lib = QEVAUTH_LIB;
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the number is read
  // from s.port after the start.
  WriteFile(dir + "/kestraneproxy.conf",
            "Port 0\nBindAddress 127.0.0.1\nMaxActiveThreads 8\n"
            "TraceLog " + dir + "/trace.log\nErrorLog " + dir + "/error.log\n" +
            PluginStepLines(lib, dir) +
            "Datamorph " + lib +
                ":Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError\n"
            "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n"
            "Pass /docs/* " + dir + "/docs/*\nAddType .html text/html\n");

  Server s;
  ASSERT_TRUE(s.Start(dir + "/kestraneproxy.conf")) << "exit " << s.exitCode;
  // The protected objects name the host with its port, known only now.
  const std::string host = "/JXproxy/reverse/127.0.0.1:" + std::to_string(s.port);
  ASSERT_EQ(policy.Build("attach " + host + "/docs/private closed\nattach " + host +
                         "/docs/chgpwd change"),
            "");

  const std::string shots = BROWSER_SCREENSHOTS;
  // Screenshots left by an earlier run would otherwise satisfy the PNG checks below.
  std::filesystem::remove_all(shots);
  // Debian's own python3, the one python3-selenium is installed for.
  Outcome r = tidewendtest::Run({"/usr/bin/python3", BROWSER_SCRIPT, s.url, shots, "alice", "pw1-Alice"},
                                /*withErrors=*/true);
  ASSERT_NE(r.status, 2) << "the browser test needs chromium, chromium-driver and python3-selenium "
                            "(scripts/install-deps); set QEV_NO_BROWSER=1 only on a machine "
                            "without a browser\n"
                         << r.output;
  // Not fatal, so the screenshots are still checked and the trace is still copied when the script
  // fails. The streamed text, the log tail included, is evaluated only on failure.
  EXPECT_EQ(r.status, 0) << r.output << "\n--- trace log (tail):\n"
                         << [&] {
                              std::string t = ReadFile(dir + "/trace.log");
                              // At most the last 6000 bytes: a log of 10000 is shown from offset
                              // 4000, a shorter one whole.
                              return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
                            }();
  // One screenshot for each step, each a PNG.
  const char* steps[] = {"01-login-form",       "02-login-form-reloaded",
                         "03-wrong-password",   "04-private-page",
                         "05-second-page",      "06-logged-out",
                         "07-login-form-again", "08-login-form-at-change-address",
                         "09-change-form"};
  for (const char* step : steps) {
    std::string png = ReadFile(shots + "/" + step + ".png");
    // Compares the eight-byte PNG signature. An empty or truncated file fails the check without an
    // exception, since position 0 is valid in any string.
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << step;
  }
  // The password never reaches the host's logs, which stay beside the screenshots.
  const std::string trace = ReadFile(dir + "/trace.log");
  EXPECT_EQ(trace.find("pw1-Alice"), std::string::npos);
  // Written after the non-fatal checks, so the copy is there for a failed run too, unless an
  // ASSERT ended the test earlier.
  WriteFile(shots + "/trace.log", trace);
}

}  // namespace
