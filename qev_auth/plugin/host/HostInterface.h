// The small wrappers through which the plug-in reaches the proxy host. Each takes a request
// context (its HostContext part) and uses its host handle. They call the host operations of
// platform/hostplug/hostplug.h; the plug-in links libhostplug for them, the object space
// manager links wardex_nohost instead, where every operation fails and GetVariable is null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct HostContext;
struct ThreadHandle;

// Runs work that may wait on something other than the processor (a directory server, the
// external module, a name lookup, a password hash) where its wait holds up no other request
// of the host: the host may run it on a thread of its own, with this thread's identity and
// the request's handle, and returns once it is done. The work may read and set variables
// and log, nothing more of the host. Everything else a step does runs without this and
// costs the host no hand-off.
void HostRunBlocking(HostContext* th, void (*fn)(void*), void* arg);
template <typename Work>
void HostRunBlocking(HostContext* th, Work&& work) {
  using W = std::remove_reference_t<Work>;
  HostRunBlocking(th, [](void* p) { (*static_cast<W*>(p))(); }, &work);
}

// Copies a variable's value into buffer as text. 0 when the buffer holds the value; any
// other status (absent, or too long for the buffer, which is never cut) leaves it empty.
int ExtractVariable(HostContext* th, const char* name, char* buffer, uint32_t size);

// With replace set, first removes every value of the variable (mode 3); then, unless value
// is empty, sets it and returns the host's status. Only the removal ran: 0.
int SetVariable(HostContext* th, const char* name, const char* value, int replace);
// The same for a request context, which also forgets what it remembered of that variable
// (see the memos of ThreadHandle), so that a later read sees the new value.
int SetVariable(ThreadHandle* th, const char* name, const char* value, int replace);

// SetVariable without replace, for a caller that knows both lengths (the texts need no NUL).
int SetVariableBytes(HostContext* th, const char* name, uint32_t nameLength, const char* value,
                     uint32_t valueLength);

// The host's value text (valid until the request ends) or null when absent.
const char* GetVariable(HostContext* th, const char* name);

// Reads body bytes until size - 1 are held or the host reports the end (a delivery of zero
// bytes counts as the end), stores the count, NUL-terminates, and returns 0. A size of 0
// reads and writes nothing.
int ReadRequestBody(HostContext* th, char* buffer, uint32_t size, uint32_t* length);

// Assembles the whole request body of which the caller already read prefixLength bytes into
// prefix. The length comes from HTTP_Content-Length, read as unsigned decimal (leading
// blanks and a "+" allowed, digits up to the first non-digit); a negative, empty, zero,
// overflowing or over-limit length gives null, as does an absent one (*total untouched).
// Otherwise a new NUL-terminated buffer (caller frees with free()) with *total set to the
// bytes actually held: a body shorter than declared is never padded, and a declared length
// below prefixLength keeps only that much of the prefix.
char* ReadPostData(HostContext* th, const char* prefix, uint32_t prefixLength, uint32_t* total);

// Reads and discards the rest of the body. Always 0.
int DrainRequestBody(HostContext* th);

// The largest body ReadPostData assembles (default 10 MiB).
constexpr uint32_t kDefaultMaxPostData = 10u * 1024u * 1024u;
void SetMaxPostDataSize(uint32_t bytes);
uint32_t MaxPostDataSize();
