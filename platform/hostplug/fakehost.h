// An in-process proxy host for unit and step tests. A FakeHost registers itself as the
// hosting process of libhostplug while it lives; each FakeRequest is one request, and its
// handle() is the word a step entry point receives. Everything the plug-in does through the
// host lands in the request: variables, headers, body reads, writes, files sent, URLs
// fetched, trace and error log texts, and a journal of every host call in order.
//
// Behaviour (the contract of hostplug.h):
// - Variable names compare without regard to ASCII case.
// - Header families (names beginning "HTTP_" or "PROXY_") hold several values: each
//   host_set_variable adds one, and reads join them with ", " ("; " for HTTP_Cookie).
//   Any other variable is replaced by a set.
// - host_extract_variable never cuts: a value that does not fit fails with
//   HOSTPLUG_TOO_SMALL and an empty buffer.
// - A PROXY_<Name> the plug-in has neither set nor removed reads as the client's HTTP_<Name>.
// - PROXY_METHOD is one value, replaced by each set. The plug-in's first PROXY_<Name> set
//   replaces the values the test set up (the client's); later sets add.
// - host_set_variable refuses a name holding CR, LF or NUL, and a header-family value holding
//   one; other variables take their bytes by length.
// - host_read_body delivers from a cursor over the body, at most chunkSize bytes a call.
// - Pointers from host_get_variable stay valid until the request is destroyed.
// A request is used by one thread at a time; several requests may run on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct FakeFetch {
  std::string url;
  std::string method;  // PROXY_METHOD when set, else REQUEST_METHOD
  std::string body;
};

class FakeRequest {
 public:
  FakeRequest() = default;
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  void* handle() { return this; }

  // Test set-up; none of these is journaled.
  void setVariable(const std::string& name, const std::string& value);  // replaces
  void addValue(const std::string& name, const std::string& value);     // one more value
  void removeVariable(const std::string& name);
  // The body the host has buffered; each host_read_body hands out at most chunkSize bytes
  // (0: no limit beyond the caller's room).
  void setBody(const std::string& body, size_t chunkSize = 0);
  // A misbehaving host: once the body is used up, answer status 0 with 0 bytes instead of
  // the end status, for at most `count` calls (then the end status again).
  void setStallAtEnd(int count) { stallCalls_ = count; }
  void setProxyStatus(int32_t status) { proxyStatus_ = status; }

  // What the plug-in left.
  bool has(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
  std::string value(const std::string& name) const;  // joined as a read would give it
  size_t bodyCursor() const { return cursor_; }
  const std::string& written() const { return written_; }
  const std::vector<std::string>& sentFiles() const { return sentFiles_; }
  const std::vector<FakeFetch>& fetches() const { return fetches_; }
  const std::vector<std::string>& traceLog() const { return traceLog_; }  // texts as handed over
  const std::vector<std::string>& errorLog() const { return errorLog_; }
  const std::vector<std::string>& journal() const { return journal_; }
  int streamOpens() const { return streamOpens_; }
  int streamCloses() const { return streamCloses_; }
  int blockingRuns() const { return blockingRuns_; }  // work the plug-in ran as waiting work
  // Journal entries whose first word is the given operation ("set_variable", ...).
  size_t countCalls(const std::string& operation) const;
  void clearJournal() { journal_.clear(); }

 private:
  friend struct FakeHostOps;

  struct Variable {
    std::string name;  // as first given
    std::vector<std::string> values;
  };
  static std::string Key(const std::string& name);
  static bool IsHeaderFamily(const std::string& name);
  std::string joined(const Variable& v) const;
  const Variable* find(const std::string& name) const;
  const Variable* readable(const std::string& name) const;

  std::map<std::string, Variable> vars_;  // keyed by the lower-case name
  std::set<std::string> pluginSet_;       // PROXY_ names the plug-in has set
  std::deque<std::string> handedOut_;    // keeps host_get_variable texts alive
  std::string body_;
  size_t chunk_ = 0;
  size_t cursor_ = 0;
  int stallCalls_ = 0;
  int32_t proxyStatus_ = 0;
  std::string written_;
  std::vector<std::string> sentFiles_;
  std::vector<FakeFetch> fetches_;
  std::vector<std::string> traceLog_;
  std::vector<std::string> errorLog_;
  std::vector<std::string> journal_;
  int streamOpens_ = 0;
  int streamCloses_ = 0;
  int blockingRuns_ = 0;
};

class FakeHost {
 public:
  // Registers this host's table with libhostplug; only one FakeHost may live at a time.
  FakeHost();
  // Unregisters; later host calls fail with HOSTPLUG_NO_HOST.
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // A new request owned by the host. Safe to call from several threads.
  FakeRequest* newRequest();

  // Host calls made with a null or unknown handle fail (HOSTPLUG_BAD_ARGUMENT); their log
  // texts are kept here so a test sees what was lost.
  std::vector<std::string> strayLog() const;
  size_t strayCalls() const;

 private:
  friend struct FakeHostOps;
  FakeRequest* lookup(void* handle);
  void stray(const std::string& entry, const char* text);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FakeRequest>> requests_;
  std::vector<std::string> strayLog_;
  size_t strayCalls_ = 0;
};
