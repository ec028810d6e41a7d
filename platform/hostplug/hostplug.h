// The proxy host's plug-in interface: the twelve host operations a plug-in may
// call, and the table through which the hosting process supplies them.
//
// libhostplug.so exports the operations and forwards each call through the
// table that the hosting process registered with hostplug_register(). The
// plug-in links libhostplug and binds by name; the same plug-in binary thus
// runs under the test host (fakehost) and under the tidewend server.
//
// Common rules:
// - `handle` is the opaque per-request word the host passed to the step entry
//   point; it is valid while that step runs.
// - Lengths are uint32_t passed by address. The caller puts its data's length
//   (text: without the NUL) or its buffer's room there; operations that deliver
//   data overwrite it with the number of bytes delivered.
// - Status is an int32_t passed by address as the last argument; 0 is success.
// - Until a table is registered every operation fails: status HOSTPLUG_NO_HOST,
//   host_get_variable returns null, nothing is written.
//
// Variable vocabulary: request headers as HTTP_<Header-Name> (HTTP_Cookie,
// HTTP_Content-Length; names compare without regard to case), headers towards
// the back end as PROXY_<Header-Name>, server and request variables in upper
// case (CLIENT_ADDR, SERVER_PORT, SSL_SESSIONID, CLIENT_CERT_DN, RULE_FILE_PATH,
// INIT_STRING, MAXACTIVETHREADS, REQUEST_METHOD, REQUEST_URI, QUERY_STRING, ...),
// and response controls (STATUS, ERRORINFO, CONTENT_TYPE). Response headers the
// plug-in adds are set as HTTP_<Header-Name> too (HTTP_Set-Cookie, HTTP_Location).
// CLIENT_ADDR is dotted IPv4 text ("127.0.0.1"); an IPv4-mapped IPv6 peer
// loses its "::ffff:" prefix, any other IPv6 peer is given in its usual text.
// SSL_SESSIONID (hex) and CLIENT_CERT_DN exist only on TLS connections, the
// latter only when the client sent a certificate.
#ifndef PLATFORM_HOSTPLUG_HOSTPLUG_H
#define PLATFORM_HOSTPLUG_HOSTPLUG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status words the hosts give back (besides 0).
enum {
    HOSTPLUG_OK = 0,
    HOSTPLUG_NOT_FOUND = 1,     // no such variable
    HOSTPLUG_TOO_SMALL = 2,     // value does not fit the caller's buffer
    HOSTPLUG_BAD_ARGUMENT = 3,  // null pointer, bad name, CR/LF in a header value
    HOSTPLUG_END_OF_BODY = 4,   // host_read_body: nothing more follows
    HOSTPLUG_FAILED = 5,        // any other host failure
    HOSTPLUG_NO_HOST = 6        // no hosting process registered
};

// Modes of host_set_variable_ex.
enum {
    HOSTPLUG_MODE_SET = 0,      // set, replacing every earlier value
    HOSTPLUG_MODE_REMOVE = 3    // remove every value of the variable
};

// Copies the value of `name` as NUL-terminated text into `buf`.
// *nameLen: length of name. *bufLen: room of buf in; bytes delivered (without
// the NUL) out. A value that does not fit (length + NUL > room) is never cut:
// status HOSTPLUG_TOO_SMALL, buf[0] = NUL when room > 0, *bufLen = the length
// the value needs (without the NUL). An absent variable: HOSTPLUG_NOT_FOUND,
// empty buffer. A multi-valued header family yields its values joined by ", "
// (HTTP_Cookie by "; ").
void host_extract_variable(void* handle, const char* name, uint32_t* nameLen,
                           char* buf, uint32_t* bufLen, int32_t* status);

// Sets a variable. Header families add one more value per call (one more
// header line): every response header HTTP_<Name> the plug-in sets (e.g.
// HTTP_Set-Cookie) and every PROXY_<Name> header to the back end. Any other
// variable (STATUS, CONTENT_TYPE, ERRORINFO, ...) is replaced. A header name or
// value holding CR or LF is refused with HOSTPLUG_BAD_ARGUMENT.
void host_set_variable(void* handle, const char* name, uint32_t* nameLen,
                       const char* value, uint32_t* valueLen, int32_t* status);

// The host sends the local file `path` as the response (content type by its
// extension unless CONTENT_TYPE is set). Status 0 when the file was sent.
void host_send_file(void* handle, const char* path, uint32_t* pathLen, int32_t* status);

// Delivers the next bytes of the request body from a cursor over the whole
// body, which the host has already buffered (a chunked body too; the host sets
// HTTP_Content-Length to the real length). *bufLen: room in, bytes delivered
// out. Once the cursor is at the end: *bufLen = 0 and HOSTPLUG_END_OF_BODY.
// The host keeps the whole body, so what the plug-in read is not lost when
// the host goes on to serve or forward the request itself.
void host_read_body(void* handle, char* buf, uint32_t* bufLen, int32_t* status);

// Sends data to the client: the response body (after any STATUS, CONTENT_TYPE
// and HTTP_<Name> headers set before) or, between host_open_stream and
// host_close_stream, the next part of the rewritten response.
void host_write(void* handle, const char* data, uint32_t* dataLen, int32_t* status);

// Writes one line to the host's error log (a trailing CR/LF is dropped).
void host_error_log(void* handle, const char* text, uint32_t* textLen, int32_t* status);

// Returns a pointer to the value text, or null when the variable does not
// exist. The text belongs to the host and stays valid until the request ends.
// *status is set to 0 or HOSTPLUG_NOT_FOUND; callers need not read it.
const char* host_get_variable(void* handle, const char* name, int32_t* status);

