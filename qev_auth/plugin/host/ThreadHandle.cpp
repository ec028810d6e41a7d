#include "qev_auth/plugin/host/ThreadHandle.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/win/kwin_mutex.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/logging/WardexLog.h"

static_assert(std::is_trivially_copyable<ThreadHandleFields>::value,
              "request fields are cleared with a plain zero fill");

namespace {

constexpr const char* kThreadTableMutex = "KESTRANE WARDEX: THREAD TABLE MUTEX";
constexpr const char* kKeyNamePrefix = "Wardex-Performance-KeyName";
constexpr const char* kKeyValuePrefix = "Wardex-Performance-KeyValue";
constexpr int32_t kInitialMaxSize = 100;
constexpr size_t kKeyVariableRoom = 64;
constexpr size_t kTextBuffer = 1024;

// Entries are appended under the table mutex and are complete before the release store of
// the count; scans load the count with acquire and read only entries below it.
std::atomic<ThreadHandle*> g_table{nullptr};
std::atomic<int32_t> g_tableSize{0};
std::atomic<int32_t> g_maxSize{kInitialMaxSize};
std::atomic<ThreadHandle*> g_global{nullptr};
std::atomic<void (*)(XodaIdentity*)> g_xodaRelease{nullptr};

// Frees what a previous request left in the entry. An earlier request may have ended
// without the steps that normally free the filter texts and the module identity.
// Most of them are null after most requests: only those held are given back.
void Release(char*& s) {
  if (s != nullptr) {
    std::free(s);
    s = nullptr;
  }
}

void ReleaseRequestState(ThreadHandle* th) {
  for (char*& s : th->ownedStrings) Release(s);
  Release(th->forwardedCookies);
  Release(th->datamorphFind);
  Release(th->datamorphReplacement);
  Release(th->datamorphHeld);
  Release(th->responseText);
  void (*release)(XodaIdentity*) = g_xodaRelease.load(std::memory_order_acquire);
  if (release != nullptr) release(&th->xodaIdentity);
}

// Before the caller's entry is known, its log lines go through a context that carries only
// the host handle.
HostContext HandleOnly(void* hostHandle) { return HostContext{hostHandle, 0, nullptr, nullptr}; }

ThreadHandle* ScanForThread(uint32_t threadId) {
  ThreadHandle* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  int32_t n = g_tableSize.load(std::memory_order_acquire);
  for (int32_t i = 0; i < n; ++i) {
    if (table[i].threadId == threadId) return &table[i];
  }
  return nullptr;
}

// The published pointer is trusted only when it is an entry of the table owned by the
// calling thread; anything else in a request variable is just text.
ThreadHandle* EntryOf(const void* p, uint32_t threadId) {
  ThreadHandle* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr || p == nullptr) return nullptr;
  int32_t n = g_tableSize.load(std::memory_order_acquire);
  uintptr_t base = reinterpret_cast<uintptr_t>(table);
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  if (addr < base) return nullptr;
  uintptr_t offset = addr - base;
  if (offset % sizeof(ThreadHandle) != 0) return nullptr;
  uintptr_t index = offset / sizeof(ThreadHandle);
  if (index >= static_cast<uintptr_t>(n)) return nullptr;
  ThreadHandle* entry = &table[index];
  return entry->threadId == threadId ? entry : nullptr;
}

// The entries this thread found last, one for each of the thread ids its requests carry
// (a host that serves many requests on one thread gives each its own id): a scan reads the id
// of every entry before the one it finds. An entry is taken from here only when EntryOf
// still finds it the id's.
constexpr size_t kRemembered = 64;
thread_local const void* t_remembered[kRemembered];
const void*& RememberedFor(uint32_t threadId) { return t_remembered[threadId % kRemembered]; }

bool KeyVariableNames(const char* key, char* nameVar, char* valueVar) {
  int a = std::snprintf(nameVar, kKeyVariableRoom, "%s_%s", kKeyNamePrefix, key);
  int b = std::snprintf(valueVar, kKeyVariableRoom, "%s_%s", kKeyValuePrefix, key);
  return a > 0 && b > 0 && static_cast<size_t>(a) < kKeyVariableRoom &&
         static_cast<size_t>(b) < kKeyVariableRoom;
}

char* KeyText(const char* name, const char* value) {
  size_t length = std::strlen(name) + 1 + std::strlen(value);
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text != nullptr) std::snprintf(text, length + 1, "%s:%s", name, value);
  return text;
}

