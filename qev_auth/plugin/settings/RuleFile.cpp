/*
 * Loads the host's rule lines into two process-wide lists, URL prefixes and text file extensions,
 * and answers questions about a URL from them. ReadRuleFileAt drops both lists, makes new ones and
 * has ReadLines sort the usable lines into them. MatchesRulePrefix and IsTextTypeUrl then scan the
 * lists from the front. The lists are shared without a lock, so a reload must not overlap a lookup
 * or the use of a list reference.
 */
#include "qev_auth/plugin/settings/RuleFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/textdata/LineReader.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {

constexpr int32_t kLineTooLong = 169;

PtrList* g_prefixes = nullptr;
PtrList* g_extensions = nullptr;

// The entries are strdup copies that belong to the list, so they are freed one by one before the
// list itself goes. The null pointer left behind makes a second call harmless and lets a lookup
// find nothing instead of freed memory.
void FreeList(PtrList*& list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count(); ++i) std::free(list->get(i));
  delete list;
  list = nullptr;
}

bool Append(PtrList* list, const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) return false;
  if (!list->append(copy)) {
    std::free(copy);
    return false;
  }
  return true;
}

// The first two white-space separated words; false when the line has fewer.
bool FirstTwoWords(const std::string& line, std::string& first, std::string& second) {
  std::string* words[] = {&first, &second};
  size_t pos = 0;
  for (std::string* w : words) {
    while (pos < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t start = pos;
    while (pos < line.size() && !IsAsciiSpace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos == start) return false;
    w->assign(line, start, pos - start);
  }
  return true;
}

bool IsPrefixDirective(const std::string& d) {
  static const char* const kDirectives[] = {"Pass", "Fail", "Exec", "Map", "Service"};
  for (const char* k : kDirectives) {
    if (AsciiCaseCompare(d.c_str(), k) == 0) return true;
  }
  return false;
}

// Returns 0, 1 or 100; on anything but 0 the lists are left empty.
int ReadLines(ThreadHandle* th, FILE* f, const char* path) {
  LineReader reader(f, kRuleLineMax);
  std::string line, directive, argument;
  for (;;) {
    LineStatus st = reader.next(line);
    if (st == LineStatus::End) return kRuleFileOk;
    if (st == LineStatus::Error) return kRuleFileNotRead;
    if (st == LineStatus::TooLong) {
      LogMessage(th, kLineTooLong, path, reader.lineNumber());
      return kRuleFileNotRead;
    }
    if (!FirstTwoWords(line, directive, argument)) continue;
    if (IsPrefixDirective(directive)) {
      if (!argument.empty() && argument.back() == '*') argument.pop_back();
      if (!Append(g_prefixes, argument)) return kRuleFileNoMemory;
    } else if (AsciiCaseCompare(directive.c_str(), "AddType") == 0 &&
               line.find("text/") != std::string::npos) {
      // The text from the first dot on is kept, so "*.html" becomes ".html" and "*.tar.gz" becomes
      // ".tar.gz".
      size_t dot = argument.find('.');
      // Every extension begins with "."; a bare "html" would otherwise match "/xhtml".
      std::string extension = dot == std::string::npos ? "." + argument : argument.substr(dot);
      if (!Append(g_extensions, extension)) return kRuleFileNoMemory;
    }
  }
}

const PtrList& OrEmpty(const PtrList* list) {
  static const PtrList* empty = new PtrList();
  return list != nullptr ? *list : *empty;
}

}  // namespace

int ReadRuleFileAt(ThreadHandle* th, const char* path) {
  FreeList(g_prefixes);
  FreeList(g_extensions);
  g_prefixes = new (std::nothrow) PtrList();
  g_extensions = new (std::nothrow) PtrList();
  if (g_prefixes == nullptr || g_extensions == nullptr) {
    FreeList(g_prefixes);
    FreeList(g_extensions);
    return kRuleFileNoMemory;
  }
  if (path == nullptr || *path == '\0') return kRuleFileNotRead;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return kRuleFileNotRead;
  int rc = ReadLines(th, f, path);
  std::fclose(f);
  if (rc != kRuleFileOk) {
    // Half a rule list would leave some of the host's own URLs to be routed elsewhere.
    FreeList(g_prefixes);
    FreeList(g_extensions);
    // Either allocation may fail here without changing rc, because the lookups and OrEmpty accept
    // a null list.
    g_prefixes = new (std::nothrow) PtrList();
    g_extensions = new (std::nothrow) PtrList();
  }
  return rc;
}

int ReadRuleFile(ThreadHandle* th) { return ReadRuleFileAt(th, GetVariable(th, "RULE_FILE_PATH")); }

int MatchesRulePrefix(ThreadHandle*, const char* url) {
  if (url == nullptr || g_prefixes == nullptr) return 0;
  for (int i = 0; i < g_prefixes->count(); ++i) {
    const char* prefix = static_cast<const char*>(g_prefixes->get(i));
    if (std::strncmp(url, prefix, std::strlen(prefix)) == 0) return 1;
  }
  return 0;
}

int IsTextTypeUrl(ThreadHandle*, const char* url) {
  if (url == nullptr || *url == '\0') return 0;
  const size_t n = std::strlen(url);
  if (url[n - 1] == '/' || std::strchr(url, '?') != nullptr) return 1;
  const char* slash = std::strrchr(url + 1, '/');
  // Dots in earlier path parts do not count: "/docs.v1/readme" has the segment "readme" and is
  // text, while "/docs/a.gif" goes on to the extension list.
  const char* segment = slash != nullptr ? slash + 1 : url;
  if (std::strchr(segment, '.') == nullptr) return 1;
  if (g_extensions == nullptr) return 0;
  for (int i = 0; i < g_extensions->count(); ++i) {
    const char* ext = static_cast<const char*>(g_extensions->get(i));
    size_t e = std::strlen(ext);
    // An extension longer than the URL must be ruled out first, or url + n - e would point before
    // the string.
    if (e <= n && AsciiCaseCompare(url + n - e, ext) == 0) return 1;
  }
  return 0;
}

// The reference lasts only until the next ReadRuleFileAt, which deletes the list behind it.
const PtrList& RulePrefixList() { return OrEmpty(g_prefixes); }
const PtrList& TextExtensionList() { return OrEmpty(g_extensions); }
