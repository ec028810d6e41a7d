// The token cookies: reading a token into a user name, and making, setting and forwarding a
// new one with its timer cookie.
#include "qev_auth/plugin/sso/TokenCookies.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/zelk_sha1.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/vexa/vexatoken.h"
#include "roded/roded_token.h"

namespace {

constexpr size_t kTokenRoom = 4096;
constexpr size_t kTimerRoom = 64;
constexpr size_t kUserRoom = 256;
constexpr int64_t kTimerSeconds = 60;

enum TimerState { TimerAbsent, TimerExpired, TimerValid };

// Why a token that decoded (or not) is not taken.
enum class TokenRefusal {
  None,          // acceptable
  NotDecoded,    // the token library refused it
  Expired,       // past its expiry or its lifetime
  Future,        // made later than now
  OutlivesNew,   // expires later than a new one would
  UnusableUser,  // names no usable user
};

struct CookieState {
  char token[kTokenRoom];
  bool hasToken;
  TimerState timer;
};

// The cookies both handlers start from. A value that does not fit counts as absent.
void ReadCookies(ThreadHandle* th, const char* tokenName, const char* timerName,
                 CookieState* state, int64_t now) {
  state->hasToken = GetCookieValue(th, tokenName, state->token, sizeof state->token) == 0;
  if (!state->hasToken) state->token[0] = '\0';
  char timer[kTimerRoom];
  if (GetCookieValue(th, timerName, timer, sizeof timer) != 0) {
    state->timer = TimerAbsent;
    return;
  }
  // Digits from the start; a value that is not a number reads as 0, which has expired.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(timer, &end, 10);
  if (timer[0] < '0' || timer[0] > '9' || errno == ERANGE) value = 0;
  state->timer = value > static_cast<unsigned long long>(now) ? TimerValid : TimerExpired;
}

// A user name taken from a token: not empty, within the buffer, free of control characters
// (it goes on into logs, headers and the credentials lookup).
bool UsableUser(const char* user) {
  return IsIdentityName(user) && std::strlen(user) < kUserRoom;
}

// What a log line shows of a token: its length and the start of its SHA-1, enough to tell
// tokens apart, nothing to replay.
void MaskToken(const char* token, char* out, size_t size) {
  unsigned char digest[ZELK_SHA1_DIGEST_LEN];
  const size_t n = std::strlen(token);
  zelk_sha1(nullptr, token, static_cast<uint32_t>(n), digest);
  std::snprintf(out, size, "<%zu bytes, sha1 %02x%02x%02x%02x...>", n, digest[0], digest[1],
                digest[2], digest[3]);
}

int64_t MinutesToSeconds(uint32_t minutes) { return static_cast<int64_t>(minutes) * 60; }

bool ValidationWanted() {
  const char* v = GlobalWardexCfg().VEXA_Cookie_Validation;
  if (v == nullptr) return true;
  return !((v[0] == 'n' || v[0] == 'N') && (v[1] == 'o' || v[1] == 'O') && v[2] == '\0');
}

// A decoded Vexa token. why is the reason it is not acceptable (None: acceptable).
struct VexaRead {
  int rc = VEXA_E_INTERNAL;
  char* name = nullptr;
  char* userPart = nullptr;
  char* realm = nullptr;
  int64_t expiry = 0;
  TokenRefusal why = TokenRefusal::None;
  ~VexaRead() {
    vexa_free(name);
    vexa_free(userPart);
    vexa_free(realm);
  }
};

void ReadVexa(const char* token, int validate, int64_t now, VexaRead* r) {
  int reserved = 0;
  int version = 0;
  r->rc = vexa_token_decode(nullptr, token, static_cast<int>(std::strlen(token)), &r->name,
                            &r->userPart, &r->realm, &reserved, &r->expiry, &version, validate);
  if (r->rc != VEXA_OK) {
    r->why = TokenRefusal::NotDecoded;
  } else if (now >= r->expiry) {
    r->why = TokenRefusal::Expired;
  } else if (r->expiry - now > MinutesToSeconds(GlobalWardexCfg().VEXA_Cookie_TTL)) {
    // Its expiry is not signed: a token that outlives what any server here makes was
    // put together from pieces.
    r->why = TokenRefusal::OutlivesNew;
  } else if (!UsableUser(r->userPart != nullptr ? r->userPart : r->name)) {
    r->why = TokenRefusal::UnusableUser;
  }
}

// The reason a Vexa token was refused, as the log line gives it.
const char* VexaRefusalText(const VexaRead& r) {
  switch (r.why) {
    case TokenRefusal::NotDecoded: return vexa_get_message(r.rc);
    case TokenRefusal::Expired: return MessageText(182);
    case TokenRefusal::OutlivesNew: return "VEXA cookie expires later than a new one would";
    case TokenRefusal::UnusableUser: return "VEXA cookie does not name a usable user";
    case TokenRefusal::Future:
    case TokenRefusal::None: break;
  }
  return "";
}

// Reads the ZQ-ID token; 0 with the record, and *why None when it is acceptable. *why names
// the reason otherwise (None for a decoding failure, whose status is returned).
int ReadPalisar(const char* token, int64_t now, roded_authtok** record, TokenRefusal* why) {
  *record = nullptr;
  *why = TokenRefusal::None;
  void* decoded = nullptr;
  const char* label = GlobalWardexCfg().Palisar_Cookie_Keylabel;
  int rc = roded_token_decode(RODED_TYPE_AUTHTOK, label != nullptr ? label : "",
                              RODED_FLAG_ENCRYPT, token, static_cast<int>(std::strlen(token)),
                              &decoded);
  if (rc != RODED_OK) return rc;
  *record = static_cast<roded_authtok*>(decoded);
  // The creation time is 32 bits wide: the age is taken modulo 2^32, and a negative one
  // means a token from the future.
  const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now)) -
                                           static_cast<uint32_t>((*record)->created));
  if (age < 0) {
    *why = TokenRefusal::Future;
  } else if (age >= MinutesToSeconds(GlobalWardexCfg().Palisar_Cookie_TTL)) {
    *why = TokenRefusal::Expired;
  } else if (!UsableUser((*record)->user)) {
    *why = TokenRefusal::UnusableUser;
  }
  return RODED_OK;
}

