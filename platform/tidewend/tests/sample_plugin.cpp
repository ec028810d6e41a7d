// A plug-in that uses every host operation, so that tests can watch each one
// through tidewend's responses and logs.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/hostplug/hostplug.h"

namespace {

// Whether the Sample_Trans filter acts on this request. Sample_PreExit sets both flags afresh each
// time, which also clears what an earlier request left on the thread. Being thread_local, they
// reach the Trans steps only if those run on the thread that ran Sample_PreExit.
thread_local bool t_armed = false;
thread_local bool t_upper = false;

// Copies the value, and turns an absent variable into "(none)" so that a report can tell it from
// an empty one.
std::string Var(void* h, const char* name) {
    int32_t st = 0;
    const char* v = host_get_variable(h, name, &st);
    return v ? std::string(v) : std::string("(none)");
}

// The length goes along with the bytes, and the status is dropped: tests judge a set by its effect
// on the response.
void Set(void* h, const char* name, const std::string& value) {
    uint32_t nl = static_cast<uint32_t>(std::strlen(name));
    uint32_t vl = static_cast<uint32_t>(value.size());
    int32_t st = 0;
    host_set_variable(h, name, &nl, value.c_str(), &vl, &st);
}

void Trace(void* h, const std::string& text) {
    uint32_t l = static_cast<uint32_t>(text.size());
    int32_t st = 0;
    host_trace_log(h, text.c_str(), &l, &st);
}

void ErrorLine(void* h, const std::string& text) {
    uint32_t l = static_cast<uint32_t>(text.size());
    int32_t st = 0;
    host_error_log(h, text.c_str(), &l, &st);
}

void Write(void* h, const std::string& data) {
    uint32_t l = static_cast<uint32_t>(data.size());
    int32_t st = 0;
    host_write(h, data.data(), &l, &st);
}

std::string Path(void* h) {
    std::string url = Var(h, "URL");
    // With no '?' find gives npos and substr keeps the whole URL; "/sample/vars?x=1" gives
    // "/sample/vars".
    return url.substr(0, url.find('?'));
}

// Empty both without a '?' and with nothing after it.
std::string Query(void* h) {
    std::string url = Var(h, "URL");
    size_t q = url.find('?');
    return q == std::string::npos ? "" : url.substr(q + 1);
}

// Sets status and type before the first body bytes are written.
void Page(void* h, const std::string& text) {
    Set(h, "STATUS", "200 OK");
    Set(h, "CONTENT_TYPE", "text/plain");
    Write(h, text);
}

// Resumes after each match in the input, so the replacement text is not searched again. find must
// not be empty, or the position would never advance; both callers pass a fixed word.
std::string Replace(const std::string& in, const std::string& find, const std::string& with) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = in.find(find, pos);
        if (at == std::string::npos) break;
        out += in.substr(pos, at - pos) + with;
        pos = at + find.size();
    }
    return out + in.substr(pos);
}

}  // namespace

