#include "qev_auth/plugin/cookies/WardexCookies.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

struct CookiePair {
  std::string name;
  std::string text;  // the whole "name=value" as the client wrote it
  std::string value;
};

// One pair of a Cookie header, as views into the header.
struct CookieView {
  std::string_view name;
  std::string_view text;  // the whole "name=value" as the client wrote it
  std::string_view value;
};

// Where the pairs of a Cookie header begin: an optional leading "Cookie: " is ignored.
const char* CookiesStart(const char* header) {
  return header[0] == 'C' && std::strncmp(header, "Cookie: ", 8) == 0 ? header + 8 : header;
}

// Takes the next pair from *at on (blanks around the pair, around its name and before its
// value dropped, empty pieces skipped) and moves *at past it; false when none is left.
bool NextCookie(const char** at, CookieView* out) {
  const char* h = *at;
  while (h != nullptr) {
    const char* end = std::strchr(h, ';');
    if (end == nullptr) end = h + std::strlen(h);
    const char* next = *end != '\0' ? end + 1 : nullptr;
    const char* b = h;
    const char* e = end;
    while (b < e && IsAsciiSpace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && IsAsciiSpace(static_cast<unsigned char>(e[-1]))) --e;
    if (e > b) {
      const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
      const char* nameEnd = eq != nullptr ? eq : e;
      while (nameEnd > b && IsAsciiSpace(static_cast<unsigned char>(nameEnd[-1]))) --nameEnd;
      const char* v = e;
      if (eq != nullptr) {
        v = eq + 1;
        while (v < e && IsAsciiSpace(static_cast<unsigned char>(*v))) ++v;
      }
      out->name = std::string_view(b, static_cast<size_t>(nameEnd - b));
      out->text = std::string_view(b, static_cast<size_t>(e - b));
      out->value = std::string_view(v, static_cast<size_t>(e - v));
      *at = next;
      return true;
    }
    h = next;
  }
  *at = nullptr;
  return false;
}

// Splits a Cookie header into its pairs, as NextCookie takes them.
std::vector<CookiePair> ParseCookies(const char* header) {
  std::vector<CookiePair> pairs;
  if (header == nullptr) return pairs;
  CookieView v;
  for (const char* at = CookiesStart(header); NextCookie(&at, &v);)
    pairs.push_back(CookiePair{std::string(v.name), std::string(v.text), std::string(v.value)});
  return pairs;
}

std::string JoinCookies(const std::vector<CookiePair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += "; ";
    out += p.text;
  }
  return out;
}


bool IsCookieName(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (!IsAsciiTokenChar(*p)) return false;
  }
  return true;
}

// A value or attribute must not end the header, start another attribute or carry control
// characters.
bool IsSafeText(const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == ';') return false;
  }
  return true;
}

bool IsDomainText(const char* s) {
  if (*s == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (!IsAsciiAlnum(*p) && *p != '.' && *p != '-') return false;
  }
  return true;
}

const char* ForwardBase(ThreadHandle* th) {
  return th->forwardedCookies != nullptr ? th->forwardedCookies : RequestCookieHeader(th);
}

int StoreForwarded(ThreadHandle* th, const std::string& header) {
  char* copy = static_cast<char*>(std::malloc(header.size() + 1));
  if (copy == nullptr) return 100;
  std::memcpy(copy, header.c_str(), header.size() + 1);
  std::free(th->forwardedCookies);
  th->forwardedCookies = copy;
  if (header.empty()) return SetVariable(th, "PROXY_Cookie", "", 1);
  return SetVariable(th, "PROXY_Cookie", header.c_str(), 1);
}

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void FormatCookieDate(int64_t when, char* out, size_t size) {
  time_t t = static_cast<time_t>(when);
  struct tm g;
  if (gmtime_r(&t, &g) == nullptr) {
    if (size) out[0] = '\0';
    return;
  }
  std::snprintf(out, size, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                kMonths[g.tm_mon], g.tm_year % 100, g.tm_hour, g.tm_min, g.tm_sec);
}

