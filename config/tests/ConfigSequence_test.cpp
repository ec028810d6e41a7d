// The whole configuration tool on loopback: a bare proxy installation and a policy store made
// here, zqqltcfg -s configures them, the proxy starts through its service and protects its pages
// with the plug-in, and zqqltcfg -u takes it all out again. Then every external program fails
// in turn, and each failed run must leave the installation byte for byte as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/policy/policy_store.h"
#include "platform/policy/policy_testkit.h"
#include "platform/win/kwin_service.h"
#include "qev_auth/plugin/tests/ProcessTestSupport.h"

namespace fs = std::filesystem;

namespace {

const char* const kAdminPassword = "Adm1n-pw#x";  // a "#" the settings files must carry

using tidewendtest::FreePort;
using tidewendtest::Outcome;
using tidewendtest::ReadFile;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    tidewendtest::WriteFile(path, text);
    ::chmod(path.c_str(), mode);
}

// Runs a program with its output and errors captured and standard input closed.
Outcome RunProgram(const std::vector<std::string>& args) { return tidewendtest::Run(args, true); }

// Every file below the folder (its bytes, or a link's target), but the logs and the service
// state, which belong to the running programs.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().string().substr(root.size());
        if (rel.find(".state") != std::string::npos || rel.rfind("/proxy/logs", 0) == 0 ||
            rel == "/qlt/etc/config.log" || rel.rfind("/store", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = ReadFile(it->path().string());
        else if (it->is_directory()) out[rel + "/"] = "";
    }
    return out;
}

std::string Diff(const std::map<std::string, std::string>& a,
                 const std::map<std::string, std::string>& b) {
    std::string d;
    for (const auto& e : a) {
        auto f = b.find(e.first);
        if (f == b.end()) d += "gone: " + e.first + "\n";
        else if (f->second != e.second) d += "changed: " + e.first + "\n";
    }
    for (const auto& e : b) {
        if (!a.count(e.first)) d += "added: " + e.first + "\n";
    }
    return d;
}

