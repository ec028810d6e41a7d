// A temporary folder per test, with the layer's environment variables pointed into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// googletest builds a fresh object for each test, so SetUp and TearDown bracket one test with a
// directory of its own. The environment variables belong to the whole process, so two such tests
// cannot run side by side in one process.
class KwinTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kwin-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        registry_ = dir_ + "/registry.reg";
        setenv("KESTRANE_REGISTRY", registry_.c_str(), 1);
        setenv("KESTRANE_WINDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KESTRANE_REGISTRY");
        unsetenv("KESTRANE_WINDIR");
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir_;
        }
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before Write returns.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
    std::string registry_;
};
