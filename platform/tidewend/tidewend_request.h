// One request as the plug-in sees it through the host operations: its
// variables, its body cursor, the response being built and the Datamorph chain.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_REQUEST_H
#define PLATFORM_TIDEWEND_TIDEWEND_REQUEST_H

#include <cstdint>
#include <cstddef>
#include <memory>
#include <functional>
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
    // Whole, also when it came chunked; one the client sends only after "100 Continue"
    // arrives when first looked at (TakeBody), hence mutable.
    mutable std::string body;
    // Set while the client waits for "100 Continue" before it sends the body: reads it
    // into body once a step asks for it or the steps allowed the request, and says 0, or
    // the code to refuse the request with when the body could not be read whole.
    mutable std::function<int(std::string*)> bodyToCome;
    mutable int bodyRefused = 0;
    // Reads a body still to come; false when it was refused (bodyRefused).
    bool TakeBody() const {
        if (bodyToCome) {
            std::function<int(std::string*)> read = std::move(bodyToCome);
            bodyToCome = nullptr;
            bodyRefused = read(&body);
        }
        return bodyRefused == 0;
    }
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
    // Work of a plug-in step that may wait (host_run_blocking), run where its wait holds up
    // no other request.
    virtual void RunBlocking(void (*fn)(void*), void* arg) { fn(arg); }
};

struct TwFilterFns {
    hostplug_trans_open_fn open = nullptr;
    hostplug_trans_write_fn write = nullptr;
    hostplug_trans_close_fn close = nullptr;
    hostplug_trans_error_fn error = nullptr;
};

// ASCII, case ignored. Inline: asked of every header line many times over.
inline bool TwNameEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // Equal but for case: the same letter once lower-cased.
        const unsigned x = static_cast<unsigned char>(a[i]) | 0x20u;
        if (x != (static_cast<unsigned char>(b[i]) | 0x20u) || x - 'a' > 'z' - 'a') return false;
    }
    return true;
}
// Names ordered byte by byte with ASCII case ignored: the order the header families
// were always given out in, and the HTTP library's order of an answer's headers.
bool TwNameLess(std::string_view a, std::string_view b);

class TwHostRequest {
public:
    // info may be null for the server-level handle of ServerInit and ServerTerm. Variables
    // read its texts in place: it stays unchanged while the request lives.
    TwHostRequest(TwHostEnv* env, const TwRequestInfo* info);
    ~TwHostRequest();
    TwHostRequest(const TwHostRequest&) = delete;
    TwHostRequest& operator=(const TwHostRequest&) = delete;

    TwHostEnv* env() const { return env_; }
    const TwRequestInfo* info() const { return info_; }

    // Variables. Lookups ignore case.
    // The server's own variables, the same for every request; the table outlives the request
    // and stays unchanged meanwhile.
    void SetServerDefaults(const std::vector<TwHeader>* vars);
    void SetServerVariable(std::string_view name, std::string_view value);
    bool Get(std::string_view name, std::string* value);
    // As Get, without a copy of a variable holding one value: *value then shows it in place
    // (good while the request lives and the variable is not set again). Several values are
    // joined into *scratch, which *value then shows.
    bool View(std::string_view name, std::string* scratch, std::string_view* value);
    // Lives as long as the request. A value read again unchanged is the same copy.
    const char* GetPointer(std::string_view name);
    int32_t Set(std::string_view name, std::string_view value);
    void SetEx(std::string_view name, const char* value, int32_t mode);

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
    // The file a Pass rule found for it, open in its thread's cache (pinned there until
    // the request lets go of it), and the path it was found at.
    int foundFd = -1;
    std::string foundPath;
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
    // A value's text is NUL-terminated and stays where it is until the request ends, so
    // that what GetPointer gave out keeps its text whatever changes later: it is the
    // request's or the server's own string, or a copy in the request's store.
    struct Value {
        const char* text;
        uint32_t size;
        bool fromPlugin;
        std::string_view View() const { return std::string_view(text, size); }
    };
    // Plain data, so that the table grows by copying and a request starts without
    // constructing any of it.
    struct Entry {
        const char* name;
        uint32_t nameSize;
        uint32_t hash;
        uint32_t count;      // values
        uint32_t moreRoom;   // values more can take
        Value first;         // the first value, when count > 0
        Value* more;         // the values after the first, in the store
        const char* handed;  // what GetPointer gave out of these values; null: nothing yet
        char* spare;         // a copy of this entry's, never given out, that a new value may overwrite
        uint32_t spareRoom;
        bool touched;
        bool placeholder;    // only looked up, never held a value
        std::string_view Name() const { return std::string_view(name, nameSize); }
        const Value& At(uint32_t i) const { return i == 0 ? first : more[i - 1]; }
    };
    // Without deriving: only what was set or read already.
    Entry* Lookup(std::string_view name, uint32_t hash);
    const Entry* Lookup(std::string_view name, uint32_t hash) const;
    // Never null: a name first looked up gets its entry, with what Derive gives it.
    Entry* Find(std::string_view name);
    const Entry* Find(std::string_view name) const;
    Entry* Insert(uint32_t hash);
    Entry* InsertDerived(std::string_view name, uint32_t hash);  // Insert, with what Derive gives it
    __attribute__((noinline)) void Grow();  // twice the slots, the entries moved to the heap
    // Fills a new entry with what the variable holds before anyone set it.
    bool Derive(std::string_view name, uint32_t hash, Entry* e);
    void Changed(Entry* e);
    Entry* ForChange(std::string_view name, bool family);  // Find, about to be set; family: IsFamily(name)
    Entry* ForChange(std::string_view name, bool family, uint32_t hash);  // hash: NameHash(name)
    static bool IsFamily(std::string_view name);
    void SetName(Entry* e, std::string_view name);
    void Add(Entry* e, Value v);
    void Replace(Entry* e, std::string_view text, bool fromPlugin);  // the one value from now on
    std::string Join(const Entry& e) const;
    const char* JoinInStore(const Entry& e);
    std::string HeaderBlock() const;
    void Feed(size_t from, const char* data, size_t len);

