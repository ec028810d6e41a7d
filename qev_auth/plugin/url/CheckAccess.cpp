#include "qev_auth/plugin/url/CheckAccess.h"

#include <strings.h>

#include <cstring>

#include "qev_auth/plugin/url/LogAznFailure.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

constexpr size_t kPartRoom = 1024;

void DropTrailingSlash(char* name, size_t* len) {
  if (*len > 0 && name[*len - 1] == '/') name[--*len] = 0;
}

// One piece joined with exactly one "/": a "/" unless the name ends in one, the piece
// without its leading "/", then one trailing "/" removed. False when it does not fit: a
// shortened name would be another object.
bool AppendPiece(char* name, size_t* len, const char* piece) {
  if (piece == nullptr || piece[0] == 0) return true;
  if (piece[0] == '/') ++piece;
  size_t n = std::strlen(piece);
  size_t slash = (*len > 0 && name[*len - 1] == '/') ? 0 : 1;
  if (*len + slash + n >= kObjectNameMax) return false;
  if (slash) name[(*len)++] = '/';
  std::memcpy(name + *len, piece, n);
  *len += n;
  name[*len] = 0;
  DropTrailingSlash(name, len);
  return true;
}

// What the decision reads of the section that governs the request, and the object name it
// built last, kept per thread: a thread serves the same few URLs again and again. Everything
// here follows from the section (while the configuration's sections stay, sectionsNumber),
// the host, the prepared path and whether the URL was absolute.
struct AccessMemo {
  uint64_t sections = 0;  // 0: nothing kept
  const WardexOSVals* section = nullptr;
  bool win32 = false;
  bool named = false;
  bool forward = false;
  int rc = 0;
  char host[kPartRoom];
  char path[kPartRoom];
  char name[kObjectNameMax];
};
thread_local AccessMemo t_access;

}  // namespace

const char* OperationForMethod(const char* method, bool hasQuery) {
  // The table as the object space's ACLs were written for it: with a query every method is
  // checked as execute.
  if (hasQuery) return azn_operation_execute;
  if (method == nullptr) return nullptr;
  if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0 ||
      std::strcmp(method, "CONNECT") == 0) {
    return azn_operation_read;
  }
  if (std::strcmp(method, "PUT") == 0 || std::strcmp(method, "POST") == 0) {
    return azn_operation_modify;
  }
  return nullptr;
}

int BuildObjectName(WardexOSCfgCls& cfg, ThreadHandle* th, const char* url, const char* host,
                    const char* path, char* name) {
  size_t len = 0;
  name[0] = 0;
  // The texts themselves, not copies into buffers that could cut them.
  const char* branch = cfg.getSectionHost(th, url, nullptr, 0);
  if (branch[0] != 0) {
    LogMessage(th, 43, branch);
    size_t n = std::strlen(branch);
    if (n >= kObjectNameMax) return -1;
    std::memcpy(name, branch, n + 1);
    len = n;
    DropTrailingSlash(name, &len);
  } else {
    const char* root = cfg.getStringValue(th, "objectspace_branch_root", url, nullptr, 0);
    size_t n = std::strlen(root);
    if (n >= kObjectNameMax) return -1;
    std::memcpy(name, root, n + 1);
    len = n;
    DropTrailingSlash(name, &len);
    // A URL that begins with "/" came to this machine as the origin server; an absolute
    // URL came through it as a forward proxy.
    const char* key = url[0] == '/' ? "objectspace_branch_reverse" : "objectspace_branch_forward";
    const char* branchValue = cfg.getStringValue(th, key, url, nullptr, 0);
    if (!AppendPiece(name, &len, branchValue) || !AppendPiece(name, &len, host)) return -1;
  }
  if (!AppendPiece(name, &len, path)) return -1;
  // The path holds no query any more, but a branch or host from the configuration might.
  if (char* q = std::strchr(name, '?')) {
    *q = 0;
    len = static_cast<size_t>(q - name);
  }
  DropTrailingSlash(name, &len);
  return 0;
}

