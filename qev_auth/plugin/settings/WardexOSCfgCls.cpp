#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/LineReader.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSIndex.h"

namespace {

constexpr int kMsgBadLine = 110;
constexpr int kMsgNoJunctionParent = 115;

// Capture limits of a line's parts, terminating NUL included.
constexpr size_t kKindRoom = 64;
constexpr size_t kNameRoom = 1024;
constexpr size_t kRouteRoom = 1024;
constexpr size_t kKeyRoom = 64;
constexpr size_t kValueRoom = 4096;
constexpr size_t kUrlPartRoom = 1024;

// A capture buffer one byte larger than its limit: a part that fills it was too long. Kinds,
// names, routes and keys are identities, paths and URLs, which are refused rather than cut.
struct Capture {
  explicit Capture(size_t limit) : text(new char[limit + 2]()), limit(limit) {}
  ~Capture() { delete[] text; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ScanBuf buf() { return ScanBuf{text, limit + 2}; }
  bool tooLong() const { return std::strlen(text) > limit; }
  void reset() { text[0] = '\0'; }
  char* text;
  size_t limit;  // characters, without the terminating NUL
};

bool IsBlankLine(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '#') return false;
  }
  return true;
}

// What message 110 shows of a bad line. Lines of this file hold passwords (the
// administrator's, query credentials, trust lists), so only the header kind or the key is
// shown, and a line that is neither is not shown at all.
std::string MaskedLine(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[i]))) ++i;
  const char* stops;
  std::string shown;
  if (i < line.size() && line[i] == '[') {
    shown = "[";
    ++i;
    while (i < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[i]))) ++i;
    stops = " \t:]=\"";
  } else if (line.find('=') != std::string::npos) {
    stops = " \t=\"";
  } else {
    return "****";
  }
  size_t end = i;
  while (end < line.size() && std::strchr(stops, line[end]) == nullptr) ++end;
  shown.append(line, i, end - i);
  size_t rest = end;
  while (rest < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[rest]))) ++rest;
  if (rest < line.size()) shown += " ****";
  return shown;
}

// "host:path" names a junction on that host; a name without ":" is the path alone.
int SetJunctionName(WardexOSVals* section, const char* name) {
  const char* colon = std::strchr(name, ':');
  if (colon == nullptr) return section->setPath(name);
  std::string host(name, static_cast<size_t>(colon - name));
  int rc = section->setHost(host.c_str());
  return rc != kOSValsOk ? rc : section->setPath(colon + 1);
}

// Junction paths compare with "/" added where they have none, so /app covers /app and
// /app/x but not /apple; "/app*" covers every path that begins with /app. The query is no
// part of the path a junction matches.
bool JunctionMatches(const char* junctionPath, const char* requestPath) {
  size_t jn = std::strlen(junctionPath);
  if (jn == 0) return true;
  size_t rn = std::strcspn(requestPath, "?");
  if (junctionPath[jn - 1] == '*') {
    --jn;
    return rn >= jn && std::memcmp(requestPath, junctionPath, jn) == 0;
  }
  const bool jSlash = junctionPath[jn - 1] == '/';
  const bool rSlash = rn > 0 && requestPath[rn - 1] == '/';
  const size_t jLen = jn + (jSlash ? 0 : 1);
  const size_t rLen = rn + (rSlash ? 0 : 1);
  if (rLen < jLen) return false;
  // Compare the junction path (with its "/") against the request path (with its "/").
  for (size_t k = 0; k < jLen; ++k) {
    char jc = k < jn ? junctionPath[k] : '/';
    char rc = k < rn ? requestPath[k] : '/';
    if (jc != rc) return false;
  }
  return true;
}

// Every change of any configuration's sections takes a new number, never 0, so that a
// section remembered by a request context answers only for the sections it came from.
std::atomic<uint64_t> g_sectionsNumber{0};

