// The administration library over the policy store. Everything it hands out carries a small
// header in front, so that one qzadmin_free releases contexts, responses, objects and texts.
#include "platform/policy/qzadminapi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/policy/policy_store.h"
#include "platform/policy/qzadmin_testhook.h"

// The state of one log-in. It is filled only after the password check; logging out clears open and
// drops the store but keeps the memory, so later calls can still read open and refuse it until
// qzadmin_free releases it.
struct qzadmin_context {
  std::unique_ptr<policy::Store> store;
  std::string admin;
  bool open = false;
  long long expires = 0;  // 0: the ticket never expires
};

struct qzadmin_response {
  std::vector<std::string> messages;
};

struct qzadmin_protobj {
  std::string path;
  std::string description;
  int type = 0;
};

namespace {

constexpr uint32_t kMagic = 0x515a4131;  // "QZA1"
// Tells qzadmin_free which destructor to run. kRaw blocks (texts and name arrays) need none; a new
// kind that holds a C++ object needs its own case there.
enum Kind : uint32_t { kRaw = 1, kContext, kResponse, kObject };

// The two fields take 8 bytes and the alignment pads them to 16, so the payload keeps the 16-byte
// alignment of the block.
struct alignas(16) Header {
  uint32_t magic;
  uint32_t kind;
};
static_assert(sizeof(Header) == 16, "the header keeps the payload aligned");

// The result points 16 bytes into the malloc block, just past the header. It must therefore go
// back through qzadmin_free, never straight to free().
void *Alloc(Kind kind, size_t size) {
  void *block = malloc(sizeof(Header) + size);
  if (!block) return nullptr;
  Header *h = static_cast<Header *>(block);
  h->magic = kMagic;
  h->kind = kind;
  return h + 1;
}

// Builds the object in place, so no delete expression will ever destroy it. The kind must belong
// to T, because qzadmin_free picks the type to destroy from the kind alone.
template <typename T>
T *Make(Kind kind) {
  void *p = Alloc(kind, sizeof(T));
  return p ? new (p) T() : nullptr;
}

char *DupText(const std::string &s) {
  char *p = static_cast<char *>(Alloc(kRaw, s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Messages carry a number and the store's own explanation.
std::string Message(int number, const std::string &text) {
  // Number 7 gives the prefix "QZA0007E ", nine characters and a null, which fits the buffer.
  char num[16];
  snprintf(num, sizeof num, "QZA%04dE ", number);
  return num + text;
}

// Always returns 0, the library's failure result, so a caller can report and return in one
// statement. Without a response the message is dropped and the call still fails.
int Fail(qzadmin_response *r, int number, const std::string &text) {
  if (r) r->messages.push_back(Message(number, text));
  return 0;
}

// Turns the store's code into a message number, NotFound into 2 for example. Codes not listed keep
// 1, which the out-of-memory failures use too. Call it only with a failed status, as it reports
// failure whatever it is given.
int FailStatus(qzadmin_response *r, const policy::Status &st) {
  int number = 1;
  switch (st.rc) {
    case policy::Rc::NotFound: number = 2; break;
    case policy::Rc::Exists: number = 3; break;
    case policy::Rc::Invalid: number = 4; break;
    case policy::Rc::InUse: number = 5; break;
    case policy::Rc::NotEmpty: number = 6; break;
    case policy::Rc::Denied: number = 7; break;
    case policy::Rc::Schema: number = 8; break;
    default: break;
  }
  return Fail(r, number, st.text);
}

// Null when the caller wants no response or memory ran out. Fail accepts null, so the calls go on
// without checking for it.
qzadmin_response *NewResponse(qzadmin_response **out) {
  if (!out) return nullptr;
  *out = Make<qzadmin_response>(kResponse);
  return *out;
}

// The context must be open, and its administrator still an administrator.
bool Usable(qzadmin_context *c, qzadmin_response *r) {
  if (!c || !c->open || !c->store) {
    Fail(r, 9, "the administration context is not valid");
    return false;
  }
  // The ticket is already over at the second it expires: a log-in at 1000 with 30 seconds works at
  // 1029 and is refused at 1030.
  if (c->expires && qzadmin_hook::Now() >= c->expires) {
    Fail(r, 10, "the session ticket has expired");
    return false;
  }
  // Asked again on each call, so an administrator who loses that standing during a session is
  // refused from the next call on.
  policy::Status st = c->store->IsAdmin(c->admin);
  if (!st.ok()) {
    FailStatus(r, st);
    return false;
  }
  return true;
}

bool GoodPath(const char *path, qzadmin_response *r) {
  // Null is tested first and spelled out in the message, since a std::string cannot be built from
  // a null pointer.
  if (!path || !policy::ValidObjectPath(path)) {
    Fail(r, 4, std::string("invalid protected object name '") + (path ? path : "(null)") + "'");
    return false;
  }
  return true;
}

// Test hooks: a fault injected into the call, and the call's journal line.
bool Injected(const char *op, const char *path, qzadmin_response *r) {
  // True for both sorts of fault. A silent one leaves the response without messages, which lets a
  // test see how a client copes with a bare failure.
  qzadmin_hook::Fault f = qzadmin_hook::FaultFor(op, path);
  if (f == qzadmin_hook::kFault)
    Fail(r, 99, std::string("injected failure of ") + op + " for '" + (path ? path : "") + "'");
  return f != qzadmin_hook::kNoFault;
}

// Hands the result back unchanged, so a return statement can journal and answer at once. Failures
// returned without it, such as a null out pointer or lack of memory, leave no journal line.
int Done(const char *op, const char *path, int type, int result) {
  qzadmin_hook::Journal(op, path, type, result);
  return result;
}

}  // namespace

extern "C" {

int qzadmin_context_createdefault(const char *admin_id, const char *password,
                                  qzadmin_context **context, qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!context) return Fail(r, 4, "no context pointer");
  *context = nullptr;
  if (!admin_id || !*admin_id || !password || !*password)
    return Fail(r, 7, "an administrator id and password are required");
  // Comes before the store is opened, so a test can make a log-in fail even where there is no
  // store.
  if (Injected("login", admin_id, r)) return Done("login", admin_id, 0, 0);
  std::unique_ptr<policy::Store> store;
  policy::Status st = policy::Store::Open(policy::DefaultStorePath(), &store);
  // A store that cannot be opened is not journalled, while a refused password is.
  if (!st.ok()) return FailStatus(r, st);
  st = store->CheckAdmin(admin_id, password);
  if (!st.ok()) return Done("login", admin_id, 0, FailStatus(r, st));
  qzadmin_context *c = Make<qzadmin_context>(kContext);
  if (!c) return Fail(r, 1, "out of memory");
  // From here the context owns the connection, and logging out or freeing the context closes it.
  c->store = std::move(store);
  c->admin = admin_id;
  c->open = true;
  // The end of the ticket is fixed at log-in; changing the environment variable later does not
  // touch contexts that already exist.
  if (qzadmin_hook::TicketSeconds() > 0) c->expires = qzadmin_hook::Now() + qzadmin_hook::TicketSeconds();
  *context = c;
  return Done("login", admin_id, 0, 1);
}

int qzadmin_context_delete(qzadmin_context *context, qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  // Usable is not asked here, so a session can still be ended after its ticket has expired or its
  // administrator was demoted. A second log-out of the same context fails with number 9.
  if (!context || !context->open) return Fail(r, 9, "the administration context is not valid");
  // The session ends before the injected fault is considered: a log-out made to fail returns 0,
  // yet the context is closed all the same.
  context->open = false;
  context->store.reset();
  if (Injected("logout", context->admin.c_str(), r)) return Done("logout", context->admin.c_str(), 0, 0);
  return Done("logout", context->admin.c_str(), 0, 1);
}

int qzadmin_objectspace_create(qzadmin_context *context, const char *root, int type,
                               const char *description, qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  // The context is judged before the path and the first failure stops the test, so the response
  // holds one message even when both are bad.
  if (!Usable(context, r) || !GoodPath(root, r)) return Done("objectspace_create", root, type, 0);
  if (Injected("objectspace_create", root, r)) return Done("objectspace_create", root, type, 0);
  std::string rootPath = root;
  // The space is named after the last component of its root: "/JXproxy" gives "JXproxy". For "/"
  // that would be empty, so the slash itself is the name.
  std::string name = rootPath == "/" ? "/" : rootPath.substr(rootPath.rfind('/') + 1);
  policy::Status st =
      context->store->CreateObjectSpace(rootPath, name, type, description ? description : "");
  return Done("objectspace_create", root, type, st.ok() ? 1 : FailStatus(r, st));
}

int qzadmin_protobj_create(qzadmin_context *context, const char *path, int type,
                           const char *description, qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!Usable(context, r) || !GoodPath(path, r)) return Done("create", path, type, 0);
  if (Injected("create", path, r)) return Done("create", path, type, 0);
  // A null description is stored as an empty one.
  policy::Status st = context->store->CreateObject(path, type, description ? description : "");
  return Done("create", path, type, st.ok() ? 1 : FailStatus(r, st));
}

int qzadmin_protobj_get(qzadmin_context *context, const char *path, qzadmin_protobj **object,
                        qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!object) return Fail(r, 4, "no object pointer");
  *object = nullptr;
  if (!Usable(context, r) || !GoodPath(path, r)) return Done("get", path, 0, 0);
  if (Injected("get", path, r)) return Done("get", path, 0, 0);
  policy::ObjectRecord rec;
  policy::Status st = context->store->GetObject(path, &rec);
  // The out pointer was cleared above and is set only at the very end, so after any failure the
  // caller finds null there.
  if (!st.ok()) return Done("get", path, 0, FailStatus(r, st));
  qzadmin_protobj *o = Make<qzadmin_protobj>(kObject);
  if (!o) return Fail(r, 1, "out of memory");
  o->path = rec.path;
  o->type = rec.type;
  o->description = rec.description;
  *object = o;
  // On success the journal shows the type found in the store; the failure lines show 0.
  return Done("get", path, rec.type, 1);
}

// A null object also gives 0, which is OBJ_TYPE_UNKNOWN, so the result alone does not tell the two
// apart.
int qzadmin_protobj_gettype(const qzadmin_protobj *object) { return object ? object->type : 0; }

// The text belongs to the object: it lives until the object is freed and must not be passed to
// qzadmin_free itself.
const char *qzadmin_protobj_getname(const qzadmin_protobj *object) {
  return object ? object->path.c_str() : nullptr;
}

const char *qzadmin_protobj_getdesc(const qzadmin_protobj *object) {
  return object ? object->description.c_str() : nullptr;
}

int qzadmin_protobj_settype(qzadmin_context *context, const char *path, int type,
                            qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!Usable(context, r) || !GoodPath(path, r)) return Done("settype", path, type, 0);
  if (Injected("settype", path, r)) return Done("settype", path, type, 0);
  policy::Status st = context->store->SetObjectType(path, type);
  return Done("settype", path, type, st.ok() ? 1 : FailStatus(r, st));
}

