/*
 * Turns a request context into its host handle and forwards variable, body and blocking-work calls
 * to the host operations, which take lengths and status by pointer. ReadPostData ties the pieces
 * together: GetVariable supplies the declared length, ParseContentLength checks it against the
 * shared limit, and ReadRequestBody fetches what the caller's prefix lacks. That limit is the only
 * state kept here.
 */
#include "qev_auth/plugin/host/HostInterface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/logging/HostContext.h"

namespace {

constexpr uint32_t kDrainBufferSize = 4096;
constexpr int32_t kModeRemove = 3;

// Relaxed order is enough in the accessors below, since no other data is published through this
// number.
std::atomic<uint32_t> g_maxPostData{kDefaultMaxPostData};

void* HandleOf(HostContext* th) { return th ? th->hostHandle : nullptr; }

uint32_t TextLength(const char* s) {
  size_t n = std::strlen(s);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The declared body length; false for anything that is not a usable unsigned number.
bool ParseContentLength(const char* text, uint32_t limit, uint32_t* out) {
  // With a limit of 100, " +42x" gives 42, while "101" fails at its third digit, when value goes
  // from 10 to 101. Checking after each digit keeps value within 32 bits before the next
  // multiplication, so the 64-bit arithmetic cannot overflow.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (IsAsciiSpace(*p)) ++p;
  if (*p == '-') return false;
  if (*p == '+') ++p;
  uint64_t value = 0;
  bool any = false;
  for (; IsAsciiDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) return false;
    any = true;
  }
  if (!any || value == 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

void SetMaxPostDataSize(uint32_t bytes) { g_maxPostData.store(bytes, std::memory_order_relaxed); }
uint32_t MaxPostDataSize() { return g_maxPostData.load(std::memory_order_relaxed); }

void HostRunBlocking(HostContext* th, void (*fn)(void*), void* arg) {
  int32_t status = 0;
  host_run_blocking(HandleOf(th), fn, arg, &status);
}

int ExtractVariable(HostContext* th, const char* name, char* buffer, uint32_t size) {
  uint32_t nameLength = TextLength(name);
  uint32_t room = size;
  int32_t status = 0;
  host_extract_variable(HandleOf(th), name, &nameLength, buffer, &room, &status);
  return status;
}

int SetVariable(HostContext* th, const char* name, const char* value, int replace) {
  void* h = HandleOf(th);
  // The removal must come first, or it would take away the value set below. Its outcome is not
  // reported; the returned status is that of the set alone.
  if (replace) {
    int32_t mode = kModeRemove;
    host_set_variable_ex(h, name, value, &mode);
  }
  if (value == nullptr || value[0] == '\0') return 0;
  uint32_t nameLength = TextLength(name);
  uint32_t valueLength = TextLength(value);
  int32_t status = 0;
  host_set_variable(h, name, &nameLength, value, &valueLength, &status);
  return status;
}

int SetVariableBytes(HostContext* th, const char* name, uint32_t nameLength, const char* value,
                     uint32_t valueLength) {
  if (valueLength == 0) return 0;
  int32_t status = 0;
  host_set_variable(HandleOf(th), name, &nameLength, value, &valueLength, &status);
  return status;
}

const char* GetVariable(HostContext* th, const char* name) {
  int32_t status = 0;
  return host_get_variable(HandleOf(th), name, &status);
}

int ReadRequestBody(HostContext* th, char* buffer, uint32_t size, uint32_t* length) {
  if (size == 0) {
    if (length) *length = 0;
    return 0;
  }
  void* h = HandleOf(th);
  uint32_t count = 0;
  int32_t status = 0;
  // One byte stays reserved for the NUL, so count never passes size - 1.
  while (count < size - 1 && status == 0) {
    uint32_t room = size - 1 - count;
    uint32_t delivered = room;
    host_read_body(h, buffer + count, &delivered, &status);
    // A host that delivers nothing without reporting the end would keep us here for ever.
    if (delivered == 0) break;
    // Capped at room: a larger reported count would push count past the buffer's end and make the
    // next room wrap around.
    count += delivered < room ? delivered : room;
  }
  buffer[count] = '\0';
  if (length) *length = count;
  return 0;
}

char* ReadPostData(HostContext* th, const char* prefix, uint32_t prefixLength, uint32_t* total) {
  const char* declared = GetVariable(th, "HTTP_Content-Length");
  if (declared == nullptr) return nullptr;
  uint32_t length = 0;
  uint32_t limit = MaxPostDataSize();
  if (!ParseContentLength(declared, limit, &length)) return nullptr;

  char* body = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (body == nullptr) return nullptr;
  // With 10 bytes declared and a prefix of 4, kept is 4 and the read gets a size of 7: six body
  // bytes, then the NUL at index 10, the last byte allocated.
  uint32_t kept = prefixLength < length ? prefixLength : length;
  if (kept > 0 && prefix != nullptr) std::memcpy(body, prefix, kept);
  uint32_t held = kept;
  if (kept < length) {
    uint32_t rest = 0;
    ReadRequestBody(th, body + kept, length - kept + 1, &rest);
    held += rest;
  }
  body[held] = '\0';
  if (total) *total = held;
  return body;
}

int DrainRequestBody(HostContext* th) {
  void* h = HandleOf(th);
  char scratch[kDrainBufferSize];
  int32_t status = 0;
  while (status == 0) {
    // Set anew on each pass because the host overwrites it with the count delivered.
    uint32_t room = kDrainBufferSize;
    host_read_body(h, scratch, &room, &status);
    if (room == 0) break;
  }
  return 0;
}
