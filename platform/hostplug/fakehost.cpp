/*
 * Answers the host calls of a plug-in from request objects held in memory, so that a test can
 * prepare a request, run a step and look at what it left. The live FakeHost registers a table of
 * static functions, which find the request of a handle through g_host and FakeHost::lookup.
 * Variables from the test and from the plug-in share one map, and pluginSet_ tells when a PROXY_
 * name no longer falls back to the client's header. mutex_ guards the request list and the stray
 * records, not the contents of a request.
 */
#include "platform/hostplug/fakehost.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hostplug/hostplug.h"

// A const object at namespace scope has internal linkage unless it is declared extern, and the
// FakeHost constructor needs the name before the definition at the end.
extern const HostplugOps kFakeHostOps;

namespace {

// The table's entries are plain function pointers with no context argument, so they reach the live
// host through this pointer.
std::atomic<FakeHost*> g_host{nullptr};

// Changes only A to Z, whatever the locale, so HTTP_Cookie and http_cookie share one key while
// other bytes stay as they are.
std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasLineBreak(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') return true;
  }
  return false;
}

// What a header line must not hold.
bool HasHeaderBreaker(const std::string& s) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the string would
  // end before it.
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void SetStatus(int32_t* status, int32_t value) {
  if (status) *status = value;
}

// With a length the bytes are taken as they are, NULs included; without one the text ends at its
// first NUL. A null pointer gives an empty string even when a length comes with it.
std::string Text(const char* p, const uint32_t* len) {
  if (!p) return std::string();
  return len ? std::string(p, *len) : std::string(p);
}

}  // namespace

// ---- FakeRequest ----

std::string FakeRequest::Key(const std::string& name) { return Lower(name); }

bool FakeRequest::IsHeaderFamily(const std::string& name) {
  std::string k = Lower(name);
  if (k == "proxy_method") return false;  // one method, replaced by each set
  return k.compare(0, 5, "http_") == 0 || k.compare(0, 6, "proxy_") == 0;
}

const FakeRequest::Variable* FakeRequest::find(const std::string& name) const {
  auto it = vars_.find(Key(name));
  return it == vars_.end() ? nullptr : &it->second;
}

// As the plug-in reads it: a PROXY_<Name> it never set or removed starts out as the
// client's HTTP_<Name>.
const FakeRequest::Variable* FakeRequest::readable(const std::string& name) const {
  const Variable* v = find(name);
  const std::string k = Key(name);
  if (v || k.compare(0, 6, "proxy_") != 0 || k == "proxy_method" || pluginSet_.count(k)) return v;
  // "proxy_" is six characters, so PROXY_Cookie is looked up as http_cookie. The variable found
  // keeps its HTTP_ name, from which joined picks "; " as the separator.
  return find("http_" + k.substr(6));
}

std::string FakeRequest::joined(const Variable& v) const {
  const std::string k = Key(v.name);
  const char* sep = (k == "http_cookie" || k == "proxy_cookie") ? "; " : ", ";
  std::string out;
  for (size_t i = 0; i < v.values.size(); ++i) {
    if (i) out += sep;
    out += v.values[i];
  }
  return out;
}

void FakeRequest::setVariable(const std::string& name, const std::string& value) {
  Variable& v = vars_[Key(name)];
  // The first spelling stays for as long as the variable exists; removing it forgets the spelling,
  // and the next set supplies a new one.
  if (v.name.empty()) v.name = name;
  v.values.assign(1, value);
}

void FakeRequest::addValue(const std::string& name, const std::string& value) {
  Variable& v = vars_[Key(name)];
  if (v.name.empty()) v.name = name;
  v.values.push_back(value);
}

void FakeRequest::removeVariable(const std::string& name) { vars_.erase(Key(name)); }

void FakeRequest::setBody(const std::string& body, size_t chunkSize) {
  body_ = body;
  chunk_ = chunkSize;
  // A new body starts unread. The reset also keeps cursor_ within body_, which the subtraction in
  // ReadBody relies on.
  cursor_ = 0;
}

bool FakeRequest::has(const std::string& name) const { return find(name) != nullptr; }

std::vector<std::string> FakeRequest::values(const std::string& name) const {
  const Variable* v = find(name);
  return v ? v->values : std::vector<std::string>();
}

