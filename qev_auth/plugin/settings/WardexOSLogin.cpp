// Login-method settings: login_method and the login-form options of the section that governs
// a request. Each option is a list of entries "word [url ...]"; the entry that applies gives
// its word. A misconfiguration never fails a request: it falls back to basic authentication
// and says so in the log, on every request that meets it.
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

constexpr int kMsgFormNotSpecified = 116;

// True when the url is one whole white-space separated word of the list; a url that only
// occurs inside a longer one ("/a" in "/b/a") does not select the entry.
bool ListHoldsUrl(const char* urls, const char* url) {
  const size_t n = std::strlen(url);
  const char* p = urls;
  while (*p != '\0') {
    while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && !IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
    if (static_cast<size_t>(p - start) == n && n > 0 && std::memcmp(start, url, n) == 0) return true;
  }
  return false;
}

bool IsLoginMethod(const char* word) {
  static const char* const kMethods[] = {"none", "basic", "forms", "certificate"};
  for (const char* m : kMethods) {
    if (AsciiCaseCompare(word, m) == 0) return true;
  }
  return false;
}

}  // namespace

const char* WardexOSCfgCls::findListEntryForUrl(ThreadHandle* /*th*/, const PtrList* list,
                                                const char* listUrl) {
  if (list == nullptr) return "";
  for (int i = 0; i < list->count(); ++i) {
    const char* entry = static_cast<const char*>(list->get(i));
    if (entry == nullptr) continue;
    const char* urls = OSListEntryUrls(entry);
    if (listUrl == nullptr || listUrl[0] == '\0' || urls[0] == '\0' || ListHoldsUrl(urls, listUrl)) {
      return OSListEntryWord(entry);
    }
  }
  return "";
}

const char* WardexOSCfgCls::getLoginMethod(ThreadHandle* th, const char* url,
                                           const char* listUrl) {
  const char* method =
      findListEntryForUrl(th, getListValue(th, "login_method", url), listUrl);
  if (!IsLoginMethod(method)) {
    if (method[0] != '\0') {
      // No catalog number: the built-in wording is always used.
      char* text = BuildMessage(0, "Server Error: Unknown login method '%s' was selected", method);
      LogSettings s = CurrentLogSettings();
      WriteLog(static_cast<HostContext*>(th), LogToContext, text, 'E', 1, s.letters, s.level,
               s.file);
      std::free(text);
    }
    method = "basic";
  }
  if (AsciiCaseCompare(method, "forms") == 0 &&
      (getFormLoginFile(th, url, listUrl)[0] == '\0' ||
       getFormLoginErrorFile(th, url, listUrl)[0] == '\0')) {
    LogMessage(th, kMsgFormNotSpecified);
    method = "basic";
  }
  return method;
}

const char* WardexOSCfgCls::getFormLoginFile(ThreadHandle* th, const char* url,
                                             const char* listUrl) {
  return findListEntryForUrl(th, getListValue(th, "form_login_file", url), listUrl);
}

const char* WardexOSCfgCls::getFormLoginErrorFile(ThreadHandle* th, const char* url,
                                                  const char* listUrl) {
  const char* page = findListEntryForUrl(th, getListValue(th, "form_login_errorfile", url), listUrl);
  return page[0] != '\0' ? page : getFormLoginFile(th, url, listUrl);
}

const char* WardexOSCfgCls::getFormLogoutFile(ThreadHandle* th, const char* url,
                                              const char* listUrl) {
  return findListEntryForUrl(th, getListValue(th, "form_logout_file", url), listUrl);
}

const char* WardexOSCfgCls::getFormLogoutUrl(ThreadHandle* th, const char* url,
                                             const char* listUrl) {
  return findListEntryForUrl(th, getListValue(th, "form_logout_url", url), listUrl);
}

const char* WardexOSCfgCls::getFormType(ThreadHandle* th, const char* url, const char* listUrl) {
  const char* type = findListEntryForUrl(th, getListValue(th, "form_type", url), listUrl);
  return type[0] != '\0' ? type : "text/html";
}
