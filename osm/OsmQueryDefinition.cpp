// The object space manager's definitions, built from the sections of osdef.conf after their
// inheritance has been applied. Only qevosm links these two methods of the configuration
// classes.
#include <new>

#include "osm/Osm.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"

namespace {

// Gives an empty string when the option is missing or is stored as another type, so callers can't
// tell these cases from an option set to nothing. The result is a copy and doesn't depend on the
// section's storage.
std::string Text(const WardexOSVals& v, const char* name) {
  int32_t type = 0;
  int32_t status = 0;
  const void* p = v.findValue(name, &type, &status);
  return (p != nullptr && type == OSValString) ? static_cast<const char*>(p) : "";
}

// Both integer types are read through the same 32-bit pointer. A missing option or one of another
// type gives 0, the same as a written 0.
int32_t Number(const WardexOSVals& v, const char* name) {
  int32_t type = 0;
  int32_t status = 0;
  const void* p = v.findValue(name, &type, &status);
  return (p != nullptr && (type == OSValLong || type == OSValInt)) ? *static_cast<const int32_t*>(p)
                                                                    : 0;
}

// Only the word "yes", in any letter case, switches an option on. "true", "1" or a missing option
// give 0.
int32_t Yes(const WardexOSVals& v, const char* name) {
  return AsciiCaseCompare(Text(v, name).c_str(), "yes") == 0 ? 1 : 0;
}

// Takes over d whatever happens: the list holds it on success, and it is deleted here when the
// list refuses it. A null d, from a failed build, counts as failure, so callers can pass a build
// result straight in.
bool Append(PtrList* list, QueryDefinition* d) {
  if (d == nullptr) return false;
  if (!list->append(d)) {
    delete d;
    return false;
  }
  return true;
}

}  // namespace

QueryDefinition* WardexOSVals::buildQueryDefinition(int32_t* status) const {
  auto* d = new (std::nothrow) QueryDefinition;
  if (d == nullptr) {
    if (status) *status = kOSValsNoMemory;
    return nullptr;
  }
  d->update_objectspace = Yes(*this, "update_objectspace");
  d->update_admin_userid = Text(*this, "update_admin_userid");
  d->update_admin_password = Text(*this, "update_admin_password");
  d->branch_root = Text(*this, "objectspace_branch_root");
  d->branch_reverse = Text(*this, "objectspace_branch_reverse");
  d->branch_forward = Text(*this, "objectspace_branch_forward");
  d->filesystem_type = Text(*this, "objectspace_filesystem_type");
  d->server_path = getHost(nullptr, 0);
  // An empty junction_path marks a definition as a server: QueryAndReconcile picks OBJ_SERVER or
  // OBJ_JUNCTION by it, and ServerPaths skips definitions that have one.
  if (AsciiCaseCompare(getTypeName(), "Junction") == 0) d->junction_path = getPath(nullptr, 0);
  d->query_command = Text(*this, "query_command");
  d->query_authentication = Text(*this, "query_authentication");
  d->query_ca_file = Text(*this, "query_ca_file");
  d->query_files = Yes(*this, "query_files");
  d->query_depth = Number(*this, "query_depth");
  d->query_removal = Yes(*this, "query_removal");
  // Borrowed, not copied: the section must outlive the definition, because IsJunctionPath walks
  // this list during a query.
  d->junctions = &children;
  d->query_interval = Number(*this, "query_interval");
  // A negative interval would make the definition due on every pass, a busy loop; it is
  // taken as "never", like a section without a name.
  if (d->server_path.empty() || d->query_interval < 0) d->query_interval = 0;
  // Zero lies before any current time, so a definition with an interval is due on the first pass.
  d->next_due = 0;
  if (status) *status = kOSValsOk;
  return d;
}

// The order matters: the local section goes first, since the log-in, the branch set-up and
// DiscardObsoleteBranches take credentials and branch names from entry 0. On failure the list
// keeps what was appended so far, and each failure gives the same code.
int WardexOSCfgCls::getQueryDefinitions(PtrList** list) {
  if (list == nullptr) return kOSValsNoMemory;
  *list = new (std::nothrow) PtrList;
  if (*list == nullptr) return kOSValsNoMemory;
  int32_t status = 0;
  if (local_ == nullptr || !Append(*list, local_->buildQueryDefinition(&status))) return kOSValsNoMemory;
  for (int i = 0; i < remotes_.count(); ++i) {
    auto* v = static_cast<const WardexOSVals*>(remotes_.get(i));
    if (!Append(*list, v->buildQueryDefinition(&status))) return kOSValsNoMemory;
  }
  for (int i = 0; i < junctions_.count(); ++i) {
    auto* v = static_cast<const WardexOSVals*>(junctions_.get(i));
    if (!Append(*list, v->buildQueryDefinition(&status))) return kOSValsNoMemory;
  }
  return kOSValsOk;
}
