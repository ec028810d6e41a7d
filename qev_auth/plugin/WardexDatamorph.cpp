// The response filter steps the host calls while it streams a page: every occurrence of the
// armed find text is replaced, a find text split between chunks included.
#include "qev_auth/plugin/WardexDatamorph.h"

#include <cstdlib>
#include <cstring>

#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/response/ResponseFilter.h"
#include "qev_auth/plugin/response/WardexFormFields.h"

namespace {

bool Usable(const ThreadHandle* th) {
  return th != nullptr && th->datamorphArmed && th->datamorphFind != nullptr &&
         th->datamorphFind[0] != '\0' && th->datamorphReplacement != nullptr;
}

void Write(void* hostHandle, const char* data, size_t length) {
  if (length == 0) return;
  uint32_t n = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  int32_t status = 0;
  host_write(hostHandle, data, &n, &status);
}

// The length of the longest tail of text[0..n) that is a proper prefix of find.
size_t HeldTail(const char* text, size_t n, const char* find, size_t findLength) {
  size_t most = findLength - 1 < n ? findLength - 1 : n;
  for (size_t k = most; k > 0; --k) {
    if (std::memcmp(text + n - k, find, k) == 0) return k;
  }
  return 0;
}

void CloseFilter(ThreadHandle* th, bool flush, int32_t* status) {
  if (!Usable(th)) {
    // A filter armed with texts it cannot use was never opened; free them all the same.
    if (th != nullptr) DisarmDatamorph(th);
    if (status) *status = 0;
    return;
  }
  if (flush && th->hostHandle != nullptr) {
    Write(th->hostHandle, th->datamorphHeld, th->datamorphHeldLength);
  }
  void* hostHandle = th->hostHandle;
  DisarmDatamorph(th);
  if (hostHandle != nullptr) {
    int32_t hostStatus = 0;
    host_close_stream(hostHandle, &hostStatus);
  }
  if (status) *status = StatusOk;
}

}  // namespace

extern "C" void Wardex_TransOpen(void* hostHandle, int32_t* status) {
  ThreadHandle* th = GetThreadHandle(hostHandle);
  int32_t result = 0;
  if (Usable(th) &&
      IsStrictBase64(th->datamorphReplacement, std::strlen(th->datamorphReplacement))) {
    int32_t hostStatus = 0;
    host_open_stream(th->hostHandle, &hostStatus);
    result = StatusOk;
  } else if (th != nullptr && th->datamorphArmed) {
    // Armed some other way with texts the filter will not use: the page goes out unchanged.
    DisarmDatamorph(th);
  }
  if (status) *status = result;
}

extern "C" void Wardex_TransWrite(void* hostHandle, const char* data, uint32_t* length,
                                  int32_t*, int32_t* status) {
  ThreadHandle* th = GetThreadHandle(hostHandle);
  if (!Usable(th) || length == nullptr || (data == nullptr && *length > 0)) {
    if (status) *status = 0;
    return;
  }
  void* out = th->hostHandle != nullptr ? th->hostHandle : hostHandle;
  const char* find = th->datamorphFind;
  const size_t findLength = std::strlen(find);
  const char* replacement = th->datamorphReplacement;
  const size_t replacementLength = std::strlen(replacement);

  // What is searched: the bytes held back from the last chunk, then this chunk.
  size_t held = th->datamorphHeldLength;
  size_t inLength = held + *length;
  char* in = static_cast<char*>(std::malloc(inLength ? inLength : 1));
  if (in == nullptr) {
    // No room to search: what was held and the chunk go out as they are.
    Write(out, th->datamorphHeld, held);
    std::free(th->datamorphHeld);
    th->datamorphHeld = nullptr;
    th->datamorphHeldLength = 0;
    Write(out, data, *length);
    if (status) *status = StatusOk;
    return;
  }
  if (held) std::memcpy(in, th->datamorphHeld, held);
  if (*length) std::memcpy(in + held, data, *length);
  std::free(th->datamorphHeld);
  th->datamorphHeld = nullptr;
  th->datamorphHeldLength = 0;

  // Occurrences left to right, never overlapping; replaced text is not searched again.
  size_t count = 0;
  size_t pos = 0;
  while (pos + findLength <= inLength) {
    const void* hit = memmem(in + pos, inLength - pos, find, findLength);
    if (hit == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - in) + findLength;
    ++count;
  }
  size_t keep = HeldTail(in + pos, inLength - pos, find, findLength);
  size_t plain = inLength - keep - count * findLength;
  char* result = nullptr;
  size_t resultLength = 0;
  if (count == 0 || replacementLength <= (SIZE_MAX - plain - 1) / count) {
    resultLength = plain + count * replacementLength;
    result = static_cast<char*>(std::malloc(resultLength + 1));
  }
  char* tail = keep > 0 ? static_cast<char*>(std::malloc(keep)) : nullptr;
  if (result == nullptr || (keep > 0 && tail == nullptr)) {
    // No room for the rewritten chunk: it goes out as it came.
    std::free(result);
    std::free(tail);
    Write(out, in, inLength);
    std::free(in);
    if (status) *status = StatusOk;
    return;
  }
  size_t o = 0;
  size_t from = 0;
  for (size_t k = 0; k < count; ++k) {
    const char* hit = static_cast<const char*>(memmem(in + from, inLength - from, find, findLength));
    size_t at = static_cast<size_t>(hit - in);
    std::memcpy(result + o, in + from, at - from);
    o += at - from;
    std::memcpy(result + o, replacement, replacementLength);
    o += replacementLength;
    from = at + findLength;
  }
  std::memcpy(result + o, in + from, inLength - keep - from);
  o += inLength - keep - from;
  if (keep > 0) {
    std::memcpy(tail, in + inLength - keep, keep);
    th->datamorphHeld = tail;
    th->datamorphHeldLength = static_cast<uint32_t>(keep);
  }
  std::free(in);

  LogMessage(th, 211, find, MessageText(count > 0 ? 170 : 171));
  Write(out, result, o);
  std::free(result);
  *length = o > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(o);
  if (status) *status = StatusOk;
}

extern "C" void Wardex_TransClose(void* hostHandle, int32_t*, int32_t* status) {
  CloseFilter(GetThreadHandle(hostHandle), true, status);
}

extern "C" void Wardex_TransError(void*, int32_t*, int32_t* status) {
  // An aborted response: the held-back tail is dropped, not written after the break.
  CloseFilter(GetThreadHandle(nullptr), false, status);
}