std::string FakeRequest::value(const std::string& name) const {
  const Variable* v = find(name);
  return v ? joined(*v) : std::string();
}

size_t FakeRequest::countCalls(const std::string& operation) const {
  size_t n = 0;
  for (const std::string& e : journal_) {
    // The operation must be the whole entry or be followed by a space: "set_variable" counts
    // "set_variable STATUS=200" but not "set_variable_ex STATUS mode=0 200", where an underscore
    // follows.
    if (e.compare(0, operation.size(), operation) == 0 &&
        (e.size() == operation.size() || e[operation.size()] == ' ')) {
      ++n;
    }
  }
  return n;
}

// ---- FakeHost ----

FakeHost::FakeHost() {
  FakeHost* expected = nullptr;
  // The exchange succeeds only while g_host is null, so a second host aborts before it can replace
  // the first one's table.
  if (!g_host.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "fakehost: a second FakeHost was created while one lives\n");
    std::abort();
  }
  // Comes after g_host is set, so that a call arriving through the new table already finds its
  // host.
  hostplug_register(&kFakeHostOps);
}

FakeHost::~FakeHost() {
  // The reverse of the constructor's order: new calls stop at the forwarding layer before g_host
  // becomes null.
  hostplug_register(nullptr);
  g_host.store(nullptr);
}

FakeRequest* FakeHost::newRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each request has its own allocation, so its address, which is its handle, stays the same when
  // the vector grows.
  requests_.push_back(std::make_unique<FakeRequest>());
  return requests_.back().get();
}

FakeRequest* FakeHost::lookup(void* handle) {
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // The handle is only compared with the addresses of known requests and never dereferenced, so an
  // unknown one yields null instead of a wild read.
  for (const auto& r : requests_) {
    if (r.get() == handle) return r.get();
  }
  return nullptr;
}

void FakeHost::stray(const std::string& entry, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every stray call is counted, but only those that bring a text (error_log and trace_log) leave
  // a log entry.
  ++strayCalls_;
  if (text) strayLog_.push_back(entry + ": " + text);
}

std::vector<std::string> FakeHost::strayLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return strayLog_;
}

size_t FakeHost::strayCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return strayCalls_;
}

// ---- the twelve operations ----

struct FakeHostOps {
  // The request of a handle, or null after recording the stray call.
  static FakeRequest* Req(void* handle, const char* op, const char* text = nullptr) {
    FakeHost* host = g_host.load();
    if (!host) return nullptr;
    // lookup has released mutex_ by the time it returns. stray takes the same non-recursive mutex,
    // so calling it with the lock held would deadlock.
    FakeRequest* r = host->lookup(handle);
    if (!r) host->stray(op, text);
    return r;
  }

  static void ExtractVariable(void* h, const char* name, uint32_t* nameLen, char* buf,
                              uint32_t* bufLen, int32_t* status) {
    FakeRequest* r = Req(h, "extract_variable");
    uint32_t room = bufLen ? *bufLen : 0;
    // Emptied before any check, so each failure below leaves an empty text in a buffer that has
    // room.
    if (buf && room > 0) buf[0] = '\0';
    if (!r || !name || !buf || !bufLen) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    std::string n = Text(name, nameLen);
    r->journal_.push_back("extract_variable " + n);
    const FakeRequest::Variable* v = r->readable(n);
    if (!v) {
      *bufLen = 0;
      return SetStatus(status, HOSTPLUG_NOT_FOUND);
    }
    std::string value = r->joined(*v);
    // The NUL needs room too: "abc" fits a room of 4, while a room of 3 gives HOSTPLUG_TOO_SMALL
    // with *bufLen = 3, so the caller must add one when it allocates.
    if (value.size() + 1 > room) {
      *bufLen = static_cast<uint32_t>(value.size());
      return SetStatus(status, HOSTPLUG_TOO_SMALL);
    }
    std::memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
    *bufLen = static_cast<uint32_t>(value.size());
    SetStatus(status, HOSTPLUG_OK);
  }