int GetCookieValue(ThreadHandle* th, const char* name, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  if (th == nullptr || name == nullptr) return CookieAbsent;
  // Several steps read a cookie of every request: the header is walked in place, and a pair
  // is looked at only as far as it takes to tell its name from the one asked for. What is
  // found is what NextCookie would take: the first pair whose blank-trimmed name is the name.
  const char* h = RequestCookieHeader(th);
  if (h == nullptr) return CookieAbsent;
  const size_t n = std::strlen(name);
  for (const char* p = CookiesStart(h);;) {
    while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
    if (std::strncmp(p, name, n) == 0) {
      const char* q = p + n;
      while (IsAsciiSpace(static_cast<unsigned char>(*q))) ++q;
      // An empty name is only that of a pair that begins with "=".
      if (*q == '=' || (n > 0 && (*q == ';' || *q == '\0'))) {
        // A name that holds "=" or ";" or ends in a blank is no pair's name.
        if (n > 0 && (IsAsciiSpace(static_cast<unsigned char>(name[n - 1])) ||
                      std::memchr(name, '=', n) != nullptr || std::memchr(name, ';', n) != nullptr))
          return CookieAbsent;
        const char* v = q;
        if (*v == '=') {
          ++v;
          while (IsAsciiSpace(static_cast<unsigned char>(*v))) ++v;
        }
        const char* e = strchrnul(v, ';');
        while (e > v && IsAsciiSpace(static_cast<unsigned char>(e[-1]))) --e;
        const size_t length = static_cast<size_t>(e - v);
        if (buffer == nullptr || length >= size) return CookieTooLong;
        std::memcpy(buffer, v, length);
        buffer[length] = '\0';
        return CookieOk;
      }
    }
    const char* semicolon = std::strchr(p, ';');
    if (semicolon == nullptr) return CookieAbsent;
    p = semicolon + 1;
  }
}

int SetCookie(ThreadHandle* th, const char* name, const char* value, int32_t minutes,
              const char* path, const char* domain, int secure) {
  if (th == nullptr || !IsCookieName(name) || value == nullptr || !IsSafeText(value)) return CookieRefused;
  if (path != nullptr && !IsSafeText(path)) return CookieRefused;
  // Room for the longest attributes at once: the header is put together without another
  // allocation or a text of its own for any piece.
  const size_t nameLength = std::strlen(name);
  const size_t valueLength = std::strlen(value);
  const size_t pathLength = path != nullptr ? std::strlen(path) : 0;
  std::string text;
  text.reserve(nameLength + valueLength + pathLength + 400);
  text.append(name, nameLength).append(1, '=').append(value, valueLength);
  if (minutes != 0) {
    char date[64];
    FormatCookieDate(KwinTime() + static_cast<int64_t>(minutes) * 60, date, sizeof date);
    text.append("; expires=").append(date);
  }
  if (pathLength != 0) text.append("; path=").append(path, pathLength);
  if (domain != nullptr && *domain != '\0') {
    char base[256];
    if (std::strcmp(domain, kBaseDomainName) == 0) {
      // The host comes from the client: only a plain DNS domain may become an attribute.
      if (GetBaseDomain(th->requestHostAsGiven, base, sizeof base) == 0 && IsDomainText(base)) {
        text.append("; domain=").append(base);
      }
    } else if (IsDomainText(domain)) {
      text.append("; domain=").append(domain);
    } else {
      return CookieRefused;
    }
  }
  // Over TLS every cookie of the plug-in stays on TLS; none is for page scripts, and the
  // login session, and the mark that lets a form login in, are not sent along with another
  // site's cross-site requests (a login posted from another site is no login).
  if (secure || CameOverTls(th)) text.append("; secure");
  text.append("; HttpOnly");
  if (std::strcmp(name, "Wardex-Authorization") == 0 || std::strcmp(name, "Wardex-PreLogin") == 0)
    text.append("; SameSite=Lax");
  return SetVariable(th, "HTTP_Set-Cookie", text.c_str(), 0);
}

int CookieSecure(ThreadHandle* th) {
  if (!CameOverTls(th)) return 0;
  return GlobalOSConfig().getBoolValue(th, "cookie_security_enabled", th->requestUrl) ? 1 : 0;
}

int DeleteCookie(ThreadHandle* th, const char* name, const char* path, const char* domain) {
  if (th == nullptr) return CookieRefused;
  return SetCookie(th, name, "DELETE", -100000, path, domain, CookieSecure(th));
}

int StripCookie(ThreadHandle* th, const char* name, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  if (th == nullptr || name == nullptr) return CookieAbsent;
  std::vector<CookiePair> pairs = ParseCookies(ForwardBase(th));
  std::vector<CookiePair> kept;
  bool found = false;
  for (auto& p : pairs) {
    if (p.name == name) {
      found = true;
    } else {
      kept.push_back(std::move(p));
    }
  }
  std::string rest = JoinCookies(kept);
  if (buffer && size) {
    size_t n = rest.size() < size - 1 ? rest.size() : size - 1;
    std::memcpy(buffer, rest.data(), n);
    buffer[n] = '\0';
  }
  if (!found) return CookieAbsent;
  return StoreForwarded(th, rest);
}

int ForwardCookie(ThreadHandle* th, const char* name, const char* value) {
  if (th == nullptr || !IsCookieName(name) || value == nullptr || !IsSafeText(value)) return CookieRefused;
  std::vector<CookiePair> kept;
  for (auto& p : ParseCookies(ForwardBase(th))) {
    if (p.name != name) kept.push_back(std::move(p));
  }
  CookiePair added;
  added.name = name;
  added.value = value;
  added.text = std::string(name) + "=" + value;
  kept.push_back(std::move(added));
  return StoreForwarded(th, JoinCookies(kept));
}

