// Form bodies and redirect targets come from any client.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/response/WardexFormFields.h"
#include "qev_auth/plugin/response/WardexRedirect.h"

// Passes one input to the form field, credential, Base64 and redirect routines, partly as counted
// bytes with no terminator and partly as a C string cut at its first NUL. Results are ignored, so
// a finding shows only as a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy without a NUL, as a request body arrives.
  char* body = static_cast<char*>(std::malloc(size ? size : 1));
  if (body == nullptr) return 0;
  std::memcpy(body, data, size);

  // With its terminator, small holds seven characters, so an eight-character password already
  // meets the limit.
  char small[8], field[256];
  GetFormFieldN(body, size, "PostCacheData", field, sizeof field);
  GetFormFieldN(body, size, "Password", small, sizeof small);
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  UrlDecode(text.c_str(), small, sizeof small, 1);
  char user[256], password[16];
  GetFormCredentials(nullptr, user, sizeof user, password, sizeof password, "UserID", "Password",
                     text.c_str());
  IsStrictBase64(body, size);
  uint32_t length = static_cast<uint32_t>(size);
  GetPostDataField("PostCacheData", body, &length, 1);

  char target[512];
  BuildRedirectTarget(text.c_str(), "shop.example.com:8080", target, sizeof target);
  std::free(body);
  return 0;
}
