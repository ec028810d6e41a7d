// One request as the plug-in sees it through the host operations: its
// variables, its body cursor, the response being built and the Datamorph chain.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_REQUEST_H
#define PLATFORM_TIDEWEND_TIDEWEND_REQUEST_H

#include <cstdint>
#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hostplug/hostplug.h"

struct TwHeader {
    std::string name;
    std::string value;
};

// What the server took from the connection and the request line.
struct TwRequestInfo {
    std::string method;
    std::string target;  // as received: path and query, or an absolute URL
    std::string protocol = "HTTP/1.1";
    std::vector<TwHeader> headers;
    std::string body;  // whole, also when it came chunked
    std::string clientAddr;
    int clientPort = 0;
    std::string serverAddr;
    int serverPort = 0;
    bool tls = false;
    std::string sslSessionId;
    std::string clientCertDn;
};

class TwHostRequest;

// The services of the server that host operations need.
class TwHostEnv {
public:
    virtual ~TwHostEnv() = default;
    virtual void TraceLog(std::string_view text) = 0;
    virtual void ErrorLog(const std::string& text) = 0;
    // Fill the request's response from a file / a back-end fetch; status 0 on success.
    virtual int32_t SendFile(TwHostRequest* req, const std::string& path) = 0;
    virtual int32_t ProxyUrl(TwHostRequest* req, const std::string& url, const std::string& body) = 0;
    // A plug-in step is about to wait (host_may_block).
    virtual void MayBlock() {}
};

struct TwFilterFns {
    hostplug_trans_open_fn open = nullptr;
    hostplug_trans_write_fn write = nullptr;
    hostplug_trans_close_fn close = nullptr;
    hostplug_trans_error_fn error = nullptr;
};

bool TwNameEqual(const std::string& a, const std::string& b);  // ASCII, case ignored

class TwHostRequest {
public:
    // info may be null for the server-level handle of ServerInit and ServerTerm.
    TwHostRequest(TwHostEnv* env, const TwRequestInfo* info);

    TwHostEnv* env() const { return env_; }
    const TwRequestInfo* info() const { return info_; }

    // Variables. Lookups ignore case.
    // The server's own variables, the same for every request; the table outlives the request.
    void SetServerDefaults(const std::vector<TwHeader>* vars) { defaults_ = vars; }
    void SetServerVariable(const std::string& name, const std::string& value);
    bool Get(const std::string& name, std::string* value);
    // Lives as long as the request. A value read again unchanged is the same copy.
    const char* GetPointer(std::string_view name);
    int32_t Set(const std::string& name, std::string value);
    void SetEx(const std::string& name, const char* value, int32_t mode);

    // Body cursor over the whole buffered body.
    void ReadBody(char* buf, uint32_t* len, int32_t* status);

    // Response being built.
    void Write(const char* data, size_t len);
    bool responded = false;    // the plug-in produced the response itself
    int status = 0;            // 0: from STATUS, else 200
    std::string reason;
    std::vector<TwHeader> headers;  // set by the server (back-end or CGI headers)
    std::string contentType;   // set by the server; else from the variables
    std::string body;
    bool aborted = false;      // the body source failed part-way
    std::string streamFile;    // a file to stream as the body when no filter takes it
    uint64_t streamSize = 0;
    std::string fetched;       // what was fetched for it, for the request's trace line

    // Response controls the plug-in set: STATUS ("302 Found"), CONTENT_TYPE or
    // Content-Type, and its HTTP_<Name> headers.
    int PluginStatus(std::string* reasonOut);
    std::string PluginContentType();
    std::vector<TwHeader> PluginResponseHeaders() const;
    // The request headers for a back end: the client's (without hop-by-hop
    // ones, Host and Content-Length), each PROXY_<Name> that was touched taking
    // the place of the client's <Name>.
    std::vector<TwHeader> ForwardHeaders() const;
    std::string ForwardMethod();

    // Datamorph chain, in directive order.
    void SetFilters(const std::vector<TwFilterFns>* filters) { filters_ = filters; }
    bool MorphBegin();   // true when some filter took the response
    void MorphFeed(const char* data, size_t len) { Feed(0, data, len); }
    void MorphEnd(bool aborted);
    std::string morphOut;
    bool morphStreamOpen = false;

private:
    struct Value {
        std::string text;
        bool fromPlugin = false;
    };
    struct Entry {
        std::string name;
        std::vector<Value> values;
        bool touched = false;
        const std::string* handed = nullptr;  // the copy GetPointer gave out of these values
        bool handedInPlace = false;           // handed is values[0]'s own text
        uint32_t hash = 0;
        bool placeholder = false;  // only looked up, never held a value
    };
    // Without deriving: only what was set or read already.
    Entry* Lookup(std::string_view name, uint32_t hash);
    const Entry* Lookup(std::string_view name, uint32_t hash) const;
    // Never null: a name first looked up gets its entry, with what Derive gives it.
    Entry* Find(std::string_view name);
    const Entry* Find(std::string_view name) const;
    Entry* Insert(std::string_view name, uint32_t hash);
    // Fills a new entry with what the variable holds before anyone set it.
    bool Derive(std::string_view name, uint32_t hash, Entry* e) const;
    void Changed(Entry* e);
    Entry* ForChange(std::string_view name);  // Find, about to be set
    static bool IsFamily(const std::string& name);
    std::string Join(const Entry& e) const;
    std::string HeaderBlock() const;
    void Feed(size_t from, const char* data, size_t len);

    TwHostEnv* env_;
    const TwRequestInfo* info_;
    const std::vector<TwHeader>* defaults_ = nullptr;
    // A variable is an entry once it was set or first read: those the request and the
    // server provide are derived on first use, so a request pays only for what the
    // plug-in asks. Entries are found by a hash of the name without regard to case.
    std::vector<Entry> entries_;
    std::vector<int32_t> slots_;  // indices into entries_, -1 for free; a power of two long
    // What GetPointer gave out, kept for the request's life (a list: nothing is
    // allocated for a request that reads no joined value).
    std::forward_list<std::string> handedOut_;
    std::forward_list<std::vector<Value>> retired_;
    uint64_t version_ = 0;  // counts the changes of any variable
    const std::string* blockHanded_ = nullptr;  // REQHDR as GetPointer gave it out, at blockVersion_
    uint64_t blockVersion_ = 0;
    size_t cursor_ = 0;
    const std::vector<TwFilterFns>* filters_ = nullptr;
    std::vector<bool> active_;
    std::vector<size_t> stack_;
};

// The table tidewend registers with libhostplug.
const HostplugOps* TwHostOps();

// "::ffff:1.2.3.4" -> "1.2.3.4"; anything else unchanged.
std::string TwClientAddress(const std::string& addr);

#endif
