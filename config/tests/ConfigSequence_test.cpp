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
#include "testkit/ProcessTestSupport.h"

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

// A program started with the text on its standard input, its output and errors captured.
struct Started {
    pid_t pid = -1;
    int out = -1;
};
Started Start(const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Started s;
    int out[2], in[2];
    if (pipe(out) != 0) return s;
    if (pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        return s;
    }
    s.pid = fork();
    if (s.pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        dup2(in[0], 0);
        for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    // A short text: it fits the pipe, so this cannot wait for the program.
    signal(SIGPIPE, SIG_IGN);
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    close(in[1]);
    s.out = out[0];
    return s;
}
Outcome Finish(const Started& s) {
    Outcome r;
    char buf[8192];
    ssize_t n;
    while ((n = read(s.out, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(s.out);
    int st = 0;
    waitpid(s.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Waits until the file exists (a stand-in's sign that it has reached the point a test waits
// for); false after a minute, which only a broken run takes.
bool AwaitFile(const std::string& path) {
    for (int i = 0; i < 1200; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(50000);
    }
    return false;
}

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
    // The program fails (status 3) when its arguments hold the word; always for "". The shell
    // text runs first ("@DIR@" stands for the test's folder).
    void Failing(const std::string& rel, const std::string& word, std::string before = "") {
        for (size_t at; (at = before.find("@DIR@")) != std::string::npos;) before.replace(at, 5, dir_);
        std::string path = dir_ + "/" + rel;
        fs::remove(path);
        std::string script = "#!/bin/sh\n";
        std::string fail = "{ " + before + (before.empty() ? "" : "; ") + "exit 3; }";
        if (word.empty()) {
            script += fail + "\n";
        } else {
            script += "for a in \"$@\"; do [ \"$a\" = '" + word + "' ] && " + fail + "; done\n"
                      "exec '" + real_[rel] + "' \"$@\"\n";
        }
        WriteFile(path, script, 0755);
    }
    // The program records its arguments in proxy/logs/argv.log and, when it is given a secret on
    // standard input (-I) for the file after -f, that file's mode at that moment in
    // proxy/logs/secret-modes.log; then the real one runs, and after it the shell text.
    void Traced(const std::string& rel, const std::string& after = "") {
        std::string path = dir_ + "/" + rel, logs = dir_ + "/proxy/logs";
        fs::remove(path);
        WriteFile(path,
                  "#!/bin/sh\nf=; prev=; secret=\n"
                  "for a in \"$@\"; do [ \"$prev\" = -f ] && f=$a; [ \"$a\" = -I ] && secret=1; prev=$a; done\n"
                  "printf '%s\\n' \"$*\" >> '" + logs + "/argv.log'\n"
                  "[ -n \"$secret\" ] && stat -c '%a %n' \"$f\" >> '" + logs + "/secret-modes.log'\n" +
                      (after.empty() ? "exec '" + real_[rel] + "' \"$@\"\n"
                                     : "'" + real_[rel] + "' \"$@\" || exit $?\n" + after + "\n"),
                  0755);
    }
    // The program creates proxy/logs/paused, waits for proxy/logs/go, then the real one runs.
    void Pausing(const std::string& rel) {
        std::string path = dir_ + "/" + rel, logs = dir_ + "/proxy/logs";
        fs::remove(path);
        WriteFile(path,
                  "#!/bin/sh\n: > '" + logs + "/paused'\n"
                  "while [ ! -e '" + logs + "/go' ]; do sleep 0.05; done\n"
                  "exec '" + real_[rel] + "' \"$@\"\n",
                  0755);
    }

    // The program pauses as Pausing does when its arguments hold the word, and ends after the
    // go without running the real one; otherwise the real one runs.
    void PausingOn(const std::string& rel, const std::string& word) {
        std::string path = dir_ + "/" + rel, logs = dir_ + "/proxy/logs";
        fs::remove(path);
        WriteFile(path,
                  "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" + word + "' ] && {\n"
                  "  : > '" + logs + "/paused'\n"
                  "  while [ ! -e '" + logs + "/go' ]; do sleep 0.05; done\n  exit 3; }\ndone\n"
                  "exec '" + real_[rel] + "' \"$@\"\n",
                  0755);
    }
    // A configure run killed outright (as by the out-of-memory killer) while the program runs
    // with the word in its arguments.
    void ConfigureKilledAt(const std::string& rel, const std::string& word) {
        PausingOn(rel, word);
        Started run = Start(Args({"-kvtport", port_}), std::string(kAdminPassword) + "\n");
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(AwaitFile(dir_ + "/proxy/logs/paused")) << "awaited " << rel << " " << word;
        ::kill(run.pid, SIGKILL);
        WriteFile(dir_ + "/proxy/logs/go", "");
        Outcome r = Finish(run);
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.output;
        Program(rel, real_[rel]);
    }
    // A run (configure, or -u with undo) killed just before the tool itself renames one of its
    // working copies over the file of that name.
    void KilledAtRename(bool undo, const std::string& file) {
        const char* asan = getenv("ASAN_OPTIONS");
        Started run = Start(Args(undo ? std::vector<std::string>{"-u"} : std::vector<std::string>{"-kvtport", port_}),
                            std::string(kAdminPassword) + "\n",
                            {{"LD_PRELOAD", RENAME_PAUSE_LIB},
                             {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                             {"QLT_TEST_PAUSE_RENAME", file},
                             {"QLT_TEST_PAUSED", dir_ + "/proxy/logs/paused"}});
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(AwaitFile(dir_ + "/proxy/logs/paused")) << "awaited the rename over " << file;
        ::kill(run.pid, SIGKILL);
        Outcome r = Finish(run);
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.output;
    }
    // The working copies a run cut short left behind.
    static std::string WorkingCopies(const std::map<std::string, std::string>& files) {
        std::string found;
        for (const auto& f : files) {
            if (f.first.find("/.qltcopy.") != std::string::npos) found += f.first + "\n";
        }
        return found;
    }
    static std::map<std::string, std::string> WithoutWorkingCopies(std::map<std::string, std::string> files) {
        for (auto it = files.begin(); it != files.end();) {
            it = it->first.find("/.qltcopy.") != std::string::npos ? files.erase(it) : std::next(it);
        }
        return files;
    }
    // Every file the unconfigure run leaves beside what was there before the configure run.
    static std::string UnexpectedAfterUnconfigure(const std::map<std::string, std::string>& before,
                                                  const std::map<std::string, std::string>& after) {
        static const std::set<std::string> kept = {
            "added: /proxy/etc/en_US/kestraneproxy.conf.qlt",
            "added: /proxy/etc/kestraneproxy.conf.qlt",
            "added: /qlt/etc/kestraneqevas.conf",
            "added: /qlt/etc/osdef.conf",
            "added: /qlt/etc/usermap.conf",
            "added: /qlt/etc/qltzqazn.conf",
            "added: /qlt/etc/roded.keys",
            "added: /windows/dirquery.cfg",
        };
        std::istringstream lines(Diff(before, after));
        std::string line, unexpected;
        while (std::getline(lines, line)) {
            if (!kept.count(line)) unexpected += line + "\n";
        }
        return unexpected;
    }

    // zqqltcfg -s with the administrator password on standard input (-p -).
    std::vector<std::string> Args(const std::vector<std::string>& extra, bool withHost = true) {
        std::vector<std::string> args = {ZQQLTCFG_BIN, "-s", "-a", "sec_master", "-p", "-"};
        if (withHost) args.insert(args.end(), {"-hostname", "127.0.0.1"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Outcome Zqqltcfg(const std::vector<std::string>& extra, const std::string& password = kAdminPassword,
                     bool withHost = true) {
        return Finish(Start(Args(extra, withHost), password + "\n"));
    }
    std::string Log() { return ReadFile(dir_ + "/qlt/etc/config.log"); }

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
    Traced("zq/bin/zqadmin");
    Traced("qlt/bin/qltconfigutil");
    // A directory whose bind needs a password: the registration's file carries it, and the run
    // copies it into the base configuration.
    Traced("zq/bin/bindsetup", "case \" $* \" in *' -config '*) sed -i 's/^\\[ldap\\]$/[ldap]\\nbind-pwd = "
                               "Ldap-bind-pw/' '" + dir_ + "/qlt/etc/qltzqazn.conf';; esac");
    const auto before = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    ASSERT_EQ(r.status, 0) << r.output << ReadFile(dir_ + "/qlt/etc/config.log");
    EXPECT_NE(r.output.find("Configuration Completed."), std::string::npos) << r.output;
    // The log shows the commands, never a password.
    std::string log = ReadFile(dir_ + "/qlt/etc/config.log");
    EXPECT_NE(log.find("bindsetup"), std::string::npos);
    EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
    // No password stood on a command line: the policy tools got each as "-" on standard input.
    std::string argv = ReadFile(dir_ + "/proxy/logs/argv.log");
    EXPECT_EQ(argv.find(kAdminPassword), std::string::npos);
    EXPECT_NE(argv.find("-a sec_master -p - "), std::string::npos) << argv;
    EXPECT_NE(argv.find("-S - -s local -A sec_master -P - "), std::string::npos) << argv;
    // Every file was the owner's alone when a secret went into it.
    std::string modes = ReadFile(dir_ + "/proxy/logs/secret-modes.log");
    EXPECT_NE(modes.find("600 " + dir_ + "/qlt/etc/osdef.conf\n"), std::string::npos) << modes;
    EXPECT_NE(modes.find("600 " + dir_ + "/qlt/etc/kestraneqevas.conf\n"), std::string::npos) << modes;
    std::istringstream modeLines(modes);
    for (std::string line; std::getline(modeLines, line);) EXPECT_EQ(line.rfind("600 ", 0), 0u) << line;
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/qlt/etc/osdef.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The listen flags are a word list: the word in double quotes.
    EXPECT_NE(ReadFile(dir_ + "/qlt/etc/kestraneqevas.conf").find("\nTessaly_Listen_Flags \"enable\"\n"),
              std::string::npos);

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
    // The refused run adds to the log; the configure run's lines stay.
    EXPECT_EQ(Log().rfind(log, 0), 0u);
    EXPECT_GT(Log().size(), log.size());

    r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Configuration Completed"), std::string::npos);
    EXPECT_NE(r.output.find("the proxy now serves without access control"), std::string::npos) << r.output;
    EXPECT_FALSE(Registered());
    // Every file that was there is as it was; what stays is the plug-in's own configured
    // settings, the CGI's configuration and the proxy files' first backups.
    EXPECT_EQ(UnexpectedAfterUnconfigure(before, Snapshot(dir_)), "");
    EXPECT_FALSE(fs::exists(dir_ + "/proxy/cgi-bin/dirquery"));
    // The proxy runs again without the plug-in.
    EXPECT_EQ(Status(Curl("/private/secret.html")), 200);
}

TEST_F(ConfigSystem, AFailingCommandShowsItsCauseOnTheTerminal) {
    // The registry's security group is missing: the policy tool's own words reach the terminal.
    ASSERT_EQ(RunProgram({ZQADMIN_BIN, "-a", "sec_master", "-p", kAdminPassword, "group", "delete",
                          "SecurityGroup"}).status, 0);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    size_t cause = r.output.find("The failed command and what it wrote:\n    " + dir_ +
                                 "/zq/bin/zqadmin -a sec_master -p - group modify SecurityGroup add JXproxy/127.0.0.1\n"
                                 "    zqadmin: Error: ");
    EXPECT_NE(cause, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("SecurityGroup", cause + 120), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("See the log " + dir_ + "/qlt/etc/config.log"), std::string::npos);
    EXPECT_FALSE(Registered());
}

TEST_F(ConfigSystem, ATemplateWithItsPlaceholderLeftIsRefused) {
    WriteFile(dir_ + "/qlt/etc/kestraneqevas.conf.template",
              ReadFile(std::string(TEMPLATE_DIR) + "/kestraneqevas.conf.template"));
    const auto start = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(dir_ + "/qlt/etc/kestraneqevas.conf still holds @QLTCONFDIR@: replace it in the "
                            "templates " + dir_ + "/qlt/etc/*.template with " + dir_ + "/qlt/etc first."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Diff(start, Snapshot(dir_)), "") << r.output;
    EXPECT_FALSE(Registered());
}

TEST_F(ConfigSystem, UnconfigureChecksFirstAndNeverLeavesTheProxyUnprotected) {
    Outcome r = Zqqltcfg({"-kvtport", port_});
    ASSERT_EQ(r.status, 0) << r.output << Log();
    ASSERT_EQ(Status(Curl("/private/secret.html")), 401);
    const auto configured = Snapshot(dir_);

    // Refused before anything changes: a wrong administrator password, and a host name other
    // than the one the configuration recorded.
    struct Refused {
        std::vector<std::string> extra;
        const char* password;
        bool withHost;
        const char* message;
    } refused[] = {
        {{"-u"}, "WRONG-pw", true, "refused the administrator"},
        {{"-u", "-hostname", "other.example"}, kAdminPassword, false,
         "configured with the host name 127.0.0.1, but -hostname gives other.example"},
    };
    for (const Refused& c : refused) {
        r = Zqqltcfg(c.extra, c.password, c.withHost);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Nothing was changed."), std::string::npos) << r.output;
        EXPECT_EQ(Diff(configured, Snapshot(dir_)), "") << r.output;
        EXPECT_EQ(Status(Curl("/private/secret.html")), 401) << c.message;
        EXPECT_TRUE(Registered());
    }

    // The unregistration fails part-way: the proxy files stay, and the proxy serves protected.
    Failing("zq/bin/bindsetup", "-unconfig");
    const auto failing = Snapshot(dir_);
    r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the proxy runs with access control as before"), std::string::npos) << r.output;
    EXPECT_EQ(Diff(failing, Snapshot(dir_)), "") << r.output;
    EXPECT_EQ(Status(Curl("/private/secret.html")), 401);
    EXPECT_TRUE(Registered());

    // Without -hostname the recorded host name is taken, and the server goes.
    Program("zq/bin/bindsetup", BINDSETUP_BIN);
    r = Zqqltcfg({"-u"}, kAdminPassword, false);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("the proxy now serves without access control"), std::string::npos) << r.output;
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Status(Curl("/private/secret.html")), 200);
}

TEST_F(ConfigSystem, UnconfigureWithoutARecordNeedsTheHostName) {
    const auto start = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-u"}, kAdminPassword, false);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("No registration of this machine is recorded"), std::string::npos) << r.output;
    EXPECT_EQ(Diff(start, Snapshot(dir_)), "") << r.output;
}

struct Kill {
    const char* name;
    const char* program;  // "" when the tool itself is killed at a rename
    const char* word;     // the program pauses when its arguments hold it; or the renamed file
    const char* step;     // what the next run says the killed one was doing
    bool undo = false;    // the -u after a whole configure run is killed, not the configure
};

const Kill kKills[] = {
    {"BeforeTheAuthorizationStep", "qlt/bin/qltconfigutil", "Authorization", "configuring the proxy"},
    {"BeforeTheLastProxyDirective", "qlt/bin/qltconfigutil", "DatamorphedWarning", "configuring the proxy"},
    {"WhileQevosmRuns", "qlt/bin/qevosm", "-run", "starting the proxy and filling the object space"},
    {"AtTheProxyFilesRename", "", "kestraneproxy.conf", "configuring the proxy"},
    {"AtTheRenameOfTheCgiCopy", "", "dirquery", "copying the dirquery program"},
    // After it took the registration out.
    {"UndoAtTheProxyFilesRename", "", "kestraneproxy.conf", "undoing the configuration", true},
};

void PrintTo(const Kill& k, std::ostream* os) { *os << k.name; }

class ConfigKilled : public ConfigSystem, public ::testing::WithParamInterface<Kill> {};

TEST_P(ConfigKilled, LeavesTheProxyWholeAndTheNextRunsSayHowToUndoIt) {
    const Kill& c = GetParam();
    const std::string conf = dir_ + "/proxy/etc/kestraneproxy.conf";
    const std::string original = ReadFile(conf);
    const auto start = Snapshot(dir_);
    if (c.undo) {
        ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    }
    if (*c.program) ConfigureKilledAt(c.program, c.word);
    else KilledAtRename(c.undo, c.word);
    // The proxy file is as it was, or configured with its Protection block.
    for (const std::string& f : {conf, dir_ + "/proxy/etc/en_US/kestraneproxy.conf"}) {
        std::string text = ReadFile(f);
        if (text != original) {
            EXPECT_NE(text.find("\nProtect * PROXY-PROT\n"), std::string::npos) << text;
        }
    }

    // The next configure run says the earlier one was cut short, at which step, and how to
    // undo it, and changes nothing but removing the working copies the killed one left.
    const auto killed = Snapshot(dir_);
    if (!*c.program) {
        EXPECT_NE(WorkingCopies(killed), "");
    }
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("was cut short (while ") + c.step + ")"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("run zqqltcfg -u to undo it"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("already configured"), std::string::npos) << r.output;
    EXPECT_EQ(Diff(WithoutWorkingCopies(killed), Snapshot(dir_)), "") << r.output;

    // -u undoes it: the installation is as before, the proxy serves without the plug-in.
    r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("was cut short (while " + std::string(c.step) + "): this run undoes it"),
              std::string::npos) << r.output;
    EXPECT_EQ(UnexpectedAfterUnconfigure(start, Snapshot(dir_)), "") << r.output;
    EXPECT_EQ(ReadFile(conf), original);
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Status(Curl("/private/secret.html")), 200);

    // And a configure run works again.
    r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 0) << r.output << Log();
    EXPECT_EQ(Status(Curl("/private/secret.html")), 401);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, ConfigKilled, ::testing::ValuesIn(kKills),
                         [](const ::testing::TestParamInfo<Kill>& i) { return std::string(i.param.name); });

// While one run waits in its longest step, a second configure and a -u are refused, name the
// run in progress and change nothing; the first run then ends as it would have.
TEST_F(ConfigSystem, ASecondRunWhileOneRunsIsRefused) {
    Pausing("qlt/bin/qevosm");
    Started first = Start(Args({"-kvtport", port_}), std::string(kAdminPassword) + "\n");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(AwaitFile(dir_ + "/proxy/logs/paused"));
    const auto during = Snapshot(dir_);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"-kvtport", port_},
                                                  std::vector<std::string>{"-u"}}) {
        Outcome r = Zqqltcfg(extra);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("Another run of this tool (process " + std::to_string(first.pid) +
                                ") is under way. Nothing was changed"),
                  std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("cut short"), std::string::npos) << r.output;
        EXPECT_EQ(Diff(during, Snapshot(dir_)), "") << r.output;
    }
    WriteFile(dir_ + "/proxy/logs/go", "");
    Outcome r = Finish(first);
    EXPECT_EQ(r.status, 0) << r.output << Log();
    EXPECT_EQ(Status(Curl("/private/secret.html")), 401);
    EXPECT_TRUE(Registered());
}

// A file that holds a secret and was given to the service's group stays the group's to read
// through a second configure run, which rewrites it.
TEST_F(ConfigSystem, ASecretFileGivenToAGroupKeepsItThroughAnotherRun) {
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    ASSERT_EQ(Zqqltcfg({"-u"}).status, 0) << Log();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    const std::vector<std::string> files = {dir_ + "/qlt/etc/kestraneqevas.conf", dir_ + "/qlt/etc/osdef.conf",
                                            dir_ + "/qlt/etc/roded.keys"};
    for (const std::string& f : files) {
        ASSERT_EQ(chown(f.c_str(), static_cast<uid_t>(-1), group), 0) << f;
        ASSERT_EQ(chmod(f.c_str(), 0640), 0) << f;
    }
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    for (const std::string& f : files) {
        struct stat st{};
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
        EXPECT_EQ(st.st_gid, group) << f;
    }
    EXPECT_EQ(Status(Curl("/private/secret.html")), 401);
}

TEST_F(ConfigSystem, AlreadyConfiguredSaysWhetherTheProxyRuns) {
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    StopProxy();
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Plugin is already configured\nThe proxy is not running: start it, or take "
                            "the plug-in out with zqqltcfg -u."),
              std::string::npos) << r.output;
    ASSERT_EQ(KwinStartService("Kestrane Tidewend"), KWIN_OK);
    r = Zqqltcfg({"-kvtport", port_});
    EXPECT_NE(r.output.find("Plugin is already configured\nThe proxy is running with the plug-in."),
              std::string::npos) << r.output;
}