// Publishes the entry under the thread-handle key, as SetPerformanceKey(th, "THREADHANDLE",
// "<thread id>", "", entry) does. Both texts depend only on the entry and its id, which never
// change: the entry keeps them from its first reset on.
void PublishThreadKey(HostContext* th, ThreadHandle* entry) {
  if (th->hostHandle == nullptr) return;
  if (entry->keyNameLength == 0) {
    int a = std::snprintf(entry->keyName, sizeof entry->keyName, "%d:", static_cast<int>(entry->threadId));
    int b = std::snprintf(entry->keyNumber, sizeof entry->keyNumber, "%lu",
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
    // Both fit: an int and a pointer in decimal.
    entry->keyNumberLength = b > 0 ? static_cast<uint32_t>(b) : 0;
    entry->keyNameLength = a > 0 ? static_cast<uint32_t>(a) : 0;
  }
  // The variables KeyVariableNames gives for the key "THREADHANDLE".
  static const char kNameVar[] = "Wardex-Performance-KeyName_THREADHANDLE";
  static const char kValueVar[] = "Wardex-Performance-KeyValue_THREADHANDLE";
  SetVariableBytes(th, kNameVar, sizeof kNameVar - 1, entry->keyName, entry->keyNameLength);
  SetVariableBytes(th, kValueVar, sizeof kValueVar - 1, entry->keyNumber, entry->keyNumberLength);
}

void DestroyTable() {
  ThreadHandle* table = g_table.exchange(nullptr, std::memory_order_acq_rel);
  ThreadHandle* global = g_global.exchange(nullptr, std::memory_order_acq_rel);
  SetLogContext(nullptr);
  int32_t n = g_tableSize.exchange(0, std::memory_order_acq_rel);
  if (table != nullptr) {
    for (int32_t i = 0; i < n; ++i) ReleaseRequestState(&table[i]);
    delete[] table;
  }
  if (global != nullptr) {
    ReleaseRequestState(global);
    delete global;
  }
}

}  // namespace

ThreadHandle::ThreadHandle()
    : ThreadHandleFields{}, threadId(0), keyName{}, keyNumber{}, keyNameLength(0), keyNumberLength(0) {}

int SetVariable(ThreadHandle* th, const char* name, const char* value, int replace) {
  if (th != nullptr && name != nullptr) {
    if (AsciiCaseCompare(name, "HTTP_Cookie") == 0) th->cookieMemoHandle = nullptr;
    if (AsciiCaseCompare(name, "HTTPS") == 0) th->tlsMemoHandle = nullptr;
  }
  return SetVariable(static_cast<HostContext*>(th), name, value, replace);
}

const char* RequestCookieHeader(ThreadHandle* th) {
  if (th == nullptr) return nullptr;
  // The global context is shared by threads and carries no host handle: never remembered.
  if (th->hostHandle == nullptr) return GetVariable(th, "HTTP_Cookie");
  if (th->cookieMemoHandle != th->hostHandle) {
    th->cookieMemo = GetVariable(th, "HTTP_Cookie");
    th->cookieMemoHandle = th->hostHandle;
  }
  return th->cookieMemo;
}

void ThreadHandle::clear() {
  // The four longest buffers hold text only: every writer ends what it writes with a NUL
  // inside the buffer and every reader stops there, so emptying them is enough; everything
  // else, between them too, is zeroed. Members lie in declaration order.
  static_assert(sizeof requestUrl == kTextBuffer && sizeof encodedPath == kTextBuffer &&
                    sizeof requestPath == kTextBuffer && sizeof responseBody == kTextBuffer,
                "the text buffers a reset empties");
  char* const base = reinterpret_cast<char*>(static_cast<ThreadHandleFields*>(this));
  char* const texts[] = {requestUrl, encodedPath, requestPath, responseBody};
  char* at = base;
  for (char* text : texts) {
    std::memset(at, 0, static_cast<size_t>(text - at));
    text[0] = '\0';
    at = text + kTextBuffer;
  }
  std::memset(at, 0, static_cast<size_t>(base + sizeof(ThreadHandleFields) - at));
}

int32_t CreateThreadTable(void* hostHandle, int32_t maxthreads) {
  HostContext context = HandleOnly(hostHandle);
  HostContext* scratch = &context;
  if (maxthreads < 1) {
    LogMessage(scratch, 148, static_cast<int>(maxthreads));
    return 1;
  }
  ThreadHandle* table = new (std::nothrow) ThreadHandle[static_cast<size_t>(maxthreads)];
  ThreadHandle* global = table ? new (std::nothrow) ThreadHandle : nullptr;
  if (global == nullptr) {
    delete[] table;
    LogMessage(scratch, 152);
    return 1;
  }
  // The global context outlives the request that created it, and serves any thread, so it
  // keeps no host handle: a request object's handle is good only while its step runs.
  global->hostHandle = nullptr;
  DestroyTable();
  g_maxSize.store(maxthreads, std::memory_order_relaxed);
  g_tableSize.store(0, std::memory_order_relaxed);
  g_global.store(global, std::memory_order_release);
  SetLogContext(global);
  g_table.store(table, std::memory_order_release);
  return 0;
}