int32_t CheckAccess(ThreadHandle* th, azn_creds_h_t creds) {
  // Read in place: nothing below changes the request's URL or method, and the request's own
  // URL is then known to the section lookup and the split without comparing its text.
  static_assert(sizeof th->requestUrl == kUrlMax, "the URL is as long as the decision allows");
  const char* url = th->requestUrl;
  const char* method = th->requestMethod;
  // A "?" escaped in the path stays spelled "%3F" in the canonical URL, so its first "?" is
  // the real query separator.
  const char* query = std::strchr(url, '?');
  const char* operation = OperationForMethod(method, query != nullptr);
  if (operation == nullptr) {
    LogMessage(th, 41, method);
    return StatusForbidden;
  }
  LogMessage(th, 42, method, url);

  char host[kPartRoom];
  char path[kPartRoom];
  SplitUrl(th, url, host, sizeof host, path, sizeof path);
  // The name ends before the query; the Windows rules below apply to the path alone.
  if (char* q = std::strchr(path, '?')) *q = 0;
  WardexOSCfgCls& cfg = GlobalOSConfig();
  const uint64_t sections = cfg.sectionsNumber();
  const WardexOSVals* section = cfg.findSection(th, url, nullptr);
  // The global context is shared by threads: it keeps nothing.
  AccessMemo scratch;
  AccessMemo& memo = th->hostHandle != nullptr ? t_access : scratch;
  if (memo.sections != sections || memo.section != section) {
    memo.sections = 0;
    const char* fsType = cfg.getStringValue(th, "objectspace_filesystem_type", url, nullptr, 0);
    memo.win32 = strcasecmp(fsType, "win32") == 0;
    memo.named = false;
    memo.section = section;
    memo.sections = sections;
  }
  const char* junction = section != nullptr ? section->getPath(nullptr, 0) : "";
  if (memo.win32) {
    // A junction path "/app*" covers every path that begins with /app.
    size_t keep = std::strlen(junction);
    if (keep > 0 && junction[keep - 1] == '*') --keep;
    if (keep == 0 || std::strncmp(path, junction, keep) != 0) keep = 0;
    LowercaseN(path + keep, sizeof path);  // the junction prefix keeps its case
    StripSegmentDots(path, -1);
    if (HasShortNameSegment(path)) {
      LogMessage(th, 183);
      return StatusForbidden;
    }
  }
  if (th->urlCanonical == 0) {
    LogMessage(th, 210);
    return StatusForbidden;
  }

  const bool forward = url[0] != '/';
  if (memo.named && memo.forward == forward && std::strcmp(memo.host, host) == 0 &&
      std::strcmp(memo.path, path) == 0) {
    // The name is the one built before; its trace line is written again.
    const char* branch = section != nullptr ? section->getHost(nullptr, 0) : "";
    if (branch[0] != 0) LogMessage(th, 43, branch);
  } else {
    memo.named = false;
    memo.rc = BuildObjectName(cfg, th, url, host, path, memo.name);
    CopyText(memo.host, sizeof memo.host, host);
    CopyText(memo.path, sizeof memo.path, path);
    memo.forward = forward;
    memo.named = true;
  }
  const char* name = memo.name;
  if (memo.rc != 0) {
    LogText(th, 'I', 1, "Denying access: the object name for %s is longer than %d characters",
            url, static_cast<int>(kObjectNameMax - 1));
    return StatusForbidden;
  }
  LogMessage(th, 44, operation, name);
  int permission = AZN_C_NOT_PERMITTED;
  azn_status_t status = azn_decision_access_allowed(creds, name, operation, &permission);
  LogAznFailure(th, "azn_decision_access_allowed", status);
  if (status != 0) {
    LogMessage(th, 45);
    return StatusServerError;
  }
  if (permission != AZN_C_PERMITTED) {
    LogMessage(th, 46);
    return StatusForbidden;
  }
  LogMessage(th, 47);
  return StatusOk;
}
