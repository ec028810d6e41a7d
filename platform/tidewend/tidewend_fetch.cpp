#include "platform/tidewend/tidewend_fetch.h"

#include <curl/curl.h>

#include <cstring>

namespace {

struct Sink {
    TwFetchResult* res;
    size_t max;
    bool tooBig = false;
};

bool IsDroppedResponseHeader(const std::string& name) {
    static const char* kDrop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                  "Content-Length", "TE", "Trailer", "Upgrade", "Proxy-Authenticate"};
    for (const char* d : kDrop)
        if (TwNameEqual(name, d)) return true;
    return false;
}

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
    if (!IsDroppedResponseHeader(name)) s->res->headers.push_back(TwHeader{name, value});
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

bool IsToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    return true;
}

}  // namespace

bool TwFetchInit() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

bool TwFetch(const TwFetchRequest& req, TwFetchResult* res) {
    if (!IsToken(req.method)) {
        res->error = "bad method";
        return false;
    }
    CURL* c = curl_easy_init();
    if (!c) {
        res->error = "no curl handle";
        return false;
    }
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
    curl_easy_cleanup(c);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK) {
        res->partial = res->status != 0;
        res->error = sink.tooBig ? "response too large" : curl_easy_strerror(rc);
        return false;
    }
    return res->status != 0;
}
