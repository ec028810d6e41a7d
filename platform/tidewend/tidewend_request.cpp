#include "platform/tidewend/tidewend_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Variable names are compared many times per request: these stay inline.
inline bool SameBytes(const char* a, const char* b, size_t n) {
    // Whole words, the last one over the last bytes (overlapping the one before).
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + n - 4, 4);
        std::memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool EqualNoCase(const char* a, const char* b, size_t n) {
    // Mostly a name comes back in the spelling it was stored under.
    if (SameBytes(a, b, n)) return true;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

inline bool StartsNoCase(std::string_view s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() >= n && EqualNoCase(s.data(), prefix, n);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

inline bool NameEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && EqualNoCase(a.data(), b.data(), a.size());
}

// The characters of a header name: visible ASCII but the separators.
struct TokenChars {
    bool is[256] = {};
    TokenChars() {
        for (int c = 33; c < 127; ++c) is[c] = std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
    }
};

bool IsHeaderName(std::string_view s) {
    static const TokenChars kToken;
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kToken.is[c]) return false;
    return true;
}

// Headers that belong to one connection, or that the client library computes itself.
bool IsHopHeader(std::string_view name) {
    static constexpr std::string_view kHop[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                "Proxy-Authorization", "Proxy-Authenticate", "TE",
                                                "Trailer", "Transfer-Encoding", "Upgrade",
                                                "Content-Length", "Host", "Expect"};
    for (std::string_view h : kHop)
        if (NameEqual(name, h)) return true;
    return false;
}

bool IsHostOwnedResponseHeader(std::string_view name) {
    static constexpr std::string_view kOwned[] = {"Content-Length", "Transfer-Encoding", "Connection",
                                                  "Keep-Alive", "Upgrade", "Trailer", "TE", "Content-Type"};
    for (std::string_view h : kOwned)
        if (NameEqual(name, h)) return true;
    return false;
}