uint64_t NextSectionsNumber() { return g_sectionsNumber.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

WardexOSCfgCls::WardexOSCfgCls() : sectionsNumber_(NextSectionsNumber()) {}

WardexOSCfgCls::~WardexOSCfgCls() { reset(); }

void WardexOSCfgCls::reset() {
  delete index_;
  index_ = nullptr;
  for (int i = 0; i < owned_.count(); ++i) delete static_cast<WardexOSVals*>(owned_.get(i));
  owned_.clear();
  arena_.clear();
  remotes_.clear();
  junctions_.clear();
  ssos_.clear();
  global_ = nullptr;
  local_ = nullptr;
  loaded_ = 0;
  sectionsNumber_ = NextSectionsNumber();
}

// Never destroyed: a worker thread still in a step while the process exits must not find
// its sections freed under it.
WardexOSCfgCls& GlobalOSConfig() {
  static WardexOSCfgCls* config = new WardexOSCfgCls;
  return *config;
}

WardexOSVals* WardexOSCfgCls::createSection(const char* kind, int* status) {
  sectionsNumber_ = NextSectionsNumber();
  if (kind == nullptr) kind = "";
  const bool isGlobal = AsciiCaseCompare(kind, "Global") == 0;
  if (isGlobal && global_ != nullptr) {
    if (status) *status = kOSValsOk;
    return global_;
  }
  WardexOSVals* section = new (std::nothrow) WardexOSVals;
  if (section == nullptr || !owned_.append(section)) {
    delete section;
    if (status) *status = kOSCfgNoMemory;
    return nullptr;
  }
  int rc = section->initFromDefaults(kind, &arena_);
  if (rc == kOSValsOk) rc = section->setTypeName(kind);
  if (status) *status = rc;
  if (rc != kOSValsOk) return section;
  bool filed = true;
  if (isGlobal) {
    global_ = section;
  } else if (AsciiCaseCompare(kind, "Local") == 0) {
    local_ = section;
  } else if (AsciiCaseCompare(kind, "Remote") == 0) {
    filed = remotes_.append(section);
  } else if (AsciiCaseCompare(kind, "Junction") == 0) {
    filed = junctions_.append(section);
  } else if (AsciiCaseCompare(kind, "SSO") == 0) {
    filed = ssos_.append(section);
  }
  // Any other kind is kept (and freed with the rest) but never consulted.
  if (!filed && status) *status = kOSCfgNoMemory;
  return section;
}

int WardexOSCfgCls::readConfigFile(ThreadHandle* th, const char* path) {
  if (path == nullptr || path[0] == '\0') return readConfigStream(th, nullptr, "");
  FILE* stream = std::fopen(path, "r");
  if (stream == nullptr) {
    readConfigStream(th, nullptr, path);
    local_ = nullptr;  // a missing file is not "no file"
    return global_ == nullptr ? kOSCfgNoMemory : kOSCfgNotOpened;
  }
  int rc = readConfigStream(th, stream, path);
  std::fclose(stream);
  return rc;
}

int WardexOSCfgCls::readConfigStream(ThreadHandle* th, FILE* stream, const char* path) {
  // A read replaces every section of an earlier one; requests run only after it.
  reset();
  loaded_ = 1;
  int status = kOSValsOk;
  if (createSection("Global", &status) == nullptr || status != kOSValsOk) return kOSCfgNoMemory;
  if (stream == nullptr) {
    // No file: every request is governed by Global.
    local_ = global_;
    return kOSCfgOk;
  }
  int rc = readLines(th, stream, path ? path : "");
  return rc != kOSCfgOk ? rc : finishTree(th);
}

int WardexOSCfgCls::readLines(ThreadHandle* th, FILE* stream, const char* path) {
  LineReader reader(stream, kOSCfgLineMax);
  std::string line;
  WardexOSVals* current = nullptr;
  Capture kind(kKindRoom - 1), name(kNameRoom - 1), route(kRouteRoom - 1);
  Capture key(kKeyRoom - 1), value(kValueRoom - 1), comment(kValueRoom - 1);
  // Split once: every line of a large file is scanned with some of them.
  static const ScanFormat kCommentLine("%w # %w %S");
  static const ScanFormat kRoutedHeader("%w [ %w %s %w : %w %s %w = %w %s %w ] %W # %w %S");
  static const ScanFormat kNamedHeader("%w [ %w %s %w : %w %s %w ] %W # %w %S");
  static const ScanFormat kPlainHeader("%w [ %w %s %w ] %W # %w %S");
  static const ScanFormat kQuotedValue("%w %s %w = %w \" %S \" %W # %S");
  static const ScanFormat kPlainValue("%w %s %w = %w %s %W # %S");
  static const ScanFormat kPhraseValue("%w %s %w = %w %S %w # %S");
  for (;;) {
    LineStatus ls = reader.next(line);
    if (ls == LineStatus::End) return kOSCfgOk;
    if (ls == LineStatus::Error) return kOSCfgBadLine;
    bool bad = ls == LineStatus::TooLong;
    int rc = kOSValsOk;
    const char* text = line.c_str();
    kind.reset();
    name.reset();
    route.reset();
    key.reset();
    value.reset();
    comment.reset();
    // A pattern whose first capture follows a literal "#" or "[" cannot begin a capture on a
    // line without that character, so most lines skip those patterns; the same holds for the
    // route after "=" and the quoted value after "\"", the captures those forms need.
    const bool hasHash = std::strchr(text, '#') != nullptr;
    const bool hasBracket = std::strchr(text, '[') != nullptr;
    const bool hasEquals = std::strchr(text, '=') != nullptr;
    const bool hasQuote = std::strchr(text, '"') != nullptr;
    if (!bad && ((hasHash && kCommentLine.scan(text, {comment.buf()}) >= 1) ||
                 IsBlankLine(line))) {
      continue;
    }
    int form = 0;
    if (!bad && hasBracket) {
      if (hasEquals && kRoutedHeader.scan(text, {kind.buf(), name.buf(), route.buf(), comment.buf()}) >= 3) {
        form = 3;
      } else if ((name.reset(), kNamedHeader.scan(text, {kind.buf(), name.buf(), comment.buf()})) >= 2) {
        form = 4;
      } else if ((name.reset(), kPlainHeader.scan(text, {kind.buf(), comment.buf()})) >= 1) {
        form = 5;
      }
    }
    if (bad || form != 0) {
    } else if (hasQuote && kQuotedValue.scan(text, {key.buf(), value.buf(), comment.buf()}) >= 2) {
      form = 6;
    } else if ((value.reset(), kPlainValue.scan(text, {key.buf(), value.buf(), comment.buf()})) >= 2) {
      form = 7;
    } else if ((value.reset(), kPhraseValue.scan(text, {key.buf(), value.buf(), comment.buf()})) >= 2) {
      form = 8;
    }
    if (form >= 3 && form <= 5) {
      bad = kind.tooLong() || name.tooLong() || route.tooLong();
      if (!bad) {
        current = createSection(kind.text, &rc);
        if (current == nullptr) return kOSCfgNoMemory;
        if (rc == kOSValsOk && form == 3) {
          rc = SetJunctionName(current, name.text);
          if (rc == kOSValsOk) rc = current->setValue("route", route.text, 0);
        } else if (rc == kOSValsOk && form == 4) {
          rc = AsciiCaseCompare(kind.text, "Junction") == 0 ? SetJunctionName(current, name.text)
                                                             : current->setHost(name.text);
        }
      }
    } else if (form >= 6) {
      bad = current == nullptr || key.tooLong();
      if (!bad) rc = current->setValue(key.text, value.text, form == 6 ? 1 : 0);
    } else {
      bad = true;
    }
    if (rc == kOSValsNoMemory || rc == kOSCfgNoMemory) return kOSCfgNoMemory;
    if (bad || rc != kOSValsOk) {
      std::string shown = bad && ls == LineStatus::TooLong ? std::string("****") : MaskedLine(line);
      LogMessage(th, kMsgBadLine, path, reader.lineNumber(), shown.c_str());
      return kOSCfgBadLine;
    }
  }
}

int WardexOSCfgCls::finishTree(ThreadHandle* th) {
  sectionsNumber_ = NextSectionsNumber();
  int status = kOSValsOk;
  if (local_ == nullptr) {
    if (createSection("Local", &status) == nullptr || status != kOSValsOk) return kOSCfgNoMemory;
  }
  char fqdn[1024];
  if (GetLocalHostName(fqdn, sizeof fqdn) == kNetOk && fqdn[0] != '\0') {
    char any[1030];
    std::snprintf(any, sizeof any, "%s:*", fqdn);
    int rc = local_->setValue("domains", fqdn, 0);
    if (rc == kOSValsOk) rc = local_->setValue("domains", any, 0);
    if (rc != kOSValsOk) return kOSCfgNoMemory;
  }
  if (local_ != global_ && local_->inheritFrom(*global_) != kOSValsOk) return kOSCfgNoMemory;
  for (int i = 0; i < remotes_.count(); ++i) {
    auto* remote = static_cast<WardexOSVals*>(remotes_.get(i));
    if (remote->inheritFrom(*global_) != kOSValsOk) return kOSCfgNoMemory;
  }
  const std::string localHost = local_->getHost(nullptr, 0);
  // The Remote sections of each host, in file order, so that attaching a junction does not
  // walk every Remote section: the first of each host by its name (the sections' own text,
  // which outlives the map), the others chained behind it.
  const int remoteCount = remotes_.count();
  std::unordered_map<std::string_view, int> firstOfHost;
  std::vector<int> nextOfHost;
  try {
    firstOfHost.reserve(static_cast<size_t>(remoteCount));
    nextOfHost.assign(static_cast<size_t>(remoteCount), -1);
    std::vector<int> lastOfHost(static_cast<size_t>(remoteCount), -1);
    for (int r = 0; r < remoteCount; ++r) {
      auto* remote = static_cast<WardexOSVals*>(remotes_.get(r));
      auto slot = firstOfHost.emplace(std::string_view(remote->getHost(nullptr, 0)), r);
      if (slot.second) {
        lastOfHost[static_cast<size_t>(r)] = r;
      } else {
        int& last = lastOfHost[static_cast<size_t>(slot.first->second)];
        nextOfHost[static_cast<size_t>(last)] = r;
        last = r;
      }
    }
  } catch (const std::bad_alloc&) {
    return kOSCfgNoMemory;
  }
  for (int i = 0; i < junctions_.count(); ++i) {
    auto* junction = static_cast<WardexOSVals*>(junctions_.get(i));
    const bool ownHost = junction->getHost(nullptr, 0)[0] != '\0';
    std::string host = ownHost ? junction->getHost(nullptr, 0) : localHost;
    bool attached = false;
    if (!localHost.empty() && host == localHost) {
      if ((!ownHost && junction->setHost(host.c_str()) != kOSValsOk) ||
          junction->inheritFrom(*local_) != kOSValsOk || !local_->children.append(junction)) {
        return kOSCfgNoMemory;
      }
      attached = true;
    } else {
      // A junction may hang under several servers of the same host; the values it
      // inherits from the last of them stand.
      auto first = firstOfHost.find(std::string_view(host));
      for (int r = first == firstOfHost.end() ? -1 : first->second; r >= 0;
           r = nextOfHost[static_cast<size_t>(r)]) {
        auto* remote = static_cast<WardexOSVals*>(remotes_.get(r));
        if (junction->inheritFrom(*remote) != kOSValsOk || !remote->children.append(junction)) {
          return kOSCfgNoMemory;
        }
        attached = true;
      }
    }
    if (!attached) {
      LogMessage(th, kMsgNoJunctionParent, host.c_str(), junction->getPath(nullptr, 0));
      return kOSCfgBadLine;
    }
  }
  index_ = BuildOSLookupIndex(local_, remotes_);
  return kOSCfgOk;
}

const WardexOSVals* WardexOSCfgCls::lookupSectionCache(ThreadHandle* th, const char* host,
                                                      const char* url) {
  if (th == nullptr || th->ownedStrings[0] == nullptr || host == nullptr || url == nullptr) {
    return nullptr;
  }
  // A section of another configuration, or of one read since, is no answer.
  if (th->cachedSectionRead != sectionsNumber_) return nullptr;
  const char* k = th->ownedStrings[0];
  size_t hn = std::strlen(host);
  if (std::strncmp(k, host, hn) != 0 || k[hn] != ':' || std::strcmp(k + hn + 1, url) != 0) {
    return nullptr;
  }
  return th->cachedSection;
}

void WardexOSCfgCls::storeSectionCache(ThreadHandle* th, const char* host, const char* url,
                                       const WardexOSVals* section) {
  if (th == nullptr || host == nullptr || url == nullptr) return;
  const size_t hostLength = std::strlen(host);
  const size_t urlLength = std::strlen(url);
  char* k = static_cast<char*>(std::malloc(hostLength + urlLength + 2));
  std::free(th->ownedStrings[0]);
  th->ownedStrings[0] = k;
  th->cachedSection = nullptr;
  // Without memory there is simply no cache for this request.
  if (k == nullptr) return;
  std::memcpy(k, host, hostLength);
  k[hostLength] = ':';
  std::memcpy(k + hostLength + 1, url, urlLength + 1);
  th->cachedSection = section;
  th->cachedSectionRead = sectionsNumber_;
}

namespace {

// The section a thread found last by searching, for its split URL: the requests a thread
// serves mostly name the same host and path as the one before. It answers only for the
// sections it was found among (sectionsNumber).
struct SearchMemo {
  uint64_t sections = 0;  // 0: nothing kept
  const WardexOSVals* section = nullptr;
  size_t hostLength = 0;
  size_t pathLength = 0;
  char host[kUrlPartRoom];
  char path[kUrlPartRoom];
};
thread_local SearchMemo t_search;

bool SameText(const char* kept, size_t keptLength, const char* text) {
  return std::strncmp(kept, text, keptLength + 1) == 0;
}

}  // namespace

const WardexOSVals* WardexOSCfgCls::findSection(ThreadHandle* th, const char* url,
                                               const char* key) {
  if (key != nullptr && IsSsoOption(key)) {
    const char* entry = url ? url : "";
    for (int i = 0; i < ssos_.count(); ++i) {
      auto* sso = static_cast<const WardexOSVals*>(ssos_.get(i));
      if (AsciiCaseCompare(sso->getHost(nullptr, 0), entry) == 0) return sso;
    }
    return nullptr;
  }
  // The request's own URL was split when it was taken in; any other URL is split here.
  const char* host = nullptr;
  const char* path = nullptr;
  char hostBuffer[kUrlPartRoom];
  char pathBuffer[kUrlPartRoom];
  bool requestUrl = false;
  if (RequestUrlSplit(th, url, &host, &path)) {
    if (host[0] == '\0') return global_;
    // The request's URL is looked up by many steps: its section is kept in the context.
    if (th->sectionMemoRead == sectionsNumber_) return th->sectionMemo;
    requestUrl = true;
  } else {
    if (SplitUrl(th, url, hostBuffer, sizeof hostBuffer, pathBuffer, sizeof pathBuffer) != kNetOk)
      return global_;
    host = hostBuffer;
    path = pathBuffer;
  }
  SearchMemo& memo = t_search;
  const bool shared = th == nullptr || th->hostHandle == nullptr;
  const WardexOSVals* answer = nullptr;
  if (!shared && memo.sections == sectionsNumber_ && SameText(memo.host, memo.hostLength, host) &&
      SameText(memo.path, memo.pathLength, path)) {
    answer = memo.section;
  } else {
    answer = lookupSectionCache(th, host, url);
    if (answer == nullptr) {
      answer = searchSections(host, path);
      if (host[0] != '\0' && url[0] != '\0') storeSectionCache(th, host, url, answer);
    }
    const size_t hn = std::strlen(host);
    const size_t pn = std::strlen(path);
    if (!shared && hn < sizeof memo.host && pn < sizeof memo.path) {
      std::memcpy(memo.host, host, hn + 1);
      std::memcpy(memo.path, path, pn + 1);
      memo.hostLength = hn;
      memo.pathLength = pn;
      memo.section = answer;
      memo.sections = sectionsNumber_;
    } else if (!shared) {
      memo.sections = 0;
    }
  }
  // The global context is shared by threads: it keeps nothing.
  if (requestUrl && th->hostHandle != nullptr) {
    th->sectionMemo = answer;
    th->sectionMemoRead = sectionsNumber_;
  }
  return answer;
}

const WardexOSVals* WardexOSCfgCls::searchSections(const char* host, const char* path) const {
  const WardexOSVals* server = nullptr;
  if (local_ != nullptr && local_->matchesDomain(host)) server = local_;
  if (server == nullptr && index_ != nullptr) {
    uint32_t r = index_->remotes.find(host);
    if (r != kOSNoRank) server = static_cast<const WardexOSVals*>(remotes_.get(static_cast<int>(r)));
  }
  for (int i = 0; server == nullptr && index_ == nullptr && i < remotes_.count(); ++i) {
    auto* remote = static_cast<const WardexOSVals*>(remotes_.get(i));
    if (remote->matchesDomain(host)) server = remote;
  }
  if (server == nullptr) server = global_;
  const WardexOSVals* answer = server;
  const OSJunctionIndex* junctionIndex = nullptr;
  if (index_ != nullptr && server != nullptr) {
    auto it = index_->junctions.find(server);
    if (it != index_->junctions.end()) junctionIndex = &it->second;
  }
  if (junctionIndex != nullptr) {
    uint32_t c = junctionIndex->find(path);
    if (c != kOSNoRank) answer = static_cast<const WardexOSVals*>(server->children.get(static_cast<int>(c)));
  } else if (server != nullptr) {
    for (int i = 0; i < server->children.count(); ++i) {
      auto* junction = static_cast<const WardexOSVals*>(server->children.get(i));
      if (JunctionMatches(junction->getPath(nullptr, 0), path)) {
        answer = junction;
        break;
      }
    }
  }
  return answer;
}

const WardexOSVals* WardexOSCfgCls::sectionFor(ThreadHandle* th, const char* key,
                                              const char* url, int32_t* status) {
  const WardexOSVals* section = findSection(th, url, key);
  if (status) *status = section ? kOSCfgOk : kOSCfgNoSection;
  return section;
}

int WardexOSCfgCls::getBoolValue(ThreadHandle* th, const char* key, const char* url,
                                 int32_t* status) {
  const WardexOSVals* s = sectionFor(th, key, url, status);
  if (s == nullptr) return 0;
  int32_t type = -1;
  const void* v = s->findValue(key, &type, nullptr);
  return type == OSValString && v != nullptr &&
         AsciiCaseCompare(static_cast<const char*>(v), "yes") == 0;
}

int32_t WardexOSCfgCls::getLongValue(ThreadHandle* th, const char* key, const char* url,
                                     int32_t* status) {
  const WardexOSVals* s = sectionFor(th, key, url, status);
  if (s == nullptr) return 0;
  int32_t type = -1;
  const void* v = s->findValue(key, &type, nullptr);
  return type == OSValLong && v != nullptr ? *static_cast<const int32_t*>(v) : 0;
}

int32_t WardexOSCfgCls::getIntValue(ThreadHandle* th, const char* key, const char* url,
                                    int32_t* status) {
  const WardexOSVals* s = sectionFor(th, key, url, status);
  if (s == nullptr) return 0;
  int32_t type = -1;
  const void* v = s->findValue(key, &type, nullptr);
  return type == OSValInt && v != nullptr ? *static_cast<const int32_t*>(v) : 0;
}

const char* WardexOSCfgCls::getStringValue(ThreadHandle* th, const char* key, const char* url,
                                           char* buffer, size_t size, int32_t* status) {
  const WardexOSVals* s = sectionFor(th, key, url, status);
  if (s == nullptr) return "";
  int32_t type = -1;
  const void* v = s->findValue(key, &type, nullptr);
  if (type != OSValString || v == nullptr) return "";
  const char* text = static_cast<const char*>(v);
  if (buffer != nullptr && size > 0) {
    std::memset(buffer, 0, size);
    size_t n = std::strlen(text);
    std::memcpy(buffer, text, n < size - 1 ? n : size - 1);
  }
  return text;
}

const PtrList* WardexOSCfgCls::getListValue(ThreadHandle* th, const char* key, const char* url,
                                            int32_t* status) {
  const WardexOSVals* s = sectionFor(th, key, url, status);
  if (s == nullptr) return nullptr;
  int32_t type = -1;
  const void* v = s->findValue(key, &type, nullptr);
  return type == OSValList ? static_cast<const PtrList*>(v) : nullptr;
}

const char* WardexOSCfgCls::getSectionHost(ThreadHandle* th, const char* url, char* buffer,
                                           size_t size, int32_t* status) {
  const WardexOSVals* s = sectionFor(th, nullptr, url, status);
  return s ? s->getHost(buffer, size) : "";
}

const char* WardexOSCfgCls::getSectionPath(ThreadHandle* th, const char* url, char* buffer,
                                           size_t size, int32_t* status) {
  const WardexOSVals* s = sectionFor(th, nullptr, url, status);
  return s ? s->getPath(buffer, size) : "";
}

int WardexOSCfgCls::isLocalHost(ThreadHandle* th, const char* url) {
  if (local_ == nullptr) return 0;
  const char* split = nullptr;
  const char* path = nullptr;
  if (RequestUrlSplit(th, url, &split, &path)) return split[0] != '\0' && local_->matchesDomain(split);
  char host[kUrlPartRoom];
  if (SplitUrl(th, url, host, sizeof host, nullptr, 0) != kNetOk) return 0;
  return local_->matchesDomain(host);
}
