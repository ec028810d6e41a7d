// The handler step: turns the response a step prepared in the request context into host
// calls (page text, a local file, a URL fetched through the host, or the request forwarded
// with its body, a saved one restored from the login form).
#include "qev_auth/plugin/WardexHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/response/WardexFormFields.h"

namespace {

constexpr const char kTooLargePage[] =
    "<html><head><title>413 Request Entity Too Large</title></head>"
    "<body><h1>Request Entity Too Large</h1></body></html>";
constexpr size_t kPostCookieRoom = 4096;

uint32_t Length32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

bool EqualNoCase(const char* a, const char* b) { return AsciiCaseCompare(a, b) == 0; }

void SetHeader(ThreadHandle* th, const char* name, const char* value) {
  SetVariable(th, name, value, 0);
}

// Content-Length holds a number other than zero: a body was announced.
bool BodyAnnounced(ThreadHandle* th) {
  const char* declared = GetVariable(th, "HTTP_Content-Length");
  if (declared == nullptr) return false;
  for (const char* p = declared; *p; ++p) {
    if (*p >= '1' && *p <= '9') return true;
  }
  return false;
}

bool IsBodyMethod(const char* method) {
  return EqualNoCase(method, "POST") || EqualNoCase(method, "PUT");
}

// Restores the request a login form carried: the body from its saved field, the method and
// content type from the "Wardex-Post" cookie. False when the saved field cannot be decoded.
bool RestoreSavedRequest(ThreadHandle* th, char* body, uint32_t* length) {
  char fieldName[kFormFieldNameMax + 1] = {};
  PostDataFieldName(th, th->requestUrl, fieldName, sizeof fieldName);
  if (GetPostDataField(fieldName, body, length, 1) != 0) return false;

  std::string method = th->requestMethod;
  std::string contentType = "application/octet-stream";
  char cookie[kPostCookieRoom];
  if (GetCookieValue(th, "Wardex-Post", cookie, sizeof cookie) == CookieOk) {
    char* blank = std::strchr(cookie, ' ');
    if (blank != nullptr) {
      *blank = '\0';
      std::string savedType = blank + 1;
      for (char& c : savedType) {
        if (c == '|') c = ';';
      }
      // Only the methods whose bodies are saved may be replayed; the access decision was
      // made for this request's method, not for whatever a cookie names.
      if (!IsBodyMethod(cookie)) {
        LogText(th, 'W', 1, "Wardex_Handler(): saved request method '%s' refused", cookie);
      } else if (HasControlChar(savedType.c_str())) {
        LogText(th, 'W', 1, "Wardex_Handler(): saved content type refused");
      } else {
        method = cookie;
        contentType = savedType;
      }
    }
  }
  char number[24];
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(*length));
  SetVariable(th, "PROXY_METHOD", method.c_str(), 1);
  SetVariable(th, "PROXY_Content-Type", contentType.c_str(), 1);
  SetVariable(th, "PROXY_Content-Length", number, 1);
  return true;
}

void SendForward(ThreadHandle* th, void* hostHandle, const char* url, uint32_t urlLength) {
  char* body = nullptr;
  uint32_t bodyLength = 0;
  // Whatever the method, a body the client announced goes along (PATCH and DELETE carry
  // them too).
  if (IsBodyMethod(th->requestMethod) || BodyAnnounced(th)) {
    uint32_t prefix = th->bodyPrefixLength < 0 ? 0 : static_cast<uint32_t>(th->bodyPrefixLength);
    if (prefix > sizeof th->bodyPrefix) prefix = sizeof th->bodyPrefix;
    body = ReadPostData(th, th->bodyPrefix, prefix, &bodyLength);
    if (body == nullptr && BodyAnnounced(th)) {
      // Over the body cap (or an unusable length): refused rather than sent on without it.
      LogText(th, 'W', 1, "Wardex_Handler(): request body refused (over %lu bytes or bad length)",
              static_cast<unsigned long>(MaxPostDataSize()));
      SetVariable(th, "STATUS", "413 Request Entity Too Large", 1);
      SetHeader(th, "CONTENT_TYPE", "text/html");
      uint32_t n = Length32(std::strlen(kTooLargePage));
      int32_t status = 0;
      host_write(hostHandle, kTooLargePage, &n, &status);
      return;
    }
    if (body != nullptr) {
      SetVariable(th, "PROXY_METHOD", th->requestMethod, 1);
      if (th->postDataInForm && !RestoreSavedRequest(th, body, &bodyLength)) {
        // Text that is not what the plug-in saved is never passed on as the user's data.
        LogText(th, 'W', 1, "Wardex_Handler(): saved request body could not be decoded; "
                            "forwarded without it");
        SetVariable(th, "PROXY_METHOD", "GET", 1);
        std::free(body);
        body = nullptr;
        bodyLength = 0;
      }
      th->bodyPrefixLength = 0;
    }
  }
  uint32_t n = urlLength;
  int32_t status = 0;
  host_proxy_url(hostHandle, url, &n, body, &bodyLength, &status);
  std::free(body);
}

void Handler(void* hostHandle, int32_t* status) {
  ThreadHandle* th = GetThreadHandle(hostHandle);
  if (th == nullptr) {
    if (status) *status = StatusOk;
    return;
  }
  const char* body = th->responseKind == ResponseData && th->responseText != nullptr
                         ? th->responseText
                         : th->responseBody;
  uint32_t length = Length32(body == th->responseText
                                 ? std::strlen(body)
                                 : strnlen(body, sizeof th->responseBody - 1));
  int32_t hostStatus = 0;

  if (th->responseKind == ResponseForward) {
    SetHeader(th, "STATUS", "200 OK");
  } else {
    SetHeader(th, "Content-Type", th->responseContentType);
    SetHeader(th, "STATUS", th->responseStatus);
    SetHeader(th, "HTTP_Pragma", "no-cache");
    SetHeader(th, "HTTP_Cache-Control", "no-cache");
  }

  bool isUrl = std::strstr(body, "://") != nullptr;
  switch (th->responseKind) {
    case ResponseData: {
      LogMessageAs(th, 1, 'D', 1);
      LogMessage(th, 83);
      SetHeader(th, "CONTENT_TYPE", th->responseContentType);
      uint32_t n = length;
      host_write(hostHandle, body, &n, &hostStatus);
      break;
    }
    case ResponsePage:
    case ResponseForward:
      if (!isUrl) {
        if (th->responseKind == ResponsePage) {
          LogMessageAs(th, 1, 'I', 3);
          LogMessage(th, 84, body);
        }
        uint32_t n = length;
        host_send_file(hostHandle, body, &n, &hostStatus);
      } else if (th->responseKind == ResponsePage) {
        SetVariable(th, "PROXY_METHOD", "GET", 1);
        LogMessageAs(th, 1, 'I', 3);
        LogMessage(th, 85, body);
        uint32_t n = length;
        uint32_t none = 0;
        host_proxy_url(hostHandle, body, &n, nullptr, &none, &hostStatus);
      } else {
        SendForward(th, hostHandle, body, length);
      }
      break;
    default:
      break;
  }
  if (status) *status = StatusOk;
}

}  // namespace

extern "C" void Wardex_Handler(void* hostHandle, int32_t* status) {
  RunGuardedStep(Handler, hostHandle, status);
}