void CopyUser(char* user, const char* name) {
  const size_t n = std::strlen(name);  // below kUserRoom: checked by UsableUser
  std::memcpy(user, name, n + 1);
}

// Sets the browser cookie (unless serverOnly), forwards it, and sets the timer cookie; the
// status of the first call that failed, or 0.
int PlaceCookies(ThreadHandle* th, const char* tokenName, const char* token,
                 const char* timerName, int32_t timerMessage, int serverOnly, int64_t now) {
  const int secure = CookieSecure(th);
  int rc = 0;
  if (!serverOnly) rc = SetCookie(th, tokenName, token, 0, "/", kBaseDomainName, secure);
  if (rc == 0) rc = ForwardCookie(th, tokenName, token);
  if (rc == 0 && !serverOnly) {
    char timer[kTimerRoom];
    std::snprintf(timer, sizeof timer, "%" PRIu64, static_cast<uint64_t>(now + kTimerSeconds));
    LogMessage(th, timerMessage, timerName, timer);
    rc = SetCookie(th, timerName, timer, 0, "/", kBaseDomainName, secure);
  }
  return rc;
}

}  // namespace

int HandleVexaCookie(ThreadHandle* th, char* user, const char* secondName, int mode,
                     int serverOnly) {
  if (th == nullptr || user == nullptr || (mode != 1 && mode != 2)) return 1;
  const int64_t now = KwinTime();
  CookieState state;
  ReadCookies(th, kVexaTokenCookie, kVexaTimerCookie, &state, now);

  if (mode == 1) {
    if (!state.hasToken) {
      LogMessage(th, 137);
      return 1;
    }
    LogMessage(th, 135);
    VexaRead r;
    ReadVexa(state.token, ValidationWanted() ? 1 : 0, now, &r);
    if (r.why != TokenRefusal::None) {
      LogMessage(th, 136, VexaRefusalText(r));
      return 1;
    }
    CopyUser(user, r.userPart != nullptr ? r.userPart : r.name);
    return 0;
  }

  if (secondName == nullptr) secondName = "";
  if (state.hasToken && state.timer == TimerValid) {
    // The browser's token travels on with the request only when it is this user's: the
    // cookies are the client's to forge, the timer as much as the token.
    VexaRead r;
    ReadVexa(state.token, 0, now, &r);
    if (r.why == TokenRefusal::None && r.userPart != nullptr &&
        std::strcmp(r.userPart, user) == 0 && std::strcmp(r.name, secondName) == 0)
      return 0;
  }
  if (!state.hasToken) LogMessage(th, 138);
  if (state.timer == TimerAbsent) LogMessage(th, 139);
  if (state.timer == TimerExpired) LogMessage(th, 140);
  LogMessage(th, 141);

  // A '$' in the user would move the split between user part and name for every reader.
  char name[kUserRoom];
  const int written = std::snprintf(name, sizeof name, "%s$%s", user, secondName);
  if (user[0] == '\0' || std::strchr(user, '$') != nullptr || written < 0 ||
      static_cast<size_t>(written) >= sizeof name) {
    LogMessage(th, 146, user, vexa_get_message(VEXA_E_ENCODE));
    return 1;
  }
  char* token = nullptr;
  int length = 0;
  int rc = vexa_token_encode(nullptr, name, MinutesToSeconds(GlobalWardexCfg().VEXA_Cookie_TTL),
                             &token, &length);
  if (rc != VEXA_OK || token == nullptr) {
    LogMessage(th, 146, user, vexa_get_message(rc != VEXA_OK ? rc : VEXA_E_INTERNAL));
    vexa_free(token);
    return 1;
  }
  char masked[64];
  MaskToken(token, masked, sizeof masked);
  LogMessage(th, 142, kVexaTokenCookie, masked);
  rc = PlaceCookies(th, kVexaTokenCookie, token, kVexaTimerCookie, 143, serverOnly, now);
  int result = 0;
  if (rc != 0) {
    LogMessage(th, 145, user, rc);
    result = 1;
  } else {
    LogMessage(th, 144, user);
  }
  vexa_free(token);
  return result;
}