extern "C" {

// INIT_STRING steers this step: "wait FILE" holds it back, "fail" makes it report 500, and other
// text gives 200. A wait that runs out still gives 200.
void Sample_Init(void* h, uint32_t* major, uint32_t* minor, int32_t* status) {
    std::string init = Var(h, "INIT_STRING");
    Trace(h, "sample init: INIT_STRING=" + init + " MAXACTIVETHREADS=" + Var(h, "MAXACTIVETHREADS") +
                 " RULE_FILE_PATH=" + Var(h, "RULE_FILE_PATH") + " version=" + std::to_string(*major) + "." +
                 std::to_string(*minor));
    ErrorLine(h, "sample init error-log line");
    // "wait FILE": returns once FILE exists (20 s at most, should a test fail first).
    if (init.compare(0, 5, "wait ") == 0) {
        for (int i = 0; i < 2000 && access(init.c_str() + 5, F_OK) != 0; ++i) usleep(10000);
        Trace(h, "sample init done waiting");
    }
    if (init == "fail") ErrorLine(h, "sample init: told to fail");
    *status = init == "fail" ? 500 : 200;
}

void Sample_Term(void* h, int32_t* status) {
    Trace(h, "sample term called");
    *status = 200;
}

void Sample_PreExit(void* h, int32_t* status) {
    *status = 0;
    // Paths without a branch below keep status 0. Each branch does its work first and then sets
    // its own status.
    const std::string path = Path(h);
    Trace(h, "sample preexit " + Var(h, "REQUEST_METHOD") + " " + path);
    int32_t st = 0;
    // The header's presence arms the filter; its value is not looked at.
    t_armed = host_get_variable(h, "HTTP_X-Sample-Morph", &st) != nullptr;
    t_upper = host_get_variable(h, "HTTP_X-Sample-Chain", &st) != nullptr;

    if (path == "/sample/vars") {
        int32_t mode = HOSTPLUG_MODE_SET;
        host_set_variable_ex(h, "SAMPLE_MODE0", "first", &mode);
        host_set_variable_ex(h, "SAMPLE_MODE0", "second", &mode);
        mode = HOSTPLUG_MODE_REMOVE;
        // Must come before the loop over kNames, whose HTTP_X-Remove-Me line then shows the
        // removal as "(none)".
        host_set_variable_ex(h, "HTTP_X-Remove-Me", nullptr, &mode);
        std::string text;
        static const char* kNames[] = {"URL", "REQUEST_METHOD", "QUERY_STRING", "CLIENT_ADDR", "SERVER_PORT",
                                       "SSL_SESSIONID", "CLIENT_CERT_DN", "HTTPS", "RULE_FILE_PATH",
                                       "INIT_STRING", "MAXACTIVETHREADS", "HTTP_User-Agent",
                                       "HTTP_X-Multi", "HTTP_X-Remove-Me", "SAMPLE_MODE0", "HTTP_Cookie",
                                       "HTTP_Content-Type", "HTTP_CONTENT_TYPE_PARAMETERS", "REFERER_URL"};
        for (const char* n : kNames) text += std::string(n) + "=" + Var(h, n) + "\n";
        // A value that does not fit is refused, never cut.
        char small[4];
        // 15 is the length of "HTTP_User-Agent". Four bytes hold three characters and the NUL, so
        // a usual User-Agent is refused and room comes back as the length it has.
        uint32_t nl = 15, room = sizeof small;
        host_extract_variable(h, "HTTP_User-Agent", &nl, small, &room, &st);
        text += "extract-small status=" + std::to_string(st) + " need=" + std::to_string(room) +
                " buf='" + small + "'\n";
        char big[256];
        nl = 14;
        // room must be set again, since the call before overwrote it with a length.
        room = sizeof big;
        host_extract_variable(h, "REQUEST_METHOD", &nl, big, &room, &st);
        text += "extract status=" + std::to_string(st) + " value=" + big + "\n";
        Page(h, text);
        *status = 200;
    } else if (path == "/sample/body") {
        std::string body;
        // Small on purpose, so that a body takes several reads: 20 bytes need at least three. room
        // is reset on each turn because it returns the count read, and the loop ends at the first
        // status other than 0.
        char buf[7];
        for (;;) {
            uint32_t room = sizeof buf;
            host_read_body(h, buf, &room, &st);
            if (st != 0) break;
            body.append(buf, room);
        }
        Page(h, "content-length=" + Var(h, "HTTP_Content-Length") + "\nread=" + std::to_string(body.size()) +
                    "\nbody=" + body + "\n");
        *status = 200;
    } else if (path == "/sample/file") {
        // The query names the file as it stands, with no decoding.
        std::string file = Query(h);
        uint32_t l = static_cast<uint32_t>(file.size());
        Set(h, "STATUS", "200 OK");
        host_send_file(h, file.c_str(), &l, &st);
        *status = 200;
    } else if (path == "/sample/proxy") {
        std::string url = Query(h);
        // Two sets of a PROXY_ header add up, while the second PROXY_METHOD replaces the first, so
        // the back end should see both X-Sample values and a PUT.
        Set(h, "PROXY_X-Sample", "one");
        Set(h, "PROXY_X-Sample", "two");
        int32_t mode = HOSTPLUG_MODE_REMOVE;
        host_set_variable_ex(h, "PROXY_X-Drop", nullptr, &mode);
        Set(h, "PROXY_METHOD", "GET");
        Set(h, "PROXY_METHOD", "PUT");
        const char body[] = "sample-body";
        // sizeof counts the closing NUL, so one is taken off: 11 bytes are sent.
        uint32_t ul = static_cast<uint32_t>(url.size()), bl = sizeof body - 1;
        host_proxy_url(h, url.c_str(), &ul, body, &bl, &st);
        // The step reports 200 whatever the proxying gave; that status shows up only in the trace.
        Trace(h, "sample proxy status " + std::to_string(st));
        *status = 200;
    } else if (path == "/sample/error") {
        ErrorLine(h, "sample error line for " + path);
        *status = 500;
    }
}

void Sample_Authorize(void* h, int32_t* status) {
    const std::string path = Path(h);
    Trace(h, "sample authorize " + path);
    // The first match wins, so a path holding both "/deny" and "/challenge" gets 403.
    if (path.find("/deny") != std::string::npos) {
        Set(h, "ERRORINFO", "hpforbidden");
        *status = 403;
    } else if (path.find("/challenge") != std::string::npos) {
        Set(h, "ERRORINFO", "notauthorized");
        *status = 401;
    } else if (path.find("/proxyauth") != std::string::npos) {
        Set(h, "ERRORINFO", "proxynotauth");
        *status = 407;
    } else if (path.find("/answer") != std::string::npos) {
        // The page is written here, and -2 rather than 200 goes back with it.
        Page(h, "answered by the authorization step\n");
        *status = -2;
    } else {
        // Two sets, so that a test can check both cookies arrive.
        Set(h, "HTTP_Set-Cookie", "a=1; Path=/");
        Set(h, "HTTP_Set-Cookie", "b=2; Path=/");
        *status = 200;
    }
}

void Sample_Service(void* h, int32_t* status) {
    Page(h, "service answer for " + Path(h) + "\n");
    *status = 200;
}

void Sample_TransOpen(void* h, int32_t* status) {
    *status = 0;
    // Unarmed, it opens no stream and leaves status 0; the write and close steps test the same
    // flag, so the three agree.
    if (!t_armed) return;
    int32_t st = 0;
    host_open_stream(h, &st);
    *status = 200;
}

void Sample_TransWrite(void* h, const char* data, uint32_t* len, int32_t*, int32_t* status) {
    if (!t_armed) {
        *status = 0;
        return;
    }
    // data is taken by *len, not as a C string. What is written here is what the second filter
    // sees.
    Write(h, Replace(std::string(data, *len), "PLACEHOLDER", "REPLACED"));
    *status = 200;
}

void Sample_TransClose(void* h, int32_t*, int32_t* status) {
    if (!t_armed) {
        *status = 0;
        return;
    }
    // Disarmed before the stream is closed, so a further close or error step for this request
    // returns 0 and does not close twice.
    t_armed = false;
    int32_t st = 0;
    host_close_stream(h, &st);
    Trace(h, "sample transclose");
    *status = 200;
}

void Sample_TransError(void* h, int32_t*, int32_t* status) {
    Trace(h, "sample transerror");
    // An error ends the stream as a close does, flag included; the unused argument can be null.
    Sample_TransClose(h, nullptr, status);
}

// A second filter, to show the chain's order: it sees what the first one wrote.
void Chain_TransOpen(void*, int32_t* status) { *status = t_upper ? 200 : 0; }

void Chain_TransWrite(void* h, const char* data, uint32_t* len, int32_t*, int32_t* status) {
    if (!t_upper) {
        *status = 0;
        return;
    }
    // Looks for the first filter's output: PLACEHOLDER becomes REPLACED and then CHAINED. Run in
    // the other order, the chain would end in REPLACED.
    Write(h, Replace(std::string(data, *len), "REPLACED", "CHAINED"));
    *status = 200;
}

// The status is taken from the flag before the flag is cleared.
void Chain_TransClose(void*, int32_t*, int32_t* status) {
    *status = t_upper ? 200 : 0;
    t_upper = false;
}

void Chain_TransError(void* h, int32_t* r, int32_t* status) { Chain_TransClose(h, r, status); }

}  // extern "C"