  static void SetVariable(void* h, const char* name, uint32_t* nameLen, const char* value,
                          uint32_t* valueLen, int32_t* status) {
    FakeRequest* r = Req(h, "set_variable");
    if (!r || !name || !value) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    std::string n = Text(name, nameLen);
    std::string v = Text(value, valueLen);
    // Journaled before the checks, so a set that is refused for its name or value still shows up
    // in the journal.
    r->journal_.push_back("set_variable " + n + "=" + v);
    const bool family = FakeRequest::IsHeaderFamily(n);
    // Only header families become header lines; other variables take any byte.
    if (n.empty() || HasHeaderBreaker(n) || (family && HasHeaderBreaker(v))) {
      return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    }
    const std::string k = FakeRequest::Key(n);
    // insert reports true only the first time a name is added. If the test set PROXY_X-A to "a",
    // plug-in sets of "b" and then "c" leave "b, c". HTTP_ names stop at the prefix test and go on
    // to addValue, next to the client's values.
    if (family && k.compare(0, 6, "proxy_") == 0 && r->pluginSet_.insert(k).second) {
      // The plug-in's first PROXY_<Name> takes the place of what the client sent.
      r->setVariable(n, v);
    } else if (family) {
      r->addValue(n, v);
    } else {
      r->setVariable(n, v);
    }
    SetStatus(status, HOSTPLUG_OK);
  }

