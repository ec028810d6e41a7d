// The pre-exit step: the request taken in, the quick redirects, the login preparation and
// the identification of the user.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/logging/WardexMessages.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/WardexSteps.h"
#include "qev_auth/plugin/login/XodaBridge.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

// The canonical form of a received URL. The authority of an absolute URL is split off
// before canonicalising and never decoded, so the decision sees the host the proxy fetches.
struct Intake {
  std::string full;     // canonical full URL (or the received one when canonicalisation failed)
  std::string encoded;  // the encoded path for the back end
  std::string logged;   // the received URL with any user information masked
  bool canonical = false;
};

// The resolved path still percent-encoded, and the query as received: what the decision saw,
// in the spelling a back end and a redirect need.
std::string EncodedForm(const CanonicalUrl& canon) {
  std::string text = canon.encodedPath;
  if (canon.hasQuery) {
    text += "?";
    text += canon.rawQuery;
  }
  return text;
}

Intake Canonicalise(ThreadHandle* th, const std::string& received, size_t room, bool secure) {
  Intake in;
  in.logged = received;
  std::string text = received;
  if (!text.empty() && text[0] != '/' && text.find("://") == std::string::npos)
    text = std::string(secure ? "https://" : "http://") + text;
  CanonicalUrl canon;
  if (!text.empty() && text[0] == '/') {
    in.full = text;
    if (received.size() < room && CanonicalizeUrl(&th->urlConverter, text.c_str(), 1, &canon) == 0 &&
        canon.full[0] == '/') {
      in.full = canon.full;
      in.encoded = EncodedForm(canon);
      in.canonical = true;
    }
  } else {
    size_t scheme = text.find("://");
    size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authEnd = text.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = text.size();
    std::string authority = text.substr(authStart, authEnd - authStart);
    size_t at = authority.find('@');
    std::string prefix = text.substr(0, authStart);
    if (at != std::string::npos) {
      // User name and password in front of the host never go further, nor into a log.
      if (received.compare(0, prefix.size(), prefix) == 0)
        in.logged = prefix + "*****" + received.substr(authStart + at);
      authority = authority.substr(at + 1);
    }
    std::string rest = text.substr(authEnd);
    in.full = prefix + authority + rest;
    bool authorityOk = scheme != std::string::npos && scheme > 0 && !authority.empty() &&
                       authority.find_first_of("%@") == std::string::npos;
    std::string path = rest.empty() ? "/" : (rest[0] == '/' ? rest : "/" + rest);
    if (authorityOk && text.size() < room &&
        CanonicalizeUrl(&th->urlConverter, path.c_str(), 1, &canon) == 0 && canon.full[0] == '/') {
      in.full = prefix + authority + canon.full;
      in.encoded = EncodedForm(canon);
      in.canonical = true;
    }
  }
  // A URL that does not fit is never decided on a prefix: it stays non-canonical.
  if (in.full.size() >= room || in.encoded.size() >= kUrlMax) in.canonical = false;
  if (!in.canonical) in.encoded.clear();
  return in;
}

// The canonical form of the last URL a thread took in: a client asks for the same URL again
// and again. What Canonicalise gives depends on the received text, the scheme, the room and
// the code set, and on nothing of the configuration.
struct IntakeMemo {
  bool valid = false;
  bool secure = false;
  size_t room = 0;
  uint32_t codeset = 0;
  std::string received;
  Intake in;
};
thread_local IntakeMemo t_intake;

const Intake& CanonicalIntake(ThreadHandle* th, const char* receivedText, size_t room, bool secure,
                              Intake* scratch) {
  const char* text = receivedText ? receivedText : "";
  IntakeMemo& memo = t_intake;
  const uint32_t codeset = LocalCodesetNumber();
  if (memo.valid && memo.secure == secure && memo.room == room && memo.codeset == codeset &&
      memo.received == text) {
    return memo.in;
  }
  memo.valid = false;
  // A URL too long for any buffer is taken in once and not kept.
  if (std::strlen(text) >= kUrlMax) {
    *scratch = Canonicalise(th, text, room, secure);
    return *scratch;
  }
  memo.received.assign(text);
  memo.in = Canonicalise(th, memo.received, room, secure);
  memo.secure = secure;
  memo.room = room;
  memo.codeset = codeset;
  memo.valid = true;
  return memo.in;
}

