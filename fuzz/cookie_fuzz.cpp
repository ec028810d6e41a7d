// Cookie and Authorization headers come from any client.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeHost host;  // one per input, so requests do not pile up
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // a header value cannot hold a NUL
  FakeRequest* req = host.newRequest();
  ThreadHandle th;
  th.hostHandle = req->handle();
  req->setVariable("HTTP_Cookie", text);
  req->setVariable("HTTP_Authorization", text);

  char value[64], user[32], password[32];
  GetCookieValue(&th, "ZQ-ID", value, sizeof value);
  StripCookie(&th, "VexaToken", value, sizeof value);
  ForwardCookie(&th, "ZQ-ID", "token");
  StripCookie(&th, "ZQ-ID", nullptr, 0);
  GetBasicCredentials(&th, "HTTP_Authorization", user, sizeof user, password, sizeof password);
  DecodeBasicCredentials(text.c_str(), user, sizeof user, password, sizeof password);
  std::free(th.forwardedCookies);
  th.forwardedCookies = nullptr;
  return 0;
}
