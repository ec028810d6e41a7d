// Fixtures of the configuration tool's tests: a temporary folder with a registry file naming
// the installed products, and standard input fed from a string.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/ConfigFiles.h"
#include "config/ConfigState.h"
#include "testkit/ProcessTestSupport.h"

namespace cfgtest {

using tidewendtest::ReadFile;
using tidewendtest::WriteFile;

// A temporary installation: plug-in, policy server base and proxy folders, and a registry file
// that names them. Keys are added with Reg(); Install() writes the usual full set.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqqltcfg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        regFile_ = dir_ + "/registry.reg";
        setenv("KESTRANE_REGISTRY", regFile_.c_str(), 1);
        setenv("KESTRANE_WINDIR", (dir_ + "/windows").c_str(), 1);
        setenv("NLSPATH", "/nonexistent/%N", 1);
        std::filesystem::create_directories(dir_ + "/windows");
        reg_ = "REGEDIT4\n";
        resetbackupjournal();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        unsetenv("KESTRANE_REGISTRY");
        unsetenv("KESTRANE_WINDIR");
    }
    void Reg(const std::string& key, const std::string& values) {
        reg_ += "\n[HKEY_LOCAL_MACHINE\\" + key + "]\n" + values;
        WriteFile(regFile_, reg_);
    }
    static std::string Str(const std::string& name, const std::string& value) {
        return "\"" + name + "\"=\"" + value + "\"\n";
    }
    static std::string Dword(const std::string& name, unsigned v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "\"%s\"=dword:%08x\n", name.c_str(), v);
        return buf;
    }
    // Plug-in, base 3.8.0 and a Tidewend 4.0 with every folder.
    void Install(unsigned major = 4, unsigned minor = 0, const std::string& base = "3.8.0") {
        for (const char* d : {"/qlt/etc", "/qlt/bin", "/qlt/lib", "/zq/bin", "/kvt/etc",
                              "/kvt/cgi-bin", "/kvt/docs"}) {
            std::filesystem::create_directories(dir_ + d);
        }
        Reg("SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite", Str("Path", dir_ + "/qlt"));
        Reg("SOFTWARE\\Bellrith Inc.\\Tessaly Base",
            Str("Version", base) + Str("Path", dir_ + "/zq"));
        Reg("SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion",
            Dword("MajorVersion", major) + Dword("MinorVersion", minor));
        std::string v = std::to_string(major) + "." + std::to_string(minor);
        Reg("SOFTWARE\\Kestrane\\Kestrane Tidewend\\" + v, Str("ETCpath", dir_ + "/kvt/etc"));
        Reg("SOFTWARE\\Kestrane\\Kestrane Tidewend\\" + v + "\\Directories",
            Str("CGI Bin Scripts", dir_ + "/kvt/cgi-bin") + Str("Main Directory", dir_ + "/kvt/docs"));
    }

    std::string dir_;
    std::string regFile_;
    std::string reg_;
};

// Standard input (descriptor 0) reads the given bytes while this lives, then end of input.
class StdinFeed {
public:
    explicit StdinFeed(const std::string& bytes) {
        saved_ = dup(0);
        int fds[2];
        if (pipe(fds) != 0) return;
        if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ADD_FAILURE() << "short write to the input pipe";
        }
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
    }
    ~StdinFeed() {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_ = -1;
};

}  // namespace cfgtest