// The administrator's own edits of the proxy file outlive every -u.
TEST_F(ConfigSystem, UnconfigureKeepsTheAdministratorsEdits) {
    const std::string conf = dir_ + "/proxy/etc/kestraneproxy.conf";
    const std::string original = ReadFile(conf);
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    ASSERT_EQ(Zqqltcfg({"-u"}).status, 0);
    // Restores copy: the file and its backup are two files, and nothing is left beside them,
    // also by a -u on an installation that is not configured.
    struct stat a{}, b{};
    ASSERT_EQ(stat(conf.c_str(), &a), 0);
    ASSERT_EQ(stat((conf + ".qlt").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(Zqqltcfg({"-u"}).status, 0);
    for (const auto& e : fs::directory_iterator(dir_ + "/proxy/etc")) {
        EXPECT_EQ(e.path().filename().string().find(".qltrestore"), std::string::npos) << e.path();
    }

    // An edit made as sed -i makes it (a new file renamed over the old one) between two runs.
    const std::string edited = original + "AddType .txt text/plain\n";
    WriteFile(conf + ".new", edited);
    ASSERT_EQ(rename((conf + ".new").c_str(), conf.c_str()), 0);
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    Outcome r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(conf), edited);

    // An edit of the configured file: the file goes back to what it was before the configure
    // run, and the edited one is kept under the name the message gives.
    ASSERT_EQ(Zqqltcfg({"-kvtport", port_}).status, 0) << Log();
    const std::string configured = ReadFile(conf) + "# a local note\n";
    { std::ofstream(conf, std::ios::app) << "# a local note\n"; }
    r = Zqqltcfg({"-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(conf), edited);
    EXPECT_NE(r.output.find(conf + " was changed after it was configured: that version is kept as " + conf +
                            ".qltkept.\n"),
              std::string::npos) << r.output;
    EXPECT_EQ(ReadFile(conf + ".qltkept"), configured);
}

struct Interruption {
    const char* name;
    int signal;
    const char* program;  // paused while the signal comes
};

const Interruption kInterruptions[] = {
    {"IntWhileQevosmRuns", SIGINT, "qlt/bin/qevosm"},
    {"TermWhileRegistering", SIGTERM, "zq/bin/bindsetup"},
    {"HupWhileTheProxyIsStopped", SIGHUP, "qlt/bin/xdomkeygen"},
};

void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class ConfigInterrupted : public ConfigSystem, public ::testing::WithParamInterface<Interruption> {};

TEST_P(ConfigInterrupted, UndoesTheRunAndRestartsTheProxy) {
    const Interruption& c = GetParam();
    Pausing(c.program);
    const auto start = Snapshot(dir_);
    Started run = Start(Args({"-kvtport", port_}), std::string(kAdminPassword) + "\n");
    ASSERT_GT(run.pid, 0);
    bool paused = AwaitFile(dir_ + "/proxy/logs/paused");
    EXPECT_TRUE(paused);
    ::kill(run.pid, c.signal);
    WriteFile(dir_ + "/proxy/logs/go", "");
    Outcome r = Finish(run);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Interrupted by signal " + std::to_string(c.signal)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Configuration Failed."), std::string::npos) << r.output;
    EXPECT_EQ(Diff(start, Snapshot(dir_)), "") << r.output;
    EXPECT_FALSE(Registered());
    // The clean-up started the proxy again, without the plug-in (also when the signal came
    // while the run had it stopped).
    EXPECT_EQ(Status(Curl("/private/secret.html")), 200);
}

INSTANTIATE_TEST_SUITE_P(EverySignal, ConfigInterrupted, ::testing::ValuesIn(kInterruptions),
                         [](const ::testing::TestParamInfo<Interruption>& i) {
                             return std::string(i.param.name);
                         });

struct FailingStep {
    const char* name;
    const char* program;  // "" for the CGI program missing from the installation
    const char* word;     // "" fails every call
    const char* message;
    const char* before = "";  // shell text the failing program runs first
};

const FailingStep kFailingSteps[] = {
    {"RegistryType", "zq/bin/zqadmin", "configuration", "The command failed"},
    {"Registration", "zq/bin/bindsetup", "", "bindsetup command failed"},
    // A registration that wrote its key database before it failed.
    {"RegistrationPartWay", "zq/bin/bindsetup", "", "bindsetup command failed",
     ": > '@DIR@/qlt/etc/qltzqazn.kdb'"},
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
    if (*c.program) Failing(c.program, c.word, c.before);
    else fs::remove(dir_ + "/qlt/bin/dirquery");
    const auto start = Snapshot(dir_);
    Outcome r = Zqqltcfg({"-kvtport", port_});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Configuration Failed."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("See the log " + dir_ + "/qlt/etc/config.log"), std::string::npos) << r.output;
    EXPECT_EQ(Diff(start, Snapshot(dir_)), "") << r.output;
    EXPECT_FALSE(Registered());
    StopProxy();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ConfigFailure, ::testing::ValuesIn(kFailingSteps),
                         [](const ::testing::TestParamInfo<FailingStep>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