int HandlePalisarCookie(ThreadHandle* th, char* user, int mode, int serverOnly) {
  if (th == nullptr || user == nullptr || (mode != 1 && mode != 2)) return 1;
  const int64_t now = KwinTime();
  CookieState state;
  ReadCookies(th, kPalisarTokenCookie, kPalisarTimerCookie, &state, now);

  if (mode == 1) {
    if (!state.hasToken) {
      LogMessage(th, 190);
      return 1;
    }
    LogMessage(th, 187);
    roded_authtok* record = nullptr;
    TokenRefusal why = TokenRefusal::None;
    int rc = ReadPalisar(state.token, now, &record, &why);
    int result = 1;
    if (rc != RODED_OK) {
      LogMessage(th, 189, rc);
    } else if (why == TokenRefusal::Expired) {
      LogMessage(th, 188);
    } else if (why == TokenRefusal::Future) {
      LogText(th, 'W', 1,
              "Warning: Could not extract user from credential cookie because the Palisar "
              "cookie was made in the future");
    } else if (why != TokenRefusal::None) {
      LogText(th, 'W', 1,
              "Warning: Could not extract user from credential cookie because the Palisar "
              "cookie does not name a usable user");
    } else {
      CopyUser(user, record->user);
      result = 0;
    }
    if (record != nullptr) roded_authtok_free(&record);
    return result;
  }

  if (state.hasToken && state.timer == TimerValid) {
    roded_authtok* record = nullptr;
    TokenRefusal why = TokenRefusal::None;
    const bool same = ReadPalisar(state.token, now, &record, &why) == RODED_OK &&
                      why == TokenRefusal::None && std::strcmp(record->user, user) == 0;
    if (record != nullptr) roded_authtok_free(&record);
    if (same) return 0;
  }
  if (!state.hasToken) LogMessage(th, 191);
  if (state.timer == TimerAbsent) LogMessage(th, 192);
  if (state.timer == TimerExpired) LogMessage(th, 193);
  LogMessage(th, 194);

  roded_authtok* record = nullptr;
  char* text = nullptr;
  int length = 0;
  int result = 1;
  const char* label = GlobalWardexCfg().Palisar_Cookie_Keylabel;
  int rc = UsableUser(user) ? roded_authtok_create(user, nullptr, nullptr, &record) : RODED_E_ARG;
  if (rc == RODED_OK)
    rc = roded_token_encode(RODED_TYPE_AUTHTOK, label != nullptr ? label : "",
                            RODED_FLAG_ENCRYPT, record, &text, &length);
  if (rc != RODED_OK || text == nullptr) {
    LogMessage(th, 199, user, rc != RODED_OK ? rc : RODED_E_ARG);
  } else {
    const size_t prefix = std::strlen(kPalisarTokenCookie);
    const char* value =
        (std::strncmp(text, kPalisarTokenCookie, prefix) == 0 && std::strlen(text) > prefix)
            ? text + prefix + 1
            : text;
    char masked[64];
    MaskToken(value, masked, sizeof masked);
    LogMessage(th, 195, kPalisarTokenCookie, masked);
    rc = PlaceCookies(th, kPalisarTokenCookie, value, kPalisarTimerCookie, 196, serverOnly, now);
    if (rc != 0) {
      LogMessage(th, 198, user, rc);
    } else {
      LogMessage(th, 197, user);
      result = 0;
    }
  }
  roded_free(text);
  if (record != nullptr) roded_authtok_free(&record);
  return result;
}
