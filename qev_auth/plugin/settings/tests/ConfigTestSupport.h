// What the configuration reader tests share: a temporary folder, the fixture files, and a
// request context on the test host whose trace log collects the readers' messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace cfgtest {

// Gives each reader test a temporary folder, a request on a fake host and a thread handle tied to
// that request. A test writes its input into the folder, runs a reader with the handle, then
// checks the trace lines and unknown keys gathered there. A fixture file that cannot be opened
// comes back as empty text, so callers assert that it is not empty.
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QEV_SOURCE_DIR) + "/qev_auth/plugin/settings/tests/data/config_readers/" +
                       name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects text with bare line feeds: "a\n" becomes "a\r\n", but text already in CRLF form would
// get a second "\r".
inline std::string ToCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cfgreaders.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
  }
  void TearDown() override {
    FreeKeys(th_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::vector<std::string> KeysOf(const ThreadHandle& th) {
    std::vector<std::string> keys;
    for (int i = 0; i < th.unknownKeys.count(); ++i) {
      keys.push_back(static_cast<const char*>(th.unknownKeys.get(i)));
    }
    return keys;
  }
  // The list still holds the freed pointers, so call this once per handle and read no keys
  // afterwards.
  static void FreeKeys(ThreadHandle& th) {
    for (int i = 0; i < th.unknownKeys.count(); ++i) std::free(th.unknownKeys.get(i));
  }
  std::vector<std::string> UnknownKeys() const { return KeysOf(th_); }
  std::string Log() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }

  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
  std::string dir_;
};

}  // namespace cfgtest