class ConfigSystem : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqqltcfg-system-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        port_ = std::to_string(FreePort());
        for (const char* d : {"/qlt/etc", "/qlt/bin", "/qlt/lib", "/zq/bin", "/zq/sbin",
                              "/proxy/etc/en_US", "/proxy/cgi-bin", "/proxy/docs/Docs",
                              "/proxy/docs/private", "/proxy/docs/icons", "/proxy/logs", "/windows", "/store"}) {
            fs::create_directories(dir_ + d);
        }
        setenv("KESTRANE_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
        setenv("KESTRANE_WINDIR", (dir_ + "/windows").c_str(), 1);
        setenv("KESTRANE_POLICY_STORE", (dir_ + "/store/policy.db").c_str(), 1);
        setenv("NLSPATH", "/nonexistent/%N", 1);

        // The plug-in's installation: its library and programs, and its templates.
        fs::create_symlink(QEVAUTH_LIB, dir_ + "/qlt/lib/libQEVAUTH.so");
        Program("qlt/bin/qltconfigutil", QLTCONFIGUTIL_BIN);
        Program("qlt/bin/qevosm", QEVOSM_BIN);
        Program("qlt/bin/dirquery", DIRQUERY_BIN);
        Program("qlt/bin/xdomkeygen", XDOMKEYGEN_BIN);
        Program("zq/bin/bindsetup", BINDSETUP_BIN);
        Program("zq/bin/zqadmin", ZQADMIN_BIN);
        Program("zq/sbin/gridtool", GRIDTOOL_BIN);
        Program("proxy/tidewend", TIDEWEND_BIN);
        for (const char* t : {"kestraneqevas.conf.template", "osdef.conf.template",
                              "usermap.conf.template", "kestraneorvas.conf.template"}) {
            std::string text = ReadFile(std::string(TEMPLATE_DIR) + "/" + t);
            for (size_t at; (at = text.find("@QLTCONFDIR@")) != std::string::npos;) {
                text.replace(at, 12, dir_ + "/qlt/etc");
            }
            WriteFile(dir_ + "/qlt/etc/" + t, text);
        }

        // A bare proxy: a stock configuration with its commented Protection section, and the
        // same under en_US.
        std::string p = dir_ + "/proxy";
        std::string conf = "# Kestrane Tidewend configuration\nPort " + port_ +
                           "\nBindAddress 127.0.0.1\nMaxActiveThreads 8\n"
                           "TraceLog " + p + "/logs/trace.log\nErrorLog " + p + "/logs/error.log\n"
                           "\n# Protection\n#   Protection blocks name who may see what.\n\n"
                           "Exec /cgi-bin/* " + p + "/cgi-bin/*\nPass /* " + p + "/docs/*\n"
                           "AddType .html text/html\n";
        WriteFile(p + "/etc/kestraneproxy.conf", conf);
        WriteFile(p + "/etc/en_US/kestraneproxy.conf", conf);
        WriteFile(p + "/docs/index.html", "the front page\n");
        WriteFile(p + "/docs/Docs/public.html", "a public page\n");
        WriteFile(p + "/docs/private/secret.html", "the private page\n");
        WriteFile(p + "/docs/icons/blank.gif", "GIF89a");

        std::string reg = "REGEDIT4\n";
        auto key = [&](const std::string& k, const std::string& values) {
            reg += "\n[HKEY_LOCAL_MACHINE\\" + k + "]\n" + values;
        };
        key("SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite", "\"Path\"=\"" + dir_ + "/qlt\"\n");
        key("SOFTWARE\\Bellrith Inc.\\Tessaly Base",
            "\"Version\"=\"3.8.0\"\n\"Path\"=\"" + dir_ + "/zq\"\n");
        key("SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion",
            "\"MajorVersion\"=dword:00000004\n\"MinorVersion\"=dword:00000000\n");
        key("SOFTWARE\\Kestrane\\Kestrane Tidewend\\4.0", "\"ETCpath\"=\"" + p + "/etc\"\n");
        key("SOFTWARE\\Kestrane\\Kestrane Tidewend\\4.0\\Directories",
            "\"CGI Bin Scripts\"=\"" + p + "/cgi-bin\"\n\"Main Directory\"=\"" + p + "/docs\"\n");
        key("SYSTEM\\CurrentControlSet\\Services\\Kestrane Tidewend",
            "\"DisplayName\"=\"Kestrane Tidewend\"\n\"ImagePath\"=\"" + p + "/tidewend\"\n");
        WriteFile(dir_ + "/registry.reg", reg);

        std::string built = policy_testkit::BuildStore(
            dir_ + "/store/policy.db",
            // A quick hash: the tools check the administrator on every call.
            std::string("setting password-hash sha512\nadmin sec_master ") + kAdminPassword +
                "\ngroup SecurityGroup\n");
        ASSERT_EQ(built, "");
    }

    void TearDown() override {
        StopProxy();
        std::error_code ec;
        if (!getenv("KEEP_TEST_DIR")) fs::remove_all(dir_, ec);
        for (const char* v : {"KESTRANE_REGISTRY", "KESTRANE_WINDIR", "KESTRANE_POLICY_STORE"}) {
            unsetenv(v);
        }
    }

    // The proxy must not outlive the test: stopped through its service, and should that fail,
    // its process group (the one the service record names) ended directly.
    void StopProxy() {
        KwinStopService("Kestrane Tidewend");
        if (KwinWaitServiceState("Kestrane Tidewend", KWIN_SERVICE_STOPPED, 20000) == KWIN_OK) return;
        std::error_code ec;
        for (fs::directory_iterator it(dir_ + "/registry.reg.state", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::istringstream record(ReadFile(it->path().string()));
            std::string state;
            int pid = 0;
            if (record >> state >> pid && pid > 1) ::kill(-pid, SIGKILL);
        }
    }

    // A program of the installation: a link to the built one.
    void Program(const std::string& rel, const std::string& real) {
        std::string path = dir_ + "/" + rel;
        fs::remove(path);
        fs::create_symlink(real, path);
        real_[rel] = real;
    }
    // The program fails (status 3) when its arguments hold the word; always for "".
    void Failing(const std::string& rel, const std::string& word) {
        std::string path = dir_ + "/" + rel;
        fs::remove(path);
        std::string script = "#!/bin/sh\n";
        if (word.empty()) {
            script += "exit 3\n";
        } else {
            script += "for a in \"$@\"; do [ \"$a\" = '" + word + "' ] && exit 3; done\n"
                      "exec '" + real_[rel] + "' \"$@\"\n";
        }
        WriteFile(path, script, 0755);
    }

    Outcome Zqqltcfg(std::vector<std::string> extra) {
        std::vector<std::string> args = {ZQQLTCFG_BIN, "-s", "-a", "sec_master", "-p",
                                         kAdminPassword, "-hostname", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(args);
    }

    Outcome Curl(const std::string& path, const std::string& credentials = "") {
        std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "20", "--noproxy", "*"};
        if (!credentials.empty()) {
            args.push_back("-u");
            args.push_back(credentials);
        }
        args.push_back("http://127.0.0.1:" + port_ + path);
        return RunProgram(args);
    }
    static int Status(const Outcome& r) {
        size_t sp = r.output.find(' ');
        return sp == std::string::npos ? 0 : std::atoi(r.output.c_str() + sp + 1);
    }

    bool Registered() {
        Outcome r = RunProgram({ZQADMIN_BIN, "-a", "sec_master", "-p", kAdminPassword, "user", "list",
                            "JXproxy*"});
        return r.output.find("JXproxy/127.0.0.1") != std::string::npos;
    }

    std::string dir_, port_;
    std::map<std::string, std::string> real_;
};

