// What the parts of the object space manager share: its log calls, path joining, the object
// list and the clock of the schedule.
#include <cstdlib>
#include <cstring>

#include "osm/Osm.h"
#include "platform/win/kwin_event.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

int64_t RealNow() { return KwinTime(); }

// Both clamps run before the conversion to uint32_t, where a negative value would become a huge
// wait: -5 waits 0 ms, 3 waits 3000 ms. A longer request ends at the cap, so a caller can't take
// the return as proof that the full time has passed.
int32_t RealWait(KwinEvent* event, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > kOsmMaxWaitSeconds) seconds = kOsmMaxWaitSeconds;
  return KwinWaitEvent(event, static_cast<uint32_t>(seconds * 1000));
}

const OsmClock kRealClock{RealNow, RealWait};
const OsmClock* g_clock = &kRealClock;

}  // namespace

// Only the pointer is kept, so the clock passed in must outlive its use; null brings the real
// clock back.
void OsmSetClock(const OsmClock* clock) { g_clock = clock ? clock : &kRealClock; }
int64_t OsmNow() { return g_clock->now(); }
int32_t OsmWait(KwinEvent* event, int64_t seconds) { return g_clock->wait(event, seconds); }

// The arguments must match the placeholders in the text of that message number, as the compiler
// can't check them here.
void OsmLog(const OsmSettings& s, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  char* text = BuildMessageV(number, MessageText(number), ap);
  va_end(ap);
  if (text == nullptr) return;
  WriteLog(s.log, LogToStream, text, 'I', -1, "", -1, "");
  std::free(text);
}

void OsmLogText(const OsmSettings& s, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = BuildMessageV(0, format, ap);
  va_end(ap);
  if (text == nullptr) return;
  WriteLog(s.log, LogToStream, text, 'I', -1, "", -1, "");
  std::free(text);
}

void OsmLogFileError(const OsmSettings& s, int32_t number, const std::string& file, int error) {
  char* text = BuildMessage(number, MessageText(number), file.c_str());
  if (text == nullptr) return;
  // The finished text goes in as an argument, not as the format, so a percent sign in a file name
  // stays literal.
  OsmLogText(s, "%s (%s)", text, error != 0 ? std::strerror(error) : "reason unknown");
  std::free(text);
}

void OsmConsole(int32_t number) {
  std::fputs(MessageText(number), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// At most one slash is dropped on each side of the joint: "/a/" and "/b/" give "/a/b", and "/a/"
// with an empty right side gives "/a".
std::string OsmJoinPath(const std::string& left, const std::string& right) {
  std::string a = left;
  if (!a.empty() && a.back() == '/') a.pop_back();
  std::string b = right;
  if (!b.empty() && b.front() == '/') b.erase(0, 1);
  std::string out = b.empty() ? a : a + "/" + b;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string DefinitionObjectPath(const QueryDefinition& d) {
  return d.junction_path.empty() ? OsmJoinPath(d.server_path, "")
                                 : OsmJoinPath(d.server_path, d.junction_path);
}

void OsmObjectList::append(const std::string& path) {
  // The index is taken before the push, while the size still equals the new entry's position.
  index_.emplace(path, paths_.size());
  paths_.push_back(path);
  alive_.push_back(1);
  ++live_;
}

bool OsmObjectList::remove(const std::string& path) {
  auto it = index_.find(path);
  if (it == index_.end() || !alive_[it->second]) return false;
  // The entry is only marked dead; erasing it would shift the positions that index_ holds.
  alive_[it->second] = 0;
  --live_;
  return true;
}

void OsmObjectList::removeSubtree(const std::string& path) {
  auto it = index_.find(path);
  if (it == index_.end()) return;
  // The subtree follows its root without a gap, since the list is depth-first.
  const std::string prefix = path + "/";
  for (size_t i = it->second; i < paths_.size(); ++i) {
    // The slash in the prefix keeps siblings out: for "/a" the loop clears "/a/b" and stops at
    // "/ab".
    if (i != it->second && paths_[i].compare(0, prefix.size(), prefix) != 0) break;
    if (alive_[i]) {
      alive_[i] = 0;
      --live_;
    }
  }
}

std::vector<std::string> OsmObjectList::livePaths() const {
  std::vector<std::string> out;
  out.reserve(live_);
  for (size_t i = 0; i < paths_.size(); ++i)
    if (alive_[i]) out.push_back(paths_[i]);
  return out;
}

OsmSettings::~OsmSettings() {
  if (definitions != nullptr) {
    // The list's items are cast back to their type so that each definition's destructor runs.
    for (int i = 0; i < definitions->count(); ++i) delete static_cast<QueryDefinition*>(definitions->get(i));
    delete definitions;
  }
  delete config;
}