int qzadmin_protobj_delete(qzadmin_context *context, const char *path,
                           qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!Usable(context, r) || !GoodPath(path, r)) return Done("delete", path, 0, 0);
  if (Injected("delete", path, r)) return Done("delete", path, 0, 0);
  policy::Status st = context->store->DeleteObject(path);
  return Done("delete", path, 0, st.ok() ? 1 : FailStatus(r, st));
}

// The array and each name are separate blocks. Freeing the array does not free the names, so the
// caller releases the names first and then the array.
int qzadmin_protobj_list2(qzadmin_context *context, const char *path, unsigned long *count,
                          char ***names, qzadmin_response **response) {
  qzadmin_response *r = NewResponse(response);
  if (!count || !names) return Fail(r, 4, "no count or names pointer");
  *count = 0;
  *names = nullptr;
  if (!Usable(context, r) || !GoodPath(path, r)) return Done("list", path, 0, 0);
  if (Injected("list", path, r)) return Done("list", path, 0, 0);
  std::vector<std::string> children;
  policy::Status st = context->store->ListChildren(path, &children);
  if (!st.ok()) return Done("list", path, 0, FailStatus(r, st));
  // One slot more than there are children holds a closing null: three children take four slots. A
  // path with no children thus still yields an array that has to be freed.
  char **arr = static_cast<char **>(Alloc(kRaw, (children.size() + 1) * sizeof(char *)));
  if (!arr) return Fail(r, 1, "out of memory");
  for (size_t i = 0; i < children.size(); ++i) {
    arr[i] = DupText(children[i]);
    if (!arr[i]) {
      // Only the names before i exist at this point. Count and names are still 0 and null, so the
      // caller has nothing to release but the response.
      for (size_t j = 0; j < i; ++j) qzadmin_free(arr[j]);
      qzadmin_free(arr);
      return Fail(r, 1, "out of memory");
    }
  }
  arr[children.size()] = nullptr;
  *count = children.size();
  *names = arr;
  return Done("list", path, 0, 1);
}

unsigned long qzadmin_response_getcount(const qzadmin_response *response) {
  return response ? response->messages.size() : 0;
}

const char *qzadmin_response_getmessage(const qzadmin_response *response, unsigned long index) {
  if (!response || index >= response->messages.size()) return nullptr;
  // Points into the response and is valid until that is freed.
  return response->messages[index].c_str();
}

void qzadmin_free(void *p) {
  if (!p) return;
  Header *h = static_cast<Header *>(p) - 1;
  if (h->magic != kMagic) return;
  // The objects were built in place, so their destructors are called by hand before the memory
  // goes. Freeing a context that is still open closes its store as well, but writes no logout line
  // to the journal.
  switch (h->kind) {
    case kContext: static_cast<qzadmin_context *>(p)->~qzadmin_context(); break;
    case kResponse: static_cast<qzadmin_response *>(p)->~qzadmin_response(); break;
    case kObject: static_cast<qzadmin_protobj *>(p)->~qzadmin_protobj(); break;
    default: break;
  }
  h->magic = 0;
  free(h);
}

}  // extern "C"