TEST_F(ConfigSystem, ConfiguresTheProxyThenTakesItAllOutAgain) {
    const auto before = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    ASSERT_EQ(r.status, 0) << r.output << ReadFile(dir_ + "/qlt/etc/config.log");
    EXPECT_NE(r.output.find("Configuration Completed."), std::string::npos) << r.output;
    // The log shows the commands, never a password.
    std::string log = ReadFile(dir_ + "/qlt/etc/config.log");
    EXPECT_NE(log.find("bindsetup"), std::string::npos);
    EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/qlt/etc/osdef.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The proxy serves through the plug-in: the public area is open, the rest asks for a login.
    Outcome page = Curl("/Docs/public.html");
    EXPECT_EQ(Status(page), 200) << page.output;
    EXPECT_NE(page.output.find("a public page"), std::string::npos);
    page = Curl("/private/secret.html");
    EXPECT_EQ(Status(page), 401) << page.output;
    EXPECT_NE(page.output.find("WWW-Authenticate: Basic"), std::string::npos) << page.output;
    EXPECT_EQ(page.output.find("the private page"), std::string::npos);
    page = Curl("/private/secret.html", std::string("sec_master:") + kAdminPassword);
    EXPECT_EQ(Status(page), 200) << page.output;
    EXPECT_NE(page.output.find("the private page"), std::string::npos);
    EXPECT_TRUE(Registered());

    // A second configure run is refused before anything changes, and the proxy keeps serving.
    const auto configured = Snapshot(dir_);
    r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Plugin is already configured"), std::string::npos) << r.output;
    EXPECT_EQ(Diff(configured, Snapshot(dir_)), "");
    EXPECT_EQ(Status(Curl("/private/secret.html")), 401);

    r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Configuration Completed"), std::string::npos);
    EXPECT_FALSE(Registered());
    const auto after = Snapshot(dir_);
    // Every file that was there is as it was; what stays is the plug-in's own configured
    // settings, the CGI's configuration and the proxy files' first backups.
    std::string diff = Diff(before, after);
    std::set<std::string> kept = {
        "added: /proxy/etc/en_US/kestraneproxy.conf.qlt\n",
        "added: /proxy/etc/kestraneproxy.conf.qlt\n",
        "added: /qlt/etc/kestraneqevas.conf\n",
        "added: /qlt/etc/osdef.conf\n",
        "added: /qlt/etc/usermap.conf\n",
        "added: /qlt/etc/qltzqazn.conf\n",
        "added: /qlt/etc/roded.keys\n",
        "added: /windows/dirquery.cfg\n",
    };
    std::istringstream lines(diff);
    std::string line, unexpected;
    while (std::getline(lines, line)) {
        if (!kept.count(line + "\n")) unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "");
    EXPECT_FALSE(fs::exists(dir_ + "/proxy/cgi-bin/dirquery"));
    // The proxy runs again without the plug-in.
    EXPECT_EQ(Status(Curl("/private/secret.html")), 200);
}

struct FailingStep {
    const char* name;
    const char* program;  // "" for the CGI program missing from the installation
    const char* word;     // "" fails every call
    const char* message;
};

const FailingStep kFailingSteps[] = {
    {"RegistryType", "zq/bin/zqadmin", "configuration", "The command failed"},
    {"Registration", "zq/bin/bindsetup", "", "bindsetup command failed"},
    {"RegistryGroup", "zq/bin/zqadmin", "SecurityGroup", "The command failed"},
    {"BaseKeys", "qlt/bin/qltconfigutil", "Tessaly_DB_Mode", "The command failed"},
    {"ProxyFiles", "qlt/bin/qltconfigutil", "Exec", "The command failed"},
    {"CgiCopy", "", "", "Unable to copy the dirquery file"},
    {"ObjectSpaceDefinitions", "qlt/bin/qltconfigutil", "query_command", "The command failed"},
    {"ObjectSpace", "zq/bin/zqadmin", "objectspace", "Unable to create Object Space"},
    {"InitialAcl", "zq/bin/zqadmin", "attach", "Unable to attach ACL"},
    {"KeyFile", "qlt/bin/xdomkeygen", "", "Cookie creation failed"},
    {"ProxyStart", "proxy/tidewend", "", "Unable to start KVT"},
    {"ObjectSpaceManager", "qlt/bin/qevosm", "", "while attempting to run qevosm"},
    {"FinalAcls", "zq/bin/zqadmin", "default-JXproxy", "Unable to create ACL"},
    {"SecondPass", "qlt/bin/qltconfigutil", "query_interval", "The command failed"},
};

void PrintTo(const FailingStep& s, std::ostream* os) { *os << s.name; }

class ConfigFailure : public ConfigSystem, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(ConfigFailure, LeavesEveryFileAsItWasAndTheServerUnregistered) {
    const FailingStep& c = GetParam();
    if (*c.program) Failing(c.program, c.word);
    else fs::remove(dir_ + "/qlt/bin/dirquery");
    const auto start = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Configuration Failed."), std::string::npos) << r.output;
    EXPECT_EQ(Diff(start, Snapshot(dir_)), "") << r.output;
    EXPECT_FALSE(Registered());
    StopProxy();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ConfigFailure, ::testing::ValuesIn(kFailingSteps),
                         [](const ::testing::TestParamInfo<FailingStep>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
