#include "platform/tidewend/tidewend_fetch.h"

#include <curl/curl.h>

#include "platform/tidewend/tidewend_backend.h"
#include "platform/tidewend/tidewend_conn.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Written once by TwFetchInit before any thread fetches, read-only afterwards.
std::vector<std::string>* g_reusable = nullptr;

// The calling thread's handle, kept for its connection cache; closed when the thread ends.
struct ThreadHandle {
    CURL* curl = nullptr;
    ~ThreadHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
};
thread_local ThreadHandle t_handle;

// Connections kept per thread; a worker talks to few back ends at a time.
const long kMaxConnections = 8;

struct Sink {
    TwFetchResult* res;
    size_t max;
    bool tooBig = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new status line (after 100 Continue) starts the header list again.
        s->res->headers.clear();
        size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            s->res->status = std::atoi(line.c_str() + sp + 1);
            size_t sp2 = line.find(' ', sp + 1);
            s->res->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        }
        return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return len;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    if (!TwFetchDroppedHeader(name)) s->res->headers.push_back(TwHeader{name, value});
    return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->res->body.size() + len > s->max) {
        s->tooBig = true;
        return 0;
    }
    s->res->body.append(data, len);
    return len;
}

bool CurlFetch(const TwFetchRequest& req, bool reusable, TwFetchResult* res);

bool IsToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    return true;
}

}  // namespace

bool TwFetchInit(const std::vector<std::string>& reusableOrigins) {
    if (!g_reusable) g_reusable = new std::vector<std::string>;
    for (const std::string& o : reusableOrigins)
        if (!o.empty() && std::find(g_reusable->begin(), g_reusable->end(), o) == g_reusable->end())
            g_reusable->push_back(o);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string TwFetchOrigin(const std::string& url) {
    // Every fetch asks for its origin: the parts are looked at in place and the answer is
    // built once, lowercased as it is copied.
    auto lowerIs = [](std::string_view t, const char* lowered) {
        const size_t n = std::strlen(lowered);
        if (t.size() != n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = t[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lowered[i]) return false;
        }
        return true;
    };
    const std::string_view u(url);
    const size_t sep = u.find("://");
    if (sep == std::string_view::npos) return "";
    const std::string_view scheme = u.substr(0, sep);
    const bool https = lowerIs(scheme, "https");
    if (!https && !lowerIs(scheme, "http")) return "";
    const size_t start = sep + 3;
    const size_t end = TwFindFirstOf(u, "/?#", start);
    const std::string_view authority = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (authority.empty() || TwHoldsAnyOf(authority, "@*%\\ ")) return "";
    // The port is what follows the last ":" behind any bracketed IPv6 address.
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    const std::string_view port = hasPort ? authority.substr(colon + 1) : std::string_view();
    if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
    std::string origin;
    origin.reserve(host.size() + 16);
    origin += https ? "https://" : "http://";
    const size_t hostAt = origin.size();
    origin += host;
    for (size_t i = hostAt; i < origin.size(); ++i) {
        const char c = origin[i];
        if (c >= 'A' && c <= 'Z') origin[i] = static_cast<char>(c - 'A' + 'a');
    }
    origin += ':';
    if (port.empty())
        origin += https ? "443" : "80";
    else
        origin += port;
    return origin;
}

bool TwFetch(const TwFetchRequest& req, TwFetchResult* res) {
    if (!IsToken(req.method)) {
        res->error = "bad method";
        return false;
    }
    const std::string origin = TwFetchOrigin(req.url);
    const bool reusable = req.proxy.empty() && !origin.empty() && g_reusable &&
                          std::find(g_reusable->begin(), g_reusable->end(), origin) != g_reusable->end();
    // Back ends are fetched parked where the request can be (its thread serves others
    // meanwhile), the configured plain ones over kept connections; through an upstream proxy
    // or to a URL to rewrite, through libcurl, which waits inside its own calls: off the loop.
    if (req.proxy.empty() && !origin.empty() && TwBackendHandles(req, origin))
        return TwBackendFetch(req, origin, res, reusable);
    bool ok = false;
    TwRunOffLoop([&] { ok = CurlFetch(req, reusable, res); });
    return ok;
}

namespace {

bool CurlFetch(const TwFetchRequest& req, bool reusable, TwFetchResult* res) {
    if (!t_handle.curl) t_handle.curl = curl_easy_init();
    CURL* c = t_handle.curl;
    if (!c) {
        res->error = "no curl handle";
        return false;
    }
    // Every option goes back to its default; the open connections stay in the cache.
    curl_easy_reset(c);
    if (!reusable) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnections);
    Sink sink{res, req.maxBody};
    curl_slist* hl = nullptr;
    bool hasType = false;
    for (const TwHeader& h : req.headers) {
        if (h.value.find_first_of("\r\n") != std::string::npos) continue;
        if (TwNameEqual(h.name, "Content-Type")) hasType = true;
        std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
        hl = curl_slist_append(hl, line.c_str());
    }
    // Keep curl from adding headers the client never sent.
    hl = curl_slist_append(hl, "Expect:");
    if (!hasType) hl = curl_slist_append(hl, "Content-Type:");

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (req.sendBody || !req.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        }
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    // The handle must not keep pointers into this request's data.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK) {
        res->partial = res->status != 0;
        res->timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        res->error = sink.tooBig ? "response too large" : curl_easy_strerror(rc);
        return false;
    }
    return res->status != 0;
}

}  // namespace