std::string_view TrimView(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string Trim(const std::string& s) { return std::string(TrimView(s)); }

TwHostRequest* Req(void* handle) { return static_cast<TwHostRequest*>(handle); }

// Bytes by length: a value such as QOSGROUPS is binary and may hold NUL.
std::string_view TextView(const char* p, const uint32_t* len) {
    if (!p) return std::string_view();
    if (!len) return std::string_view(p);
    return std::string_view(p, *len);
}

std::string Text(const char* p, const uint32_t* len) { return std::string(TextView(p, len)); }

bool IsHeaderBreaker(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool HasHeaderBreaker(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    if (n < 8) {
        if (n >= 4) {
            // Every byte in one word from two overlapping loads: most short texts are clear at once.
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            const uint64_t w = static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
            if (((w - 0x0E0E0E0E0E0E0E0Eull) & ~w & 0x8080808080808080ull) == 0) return false;
        }
        for (size_t i = 0; i < n; ++i)
            if (IsHeaderBreaker(p[i])) return true;
        return false;
    }
    // Eight bytes a step, the last step over the last eight (which may overlap the one before).
    for (size_t at = 0;; at += 8) {
        if (at + 8 > n) at = n - 8;
        uint64_t w;
        std::memcpy(&w, p + at, 8);
        // Only a word with a byte below 14 can hold one of them; most words have none.
        if (((w - 0x0E0E0E0E0E0E0E0Eull) & ~w & 0x8080808080808080ull) != 0)
            for (size_t i = 0; i < 8; ++i)
                if (IsHeaderBreaker(p[at + i])) return true;
        if (at + 8 == n) return false;
    }
}

void SetStatus(int32_t* status, int32_t v) {
    if (status) *status = v;
}

// --- the twelve host operations ------------------------------------------------

void OpExtract(void* h, const char* name, uint32_t* nameLen, char* buf, uint32_t* bufLen,
               int32_t* status) {
    if (!h || !name || !buf || !bufLen) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    const uint32_t room = *bufLen;
    if (room > 0) buf[0] = '\0';
    std::string v;
    if (!Req(h)->Get(TextView(name, nameLen), &v)) {
        *bufLen = 0;
        return SetStatus(status, HOSTPLUG_NOT_FOUND);
    }
    if (v.size() >= room) {
        *bufLen = static_cast<uint32_t>(v.size() > UINT32_MAX - 1 ? UINT32_MAX - 1 : v.size());
        return SetStatus(status, HOSTPLUG_TOO_SMALL);
    }
    std::memcpy(buf, v.data(), v.size());
    buf[v.size()] = '\0';
    *bufLen = static_cast<uint32_t>(v.size());
    SetStatus(status, HOSTPLUG_OK);
}

void OpSet(void* h, const char* name, uint32_t* nameLen, const char* value, uint32_t* valueLen,
           int32_t* status) {
    if (!h || !name || !value) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    SetStatus(status, Req(h)->Set(TextView(name, nameLen), TextView(value, valueLen)));
}

void OpSendFile(void* h, const char* path, uint32_t* pathLen, int32_t* status) {
    if (!h) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    TwHostRequest* r = Req(h);
    SetStatus(status, r->env()->SendFile(r, Text(path, pathLen)));
}

void OpReadBody(void* h, char* buf, uint32_t* len, int32_t* status) {
    if (!h || !len || (!buf && *len > 0)) {
        if (len) *len = 0;
        return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    }
    Req(h)->ReadBody(buf, len, status);
}

void OpWrite(void* h, const char* data, uint32_t* len, int32_t* status) {
    if (!h || !len || (!data && *len > 0)) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    Req(h)->Write(data, *len);
    SetStatus(status, HOSTPLUG_OK);
}

void OpErrorLog(void* h, const char* text, uint32_t* len, int32_t* status) {
    if (!h || !text) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    Req(h)->env()->ErrorLog(Text(text, len));
    SetStatus(status, HOSTPLUG_OK);
}

const char* OpGet(void* h, const char* name, int32_t* status) {
    if (!h || !name) {
        SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
        return nullptr;
    }
    const char* p = Req(h)->GetPointer(name);
    SetStatus(status, p ? HOSTPLUG_OK : HOSTPLUG_NOT_FOUND);
    return p;
}

void OpSetEx(void* h, const char* name, const char* value, int32_t* mode) {
    if (!h || !name || !mode) return;
    Req(h)->SetEx(name, value, *mode);
}

void OpOpenStream(void* h, int32_t* status) {
    if (!h) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    Req(h)->morphStreamOpen = true;
    SetStatus(status, HOSTPLUG_OK);
}

void OpCloseStream(void* h, int32_t* status) {
    if (!h) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    Req(h)->morphStreamOpen = false;
    SetStatus(status, HOSTPLUG_OK);
}

void OpProxyUrl(void* h, const char* url, uint32_t* urlLen, const char* body, uint32_t* bodyLen,
                int32_t* status) {
    if (!h || !url) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    TwHostRequest* r = Req(h);
    std::string b;
    if (body && bodyLen && *bodyLen > 0) b.assign(body, *bodyLen);
    SetStatus(status, r->env()->ProxyUrl(r, Text(url, urlLen), b));
}

void OpTraceLog(void* h, const char* text, uint32_t* len, int32_t* status) {
    if (!h || !text) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    // Handed on in place: the line is copied once, into the request's batch.
    Req(h)->env()->TraceLog(len ? std::string_view(text, *len) : std::string_view(text));
    SetStatus(status, HOSTPLUG_OK);
}

// The work runs in any case: without a request's handle, right here.
void OpRunBlocking(void* h, void (*fn)(void*), void* arg, int32_t* status) {
    if (!fn) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    if (h) Req(h)->env()->RunBlocking(fn, arg);
    else fn(arg);
    SetStatus(status, HOSTPLUG_OK);
}

const HostplugOps kOps = {OpExtract,  OpSet,    OpSendFile,   OpReadBody,   OpWrite,
                          OpErrorLog, OpGet,    OpSetEx,      OpOpenStream, OpCloseStream,
                          OpProxyUrl, OpTraceLog, OpRunBlocking};

}  // namespace

const HostplugOps* TwHostOps() { return &kOps; }

bool TwNameLess(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

namespace {

// Where the address starts without the "::ffff:" of an IPv4-mapped one.
size_t ClientAddressStart(const std::string& addr) {
    return StartsNoCase(addr, "::ffff:") && addr.find('.') != std::string::npos ? 7 : 0;
}

}  // namespace

std::string TwClientAddress(const std::string& addr) { return addr.substr(ClientAddressStart(addr)); }

TwHostRequest::TwHostRequest(TwHostEnv* env, const TwRequestInfo* info)
    : env_(env), info_(info), entries_(inlineEntries_), slots_(inlineSlots_), storeAt_(inlineStore_),
      storeLeft_(kInlineStore) {}

TwHostRequest::~TwHostRequest() {
    delete[] heapEntries_;
    delete[] heapSlots_;
    while (blocks_) {
        void* next;
        std::memcpy(&next, blocks_, sizeof next);
        ::operator delete(blocks_);
        blocks_ = next;
    }
}

// Nothing taken is given back before the request ends: every text in the store stays
// where it is, which is what keeps a pointer GetPointer gave out valid.
char* TwHostRequest::Take(size_t size, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(storeAt_) % align) % align;
    if (pad + size > storeLeft_) {
        constexpr size_t kBlock = 4096;
        const size_t room = size + align > kBlock ? size + align : kBlock;
        char* block = static_cast<char*>(::operator new(sizeof(void*) + room));
        std::memcpy(block, &blocks_, sizeof blocks_);
        blocks_ = block;
        storeAt_ = block + sizeof(void*);
        storeLeft_ = room;
        pad = (align - reinterpret_cast<uintptr_t>(storeAt_) % align) % align;
    }
    char* p = storeAt_ + pad;
    storeAt_ = p + size;
    storeLeft_ -= pad + size;
    return p;
}

const char* TwHostRequest::Copy(std::string_view text) {
    // Texts need no alignment: most fit what is left of the current block.
    const size_t size = text.size() + 1;
    char* p;
    if (size <= storeLeft_) {
        p = storeAt_;
        storeAt_ += size;
        storeLeft_ -= size;
    } else {
        p = Take(size, 1);
    }
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

namespace {

// Letters hash with bit 5 set whatever their case (so do a few other characters, which only
// share a hash: names still compare in full). Eight bytes a step; a name not a multiple of
// eight long ends with the word of its last eight bytes, a shorter one is one word of its bytes.
uint32_t NameHash(std::string_view name) {
    uint64_t h = 1469598103934665603ull ^ name.size();
    const char* p = name.data();
    const size_t n = name.size();
    auto mix = [&h](uint64_t w) {
        h = (h ^ (w | 0x2020202020202020ull)) * 1099511628211ull;
        h ^= h >> 29;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        mix(w);
    }
    if (i < n) {
        uint64_t w = 0;
        if (n >= 8) std::memcpy(&w, p + n - 8, 8);
        else std::memcpy(&w, p, n);
        mix(w);
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}


bool IsBodyHeader(std::string_view name) {
    return NameEqual(name, "Content-Length") || NameEqual(name, "Content-Type");
}

// A list of a few pointers kept on the stack, on the heap only past the first sixteen: the
// entries one response or one forwarded request picks out are usually one or two.
template <typename T>
class SmallList {
public:
    void Add(T* p) {
        if (n_ < kInline) {
            inline_[n_] = p;
        } else {
            if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
            heap_.push_back(p);
        }
        ++n_;
    }
    T** begin() { return heap_.empty() ? inline_ : heap_.data(); }
    T** end() { return begin() + n_; }
    bool empty() const { return n_ == 0; }

private:
    static constexpr size_t kInline = 16;
    T* inline_[kInline];
    std::vector<T*> heap_;
    size_t n_ = 0;
};

uint32_t Size32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

}  // namespace

TwHostRequest::Entry* TwHostRequest::Lookup(std::string_view name, uint32_t hash) {
    if (slotCount_ == 0) return nullptr;
    const uint32_t mask = slotCount_ - 1;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t at = slots_[i];
        if (at == 0) return nullptr;
        Entry& e = entries_[at - 1];
        if (e.hash == hash && NameEqual(e.Name(), name)) return &e;
    }
}

const TwHostRequest::Entry* TwHostRequest::Lookup(std::string_view name, uint32_t hash) const {
    if (slotCount_ == 0) return nullptr;
    const uint32_t mask = slotCount_ - 1;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t at = slots_[i];
        if (at == 0) return nullptr;
        const Entry& e = entries_[at - 1];
        if (e.hash == hash && NameEqual(e.Name(), name)) return &e;
    }
}

// The caller has made sure the name is not there, and names the entry. Entries move
// when the table grows: a pointer into it is good until the next insert.
TwHostRequest::Entry* TwHostRequest::Insert(uint32_t hash) {
    static_assert(std::is_trivially_copyable<Entry>::value, "entries move by copying their bytes");
    if (slotCount_ == 0) {
        std::memset(inlineSlots_, 0, sizeof inlineSlots_);
        slotCount_ = kInlineSlots;
    } else if ((entryCount_ + 1) * 2 > slotCount_) {
        Grow();
    }
    const uint32_t mask = slotCount_ - 1;
    uint32_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = ++entryCount_;
    Entry* e = &entries_[entryCount_ - 1];
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->hash = hash;
    return e;
}

// Out of Insert's way: few requests ever need more than the slots on the request.
void TwHostRequest::Grow() {
    // Half the slots at most are taken, so there are as many entries as half the slots.
    const uint32_t n = slotCount_ * 2;
    Entry* entries = new Entry[n / 2];
    std::memcpy(static_cast<void*>(entries), entries_, entryCount_ * sizeof(Entry));
    uint32_t* slots = new uint32_t[n]();
    for (uint32_t k = 0; k < entryCount_; ++k) {
        uint32_t i = entries[k].hash & (n - 1);
        while (slots[i] != 0) i = (i + 1) & (n - 1);
        slots[i] = k + 1;
    }
    delete[] heapEntries_;
    delete[] heapSlots_;
    heapEntries_ = entries_ = entries;
    heapSlots_ = slots_ = slots;
    slotCount_ = n;
}

void TwHostRequest::SetName(Entry* e, std::string_view name) {
    e->name = Copy(name);
    e->nameSize = Size32(name.size());
}

void TwHostRequest::Add(Entry* e, Value v) {
    if (e->count == 0) {
        e->first = v;
        e->count = 1;
        return;
    }
    if (e->count - 1 == e->moreRoom) {
        const uint32_t room = e->moreRoom ? e->moreRoom * 2 : 2;
        Value* more = reinterpret_cast<Value*>(Take(room * sizeof(Value), alignof(Value)));
        if (e->moreRoom) std::memcpy(static_cast<void*>(more), e->more, e->moreRoom * sizeof(Value));
        e->more = more;
        e->moreRoom = room;
    }
    e->more[e->count - 1] = v;
    ++e->count;
}

void TwHostRequest::Replace(Entry* e, std::string_view text, bool fromPlugin) {
    // A variable set again and again in one request takes no more room each time, as long
    // as nobody holds its text.
    char* t = e->spare;
    if (!t || text.size() > e->spareRoom) {
        t = const_cast<char*>(Copy(text));
        e->spare = t;
        e->spareRoom = Size32(text.size());
    } else {
        if (!text.empty()) std::memcpy(t, text.data(), text.size());
        t[text.size()] = '\0';
    }
    e->first = Value{t, Size32(text.size()), fromPlugin};
    e->count = 1;
}

// What a variable holds before anyone set it: the server's own variables, then what the
// request brought. The name is the spelling the value first came under.
bool TwHostRequest::Derive(std::string_view name, uint32_t hash, Entry* e) {
    // Texts of the request and the server are held as they are; only what is made here
    // is copied into the store.
    auto held = [](const std::string& s) { return Value{s.c_str(), Size32(s.size()), false}; };
    auto made = [this](std::string_view s) { return Value{Copy(s), Size32(s.size()), false}; };
    auto add = [this, e](std::string_view spelling, Value v) {
        if (e->count == 0) {
            e->name = spelling.data();
            e->nameSize = Size32(spelling.size());
        }
        Add(e, v);
    };
    if (defaults_ && ((defaultLengths_ >> (name.size() < 63 ? name.size() : 63)) & 1u))
        for (const TwHeader& d : *defaults_)
            if (NameEqual(d.name, name)) {
                add(d.name, held(d.value));
                return true;
            }
    if (!info_) return false;
    const TwRequestInfo& in = *info_;
    // Only a name starting with p or h can be of a header family.
    const char first = name.empty() ? '\0' : static_cast<char>(name[0] | 0x20);
    // A PROXY_<Name> header starts out as what the client sent under <Name>.
    if (first == 'p' && StartsNoCase(name, "PROXY_")) {
        if (NameEqual(name, "PROXY_METHOD")) return false;
        const std::string_view header = name.substr(6);
        if (!IsHopHeader(header))
            for (const TwHeader& hd : in.headers)
                if (NameEqual(hd.name, header)) Add(e, held(hd.value));
        return e->count > 0;
    }
    if (first == 'h' && StartsNoCase(name, "HTTP_")) {
        const std::string_view header = name.substr(5);
        for (const TwHeader& hd : in.headers)
            if (NameEqual(hd.name, header) && !IsBodyHeader(hd.name)) {
                if (e->count == 0) {
                    char* spelled = Take(5 + hd.name.size() + 1, 1);
                    std::memcpy(spelled, "HTTP_", 5);
                    std::memcpy(spelled + 5, hd.name.data(), hd.name.size());
                    spelled[5 + hd.name.size()] = '\0';
                    e->name = spelled;
                    e->nameSize = Size32(5 + hd.name.size());
                }
                Add(e, held(hd.value));
            }
        const bool type = NameEqual(name, "HTTP_Content-Type");
        const bool params = NameEqual(name, "HTTP_CONTENT_TYPE_PARAMETERS");
        if (type || params)
            for (const TwHeader& hd : in.headers) {
                if (!NameEqual(hd.name, "Content-Type")) continue;
                const std::string_view value = hd.value;
                const size_t semi = value.find(';');
                if (type) add("HTTP_Content-Type", made(TrimView(value.substr(0, semi))));
                else if (semi != std::string_view::npos)
                    add("HTTP_CONTENT_TYPE_PARAMETERS", made(TrimView(value.substr(semi + 1))));
            }
        if (NameEqual(name, "HTTP_Content-Length")) {
            bool hadLength = !in.body.empty();
            std::string_view announced;
            for (const TwHeader& hd : in.headers) {
                if (NameEqual(hd.name, "Content-Length")) announced = hd.value;
                hadLength = hadLength || NameEqual(hd.name, "Content-Length") ||
                            NameEqual(hd.name, "Transfer-Encoding");
            }
            // The body is buffered whole, so the length is the real one, chunked or not; one
            // still to come has the length it announced.
            if (in.bodyToCome && !announced.empty()) add("HTTP_Content-Length", made(announced));
            else if (hadLength) add("HTTP_Content-Length", made(std::to_string(in.body.size())));
        }
        return e->count > 0;
    }
    enum Source { kUrl, kUri, kMethod, kProtocol, kQuery, kClient, kRemote, kClientPort, kServer, kServerPort,
                  kHttps, kSession, kCertDn, kReferer };
    static const struct {
        const char* name;
        Source source;
    } kRequestVars[] = {{"URL", kUrl},
                        {"REQUEST_URI", kUri},
                        {"REQUEST_METHOD", kMethod},
                        {"SERVER_PROTOCOL", kProtocol},
                        {"QUERY_STRING", kQuery},
                        {"CLIENT_ADDR", kClient},
                        {"REMOTE_ADDR", kRemote},
                        {"CLIENT_PORT", kClientPort},
                        {"SERVER_ADDR", kServer},
                        {"SERVER_PORT", kServerPort},
                        {"HTTPS", kHttps},
                        {"SSL_SESSIONID", kSession},
                        {"CLIENT_CERT_DN", kCertDn},
                        {"REFERER_URL", kReferer}};
    constexpr size_t kCount = sizeof kRequestVars / sizeof kRequestVars[0];
    // Found by the name's hash in a table of their own, a probe or two for any name.
    constexpr uint32_t kSlots = 64;
    struct Table {
        uint32_t hash[kCount];
        std::string_view spelling[kCount];
        uint8_t slot[kSlots] = {};  // index + 1, 0 for free
        Table() {
            for (size_t i = 0; i < kCount; ++i) {
                spelling[i] = kRequestVars[i].name;
                hash[i] = NameHash(spelling[i]);
                uint32_t k = hash[i] & (kSlots - 1);
                while (slot[k] != 0) k = (k + 1) & (kSlots - 1);
                slot[k] = static_cast<uint8_t>(i + 1);
            }
        }
        int Index(std::string_view name, uint32_t h) const {
            for (uint32_t k = h & (kSlots - 1); slot[k] != 0; k = (k + 1) & (kSlots - 1)) {
                const int i = slot[k] - 1;
                if (hash[i] == h && NameEqual(spelling[i], name)) return i;
            }
            return -1;
        }
    };
    static const Table kTable;
    auto tail = [](const std::string& s, size_t from) {
        return Value{s.c_str() + from, Size32(s.size() - from), false};
    };
    const int index = kTable.Index(name, hash);
    if (index >= 0) {
        const auto& v = kRequestVars[index];
        const std::string_view spelling = kTable.spelling[index];
        switch (v.source) {
            case kUrl:
            case kUri: add(spelling, held(in.target)); break;
            case kMethod: add(spelling, held(in.method)); break;
            case kProtocol: add(spelling, held(in.protocol)); break;
            case kQuery: {
                const size_t q = in.target.find('?');
                add(spelling, q == std::string::npos ? Value{"", 0, false} : tail(in.target, q + 1));
                break;
            }
            case kClient:
            case kRemote: add(spelling, tail(in.clientAddr, ClientAddressStart(in.clientAddr))); break;
            case kClientPort: add(spelling, made(std::to_string(in.clientPort))); break;
            case kServer: add(spelling, tail(in.serverAddr, ClientAddressStart(in.serverAddr))); break;
            case kServerPort: add(spelling, made(std::to_string(in.serverPort))); break;
            case kHttps: add(spelling, in.tls ? Value{"ON", 2, false} : Value{"OFF", 3, false}); break;
            case kSession:
                if (in.tls && !in.sslSessionId.empty()) add(spelling, held(in.sslSessionId));
                break;
            case kCertDn:
                if (in.tls && !in.clientCertDn.empty()) add(spelling, held(in.clientCertDn));
                break;
            case kReferer:
                for (const TwHeader& hd : in.headers)
                    if (NameEqual(hd.name, "Referer")) add(spelling, held(hd.value));
                break;
        }
    }
    return e->count > 0;
}

bool TwHostRequest::IsFamily(std::string_view name) {
    const char first = name.empty() ? '\0' : static_cast<char>(name[0] | 0x20);
    if (first == 'h') return StartsNoCase(name, "HTTP_");
    return first == 'p' && StartsNoCase(name, "PROXY_") && !NameEqual(name, "PROXY_METHOD");
}

// A name looked up once stays in the table, also when it has no value: the plug-in asks
// for some absent variables several times per request.
TwHostRequest::Entry* TwHostRequest::Find(std::string_view name) {
    const uint32_t hash = NameHash(name);
    Entry* e = Lookup(name, hash);
    return e ? e : InsertDerived(name, hash);
}

TwHostRequest::Entry* TwHostRequest::InsertDerived(std::string_view name, uint32_t hash) {
    Entry* e = Insert(hash);
    // An absent variable other than a PROXY_ header was never an entry: the spelling
    // that first sets it is its name.
    e->placeholder = !Derive(name, hash, e) && !StartsNoCase(name, "PROXY_");
    if (!e->name) SetName(e, name);
    return e;
}

TwHostRequest::Entry* TwHostRequest::ForChange(std::string_view name, bool family) {
    return ForChange(name, family, NameHash(name));
}

TwHostRequest::Entry* TwHostRequest::ForChange(std::string_view name, bool family, uint32_t hash) {
    Entry* e = Lookup(name, hash);
    if (!e && !family) {
        // A change leaves a variable outside the header families one value or none, and only
        // a family's entries are ever listed by name: what it held before is never seen, so
        // it is not worked out first.
        e = Insert(hash);
        SetName(e, name);
        Changed(e);
        return e;
    }
    if (!e) e = InsertDerived(name, hash);
    if (e->placeholder) {
        if (e->Name() != name) SetName(e, name);
        e->placeholder = false;
    }
    Changed(e);
    return e;
}

const TwHostRequest::Entry* TwHostRequest::Find(std::string_view name) const {
    return Lookup(name, NameHash(name));
}

// Before e's values change: what GetPointer handed out keeps its text (nothing in the
// store is ever overwritten once given out), and is not given out again for the new values.
void TwHostRequest::Changed(Entry* e) {
    e->handed = nullptr;
    ++version_;
}

void TwHostRequest::SetServerDefaults(const std::vector<TwHeader>* vars) {
    defaults_ = vars;
    defaultLengths_ = 0;
    if (vars)
        for (const TwHeader& d : *vars) defaultLengths_ |= uint64_t{1} << (d.name.size() < 63 ? d.name.size() : 63);
}

void TwHostRequest::SetServerVariable(std::string_view name, std::string_view value) {
    const uint32_t hash = NameHash(name);
    Entry* e = Lookup(name, hash);
    if (!e) e = Insert(hash);
    e->placeholder = false;
    Changed(e);
    SetName(e, name);
    Replace(e, value, false);
}

std::string TwHostRequest::Join(const Entry& e) const {
    const std::string_view sep =
        (NameEqual(e.Name(), "HTTP_Cookie") || NameEqual(e.Name(), "PROXY_Cookie")) ? "; " : ", ";
    std::string r;
    for (uint32_t i = 0; i < e.count; ++i) {
        if (i) r += sep;
        r += e.At(i).View();
    }
    return r;
}

const char* TwHostRequest::JoinInStore(const Entry& e) {
    const std::string joined = Join(e);
    return Copy(joined);
}

std::string TwHostRequest::HeaderBlock() const {
    std::string r;
    for (const TwHeader& h : ForwardHeaders()) r += h.name + ": " + h.value + "\r\n";
    return r;
}

bool TwHostRequest::View(std::string_view name, std::string* scratch, std::string_view* value) {
    if (info_ && NameEqual(name, "REQHDR")) {
        *scratch = HeaderBlock();
        *value = *scratch;
        return true;
    }
    Entry* e = Find(name);
    if (e->count == 0) return false;
    if (e->count == 1) {
        *value = e->first.View();
    } else {
        *scratch = Join(*e);
        *value = *scratch;
    }
    return true;
}

bool TwHostRequest::Get(std::string_view name, std::string* value) {
    std::string_view v;
    if (!View(name, value, &v)) return false;
    // Joined values are in *value already.
    if (v.data() != value->data()) value->assign(v.data(), v.size());
    return true;
}

// The plug-in reads some variables several times per request: each is copied once, and
// again only after it changed.
const char* TwHostRequest::GetPointer(std::string_view name) {
    if (info_ && name.size() == 6 && StartsNoCase(name, "REQHDR")) {
        if (!blockHanded_ || blockVersion_ != version_) {
            blockHanded_ = Copy(HeaderBlock());
            blockVersion_ = version_;
        }
        return blockHanded_;
    }
    Entry* e = Find(name);
    if (e->count == 0) return nullptr;
    if (!e->handed) {
        // One value is handed out as it is held; several are joined into a copy.
        if (e->count == 1) {
            e->handed = e->first.text;
            // Given out: never overwritten from now on.
            if (e->first.text == e->spare) e->spare = nullptr;
        } else {
            e->handed = JoinInStore(*e);
        }
    }
    return e->handed;
}

int32_t TwHostRequest::Set(std::string_view name, std::string_view value) {
    if (name.empty()) return HOSTPLUG_BAD_ARGUMENT;
    if (HasHeaderBreaker(name)) return HOSTPLUG_BAD_ARGUMENT;
    const uint32_t hash = NameHash(name);
    const bool family = IsFamily(name);
    // Only what becomes a header line must be free of CR, LF and NUL.
    if (family && (HasHeaderBreaker(value) || !IsHeaderName(name.substr(name.find('_') + 1))))
        return HOSTPLUG_BAD_ARGUMENT;
    if (family && StartsNoCase(name, "HTTP_")) pluginHeaders_ = true;
    Entry* e = ForChange(name, family, hash);
    // The plug-in's first PROXY_<Name> takes the place of what the client sent as <Name>.
    const bool replace = !family || (StartsNoCase(name, "PROXY_") && !e->touched);
    e->touched = true;
    if (replace) Replace(e, value, true);
    else Add(e, Value{Copy(value), Size32(value.size()), true});
    return HOSTPLUG_OK;
}

void TwHostRequest::SetEx(std::string_view name, const char* value, int32_t mode) {
    if (name.empty() || HasLineBreak(name)) return;
    if (mode == HOSTPLUG_MODE_REMOVE) {
        Entry* e = ForChange(name, IsFamily(name));
        e->touched = true;
        e->count = 0;
        return;
    }
    if (mode == HOSTPLUG_MODE_SET && value) {
        const std::string_view v(value);
        const bool family = IsFamily(name);
        if (family && (HasLineBreak(v) || !IsHeaderName(name.substr(name.find('_') + 1))))
            return;
        if (StartsNoCase(name, "HTTP_")) pluginHeaders_ = true;
        Entry* e = ForChange(name, family);
        e->touched = true;
        Replace(e, v, true);
    }
}

void TwHostRequest::ReadBody(char* buf, uint32_t* len, int32_t* status) {
    const std::string empty;
    // A step that reads the body goes on with the request: the client is told to send it.
    if (info_) info_->TakeBody();
    const std::string& b = info_ ? info_->body : empty;
    if (cursor_ >= b.size()) {
        *len = 0;
        SetStatus(status, HOSTPLUG_END_OF_BODY);
        return;
    }
    size_t n = b.size() - cursor_;
    if (n > *len) n = *len;
    if (n > 0) std::memcpy(buf, b.data() + cursor_, n);
    cursor_ += n;
    *len = static_cast<uint32_t>(n);
    // A zero-room read neither moves the cursor nor ends the body.
    SetStatus(status, HOSTPLUG_OK);
}

void TwHostRequest::Write(const char* data, size_t len) {
    if (calling_ != 0) {
        Feed(calling_, data, len);
        return;
    }
    responded = true;
    body.append(data, len);
}

int TwHostRequest::PluginStatus(std::string* reasonOut) {
    std::string s;
    if (!Get("STATUS", &s)) return 0;
    s = Trim(s);
    size_t i = 0;
    int code = 0;
    while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') code = code * 10 + (s[i++] - '0');
    if (i != 3 || code < 100 || code > 599 || (i < s.size() && s[i] != ' ')) return 0;
    if (reasonOut) *reasonOut = Trim(s.substr(i));
    return code;
}

std::string TwHostRequest::PluginContentType() {
    // Only what the plug-in set counts: nothing the request brought needs deriving.
    const TwHostRequest* self = this;
    const Entry* e = self->Find("CONTENT_TYPE");
    if (e && e->count > 0) return std::string(e->At(e->count - 1).View());
    e = self->Find("Content-Type");
    if (e && e->count > 0) return std::string(e->At(e->count - 1).View());
    e = self->Find("HTTP_Content-Type");
    if (e)
        for (uint32_t i = e->count; i-- > 0;)
            if (e->At(i).fromPlugin) return std::string(e->At(i).View());
    return std::string();
}

std::vector<TwHeader> TwHostRequest::PluginResponseHeaders() const {
    if (!pluginHeaders_) return std::vector<TwHeader>();
    SmallList<const Entry> set;
    for (uint32_t k = 0; k < entryCount_; ++k) {
        const Entry& e = entries_[k];
        if (!StartsNoCase(e.Name(), "HTTP_")) continue;
        // Most are the client's own headers, which never go back to it.
        bool any = false;
        for (uint32_t i = 0; i < e.count; ++i) any = any || e.At(i).fromPlugin;
        if (any) set.Add(&e);
    }
    std::sort(set.begin(), set.end(),
              [](const Entry* a, const Entry* b) { return TwNameLess(a->Name(), b->Name()); });
    std::vector<TwHeader> r;
    for (const Entry* e : set) {
        const std::string_view header = e->Name().substr(5);
        if (IsHostOwnedResponseHeader(header) || !IsHeaderName(header)) continue;
        for (uint32_t i = 0; i < e->count; ++i)
            if (e->At(i).fromPlugin) r.push_back(TwHeader{std::string(header), std::string(e->At(i).View())});
    }
    return r;
}

std::vector<TwHeader> TwHostRequest::ForwardHeaders() const {
    SmallList<const Entry> touched;
    for (uint32_t k = 0; k < entryCount_; ++k) {
        const Entry& e = entries_[k];
        if (e.touched && StartsNoCase(e.Name(), "PROXY_") && !NameEqual(e.Name(), "PROXY_METHOD"))
            touched.Add(&e);
    }
    std::vector<TwHeader> r;
    if (info_) {
        std::string name;
        for (const TwHeader& h : info_->headers) {
            if (IsHopHeader(h.name)) continue;
            if (!touched.empty()) {
                name.assign("PROXY_").append(h.name);
                const Entry* e = Find(name);
                if (e && e->touched) continue;
            }
            r.push_back(h);
        }
    }
    std::sort(touched.begin(), touched.end(),
              [](const Entry* a, const Entry* b) { return TwNameLess(a->Name(), b->Name()); });
    for (const Entry* e : touched) {
        const std::string header(e->Name().substr(6));
        if (IsHopHeader(header) && !NameEqual(header, "Host")) continue;
        if (e->count == 0) continue;
        if (NameEqual(header, "Cookie")) {
            r.push_back(TwHeader{header, Join(*e)});
        } else {
            for (uint32_t i = 0; i < e->count; ++i) r.push_back(TwHeader{header, std::string(e->At(i).View())});
        }
    }
    return r;
}

std::string TwHostRequest::ForwardMethod() {
    // Only the plug-in sets PROXY_METHOD (nothing derives it): found without an entry of its own.
    const TwHostRequest* self = this;
    const Entry* e = self->Find("PROXY_METHOD");
    if (e && e->count == 1 && e->first.size > 0) return std::string(e->first.View());
    if (e && e->count > 1) return Join(*e);
    return info_ ? info_->method : std::string("GET");
}

bool TwHostRequest::MorphBegin() {
    if (!filters_ || filters_->empty()) return false;
    const size_t n = filters_->size();
    if (n > kInlineFilters) {
        activeHeap_.reset(new bool[n]);
        active_ = activeHeap_.get();
    } else {
        active_ = activeInline_;
    }
    activeCount_ = n;
    for (size_t i = 0; i < n; ++i) active_[i] = false;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        int32_t st = 0;
        const size_t outer = calling_;
        calling_ = i + 1;
        (*filters_)[i].open(this, &st);
        calling_ = outer;
        active_[i] = st == 200;
        any = any || active_[i];
    }
    return any;
}

void TwHostRequest::Feed(size_t from, const char* data, size_t len) {
    size_t j = from;
    while (j < activeCount_ && !active_[j]) ++j;
    if (j >= activeCount_) {
        morphOut.append(data, len);
        return;
    }
    uint32_t l = static_cast<uint32_t>(len);
    int32_t reserved = 0, st = 0;
    const size_t outer = calling_;
    calling_ = j + 1;
    (*filters_)[j].write(this, data, &l, &reserved, &st);
    calling_ = outer;
    // A filter that leaves the chunk alone hands it on unchanged.
    if (st != 200) Feed(j + 1, data, len);
}

void TwHostRequest::MorphEnd(bool abortedResponse) {
    for (size_t i = 0; i < activeCount_; ++i) {
        if (!active_[i]) continue;
        int32_t reserved = 0, st = 0;
        const size_t outer = calling_;
        calling_ = i + 1;
        if (abortedResponse) (*filters_)[i].error(this, &reserved, &st);
        else (*filters_)[i].close(this, &reserved, &st);
        calling_ = outer;
    }
}
