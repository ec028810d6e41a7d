#include "platform/tidewend/tidewend_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Variable names are compared many times per request: these stay inline.
inline bool EqualNoCase(const char* a, const char* b, size_t n) {
    // Mostly a name comes back in the spelling it was stored under.
    if (std::memcmp(a, b, n) == 0) return true;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

inline bool StartsNoCase(std::string_view s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() >= n && EqualNoCase(s.data(), prefix, n);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool IsTokenChar(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsHeaderName(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

// Headers that belong to one connection, or that the client library computes itself.
bool IsHopHeader(const std::string& name) {
    static const char* kHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                                 "Proxy-Authenticate", "TE", "Trailer", "Transfer-Encoding",
                                 "Upgrade", "Content-Length", "Host", "Expect"};
    for (const char* h : kHop)
        if (TwNameEqual(name, h)) return true;
    return false;
}

bool IsHostOwnedResponseHeader(const std::string& name) {
    static const char* kOwned[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                                   "Upgrade", "Trailer", "TE", "Content-Type"};
    for (const char* h : kOwned)
        if (TwNameEqual(name, h)) return true;
    return false;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

TwHostRequest* Req(void* handle) { return static_cast<TwHostRequest*>(handle); }

// Bytes by length: a value such as QOSGROUPS is binary and may hold NUL.
std::string Text(const char* p, const uint32_t* len) {
    if (!p) return std::string();
    if (!len) return std::string(p);
    return std::string(p, *len);
}

bool HasHeaderBreaker(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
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
    if (!Req(h)->Get(Text(name, nameLen), &v)) {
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
    SetStatus(status, Req(h)->Set(Text(name, nameLen), Text(value, valueLen)));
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

void OpMayBlock(void* h, int32_t* status) {
    if (!h) return SetStatus(status, HOSTPLUG_BAD_ARGUMENT);
    Req(h)->env()->MayBlock();
    SetStatus(status, HOSTPLUG_OK);
}

const HostplugOps kOps = {OpExtract,  OpSet,    OpSendFile,   OpReadBody,   OpWrite,
                          OpErrorLog, OpGet,    OpSetEx,      OpOpenStream, OpCloseStream,
                          OpProxyUrl, OpTraceLog, OpMayBlock};

}  // namespace

const HostplugOps* TwHostOps() { return &kOps; }

bool TwNameEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string TwClientAddress(const std::string& addr) {
    if (StartsNoCase(addr, "::ffff:") && addr.find('.') != std::string::npos) return addr.substr(7);
    return addr;
}

TwHostRequest::TwHostRequest(TwHostEnv* env, const TwRequestInfo* info) : env_(env), info_(info) {}

namespace {

inline bool NameEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && EqualNoCase(a.data(), b.data(), a.size());
}

uint32_t NameHash(std::string_view name) {
    // Letters hash with bit 5 set whatever their case (so do a few other characters,
    // which only share a hash: names still compare in full). Eight bytes a step.
    uint64_t h = 1469598103934665603ull;
    const char* p = name.data();
    size_t n = name.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ (w | 0x2020202020202020ull)) * 1099511628211ull;
        h ^= h >> 29;
    }
    for (; n > 0; ++p, --n) h = (h ^ (static_cast<unsigned char>(*p) | 0x20u)) * 1099511628211ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Names compare without regard to ASCII case: the order the header families were
// always given out in.
bool NoCaseLess(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool IsBodyHeader(const std::string& name) {
    return TwNameEqual(name, "Content-Length") || TwNameEqual(name, "Content-Type");
}

}  // namespace

TwHostRequest::Entry* TwHostRequest::Lookup(std::string_view name, uint32_t hash) {
    return const_cast<Entry*>(static_cast<const TwHostRequest*>(this)->Lookup(name, hash));
}

const TwHostRequest::Entry* TwHostRequest::Lookup(std::string_view name, uint32_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const int32_t at = slots_[i];
        if (at < 0) return nullptr;
        const Entry& e = entries_[static_cast<size_t>(at)];
        if (e.hash == hash && NameEqual(e.name, name)) return &e;
    }
}

// The caller has made sure the name is not there. Entries move when the table grows:
// a pointer into it is good until the next insert.
TwHostRequest::Entry* TwHostRequest::Insert(std::string_view name, uint32_t hash) {
    // Values move with their entry, never copied: a value GetPointer handed out in place
    // stays where it is.
    static_assert(std::is_nothrow_move_constructible<Entry>::value, "entries move without copying");
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        const size_t n = slots_.empty() ? 64 : slots_.size() * 2;
        if (entries_.capacity() == 0) entries_.reserve(24);
        slots_.assign(n, -1);
        for (size_t k = 0; k < entries_.size(); ++k) {
            size_t i = entries_[k].hash & (n - 1);
            while (slots_[i] >= 0) i = (i + 1) & (n - 1);
            slots_[i] = static_cast<int32_t>(k);
        }
    }
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = static_cast<int32_t>(entries_.size());
    entries_.emplace_back();
    Entry* e = &entries_.back();
    e->name.assign(name.data(), name.size());
    e->hash = hash;
    return e;
}

// What a variable holds before anyone set it: the server's own variables, then what the
// request brought. The name is the spelling the value first came under.
bool TwHostRequest::Derive(std::string_view name, uint32_t hash, Entry* e) const {
    auto add = [e](const char* spelling, const std::string& value) {
        if (e->values.empty() && spelling) e->name = spelling;
        e->values.push_back(Value{value, false});
    };
    if (defaults_)
        for (const TwHeader& d : *defaults_)
            if (d.name.size() == name.size() && NameEqual(d.name, name)) {
                add(d.name.c_str(), d.value);
                return true;
            }
    if (!info_) return false;
    const TwRequestInfo& in = *info_;
    // A PROXY_<Name> header starts out as what the client sent under <Name>.
    if (StartsNoCase(name, "PROXY_")) {
        if (NameEqual(name, "PROXY_METHOD")) return false;
        const std::string header(name.substr(6));
        if (!IsHopHeader(header))
            for (const TwHeader& hd : in.headers)
                if (TwNameEqual(hd.name, header)) e->values.push_back(Value{hd.value, false});
        return !e->values.empty();
    }
    if (StartsNoCase(name, "HTTP_")) {
        const std::string_view header = name.substr(5);
        for (const TwHeader& hd : in.headers)
            if (!IsBodyHeader(hd.name) && NameEqual(hd.name, header)) {
                if (e->values.empty()) e->name = "HTTP_" + hd.name;
                e->values.push_back(Value{hd.value, false});
            }
        const bool type = NameEqual(name, "HTTP_Content-Type");
        const bool params = NameEqual(name, "HTTP_CONTENT_TYPE_PARAMETERS");
        if (type || params)
            for (const TwHeader& hd : in.headers) {
                if (!TwNameEqual(hd.name, "Content-Type")) continue;
                const size_t semi = hd.value.find(';');
                if (type) add("HTTP_Content-Type", Trim(hd.value.substr(0, semi)));
                else if (semi != std::string::npos) add("HTTP_CONTENT_TYPE_PARAMETERS", Trim(hd.value.substr(semi + 1)));
            }
        if (NameEqual(name, "HTTP_Content-Length")) {
            bool hadLength = !in.body.empty();
            for (const TwHeader& hd : in.headers)
                hadLength = hadLength || TwNameEqual(hd.name, "Content-Length") ||
                            TwNameEqual(hd.name, "Transfer-Encoding");
            // The body is buffered whole, so the length is the real one, chunked or not.
            if (hadLength) add("HTTP_Content-Length", std::to_string(in.body.size()));
        }
        return !e->values.empty();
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
    struct Hashes {
        uint32_t of[kCount];
        Hashes() {
            for (size_t i = 0; i < kCount; ++i) of[i] = NameHash(kRequestVars[i].name);
        }
    };
    static const Hashes kHashes;
    for (size_t i = 0; i < kCount; ++i) {
        const auto& v = kRequestVars[i];
        if (kHashes.of[i] != hash || !NameEqual(v.name, name)) continue;
        switch (v.source) {
            case kUrl:
            case kUri: add(v.name, in.target); break;
            case kMethod: add(v.name, in.method); break;
            case kProtocol: add(v.name, in.protocol); break;
            case kQuery: {
                const size_t q = in.target.find('?');
                add(v.name, q == std::string::npos ? std::string() : in.target.substr(q + 1));
                break;
            }
            case kClient:
            case kRemote: add(v.name, TwClientAddress(in.clientAddr)); break;
            case kClientPort: add(v.name, std::to_string(in.clientPort)); break;
            case kServer: add(v.name, TwClientAddress(in.serverAddr)); break;
            case kServerPort: add(v.name, std::to_string(in.serverPort)); break;
            case kHttps: add(v.name, in.tls ? "ON" : "OFF"); break;
            case kSession:
                if (in.tls && !in.sslSessionId.empty()) add(v.name, in.sslSessionId);
                break;
            case kCertDn:
                if (in.tls && !in.clientCertDn.empty()) add(v.name, in.clientCertDn);
                break;
            case kReferer:
                for (const TwHeader& hd : in.headers)
                    if (TwNameEqual(hd.name, "Referer")) add(v.name, hd.value);
                break;
        }
        break;
    }
    return !e->values.empty();
}

bool TwHostRequest::IsFamily(const std::string& name) {
    if (TwNameEqual(name, "PROXY_METHOD")) return false;
    return StartsNoCase(name, "HTTP_") || StartsNoCase(name, "PROXY_");
}

// A name looked up once stays in the table, also when it has no value: the plug-in asks
// for some absent variables several times per request.
TwHostRequest::Entry* TwHostRequest::Find(std::string_view name) {
    const uint32_t hash = NameHash(name);
    Entry* e = Lookup(name, hash);
    if (e) return e;
    e = Insert(name, hash);
    // An absent variable other than a PROXY_ header was never an entry: the spelling
    // that first sets it is its name.
    e->placeholder = !Derive(name, hash, e) && !StartsNoCase(name, "PROXY_");
    return e;
}

TwHostRequest::Entry* TwHostRequest::ForChange(std::string_view name) {
    Entry* e = Find(name);
    if (e->placeholder) {
        e->name.assign(name.data(), name.size());
        e->placeholder = false;
    }
    Changed(e);
    return e;
}

const TwHostRequest::Entry* TwHostRequest::Find(std::string_view name) const {
    return Lookup(name, NameHash(name));
}

// Before e's values change: what GetPointer handed out stays as it was, and is not
// given out again for the new values.
void TwHostRequest::Changed(Entry* e) {
    if (e->handed && e->handedInPlace) {
        // The pointer given out is into the values themselves: they are kept aside as
        // they were (moving a vector leaves its elements where they are).
        retired_.push_front(std::move(e->values));
        e->values = retired_.front();
    }
    e->handed = nullptr;
    e->handedInPlace = false;
    ++version_;
}

void TwHostRequest::SetServerVariable(const std::string& name, const std::string& value) {
    const uint32_t hash = NameHash(name);
    Entry* e = Lookup(name, hash);
    if (!e) e = Insert(name, hash);
    e->placeholder = false;
    Changed(e);
    e->name = name;
    e->values.assign(1, Value{value, false});
}

std::string TwHostRequest::Join(const Entry& e) const {
    const char* sep = (TwNameEqual(e.name, "HTTP_Cookie") || TwNameEqual(e.name, "PROXY_Cookie")) ? "; " : ", ";
    std::string r;
    for (size_t i = 0; i < e.values.size(); ++i) {
        if (i) r += sep;
        r += e.values[i].text;
    }
    return r;
}

std::string TwHostRequest::HeaderBlock() const {
    std::string r;
    for (const TwHeader& h : ForwardHeaders()) r += h.name + ": " + h.value + "\r\n";
    return r;
}

bool TwHostRequest::Get(const std::string& name, std::string* value) {
    if (info_ && TwNameEqual(name, "REQHDR")) {
        *value = HeaderBlock();
        return true;
    }
    Entry* e = Find(name);
    if (!e || e->values.empty()) return false;
    *value = Join(*e);
    return true;
}

// The plug-in reads some variables several times per request: each is copied once, and
// again only after it changed.
const char* TwHostRequest::GetPointer(std::string_view name) {
    if (info_ && name.size() == 6 && StartsNoCase(name, "REQHDR")) {
        if (!blockHanded_ || blockVersion_ != version_) {
            handedOut_.push_front(HeaderBlock());
            blockHanded_ = &handedOut_.front();
            blockVersion_ = version_;
        }
        return blockHanded_->c_str();
    }
    Entry* e = Find(name);
    if (!e || e->values.empty()) return nullptr;
    if (!e->handed) {
        // One value is handed out as it is held; several are joined into a copy.
        e->handedInPlace = e->values.size() == 1;
        if (e->handedInPlace) {
            e->handed = &e->values.front().text;
        } else {
            handedOut_.push_front(Join(*e));
            e->handed = &handedOut_.front();
        }
    }
    return e->handed->c_str();
}

int32_t TwHostRequest::Set(const std::string& name, std::string value) {
    if (name.empty() || HasHeaderBreaker(name)) return HOSTPLUG_BAD_ARGUMENT;
    const bool family = IsFamily(name);
    // Only what becomes a header line must be free of CR, LF and NUL.
    if (family && (HasHeaderBreaker(value) || !IsHeaderName(std::string_view(name).substr(name.find('_') + 1))))
        return HOSTPLUG_BAD_ARGUMENT;
    Entry* e = ForChange(name);
    // The plug-in's first PROXY_<Name> takes the place of what the client sent as <Name>.
    if (!family || (StartsNoCase(name, "PROXY_") && !e->touched)) e->values.clear();
    e->touched = true;
    e->values.push_back(Value{std::move(value), true});
    return HOSTPLUG_OK;
}

void TwHostRequest::SetEx(const std::string& name, const char* value, int32_t mode) {
    if (name.empty() || HasLineBreak(name)) return;
    if (mode == HOSTPLUG_MODE_REMOVE) {
        Entry* e = ForChange(name);
        e->touched = true;
        e->values.clear();
        return;
    }
    if (mode == HOSTPLUG_MODE_SET && value) {
        std::string v(value);
        if (IsFamily(name) && (HasLineBreak(v) || !IsHeaderName(std::string_view(name).substr(name.find('_') + 1))))
            return;
        Entry* e = ForChange(name);
        e->touched = true;
        e->values.assign(1, Value{std::move(v), true});
    }
}

void TwHostRequest::ReadBody(char* buf, uint32_t* len, int32_t* status) {
    const std::string empty;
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
    if (!stack_.empty()) {
        Feed(stack_.back() + 1, data, len);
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
    if (e && !e->values.empty()) return e->values.back().text;
    e = self->Find("Content-Type");
    if (e && !e->values.empty()) return e->values.back().text;
    e = self->Find("HTTP_Content-Type");
    if (e)
        for (auto it = e->values.rbegin(); it != e->values.rend(); ++it)
            if (it->fromPlugin) return it->text;
    return std::string();
}

std::vector<TwHeader> TwHostRequest::PluginResponseHeaders() const {
    std::vector<const Entry*> set;
    for (const Entry& e : entries_) {
        if (!StartsNoCase(e.name, "HTTP_")) continue;
        // Most are the client's own headers, which never go back to it.
        bool any = false;
        for (const Value& v : e.values) any = any || v.fromPlugin;
        if (any) set.push_back(&e);
    }
    std::sort(set.begin(), set.end(), [](const Entry* a, const Entry* b) { return NoCaseLess(a->name, b->name); });
    std::vector<TwHeader> r;
    for (const Entry* e : set) {
        const std::string header = e->name.substr(5);
        if (IsHostOwnedResponseHeader(header) || !IsHeaderName(header)) continue;
        for (const Value& v : e->values)
            if (v.fromPlugin) r.push_back(TwHeader{header, v.text});
    }
    return r;
}

std::vector<TwHeader> TwHostRequest::ForwardHeaders() const {
    std::vector<const Entry*> touched;
    for (const Entry& e : entries_)
        if (e.touched && StartsNoCase(e.name, "PROXY_") && !TwNameEqual(e.name, "PROXY_METHOD"))
            touched.push_back(&e);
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
              [](const Entry* a, const Entry* b) { return NoCaseLess(a->name, b->name); });
    for (const Entry* e : touched) {
        const std::string header = e->name.substr(6);
        if (IsHopHeader(header) && !TwNameEqual(header, "Host")) continue;
        if (e->values.empty()) continue;
        if (TwNameEqual(header, "Cookie")) {
            r.push_back(TwHeader{header, Join(*e)});
        } else {
            for (const Value& v : e->values) r.push_back(TwHeader{header, v.text});
        }
    }
    return r;
}

std::string TwHostRequest::ForwardMethod() {
    std::string m;
    if (Get("PROXY_METHOD", &m) && !m.empty()) return m;
    return info_ ? info_->method : std::string("GET");
}

bool TwHostRequest::MorphBegin() {
    if (!filters_ || filters_->empty()) return false;
    active_.assign(filters_->size(), false);
    bool any = false;
    for (size_t i = 0; i < filters_->size(); ++i) {
        int32_t st = 0;
        stack_.push_back(i);
        (*filters_)[i].open(this, &st);
        stack_.pop_back();
        active_[i] = st == 200;
        any = any || active_[i];
    }
    return any;
}

void TwHostRequest::Feed(size_t from, const char* data, size_t len) {
    size_t j = from;
    while (j < active_.size() && !active_[j]) ++j;
    if (j >= active_.size()) {
        morphOut.append(data, len);
        return;
    }
    uint32_t l = static_cast<uint32_t>(len);
    int32_t reserved = 0, st = 0;
    stack_.push_back(j);
    (*filters_)[j].write(this, data, &l, &reserved, &st);
    stack_.pop_back();
    // A filter that leaves the chunk alone hands it on unchanged.
    if (st != 200) Feed(j + 1, data, len);
}

void TwHostRequest::MorphEnd(bool abortedResponse) {
    for (size_t i = 0; i < active_.size(); ++i) {
        if (!active_[i]) continue;
        int32_t reserved = 0, st = 0;
        stack_.push_back(i);
        if (abortedResponse) (*filters_)[i].error(this, &reserved, &st);
        else (*filters_)[i].close(this, &reserved, &st);
        stack_.pop_back();
    }
}