ThreadHandle* ResetThreadHandle(void* hostHandle) {
  uint32_t threadId = KwinGetCurrentThreadId();
  HostContext context = HandleOnly(hostHandle);
  HostContext* scratch = &context;
  LogMessage(scratch, 153, static_cast<int>(threadId));

  ThreadHandle* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  // The thread's entry from its last request, while it is still the thread's in this table:
  // a scan would read the id of every entry before it.
  ThreadHandle* entry = EntryOf(RememberedFor(threadId), threadId);
  if (entry == nullptr) entry = ScanForThread(threadId);
  if (entry != nullptr) {
    ReleaseRequestState(entry);
    void* converter = entry->urlConverter;
    entry->clear();
    entry->urlConverter = converter;
    entry->hostHandle = hostHandle;
  } else {
    KwinMutex* mutex = KwinCreateMutex(kThreadTableMutex);
    if (mutex == nullptr || !KwinWaitMutex(mutex)) {
      if (mutex != nullptr) KwinCloseMutex(mutex);
      LogMessage(scratch, 149);
      return nullptr;
    }
    int32_t size = g_tableSize.load(std::memory_order_relaxed);
    int32_t max = g_maxSize.load(std::memory_order_relaxed);
    if (size >= max) {
      KwinReleaseMutex(mutex);
      KwinCloseMutex(mutex);
      LogMessage(scratch, 159, static_cast<int>(max));
      return nullptr;
    }
    LogMessage(scratch, 154);
    entry = &table[size];
    entry->clear();
    entry->hostHandle = hostHandle;
    entry->threadId = threadId;
    g_tableSize.store(size + 1, std::memory_order_release);
    KwinReleaseMutex(mutex);
    KwinCloseMutex(mutex);
  }

  PublishThreadKey(scratch, entry);
  RememberedFor(threadId) = entry;
  return entry;
}

ThreadHandle* GetThreadHandle(void* hostHandle) { return FindThreadHandle(hostHandle); }

ThreadHandle* FindThreadHandle(void* /*hostHandle*/) {
  // The entry is the calling thread's own, wherever it is found: the key that
  // ResetThreadHandle publishes names the same entry, so each thread remembers where its
  // entry is and every step after the first finds it without asking the host.
  uint32_t threadId = KwinGetCurrentThreadId();
  const void*& remembered = RememberedFor(threadId);
  ThreadHandle* entry = EntryOf(remembered, threadId);
  if (entry == nullptr) {
    entry = ScanForThread(threadId);
    if (entry != nullptr) remembered = entry;
  }
  if (entry == nullptr) entry = g_global.load(std::memory_order_acquire);
  return entry;
}

void SetPerformanceKey(ThreadHandle* th, const char* key, const char* name, const char* value,
                       const void* pointer) {
  if (th == nullptr || th->hostHandle == nullptr) return;
  char nameVar[kKeyVariableRoom];
  char valueVar[kKeyVariableRoom];
  if (!KeyVariableNames(key, nameVar, valueVar)) return;
  char* text = KeyText(name, value);
  if (text == nullptr) return;
  char number[32];
  std::snprintf(number, sizeof number, "%lu",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
  SetVariable(th, nameVar, text, 0);
  SetVariable(th, valueVar, number, 0);
  std::free(text);
}

const void* GetPerformanceKey(ThreadHandle* th, const char* key, const char* name,
                              const char* value) {
  if (th == nullptr || th->hostHandle == nullptr) return nullptr;
  char nameVar[kKeyVariableRoom];
  char valueVar[kKeyVariableRoom];
  if (!KeyVariableNames(key, nameVar, valueVar)) return nullptr;
  char* text = KeyText(name, value);
  if (text == nullptr) return nullptr;
  const char* published = GetVariable(th, nameVar);
  bool same = published != nullptr && std::strcmp(published, text) == 0;
  std::free(text);
  if (!same) return nullptr;
  const char* number = GetVariable(th, valueVar);
  if (number == nullptr || *number == '\0') return nullptr;
  uintptr_t value64 = 0;
  for (const char* p = number; *p; ++p) {
    if (*p < '0' || *p > '9') return nullptr;
    uintptr_t digit = static_cast<uintptr_t>(*p - '0');
    if (value64 > (UINTPTR_MAX - digit) / 10) return nullptr;
    value64 = value64 * 10 + digit;
  }
  return reinterpret_cast<const void*>(value64);
}

ThreadHandle* GlobalThreadHandle() { return g_global.load(std::memory_order_acquire); }

bool IsGlobalThreadHandle(const ThreadHandle* th) {
  return th != nullptr && th == g_global.load(std::memory_order_acquire);
}

int32_t ThreadTableSize() { return g_tableSize.load(std::memory_order_acquire); }
int32_t ThreadMaxSize() { return g_maxSize.load(std::memory_order_relaxed); }

void SetXodaIdentityReleaser(void (*release)(XodaIdentity* identity)) {
  g_xodaRelease.store(release, std::memory_order_release);
}

void FreeThreadTable() {
  DestroyTable();
  g_maxSize.store(kInitialMaxSize, std::memory_order_relaxed);
}
