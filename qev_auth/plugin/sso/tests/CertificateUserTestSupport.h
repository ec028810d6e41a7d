// What the certificate lookup tests share: a request context on the test host whose trace
// log collects the messages, a user map and settings made by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/UserMap.h"

namespace certtest {

struct Lookup {
  int rc;
  std::string user;
  std::string registry;
};

class CertTest : public ::testing::Test {
 protected:
  // The ASSERT macros end SetUp early but not a helper's caller, so a failure inside LoadMap is
  // recorded while SetUp simply carries on after it.
  void SetUp() override {
    char tmpl[] = "/tmp/certuser.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
    settings_ = CertificateLookupSettings{};
    settings_.authMethod = "Tessaly";
    settings_.ldapHost = "127.0.0.1";
    settings_.ldapPort = 389;
    settings_.ldapBindDn = "cn=admin,o=org";
    settings_.ldapBindPassword = "adminpw";
    settings_.sslKeyFile = "";
    settings_.sslKeyFilePassword = "";
    settings_.userSuffix = "o=org";
    settings_.xodaAuthParameter = "";
    // With this line a lookup goes on to the directory or the module. A test that loads a literal
    // mapping gets its answer from the map alone.
    LoadMap("<certdn> = <registry>\n");
  }
  void TearDown() override {
    // The hook is set through a free function and would outlive the fixture, so it is cleared
    // before the next test.
    SetCertUserCacheLookup(nullptr);
    for (char*& owned : th_.ownedStrings) {  // a section lookup's cache key
      std::free(owned);
      owned = nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void LoadMap(const std::string& text) {
    // A new map each time, so a test that loads its own text keeps no line of the default one.
    map_ = std::make_unique<UserMap>();
    ASSERT_EQ(map_->readFile(&th_, Write("usermap.conf", text).c_str()), kUserMapOk);
  }
  // The sizes are what the lookup is told; the buffers stay at 256, so pass no more than that.
  // Both start as "stale", which makes an output the lookup left untouched differ from one it
  // emptied.
  Lookup Find(const char* dn, size_t userSize = 256, size_t registrySize = 256) {
    char user[256] = "stale";
    char registry[256] = "stale";
    int rc = LookupCertificateUser(*map_, settings_, &th_, dn, "", user, userSize, registry,
                                   registrySize);
    return {rc, user, registry};
  }
  // The log belongs to the request and grows over several Find calls, so a message from an earlier
  // lookup also counts.
  bool Logged(const std::string& piece) const {
    for (const auto& line : req_->traceLog()) {
      if (line.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  std::string Log() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }

  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
  std::unique_ptr<UserMap> map_;
  CertificateLookupSettings settings_{};
  std::string dir_;
};

}  // namespace certtest