namespace {

// Credentials of a request are short: they are decoded on the stack, and only a longer text
// (which may still fit the caller's buffers) takes the heap.
constexpr size_t kBasicStackRoom = 1024;

int DecodeBasic(const char* base64, size_t base64Length, char* user, size_t userSize,
                char* password, size_t passwordSize) {
  unsigned char local[kBasicStackRoom];
  unsigned char* decoded = local;
  size_t length = 0;
  if (!Base64DecodeTo(base64, base64Length, local, sizeof local, &length)) {
    if (base64Length / 4 * 3 + 3 <= sizeof local) {
      explicit_bzero(local, sizeof local);
      return BasicBadText;
    }
    decoded = Base64Decode(base64, base64Length, &length);
    if (decoded == nullptr) return BasicBadText;
  }
  const char* text = reinterpret_cast<const char*>(decoded);
  const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
  // A NUL inside, or a part cut to its buffer, would make two logins one identity.
  int rc = BasicOk;
  if (colon == nullptr || std::memchr(text, '\0', length) != nullptr) {
    rc = BasicBadText;
  } else {
    size_t userLength = static_cast<size_t>(colon - text);
    size_t passwordLength = length - userLength - 1;
    if (userLength >= userSize || passwordLength >= passwordSize) {
      rc = BasicBadText;
    } else {
      std::memcpy(user, text, userLength);
      user[userLength] = '\0';
      std::memcpy(password, colon + 1, passwordLength);
      password[passwordLength] = '\0';
    }
  }
  if (decoded == local) {
    explicit_bzero(local, length + 1);
  } else {
    explicit_bzero(decoded, length);
    std::free(decoded);
  }
  return rc;
}

// The scheme "Basic" in any case, letter by letter: a letter and its other case differ in
// the 0x20 bit alone, and a NUL matches none of them, so nothing past it is read.
bool StartsWithBasic(const char* p) {
  static const char kLower[] = "basic";
  for (int i = 0; i < 5; ++i) {
    if ((static_cast<unsigned char>(p[i]) | 0x20) != static_cast<unsigned char>(kLower[i]))
      return false;
  }
  return true;
}

}  // namespace

int DecodeBasicCredentials(const char* base64, char* user, size_t userSize, char* password,
                           size_t passwordSize) {
  if (user && userSize) user[0] = '\0';
  if (password && passwordSize) password[0] = '\0';
  if (base64 == nullptr || user == nullptr || password == nullptr) return BasicBadText;
  return DecodeBasic(base64, std::strlen(base64), user, userSize, password, passwordSize);
}

int GetBasicCredentials(ThreadHandle* th, const char* variable, char* user, size_t userSize,
                        char* password, size_t passwordSize) {
  if (user && userSize) user[0] = '\0';
  if (password && passwordSize) password[0] = '\0';
  if (th == nullptr || variable == nullptr) return BasicNoCredentials;
  const char* value = GetVariable(th, variable);
  if (value == nullptr) return BasicNoCredentials;
  if (std::strcmp(variable, "AUTH_STRING") == 0) {
    return DecodeBasicCredentials(value, user, userSize, password, passwordSize);
  }
  const char* p = value;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  if (!StartsWithBasic(p) || !IsAsciiSpace(static_cast<unsigned char>(p[5]))) {
    return BasicNoCredentials;
  }
  p += 5;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  size_t n = std::strlen(p);
  while (n > 0 && IsAsciiSpace(static_cast<unsigned char>(p[n - 1]))) --n;
  if (user == nullptr || password == nullptr) return BasicBadText;
  return DecodeBasic(p, n, user, userSize, password, passwordSize);
}

int SetBasicCredentials(ThreadHandle* th, const char* variable, const char* user,
                        const char* password) {
  if (th == nullptr || variable == nullptr || user == nullptr || password == nullptr) return BasicBadText;
  if (std::strchr(user, ':') != nullptr) return BasicBadText;
  for (const unsigned char* q = reinterpret_cast<const unsigned char*>(user); *q; ++q) {
    if (*q < 0x20 || *q == 0x7f) return BasicBadText;
  }
  std::string plain = std::string(user) + ":" + password;
  char* encoded = Base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  explicit_bzero(&plain[0], plain.size());
  if (encoded == nullptr) return BasicBadText;
  std::string header = std::string("Basic ") + encoded;
  explicit_bzero(encoded, std::strlen(encoded));
  std::free(encoded);
  int rc = header.size() > 4095 ? BasicBadText : SetVariable(th, variable, header.c_str(), 1);
  explicit_bzero(&header[0], header.size());
  return rc;
}