  static void SendFile(void* h, const char* path, uint32_t* pathLen, int32_t* status) {
    FakeRequest* r = Req(h, "send_file");
    if (!r || !path) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    std::string p = Text(path, pathLen);
    r->journal_.push_back("send_file " + p);
    r->sentFiles_.push_back(p);
    // Opening the file only decides the status; its content does not go to written_, and the path
    // is recorded even when the open fails.
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f) std::fclose(f);
    SetStatus(status, f ? HOSTPLUG_OK : HOSTPLUG_FAILED);
  }

  static void ReadBody(void* h, char* buf, uint32_t* bufLen, int32_t* status) {
    FakeRequest* r = Req(h, "read_body");
    if (!r || !buf || !bufLen) {
      if (bufLen) *bufLen = 0;
      return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    }
    size_t room = *bufLen;
    size_t left = r->body_.size() - r->cursor_;
    size_t n = room < left ? room : left;
    // With a 10-byte body, a chunk size of 4 and a room of 8, successive calls deliver 4, 4 and 2
    // bytes, and the next one reports the end.
    if (r->chunk_ && n > r->chunk_) n = r->chunk_;
    r->journal_.push_back("read_body " + std::to_string(room) + " -> " + std::to_string(n));
    // Testing left as well keeps a call with a room of 0 in mid-body from being taken for the end;
    // it gets HOSTPLUG_OK with 0 bytes.
    if (n == 0 && left == 0) {
      *bufLen = 0;
      if (r->stallCalls_ > 0) {
        --r->stallCalls_;
        return SetStatus(status, HOSTPLUG_OK);
      }
      return SetStatus(status, HOSTPLUG_END_OF_BODY);
    }
    std::memcpy(buf, r->body_.data() + r->cursor_, n);
    r->cursor_ += n;
    *bufLen = static_cast<uint32_t>(n);
    SetStatus(status, HOSTPLUG_OK);
  }

  static void Write(void* h, const char* data, uint32_t* dataLen, int32_t* status) {
    FakeRequest* r = Req(h, "write");
    if (!r || !data || !dataLen) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    r->journal_.push_back("write " + std::to_string(*dataLen));
    r->written_.append(data, *dataLen);
    SetStatus(status, HOSTPLUG_OK);
  }

  static void ErrorLog(void* h, const char* text, uint32_t* textLen, int32_t* status) {
    // Taken before the handle is resolved, so that a call without a valid request can still leave
    // its text in the stray log.
    std::string t = Text(text, textLen);
    FakeRequest* r = Req(h, "error_log", t.c_str());
    if (!r || !text) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    r->journal_.push_back("error_log");
    r->errorLog_.push_back(t);
    SetStatus(status, HOSTPLUG_OK);
  }

  static const char* GetVariable(void* h, const char* name, int32_t* status) {
    FakeRequest* r = Req(h, "get_variable");
    if (!r || !name) {
      SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
      return nullptr;
    }
    r->journal_.push_back(std::string("get_variable ") + name);
    const FakeRequest::Variable* v = r->readable(name);
    if (!v) {
      SetStatus(status, HOSTPLUG_NOT_FOUND);
      return nullptr;
    }
    // A deque does not move its elements on push_back, so pointers returned earlier stay valid.
    // Each call stores a fresh copy, which later sets of the variable do not change.
    r->handedOut_.push_back(r->joined(*v));
    SetStatus(status, HOSTPLUG_OK);
    return r->handedOut_.back().c_str();
  }

  static void SetVariableEx(void* h, const char* name, const char* value, int32_t* mode) {
    FakeRequest* r = Req(h, "set_variable_ex");
    if (!r || !name || !mode) return;
    r->journal_.push_back("set_variable_ex " + std::string(name) + " mode=" +
                          std::to_string(*mode) + (value ? std::string(" ") + value : ""));
    if (*mode == HOSTPLUG_MODE_REMOVE) {
      r->removeVariable(name);
      // Marks the name as handled by the plug-in; without this, a removed PROXY_<Name> would read
      // as the client's HTTP_<Name> again.
      r->pluginSet_.insert(FakeRequest::Key(name));
    } else if (*mode == HOSTPLUG_MODE_SET && value &&
               !(FakeRequest::IsHeaderFamily(name) && HasLineBreak(value, std::strlen(value)))) {
      r->setVariable(name, value);
      r->pluginSet_.insert(FakeRequest::Key(name));
    }
  }

  static void OpenStream(void* h, int32_t* status) {
    FakeRequest* r = Req(h, "open_stream");
    if (!r) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    r->journal_.push_back("open_stream");
    ++r->streamOpens_;
    SetStatus(status, HOSTPLUG_OK);
  }

  static void CloseStream(void* h, int32_t* status) {
    FakeRequest* r = Req(h, "close_stream");
    if (!r) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    r->journal_.push_back("close_stream");
    ++r->streamCloses_;
    SetStatus(status, HOSTPLUG_OK);
  }

  static void ProxyUrl(void* h, const char* url, uint32_t* urlLen, const char* body,
                       uint32_t* bodyLen, int32_t* status) {
    FakeRequest* r = Req(h, "proxy_url");
    if (!r || !url) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    FakeFetch f;
    f.url = Text(url, urlLen);
    // PROXY_METHOD has no fallback to an HTTP_ variable, so once it is removed the request's own
    // method applies again.
    f.method = r->has("PROXY_METHOD") ? r->value("PROXY_METHOD") : r->value("REQUEST_METHOD");
    if (body && bodyLen && *bodyLen > 0) f.body.assign(body, *bodyLen);
    r->journal_.push_back("proxy_url " + f.url);
    // The fetch is recorded whatever proxyStatus_ says, so a test can simulate a failing back end
    // and still check what was asked for.
    r->fetches_.push_back(f);
    SetStatus(status, r->proxyStatus_);
  }

  static void TraceLog(void* h, const char* text, uint32_t* textLen, int32_t* status) {
    std::string t = Text(text, textLen);
    FakeRequest* r = Req(h, "trace_log", t.c_str());
    if (!r || !text) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    r->journal_.push_back("trace_log");
    r->traceLog_.push_back(t);
    SetStatus(status, HOSTPLUG_OK);
  }

  // Counted, not journaled: where the work runs changes nothing the request sees.
  // The work runs in any case: a caller without a request has it done all the same.
  static void RunBlocking(void* h, void (*fn)(void*), void* arg, int32_t* status) {
    if (!fn) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    // A null handle skips Req and so is not counted as stray; an unknown one is counted, and fn
    // runs in both cases.
    if (FakeRequest* r = h ? Req(h, "run_blocking") : nullptr) ++r->blockingRuns_;
    fn(arg);
    SetStatus(status, HOSTPLUG_OK);
  }
};

// The initialiser goes by position and must follow the member order of HostplugOps. Several
// members share a type, such as write, error_log and trace_log, so swapping them would still
// compile.
const HostplugOps kFakeHostOps = {
    &FakeHostOps::ExtractVariable, &FakeHostOps::SetVariable, &FakeHostOps::SendFile,
    &FakeHostOps::ReadBody,        &FakeHostOps::Write,       &FakeHostOps::ErrorLog,
    &FakeHostOps::GetVariable,     &FakeHostOps::SetVariableEx, &FakeHostOps::OpenStream,
    &FakeHostOps::CloseStream,     &FakeHostOps::ProxyUrl,    &FakeHostOps::TraceLog,
    &FakeHostOps::RunBlocking,
};