    // The request's store: room on the request object first, then blocks from the heap,
    // all freed together when the request ends.
    char* Take(size_t size, size_t align);
    const char* Copy(std::string_view text);  // NUL-terminated

    TwHostEnv* env_;
    const TwRequestInfo* info_;
    const std::vector<TwHeader>* defaults_ = nullptr;
    // Bit min(length, 63) set for the length of each default's name: a variable of a length
    // no default has is looked for among them without comparing a name.
    uint64_t defaultLengths_ = 0;
    // A variable is an entry once it was set or first read: those the request and the
    // server provide are derived on first use, so a request pays only for what the
    // plug-in asks. Entries are found by a hash of the name without regard to case.
    static constexpr uint32_t kInlineSlots = 64;
    Entry* entries_;
    uint32_t entryCount_ = 0;
    uint32_t* slots_;         // entry index + 1, 0 for free; slotCount_ long, a power of two
    uint32_t slotCount_ = 0;  // 0 until the first entry
    Entry* heapEntries_ = nullptr;
    uint32_t* heapSlots_ = nullptr;
    Entry inlineEntries_[kInlineSlots / 2];  // left unset until used
    uint32_t inlineSlots_[kInlineSlots];
    static constexpr size_t kInlineStore = 3072;
    alignas(8) char inlineStore_[kInlineStore];
    char* storeAt_;
    size_t storeLeft_;
    void* blocks_ = nullptr;  // heap blocks of the store, each starting with the next one's address
    uint64_t version_ = 0;  // counts the changes of any variable
    // The plug-in set some HTTP_<Name>: only then can there be response headers of its own.
    bool pluginHeaders_ = false;
    const char* blockHanded_ = nullptr;  // REQHDR as GetPointer gave it out, at blockVersion_
    uint64_t blockVersion_ = 0;
    size_t cursor_ = 0;
    const std::vector<TwFilterFns>* filters_ = nullptr;
    // Which filters took the response: on the request for a usual chain, from the heap
    // only for a long one. A request with a filter then allocates nothing for the chain.
    static constexpr size_t kInlineFilters = 16;
    bool activeInline_[kInlineFilters];
    std::unique_ptr<bool[]> activeHeap_;
    bool* active_ = activeInline_;
    size_t activeCount_ = 0;
    // The filter being called, index + 1 (0: none): what it writes goes on to the ones after
    // it. Each call sets it and puts back what was there.
    size_t calling_ = 0;
};

// The table tidewend registers with libhostplug.
const HostplugOps* TwHostOps();

// "::ffff:1.2.3.4" -> "1.2.3.4"; anything else unchanged.
std::string TwClientAddress(const std::string& addr);

#endif