void Answer(ThreadHandle* th, int32_t* status) {
  LogMessage(th, 52);
  FreeXodaIdentity(&th->xodaIdentity);
  Wardex_Handler(th->hostHandle, status);
  *status = StatusOk;
}

}  // namespace

int32_t AcceptRequest(ThreadHandle* th, char* url, size_t size, char* method, size_t methodSize) {
  bool secure = CameOverTls(th) != 0;
  LogMessage(th, 1);
  // The word for the transport is looked up in the catalog only for a line that is written.
  if (const WardexMessage* gate = LogMessageGate(53))
    LogMessagePassed(th, gate, 53, MessageText(secure ? 172 : 173));
  LogMessage(th, 54);

  std::memset(url, 0, size);
  std::memset(method, 0, methodSize);
  const char* receivedText = GetVariable(th, "URL");
  const char* methodText = GetVariable(th, "REQUEST_METHOD");
  const char* received = receivedText ? receivedText : "";
  CopyText(method, methodSize, methodText);

  size_t room = size < kUrlMax ? size : kUrlMax;
  Intake scratch;
  const Intake& in = CanonicalIntake(th, received, room, secure, &scratch);
  th->urlCanonical = in.canonical ? 1 : 0;
  CopyText(th->encodedPath, sizeof th->encodedPath, in.encoded.c_str());

  // The client's address goes into the request's line alone: asked of the host only when
  // the line passes the log gate.
  const int32_t line = in.full == received ? 56 : 55;
  if (const WardexMessage* gate = LogMessageGate(line)) {
    const char* client = GetVariable(th, "CLIENT_ADDR");
    if (line == 56)
      LogMessagePassed(th, gate, 56, client ? client : "", method, in.logged.c_str());
    else
      LogMessagePassed(th, gate, 55, client ? client : "", method, in.logged.c_str(),
                       in.full.c_str());
  }
  CopyText(url, size, in.full.c_str());

  WardexOSCfgCls& os = GlobalOSConfig();
  int reverse = strcasecmp(os.getStringValue(th, "reverse_dns_lookup", url, nullptr, 0), "yes") == 0;
  int rc = 0;
  auto host = [&] {
    rc = GetRequestHost(th, url, th->requestHost, sizeof th->requestHost, th->requestHostAsGiven,
                        sizeof th->requestHostAsGiven, reverse, secure ? 1 : 0);
  };
  if (reverse)
    HostRunBlocking(th, host);  // the host name is looked up
  else
    host();
  if (rc == 130) return 130;
  // An absolute URL carries the host in its one spelling (and the looked-up name), so that
  // every later lookup of it sees what the section match saw.
  if (url[0] != '/') {
    char path[1024];
    if (SplitUrl(th, url, nullptr, 0, path, sizeof path) == 0) {
      const char* sep = std::strstr(url, "://");
      if (sep != nullptr) {
        std::string rebuilt(url, static_cast<size_t>(sep - url) + 3);
        rebuilt += th->requestHost;
        rebuilt += path;
        CopyText(url, size, rebuilt.c_str());
      }
    }
  }
  SetRequestUrl(th, url);
  return 0;
}

namespace {

void PreExit(void* hostHandle, int32_t* status) {
  *status = StatusContinue;
  // Without a finished initialisation nothing is configured: refuse, never serve.
  if (!WardexInitialised()) {
    *status = StatusServerError;
    return;
  }
  ThreadHandle* th = ResetThreadHandle(hostHandle);
  if (th == nullptr || IsGlobalThreadHandle(th)) {
    *status = StatusServerError;
    return;
  }
  char url[1024];
  char method[64];
  if (AcceptRequest(th, url, sizeof url, method, sizeof method) == 130) {
    PrepareErrorPage(th, "400 Bad Request",
                     "<html><head><title>400 Bad Request</title></head>"
                     "<body><h1>Bad Request</h1><p>The request names no valid host.</p></body></html>");
    Answer(th, status);
    return;
  }
  WardexStepHooks& hooks = StepHooks();
  if (hooks.fixJunctionUrls(th, url, method) == StatusResponseReady) {
    Answer(th, status);
    return;
  }
  if (hooks.checkRequireSsl(th, url) == StatusResponseReady) {
    Answer(th, status);
    return;
  }
  PrepareLogin(th, url, method);
  IdentifyUser(th, url, method);
  LogMessage(th, 52);
}

}  // namespace

extern "C" void Wardex_PreExit(void* hostHandle, int32_t* status) {
  RunGuardedStep(PreExit, hostHandle, status);
}
