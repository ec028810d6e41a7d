// The test host and request context the routing tests share: an object space with junctions,
// server and forward-proxy sections, and a real policy store with the users alice (two groups
// and tagvalue_ attributes) and bob (none), whose credentials every test may read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/routing/RequestRouting.h"
#include "urlcanon/UrlCanonical.h"

namespace routing_test {

class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // A fresh request on host1 (or another host) with the canonical URL and the encoded path.
  void Start(const char* url, const char* encodedPath = "", const char* host = "host1") {
    std::free(th_.ownedStrings[0]);
    std::free(th_.responseText);
    std::free(th_.forwardedCookies);
    th_.clear();
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
    std::snprintf(th_.requestHost, sizeof th_.requestHost, "%s", host);
    std::snprintf(th_.requestUrl, sizeof th_.requestUrl, "%s", url);
    std::snprintf(th_.encodedPath, sizeof th_.encodedPath, "%s", encodedPath);
  }
  int32_t Route() {
    int32_t status = 200;
    EXPECT_EQ(RouteRequest(&th_, &status), 0);
    return status;
  }
  void TearDown() override {
    std::free(th_.ownedStrings[0]);
    std::free(th_.responseText);
    std::free(th_.forwardedCookies);
    th_.clear();
    CloseUtf8Converter(&th_.urlConverter);
  }
  std::string Log() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }
  std::string SetCookies() const {
    std::string all;
    for (const auto& v : req_->values("HTTP_Set-Cookie")) all += v + "\n";
    return all;
  }

  // The object space the tests share, and a read of another text in its place (the tests
  // that read one put the shared one back).
  static const char* SharedObjectSpace();
  // host: the host that lives, when one does (one at a time).
  static void ReadObjectSpace(const std::string& text, FakeHost* host);

  static policy_testkit::TempPolicy* policy_;
  static azn_creds_h_t alice_, bob_;
  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
};

}  // namespace routing_test