// Sets a variable under a mode: HOSTPLUG_MODE_REMOVE (3) removes every value
// of the variable (a request header the client sent, a PROXY_ header, ...);
// HOSTPLUG_MODE_SET (0) sets `value`, replacing every earlier value.
// value may be null for mode 3. No status; nothing is read back.
void host_set_variable_ex(void* handle, const char* name, const char* value, int32_t* mode);

// Opens the output stream through which a Datamorph step passes the
// (rewritten) response on with host_write.
void host_open_stream(void* handle, int32_t* status);

// Closes that stream.
void host_close_stream(void* handle, int32_t* status);

// The host fetches `url` with the request's current method, the given body
// (bodyLen 0 or body null: no body) and the request's PROXY_<Name> headers,
// and returns the result to the client as this request's response.
// Status 0 when the fetch got an answer; the client gets 504 when the back end
// did not answer in time, 502 otherwise.
void host_proxy_url(void* handle, const char* url, uint32_t* urlLen,
                    const char* body, uint32_t* bodyLen, int32_t* status);

// Writes one line to the host's trace log (a trailing CR/LF is dropped).
void host_trace_log(void* handle, const char* text, uint32_t* textLen, int32_t* status);

// Runs fn(arg): work of the step that may wait on something other than the
// processor (a directory server, an outside module, a name lookup, a costly
// password hash), where its wait holds up no other request. A host that carries
// many requests on one thread runs it on a thread of its own meanwhile, which
// takes on the calling thread's identity (hostplug_thread_identity) and the
// request's handle for the time, and returns once it is done; everything else a
// step does runs where it is, so a step that answers from what it holds costs no
// hand-off. fn may read and set the request's variables and write to the logs;
// it must not read the body or write the answer. Status 0, also from a host that
// runs fn(arg) right there.
void host_run_blocking(void* handle, void (*fn)(void*), void* arg, int32_t* status);

// The table a hosting process registers. Every member must be set, except
// run_blocking: a host without it has host_run_blocking run fn(arg) at once.
struct HostplugOps {
    void (*extract_variable)(void*, const char*, uint32_t*, char*, uint32_t*, int32_t*);
    void (*set_variable)(void*, const char*, uint32_t*, const char*, uint32_t*, int32_t*);
    void (*send_file)(void*, const char*, uint32_t*, int32_t*);
    void (*read_body)(void*, char*, uint32_t*, int32_t*);
    void (*write)(void*, const char*, uint32_t*, int32_t*);
    void (*error_log)(void*, const char*, uint32_t*, int32_t*);
    const char* (*get_variable)(void*, const char*, int32_t*);
    void (*set_variable_ex)(void*, const char*, const char*, int32_t*);
    void (*open_stream)(void*, int32_t*);
    void (*close_stream)(void*, int32_t*);
    void (*proxy_url)(void*, const char*, uint32_t*, const char*, uint32_t*, int32_t*);
    void (*trace_log)(void*, const char*, uint32_t*, int32_t*);
    void (*run_blocking)(void*, void (*)(void*), void*, int32_t*);
};

// How a host calls the plug-in's step entry points (named by its directives
// "library:function"). Every step returns its result through the status word.
//   ServerInit:    init(handle, &major, &minor, &status); major and minor give
//                  the host interface version (1, 0); 200 = ready, else the
//                  host refuses to serve. A plug-in may set PLUGIN_COOKIES on
//                  this handle to the names of the cookies it issues, separated
//                  by commas: the host then removes every Set-Cookie of such a
//                  name (ASCII case ignored) from the answers of back ends, so
//                  that no back end sets a login or token cookie of its own.
//   PreExit:       step(handle, &status); 0 = go on, 200 = response sent.
//   Authorization: step(handle, &status); 0 or 200 = the host serves the
//                  request, 401 / 407 = the host's Basic challenge (ERRORINFO
//                  "notauthorized" / "proxynotauth"), 403 = forbidden, 500 =
//                  server error, -2 = response sent.
//   Service:       step(handle, &status); 200 = response sent.
//   ServerTerm:    step(handle, &status), once at shutdown.
//   Datamorph:     open(handle, &status): 200 = this filter takes the response,
//                  0 = it stays out; write(handle, data, &len, &reserved,
//                  &status) per chunk, passing its output on with host_write
//                  (status 200) or leaving the chunk to the host (status 0);
//                  close(handle, &reserved, &status) at the end, or
//                  error(handle, &reserved, &status) when the response was
//                  aborted. Several Datamorph directives chain in file order:
//                  a filter's host_write feeds the next filter.
typedef void (*hostplug_init_fn)(void* handle, uint32_t* major, uint32_t* minor, int32_t* status);
typedef void (*hostplug_step_fn)(void* handle, int32_t* status);
typedef void (*hostplug_trans_open_fn)(void* handle, int32_t* status);
typedef void (*hostplug_trans_write_fn)(void* handle, const char* data, uint32_t* len,
                                        int32_t* reserved, int32_t* status);
typedef void (*hostplug_trans_close_fn)(void* handle, int32_t* reserved, int32_t* status);
typedef void (*hostplug_trans_error_fn)(void* handle, int32_t* reserved, int32_t* status);

// Registers the hosting process's table (copied). Null unregisters.
// Returns 0, or -1 when a member of the table is null (nothing changes).
// Register before any plug-in step runs; the table is not meant to change
// while steps run on other threads.
int32_t hostplug_register(const struct HostplugOps* ops);

// The id a request's steps see as their thread's (the platform's thread id), when the host
// serves several requests on one thread, each on a stack of its own: 0 (the default) means
// the thread's own id. The host sets it on the thread as it switches between requests.
uint32_t hostplug_thread_identity(void);
void hostplug_set_thread_identity(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
