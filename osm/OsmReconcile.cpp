// Reconciliation of one definition's object space with the directory tree its web server
// lists: create what is listed, give it its type, delete what was seen to be gone.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "osm/Osm.h"
#include "platform/policy/qzadminapi.h"
#include "platform/win/kwin_status.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"

namespace {

const char kListFailed[] = "Error: Object space list operation failed for %s";
const char kCreateFailed[] = "Error: Object space create operation failed for %s";
const char kModifyFailed[] = "Error: Object space modify operation failed for %s";

const char kDeleteFailed[] = "Error: Object space delete operation failed for %s";

// The path below the first component, as the output file shows it.
std::string WithoutFirstComponent(const std::string& path) {
  size_t second = path.find('/', 1);
  return second == std::string::npos ? path : path.substr(second);
}

// The part of the directory argument beyond the start directory.
std::string Beyond(const std::string& directory, const std::string& start) {
  std::string s = start;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (directory.size() > s.size() && directory.compare(0, s.size(), s) == 0) return directory.substr(s.size());
  return "";
}

std::string SubDirectory(const std::string& directory, const std::string& name) {
  return (!directory.empty() && directory.back() == '/') ? directory + name : directory + "/" + name;
}

// A large tree takes long; the log shows that each phase goes on.
void CountProgress(const OsmSettings& s, const QueryDefinition* d, int64_t* counter, const char* what) {
  if (++*counter % (s.progressEvery > 0 ? s.progressEvery : 1) != 0) return;
  if (d != nullptr) {
    OsmLogText(s, "    - %lld %s for (%s%s)", static_cast<long long>(*counter), what, d->server_path.c_str(),
               d->junction_path.c_str());
  } else {
    OsmLogText(s, "    - %lld %s", static_cast<long long>(*counter), what);
  }
}

bool IsBelow(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// The server paths that the definitions name, each without a trailing "/".
std::vector<std::string> ServerPaths(const OsmSettings& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.definitions->count(); ++i) {
    auto* d = static_cast<const QueryDefinition*>(s.definitions->get(i));
    if (!d->junction_path.empty()) continue;
    std::string server = d->server_path;
    if (server.size() > 1 && server.back() == '/') server.pop_back();
    out.push_back(server);
  }
  return out;
}

// Deletes every child of path that is no server a definition names and holds none; a child on
// the way to a server (a group of servers, /JXproxy/group above /JXproxy/group/host1) is kept,
// and the same is done below it.
int32_t DiscardBelow(OsmSettings* s, const std::string& path, const std::vector<std::string>& servers,
                     int32_t depth) {
  OsmObjectList list;
  int32_t result = ListObjectSpace(s, nullptr, path, &list, 1, 1);
  if (result != 0) return result;
  // The path itself heads the list; it is never a candidate for deletion.
  list.remove(path);
  std::vector<std::string> holders;
  // Servers first: a server above another server is that server's, not a group to look into.
  for (const std::string& server : servers) list.remove(server);
  for (const std::string& server : servers) {
    for (const std::string& child : list.livePaths()) {
      if (IsBelow(server, child)) {
        list.remove(child);
        holders.push_back(child);
      }
    }
  }
  if (list.liveCount() != 0) {
    OsmLog(*s, 509, path.c_str());
    for (const std::string& child : list.livePaths()) {
      result = RemoveEntries(s, nullptr, &child, nullptr);
      if (result != 0) return result;
    }
  }
  for (const std::string& holder : holders) {
    if (depth >= kOsmMaxDepth) break;
    result = DiscardBelow(s, holder, servers, depth + 1);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

int IsJunctionPath(const QueryDefinition& d, const std::string& path) {
  if (d.junctions == nullptr) return 0;
  for (int i = 0; i < d.junctions->count(); ++i) {
    auto* j = static_cast<const WardexOSVals*>(d.junctions->get(i));
    if (OsmJoinPath(d.server_path, j->getPath(nullptr, 0)) == path) return 1;
  }
  return 0;
}

int HoldsJunctionPath(const QueryDefinition& d, const std::string& path) {
  if (d.junctions == nullptr) return 0;
  for (int i = 0; i < d.junctions->count(); ++i) {
    auto* j = static_cast<const WardexOSVals*>(d.junctions->get(i));
    if (IsBelow(OsmJoinPath(d.server_path, j->getPath(nullptr, 0)), path)) return 1;
  }
  return 0;
}

void LogPassSummary(const OsmSettings& s, const QueryDefinition& d, int64_t seconds) {
  const OsmCounts& c = s.counts;
  OsmLogText(s,
             "    - Summary of (%s%s): %lld directories listed, %lld objects created, %lld retyped, "
             "%lld removed, %lld directories failed, %lld seconds",
             d.server_path.c_str(), d.junction_path.c_str(), static_cast<long long>(c.listed),
             static_cast<long long>(c.created), static_cast<long long>(c.retyped),
             static_cast<long long>(c.removed), static_cast<long long>(c.failed),
             static_cast<long long>(seconds));
}

int CheckAdminResult(const OsmSettings& s, int result, qzadmin_response* response,
                     const char* format, const char* arg) {
  // A failing call is a failure whether or not it explains itself.
  if (result == 1) {
    qzadmin_free(response);
    return 1;
  }
  OsmLogText(s, format, arg);
  const char* first = qzadmin_response_getcount(response) > 0 ? qzadmin_response_getmessage(response, 0)
                                                              : nullptr;
  OsmLogText(s, "%s", first ? first : "(no message)");
  qzadmin_free(response);
  return result;
}

int32_t ListObjectSpace(OsmSettings* s, const QueryDefinition* d, const std::string& path,
                        OsmObjectList* list, int32_t maxDepth, int32_t depth) {
  if (!s->update) return 0;
  if (depth == 1) list->append(path);
  unsigned long count = 0;
  char** names = nullptr;
  qzadmin_response* r = nullptr;
  int rc = qzadmin_protobj_list2(s->context, path.c_str(), &count, &names, &r);
  if (CheckAdminResult(*s, rc, r, kListFailed, path.c_str()) != 1) return OSM_E_LIST;
  int32_t result = 0;
  for (unsigned long i = 0; i < count && result == 0; ++i) {
    const std::string child = OsmJoinPath(path, names[i]);
    // A junction's objects belong to the junction's own definition, however deep it lies.
    if (d != nullptr && IsJunctionPath(*d, child)) continue;
    list->append(child);
    if (d != nullptr) CountProgress(*s, d, &s->counts.existing, "existing objects listed");
    if (depth < maxDepth) result = ListObjectSpace(s, d, child, list, maxDepth, depth + 1);
  }
  for (unsigned long i = 0; i < count; ++i) qzadmin_free(names[i]);
  qzadmin_free(names);
  return result;
}

int32_t AddOrUpdateEntry(OsmSettings* s, const QueryDefinition* d, const std::string& path,
                         int32_t type, OsmObjectList* list) {
  if (!s->update) {
    if (s->verbose) OsmLog(*s, 515, path.c_str());
    const std::string line = WithoutFirstComponent(path) + "\n";
    errno = 0;
    if (s->out == nullptr || std::fwrite(line.data(), 1, line.size(), s->out) != line.size() ||
        std::fflush(s->out) != 0) {
      OsmLogFileError(*s, 550, s->outputFile, errno);
      return OSM_E_WRITE;
    }
    return 0;
  }
  bool known = list != nullptr && list->remove(path);
  int current = 0;
  if (known) {
    if (s->fast && type != OBJ_JUNCTION && type != OBJ_SERVER) {
      current = type;
    } else {
      qzadmin_protobj* obj = nullptr;
      qzadmin_response* r = nullptr;
      if (qzadmin_protobj_get(s->context, path.c_str(), &obj, &r) == 1 && obj != nullptr) {
        current = qzadmin_protobj_gettype(obj);
      } else {
        known = false;
      }
      qzadmin_free(obj);
      qzadmin_free(r);
    }
  }
  int32_t failure = 0;
  if (known && current != 0) {
    if (current == type) return 0;
    if (s->verbose) OsmLog(*s, 517, path.c_str());
    qzadmin_response* r = nullptr;
    int rc = qzadmin_protobj_settype(s->context, path.c_str(), type, &r);
    if (CheckAdminResult(*s, rc, r, kModifyFailed, path.c_str()) != 1) failure = OSM_E_MODIFY;
    else CountProgress(*s, d, &s->counts.retyped, "objects retyped");
  } else {
    if (s->verbose) OsmLog(*s, 515, path.c_str());
    qzadmin_response* r = nullptr;
    int rc = qzadmin_protobj_create(s->context, path.c_str(), type, "", &r);
    if (CheckAdminResult(*s, rc, r, kCreateFailed, path.c_str()) != 1) failure = OSM_E_CREATE;
    else CountProgress(*s, d, &s->counts.created, "objects created");
  }
  return s->skipErrors ? 0 : failure;
}

int32_t RemoveEntries(OsmSettings* s, const QueryDefinition* d, const std::string* path,
                      OsmObjectList* list) {
  if (!s->update) return 0;
  OsmObjectList own;
  if (path != nullptr) {
    list = &own;
    int32_t rc = ListObjectSpace(s, d, *path, list, kOsmMaxDepth, 1);
    if (rc != 0) return rc;
  }
  const std::vector<std::string> paths = list->livePaths();
  // Last to first: children go before their parents.
  for (size_t i = paths.size(); i-- > 0;) {
    // A directory that holds a junction stays: deleting it would take the junction along.
    if (d != nullptr && HoldsJunctionPath(*d, paths[i])) continue;
    if (s->verbose) OsmLog(*s, 516, paths[i].c_str());
    qzadmin_response* r = nullptr;
    int rc = qzadmin_protobj_delete(s->context, paths[i].c_str(), &r);
    if (CheckAdminResult(*s, rc, r, kDeleteFailed, paths[i].c_str()) != 1) {
      if (!s->skipErrors) return OSM_E_DELETE;
    } else {
      CountProgress(*s, d, &s->counts.removed, "objects removed");
    }
  }
  return 0;
}

int32_t QueryAndReconcile(OsmSettings* s, QueryDefinition* d, const std::string& directory,
                          int32_t level, OsmObjectList* list) {
  std::string body;
  if (level == 1) {
    int32_t rc = CheckQueryCommand(*s, *d);
    if (rc != 0) return rc;
  }
  if ((d->query_depth != 0 && level > d->query_depth) || level > kOsmMaxDepth) return 0;
  if (level == 1) s->counts = OsmCounts();
  // A long walk stops between two directories when the daemon is asked to stop; a walk cut
  // short removes nothing.
  if (s->event != nullptr && OsmWait(s->event, 0) == KWIN_OK) return OSM_STOPPED;
  if (d->query_command.empty()) {
    body = "100\n";
  } else {
    int32_t rc = RequestDirectory(*s, *d, directory, &body);
    if (rc != 0) {
      ++s->counts.failed;
      return rc;
    }
    CountProgress(*s, d, &s->counts.listed, "directories listed");
  }
  bool hasStatus = false;
  std::vector<OsmEntry> entries;
  int32_t result = ParseListing(*s, *d, d->query_command.empty() ? "" : RequestUrl(*d, directory), body,
                                &hasStatus, &entries);
  if (result != 0) {
    ++s->counts.failed;
    return result;
  }

  OsmObjectList own;
  const std::string base = DefinitionObjectPath(*d);
  if (level == 1) {
    list = &own;
    if (s->update) {
      if (s->verbose) OsmLog(*s, 513);
      result = ListObjectSpace(s, d, base, list, kOsmMaxDepth, 1);
      if (s->verbose && result == 0) OsmLog(*s, 514);
    }
    if (result == 0)
      result = AddOrUpdateEntry(s, d, base, d->junction_path.empty() ? OBJ_SERVER : OBJ_JUNCTION, list);
    if (result != 0) return result;
  }
  const std::string dirPath = OsmJoinPath(base, Beyond(directory, StartDirectory(*d)));
  // An entry that cannot be created, or a folder that cannot be listed, fails alone: its
  // siblings are still mirrored, and what lies below it was not seen to be gone, so it stays.
  // The pass then ends with the first failure's code (with -skiperrors with 0).
  auto failedAlone = [&](const std::string& path, int32_t code, bool folder) {
    list->removeSubtree(path);
    if (folder) ++s->counts.failed;
    if (s->counts.firstFailure == 0) s->counts.firstFailure = code;
  };
  for (const OsmEntry& e : entries) {
    const std::string path = OsmJoinPath(dirPath, e.name);
    if (IsJunctionPath(*d, path)) continue;
    int32_t rc = 0;
    if (e.directory) {
      rc = AddOrUpdateEntry(s, d, path, OBJ_DIRECTORY, list);
    } else if (d->query_files) {
      rc = AddOrUpdateEntry(s, d, path, OBJ_FILE, list);
    }
    if (rc != 0) {
      failedAlone(path, rc, e.directory);
      continue;
    }
    if (!e.directory) continue;
    // A folder's own listing failure is counted where it happened.
    rc = QueryAndReconcile(s, d, SubDirectory(directory, e.name), level + 1, list);
    if (rc == OSM_STOPPED) {
      result = rc;
      break;
    }
    if (rc != 0) {
      list->removeSubtree(path);
      if (s->counts.firstFailure == 0) s->counts.firstFailure = rc;
    }
  }
  if (level == 1 && result == 0 && d->query_removal) result = RemoveEntries(s, d, nullptr, list);
  if (level == 1 && result == 0 && !s->skipErrors) result = s->counts.firstFailure;
  return result;
}

int32_t DiscardObsoleteBranches(OsmSettings* s) {
  OsmLog(*s, 508);
  int32_t result = 0;
  auto* first = static_cast<const QueryDefinition*>(s->definitions->get(0));
  std::vector<std::string> branches{OsmJoinPath(first->branch_root, "")};
  if (!first->branch_reverse.empty()) branches.push_back(OsmJoinPath(first->branch_root, first->branch_reverse));
  if (!first->branch_forward.empty()) branches.push_back(OsmJoinPath(first->branch_root, first->branch_forward));
  const std::vector<std::string> servers = ServerPaths(*s);
  s->counts = OsmCounts();
  for (const std::string& branch : branches) {
    result = DiscardBelow(s, branch, servers, 1);
    if (result != 0) break;
  }
  OsmLog(*s, 510);
  return result;
}
