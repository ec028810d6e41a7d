#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/hostplug/hostplug.h"
#include "platform/tidewend/tidewend_cgi.h"
#include "platform/tidewend/tidewend_config.h"
#include "platform/tidewend/tidewend_request.h"
#include "platform/tidewend/tidewend_head.h"
#include "platform/tidewend/tests/tidewend_memory_stream.h"
#include "platform/tidewend/tidewend_log.h"
#include "platform/tidewend/tidewend_logfile.h"
#include "platform/tidewend/tidewend_path.h"
#include "platform/tidewend/tidewend_rules.h"

namespace {

TwConfig Parse(const std::string& text, std::vector<std::string>* errors) {
    TwConfig cfg;
    TwParseConfig(text, "/etc/k/kestraneproxy.conf", &cfg, errors);
    return cfg;
}

TEST(TidewendConfig, ReadsTheDirectivesTheConfigurationToolWrites) {
    std::vector<std::string> errors;
    TwConfig cfg = Parse(
        "# a comment\n"
        "Port 8080\n"
        "Exec /cgi-bin/* /opt/cgi/*\n"
        "ServerInit /opt/QEVAUTH.so:Wardex_Init /opt/conf/kestraneqevas.conf\n"
        "PreExit /opt/QEVAUTH.so:Wardex_PreExit\n"
        "Authorization * /opt/QEVAUTH.so:Wardex_Authorize\n"
        "ServerTerm /opt/QEVAUTH.so:Wardex_Term\n"
        "Datamorph /opt/QEVAUTH.so:Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError\n"
        "DatamorphedWarning NO\n"
        "Protection PROXY-PROT {\n"
        "ServerId JXproxy\n"
        "Mask All@(*)\n"
        "AuthType Basic\n"
        "}\n"
        "Protect * PROXY-PROT\n"
        "AddType .HTML text/html 8bit 1.0\n"
        "Pass /* docs/*   # relative to the file's folder\n",
        &errors);
    ASSERT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(cfg.port, 8080);
    ASSERT_EQ(cfg.serverInit.size(), 1u);
    EXPECT_EQ(cfg.serverInit[0].library, "/opt/QEVAUTH.so");
    EXPECT_EQ(cfg.serverInit[0].function, "Wardex_Init");
    EXPECT_EQ(cfg.serverInit[0].argument, "/opt/conf/kestraneqevas.conf");
    ASSERT_EQ(cfg.authorization.size(), 1u);
    EXPECT_EQ(cfg.authorization[0].tmpl, "*");
    ASSERT_EQ(cfg.datamorph.size(), 1u);
    EXPECT_EQ(cfg.datamorph[0].error, "Wardex_TransError");
    ASSERT_EQ(cfg.protections.size(), 1u);
    EXPECT_EQ(cfg.protections[0].serverId, "JXproxy");
    EXPECT_EQ(cfg.types[".html"], "text/html");
    ASSERT_EQ(cfg.rules.size(), 2u);
    EXPECT_EQ(cfg.rules[1].target, "/etc/k/docs/*");
    EXPECT_EQ(cfg.traceLog, "/etc/k/tidewend-trace.log");
}

TEST(TidewendConfig, ReportsEachBadLineWithItsNumber) {
    std::vector<std::string> errors;
    Parse("Port 80\nFrobnicate yes\nPort 99999\nPreExit nocolon\nProtect * NOPE\n"
          "Protection P {\nColour red\n",
          &errors);
    std::vector<std::string> want = {":2: unknown directive 'Frobnicate'", ":3: Port", ":4: PreExit",
                                     ":7: unknown directive 'Colour'", ":5: Protect names an unknown",
                                     ":6: Protection block 'P' is not closed"};
    ASSERT_EQ(errors.size(), want.size());
    for (const std::string& w : want) {
        bool found = false;
        for (const std::string& e : errors) found = found || e.find(w) != std::string::npos;
        EXPECT_TRUE(found) << w;
    }
}

TEST(TidewendRules, TemplatesMatchAndSubstitute) {
    struct Case {
        const char* tmpl;
        const char* url;
        bool match;
        const char* star;
    } cases[] = {
        {"/icons/*", "/icons/a.gif", true, "a.gif"}, {"/icons/*", "/icons", false, ""},
        {"*", "/", true, "/"},                       {"http:*", "http://x/y", true, "//x/y"},
        {"/exact", "/exact", true, ""},              {"/exact", "/exact/", false, ""},
        {"/a/*.cgi", "/a/b.cgi", true, "b"},
    };
    for (const Case& c : cases) {
        std::string star;
        EXPECT_EQ(TwMatchTemplate(c.tmpl, c.url, &star), c.match) << c.tmpl << " " << c.url;
        if (c.match) {
            EXPECT_EQ(star, c.star);
        }
    }
    EXPECT_EQ(TwSubstitute("/srv/*", "x/y"), "/srv/x/y");
    EXPECT_EQ(TwSubstitute("/srv/file", "x"), "/srv/file");
}

TEST(TidewendRules, OnePathForMatchingAndServing) {
    struct Case {
        const char* raw;
        const char* decoded;  // nullptr: refused
        const char* encoded;
    } cases[] = {
        {"/a/./b/../c", "/a/c", "/a/c"},
        {"/%73ecret/x", "/secret/x", "/secret/x"},
        {"/a/%2e%2e/b", "/b", "/b"},
        {"/docs//private/secret.txt", "/docs/private/secret.txt", "/docs/private/secret.txt"},
        {"//docs/deny", "/docs/deny", "/docs/deny"},
        {"/dir/.", "/dir/", "/dir/"},
        {"/dir/..", "/", "/"},
        {"/", "/", "/"},
        {"/a%20b/%3F%23%25", "/a b/?#%", "/a%20b/%3F%23%25"},
        {"/a b", "/a b", "/a%20b"},
        {"/x:y@z/~u-v_w.txt", "/x:y@z/~u-v_w.txt", "/x:y@z/~u-v_w.txt"},
        {"/a./b.", "/a./b.", "/a./b."},
        {"/a/.b/", "/a/.b/", "/a/.b/"},
        {"/a/b/.", "/a/b/", "/a/b/"},
        {"/a/b//", "/a/b/", "/a/b/"},
        {"/a#b", nullptr, ""},
        {"/a\x7f", nullptr, ""},
        {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf%C3%A9"},
        {"/caf\xe9", nullptr, ""},
        {"/docs/private%2Fsecret.txt", nullptr, ""},
        {"/docs/private%2fsecret.txt", nullptr, ""},
        {"/a%00b", nullptr, ""},
        {"/../etc/passwd", nullptr, ""},
        {"/a/../../b", nullptr, ""},
        {"/a/%2e%2e/%2E%2E/b", nullptr, ""},
        {"/a%zz", nullptr, ""},
        {"/a%4", nullptr, ""},
        {"", nullptr, ""},
        {"docs", nullptr, ""},
    };
    for (const Case& c : cases) {
        TwPath p;
        const bool ok = TwCanonicalPath(c.raw, &p);
        EXPECT_EQ(ok, c.decoded != nullptr) << c.raw;
        if (!ok || !c.decoded) continue;
        EXPECT_EQ(p.decoded, c.decoded) << c.raw;
        EXPECT_EQ(p.encoded, c.encoded) << c.raw;
    }
    TwPath p;
    EXPECT_FALSE(TwCanonicalPath(std::string("/a\0b", 4), &p));

    std::string d;
    EXPECT_TRUE(TwPercentDecode("a%20b", &d));
    EXPECT_EQ(d, "a b");
    EXPECT_FALSE(TwPercentDecode("a%00b", &d));
    EXPECT_FALSE(TwPercentDecode("a%zz", &d));
    EXPECT_FALSE(TwSafeRelative("x/../y"));
    EXPECT_TRUE(TwSafeRelative("x/..y"));

    std::vector<std::string> errors;
    TwConfig cfg = Parse("Map /old/* /docs/*\nFail /docs/secret*\nPass /docs/* /srv/*\n", &errors);
    ASSERT_TRUE(errors.empty());
    ASSERT_TRUE(TwCanonicalPath("/old/%73ecret.txt", &p));
    TwRuleMatch m = TwApplyRules(cfg, p.decoded);
    EXPECT_TRUE(m.matched);
    EXPECT_EQ(m.kind, TW_RULE_FAIL);
    m = TwApplyRules(cfg, "/old/a.txt");
    EXPECT_EQ(m.kind, TW_RULE_PASS);
    EXPECT_EQ(m.target, "/srv/a.txt");
    EXPECT_FALSE(TwApplyRules(cfg, "/other").matched);
}

TEST(TidewendCgi, ParsesScriptHeaders) {
    TwCgiResponse r;
    std::string err;
    ASSERT_TRUE(TwParseCgiOutput("Status: 404 Not Here\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nbody\n", &r, &err));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Here");
    EXPECT_EQ(r.contentType, "text/plain");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.body, "body\n");

    TwCgiResponse loc;
    ASSERT_TRUE(TwParseCgiOutput("Location: /elsewhere\n\n", &loc, &err));
    EXPECT_EQ(loc.status, 302);

    const char* bad[] = {"no headers at all", "X-Only: 1\n\nbody", "Bad Header Line\n\n",
                         "Status: abc\n\n", "Content-Type: text/plain\n"};
    for (const char* b : bad) {
        TwCgiResponse x;
        EXPECT_FALSE(TwParseCgiOutput(b, &x, &err)) << b;
    }
}

class NullEnv : public TwHostEnv {
public:
    void TraceLog(std::string_view t) override { trace.emplace_back(t); }
    void ErrorLog(const std::string& t) override { errors.push_back(t); }
    int32_t SendFile(TwHostRequest*, const std::string&) override { return 0; }
    int32_t ProxyUrl(TwHostRequest*, const std::string&, const std::string&) override { return 0; }
    std::vector<std::string> trace, errors;
};

class TidewendHost : public ::testing::Test {
protected:
    void SetUp() override {
        info.method = "POST";
        info.target = "/x?q=%41";
        info.headers = {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"User-Agent", "ua"},
                        {"Content-Type", "text/plain; charset=utf-8"}, {"Transfer-Encoding", "chunked"},
                        {"Proxy-Authorization", "Basic secret"}, {"X-Keep", "k"}};
        info.body = "0123456789";
        info.clientAddr = "::ffff:10.1.2.3";
        ASSERT_EQ(hostplug_register(TwHostOps()), 0);
    }
    void TearDown() override { hostplug_register(nullptr); }
    void Set(TwHostRequest* r, const char* name, const char* value) {
        uint32_t nl = static_cast<uint32_t>(strlen(name)), vl = static_cast<uint32_t>(strlen(value));
        int32_t st = -1;
        host_set_variable(r, name, &nl, value, &vl, &st);
        EXPECT_EQ(st, 0) << name;
    }
    std::string Get(TwHostRequest* r, const char* name) {
        int32_t st = 0;
        const char* v = host_get_variable(r, name, &st);
        return v ? v : "(null)";
    }
    NullEnv env;
    TwRequestInfo info;
};

TEST_F(TidewendHost, RequestVariablesFollowTheHostVocabulary) {
    TwHostRequest r(&env, &info);
    EXPECT_EQ(Get(&r, "CLIENT_ADDR"), "10.1.2.3");
    EXPECT_EQ(Get(&r, "http_cookie"), "a=1; b=2");
    EXPECT_EQ(Get(&r, "HTTP_Content-Type"), "text/plain");
    EXPECT_EQ(Get(&r, "HTTP_CONTENT_TYPE_PARAMETERS"), "charset=utf-8");
    // A chunked body is buffered, so its real length is known.
    EXPECT_EQ(Get(&r, "HTTP_Content-Length"), "10");
    EXPECT_EQ(Get(&r, "QUERY_STRING"), "q=%41");
    EXPECT_EQ(Get(&r, "SSL_SESSIONID"), "(null)");
}

TEST_F(TidewendHost, ExtractRefusesWhatDoesNotFit) {
    TwHostRequest r(&env, &info);
    struct Case {
        uint32_t room;
        int32_t status;
        uint32_t len;
        const char* text;
    } cases[] = {{1, HOSTPLUG_TOO_SMALL, 2, ""}, {2, HOSTPLUG_TOO_SMALL, 2, ""}, {3, HOSTPLUG_OK, 2, "ua"}};
    for (const Case& c : cases) {
        char buf[8] = "xxxxxxx";
        uint32_t nl = 15, room = c.room;
        int32_t st = -1;
        host_extract_variable(&r, "HTTP_User-Agent", &nl, buf, &room, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(room, c.len);
        EXPECT_STREQ(buf, c.text);
    }
    char buf[8];
    uint32_t nl = 7, room = sizeof buf;
    int32_t st = 0;
    host_extract_variable(&r, "MISSING", &nl, buf, &room, &st);
    EXPECT_EQ(st, HOSTPLUG_NOT_FOUND);
}

TEST_F(TidewendHost, HeaderFamiliesAddAndOtherVariablesReplace) {
    TwHostRequest r(&env, &info);
    Set(&r, "HTTP_Set-Cookie", "s=1");
    Set(&r, "HTTP_Set-Cookie", "t=2");
    Set(&r, "STATUS", "302 Found");
    Set(&r, "STATUS", "403 Forbidden");
    Set(&r, "PROXY_METHOD", "GET");
    Set(&r, "PROXY_METHOD", "PUT");
    std::vector<TwHeader> resp = r.PluginResponseHeaders();
    ASSERT_EQ(resp.size(), 2u);
    EXPECT_EQ(resp[0].value, "s=1");
    EXPECT_EQ(resp[1].value, "t=2");
    std::string reason;
    EXPECT_EQ(r.PluginStatus(&reason), 403);
    EXPECT_EQ(r.ForwardMethod(), "PUT");

    // CR or LF in a header value would split the response.
    uint32_t nl = 11, vl = 7;
    int32_t st = 0;
    host_set_variable(&r, "HTTP_X-Evil", &nl, "a\r\nb: c", &vl, &st);
    EXPECT_EQ(st, HOSTPLUG_BAD_ARGUMENT);
}

// Variables are taken from the request and the server on first use: what one request
// reads or changes stays its own, and a header the plug-in sets goes out as it spelled it.
TEST_F(TidewendHost, VariablesTakenOnFirstUseStayPerRequestAndKeepTheirSpelling) {
    const std::vector<TwHeader> server = {{"INIT_STRING", "boot"}};
    TwHostRequest a(&env, &info), b(&env, &info);
    a.SetServerDefaults(&server);
    b.SetServerDefaults(&server);
    EXPECT_EQ(Get(&a, "http_x-trace"), "(null)");
    Set(&a, "HTTP_X-Trace", "t1");
    Set(&a, "HTTP_A-First", "f");
    Set(&a, "init_string", "changed");
    std::vector<std::string> resp;
    for (const TwHeader& h : a.PluginResponseHeaders()) resp.push_back(h.name + ": " + h.value);
    EXPECT_EQ(resp, (std::vector<std::string>{"A-First: f", "X-Trace: t1"}));
    EXPECT_EQ(Get(&a, "INIT_STRING"), "changed");
    Set(&a, "PROXY_X-Late", "l");
    Set(&a, "PROXY_B-Early", "e");
    std::vector<TwHeader> fwd = a.ForwardHeaders();
    ASSERT_GE(fwd.size(), 2u);
    EXPECT_EQ(fwd[fwd.size() - 2].name + fwd.back().name, "B-EarlyX-Late");

    EXPECT_EQ(Get(&b, "INIT_STRING"), "boot");
    EXPECT_EQ(Get(&b, "HTTP_X-Trace"), "(null)");
    // A value handed out stays readable while the request's table grows.
    int32_t st = 0;
    const char* agent = host_get_variable(&b, "HTTP_User-Agent", &st);
    for (int i = 0; i < 200; ++i) Get(&b, ("HTTP_X-" + std::to_string(i)).c_str());
    EXPECT_STREQ(agent, "ua");
    Set(&b, "HTTP_User-Agent", "plug");
    EXPECT_EQ(Get(&b, "HTTP_User-Agent"), "ua, plug");
    EXPECT_EQ(Get(&a, "HTTP_User-Agent"), "ua");
}

// A variable whose first use is a change: a header family still starts from what the
// client sent, any other variable holds what the change left, under any spelling.
TEST_F(TidewendHost, AChangeBeforeAnyReadStartsFromWhatTheVariableHeld) {
    const std::vector<TwHeader> server = {{"INIT_STRING", "boot"}};
    struct Case {
        const char* set;    // the name set first (nullptr: removed first)
        const char* name;   // the name changed
        const char* value;  // what it is set to
        const char* read;   // the name read afterwards
        const char* want;
    } cases[] = {
        {"set", "HTTP_User-Agent", "plug", "http_user-agent", "ua, plug"},
        {"set", "http_cookie", "c=3", "HTTP_Cookie", "a=1; b=2; c=3"},
        {"set", "PROXY_X-Keep", "p", "proxy_x-keep", "p"},
        {"set", "client_addr", "9.9.9.9", "CLIENT_ADDR", "9.9.9.9"},
        {"set", "Init_String", "changed", "INIT_STRING", "changed"},
        {nullptr, "REMOTE_ADDR", nullptr, "remote_addr", "(null)"},
        {nullptr, "HTTP_User-Agent", nullptr, "HTTP_User-Agent", "(null)"},
    };
    for (const Case& c : cases) {
        TwHostRequest r(&env, &info);
        r.SetServerDefaults(&server);
        if (c.set) {
            Set(&r, c.name, c.value);
        } else {
            int32_t mode = HOSTPLUG_MODE_REMOVE;
            host_set_variable_ex(&r, c.name, nullptr, &mode);
        }
        EXPECT_EQ(Get(&r, c.read), c.want) << c.name;
    }
}

// A variable set again takes the room of its last value only while nobody was given that
// value: a pointer handed out keeps its text when a shorter value follows, whichever way
// the variable is set.
TEST_F(TidewendHost, AValueGivenOutKeepsItsTextWhenAShorterOneReplacesIt) {
    struct Case {
        const char* name;
        bool viaMode;  // host_set_variable_ex, else host_set_variable
    } cases[] = {{"STATUS", false}, {"STATUS", true}, {"HTTP_X-Note", true}, {"PROXY_X-Note", true}};
    for (const Case& c : cases) {
        TwHostRequest r(&env, &info);
        auto set = [&](const char* value) {
            if (!c.viaMode) return Set(&r, c.name, value);
            int32_t mode = HOSTPLUG_MODE_SET;
            host_set_variable_ex(&r, c.name, value, &mode);
        };
        set("302 Found");
        set("401 Gone");  // nobody read the first: it may be overwritten
        int32_t st = 0;
        const char* given = host_get_variable(&r, c.name, &st);
        EXPECT_STREQ(given, "401 Gone") << c.name;
        set("200");
        EXPECT_EQ(Get(&r, c.name), "200") << c.name;
        EXPECT_STREQ(given, "401 Gone") << c.name;
        const char* again = host_get_variable(&r, c.name, &st);
        set("2");
        EXPECT_STREQ(again, "200") << c.name;
        EXPECT_EQ(Get(&r, c.name), "2") << c.name;
    }
}

TEST_F(TidewendHost, ProxyHeadersReplaceWhatTheClientSent) {
    TwHostRequest r(&env, &info);
    EXPECT_EQ(Get(&r, "PROXY_Cookie"), "a=1; b=2");
    int32_t mode = HOSTPLUG_MODE_REMOVE;
    host_set_variable_ex(&r, "PROXY_Cookie", nullptr, &mode);
    Set(&r, "PROXY_Cookie", "a=1");
    Set(&r, "PROXY_X-New", "n1");
    Set(&r, "PROXY_X-New", "n2");
    host_set_variable_ex(&r, "PROXY_User-Agent", nullptr, &mode);
    std::vector<std::string> got;
    for (const TwHeader& h : r.ForwardHeaders()) got.push_back(h.name + ": " + h.value);
    // The proxy's own credentials and framing headers never reach the back end.
    for (const std::string& g : got) {
        EXPECT_EQ(g.find("Proxy-Authorization"), std::string::npos);
        EXPECT_EQ(g.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(g.find("User-Agent"), std::string::npos);
        EXPECT_NE(g, "Cookie: a=1; b=2");
    }
    EXPECT_NE(std::find(got.begin(), got.end(), "Cookie: a=1"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "X-New: n2"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "X-Keep: k"), got.end());

    // A client's identity header never rides beside the one the plug-in set.
    info.headers.push_back({"X-User", "admin"});
    TwHostRequest r2(&env, &info);
    Set(&r2, "PROXY_X-User", "alice");
    std::vector<std::string> users;
    for (const TwHeader& h : r2.ForwardHeaders())
        if (TwNameEqual(h.name, "X-User")) users.push_back(h.value);
    EXPECT_EQ(users, std::vector<std::string>{"alice"});
}

TEST(TidewendHead, RefusesInvalidAndAmbiguousHeads) {
    const std::string ok = "GET /x HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string head;
        bool valid;
    } cases[] = {
        {ok + "\r\n", true},
        {"GET /x HTTP/1.0\r\n\r\n", true},                                 // 1.0 needs no Host
        {ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", true},      // one length said twice
        {ok + "Content-Length: 5, 5\r\n\r\n", true},
        {ok + "Transfer-Encoding: chunked\r\n\r\n", true},
        {"GET /x HTTP/1.1\r\n\r\n", false},                                 // no Host
        {ok + "Host: b\r\n\r\n", false},                                     // two Hosts
        {"GET /x HTTP/1.1\r\nHost : a\r\n\r\n", false},                     // space before colon
        {ok + "X-A: 1\r\n folded\r\n\r\n", false},                          // obs-fold
        {ok + "X-A: 1\r\n\tfolded\r\n\r\n", false},
        {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", false},     // CL.CL
        {ok + "Content-Length: 5, 6\r\n\r\n", false},
        {ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false},  // CL.TE
        {ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false},  // TE.CL
        {ok + "Transfer-Encoding: xchunked\r\n\r\n", false},
        {ok + "Transfer-Encoding: chunked, identity\r\n\r\n", false},
        {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {ok + "Transfer-Encoding : chunked\r\n\r\n", false},
        {"GET /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {ok + "Content-Length: -1\r\n\r\n", false},
        {ok + "Content-Length: +5\r\n\r\n", false},
        {ok + "Content-Length: 0x10\r\n\r\n", false},
        {ok + "Content-Length: 99999999999999999999\r\n\r\n", false},
        {ok + "Content-Length:\r\n\r\n", false},
        {"GET /x HTTP/1.1\nHost: a\n\n", false},                             // bare LF
        {ok + "X-A: 1\rX-B: 2\r\n\r\n", false},                               // bare CR
        {ok + "X-A: a\x01b\r\n\r\n", false},
        {ok + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", false},
        {ok + "NoColon\r\n\r\n", false},
        {ok + ": empty-name\r\n\r\n", false},
        {"GET  /x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"GET /x HTTP/1.1 \r\nHost: a\r\n\r\n", false},
        {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", false},
        {"G(T /x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"GET /x\x7f HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"GET /x HTTP/1.1\r\nHost: a\r\n", false},                           // no blank line
        {"GET /x#top HTTP/1.1\r\nHost: a\r\n\r\n", false},                    // a fragment
        {"HEAD /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", true},
        {"HEAD /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", false},  // a body never read
        {"HEAD /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        TwHeadInfo info;
        std::string why;
        EXPECT_EQ(TwCheckRequestHead(c.head, &info, &why), c.valid) << c.head << " " << why;
    }
    TwHeadInfo info;
    std::string why;
    ASSERT_TRUE(TwCheckRequestHead(ok + "Content-Length: 12\r\n\r\n", &info, &why));
    EXPECT_EQ(info.contentLength, 12u);
    EXPECT_EQ(info.target, "/x");
    EXPECT_EQ(info.refuseCode, 400);
    // A version of the right form that is not served, and one of no form.
    EXPECT_FALSE(TwCheckRequestHead("GET /x HTTP/2.0\r\nHost: a\r\n\r\n", &info, &why));
    EXPECT_EQ(info.refuseCode, 505);
    EXPECT_FALSE(TwCheckRequestHead("GET /x HTTP/1.10\r\nHost: a\r\n\r\n", &info, &why));
    EXPECT_EQ(info.refuseCode, 400);
    EXPECT_EQ(TwHeadLength(ok + "\r\nbody"), ok.size() + 2);
    EXPECT_EQ(TwHeadLength(ok), std::string::npos);
}

// Values and targets are looked at several bytes at a time: a control byte is found
// wherever it sits, and bytes above 127 or a tab in a value never pass for one.
TEST(TidewendHead, EveryByteOfAValueAndOfTheTargetIsLookedAt) {
    TwHeadInfo info;
    std::string why;
    for (size_t length = 1; length <= 26; ++length) {
        for (size_t at = 0; at < length; ++at) {
            const std::string before(at, 'a'), after(length - 1 - at, 'b');
            for (const char c : {'\0', '\x01', '\x08', '\x1f', '\x7f'}) {
                const std::string bad = before + c + after;
                EXPECT_FALSE(TwCheckRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nX-A: " + bad + "\r\n\r\n", &info, &why));
                EXPECT_EQ(why, "control character in header value") << length << " " << at;
                EXPECT_FALSE(TwCheckRequestHead("GET /" + bad + " HTTP/1.1\r\nHost: a\r\n\r\n", &info, &why));
                EXPECT_EQ(why, "control character in target") << length << " " << at;
            }
            for (const char c : {'\x80', '\xa0', '\xff', '\x20', '\t'}) {
                const std::string value = "v" + before + c + after + "v";
                ASSERT_TRUE(TwCheckRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nX-A: " + value + "\r\n\r\n", &info, &why))
                    << length << " " << at << " " << why;
                EXPECT_EQ(info.headers.back().value, value);
                if (c == '\x20' || c == '\t') continue;
                ASSERT_TRUE(TwCheckRequestHead("GET /" + value + " HTTP/1.1\r\nHost: a\r\n\r\n", &info, &why)) << why;
                EXPECT_EQ(info.target, "/" + value);
            }
        }
    }
}

// The HTTP library serving one request from memory: what it answers, the header
// table it made (names, values, order) and what it left unread.
class LibraryOnce : public httplib::Server {
public:
    struct Result {
        std::string answer, left;
        std::vector<std::pair<std::string, std::string>> table;
    };
    LibraryOnce() {
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::string text;
            for (const auto& kv : req.headers) {
                table_.emplace_back(kv.first, kv.second);
                text += kv.first + "=" + kv.second + "\n";
            }
            res.set_content(text, "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    Result Serve(const std::string& in, const std::function<void(httplib::Request&)>& setup) {
        table_.clear();
        TwMemoryStream m(in);
        bool closed = false;
        process_request(m, false, closed, setup);
        return Result{m.out, in.substr(m.off), table_};
    }

private:
    std::vector<std::pair<std::string, std::string>> table_;
};

// The header lines the host puts into the library's table itself reach it as the client
// sent them (no %-escape decoded, the white space around the value dropped), and the
// library reads no byte past the head: generated heads with names in any case, repeated,
// with blanks and tabs around values, %-escapes good and bad, "+", empty values, lines
// near the length limit, and targets the library splits more than once at "?".
TEST(TidewendHead, LiftedLinesReachTheTableAsTheClientSentThem) {
    std::mt19937 rng(46);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "PATCH", "PROPFIND"};
    static const char* kTargets[] = {"/p", "/p?a=1", "/p?a?b", "/p??", "/%41?x=%42"};
    static const char* kNames[] = {"Cookie", "cookie", "COOKIE", "Authorization", "authorization",
                                   "AUTHORIZATION", "Cookie2", "Cookies", "X-Cookie", "Accept", "Range",
                                   "Connection", "Expect", "X-A"};
    static const char* kPieces[] = {"a=b", "; ", " ", "\t", "%41", "%4", "%zz", "%", "%%41", "%u0041",
                                    "%u00e9", "%u20AC", "%uD83D", "%u12", "%U0041", "+", "a+b", "%2B",
                                    "%00", "%ff", "Basic dTpw", "\xc3\xa9", "=", ":"};
    LibraryOnce library;
    int served = 0, escaped = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string head = std::string(kMethods[pick(8)]) + " " + kTargets[pick(5)] +
                           (pick(6) ? " HTTP/1.1\r\nHost: h\r\n" : " HTTP/1.0\r\n");
        if (pick(8) == 0) head += "Content-Length: 0\r\n";
        for (size_t lines = pick(9); lines > 0; --lines) {
            std::string value;
            if (pick(12) == 0) {
                static const size_t kLong[] = {4000, 8100, kTwMaxHeadLine - 20};
                value = std::string(kLong[pick(3)], 'x');
            } else {
                for (size_t k = pick(6); k > 0; --k) value += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
            }
            head += std::string(kNames[pick(sizeof kNames / sizeof *kNames)]) + ":" + value + "\r\n";
        }
        head += "\r\n";
        TwHeadInfo info;
        std::string why;
        if (!TwCheckRequestHead(head, &info, &why)) continue;
        // The table the library makes, with the client's lines as they were sent.
        httplib::Headers want;
        for (const TwHeader& h : info.headers)
            if (!h.value.empty()) want.emplace(h.name, h.value);
        TwLibraryHead shorter;
        std::vector<TwHeader> lifted;
        TwHeadForLibrary(head, &info, &shorter, &lifted);
        if (shorter.lengthAdded) want.emplace("Content-Length", "0");
        const std::string next = "GET /next HTTP/1.1\r\n";
        const LibraryOnce::Result b =
            library.Serve(shorter.head + next, [&lifted](httplib::Request& req) { TwLiftIntoTable(&lifted, &req.headers); });
        // A target split more than once is refused by the library, and its connection closed.
        if (info.target.find('?') != info.target.rfind('?')) continue;
        EXPECT_EQ(b.left, next) << head;
        ++served;
        std::vector<std::pair<std::string, std::string>> table;
        for (const auto& kv : b.table)
            if (kv.first != "REMOTE_ADDR" && kv.first != "REMOTE_PORT" && kv.first != "LOCAL_ADDR" &&
                kv.first != "LOCAL_PORT")
                table.push_back(kv);
        const std::vector<std::pair<std::string, std::string>> wanted(want.begin(), want.end());
        EXPECT_EQ(table, wanted) << head;
        for (const auto& kv : want)
            if (kv.second.find('%') != std::string::npos) ++escaped;
    }
    EXPECT_GT(served, 300);
    EXPECT_GT(escaped, 100);
}

TEST_F(TidewendHost, BodyCursorDeliversEveryByteOnce) {
    TwHostRequest r(&env, &info);
    std::string got;
    char buf[4];
    int32_t st = 0;
    for (int guard = 0; guard < 10; ++guard) {
        uint32_t room = sizeof buf;
        host_read_body(&r, buf, &room, &st);
        if (st != 0) {
            EXPECT_EQ(room, 0u);
            break;
        }
        got.append(buf, room);
    }
    EXPECT_EQ(st, HOSTPLUG_END_OF_BODY);
    EXPECT_EQ(got, "0123456789");
}

TEST(TidewendHostplug, WithoutAHostEveryOperationFails) {
    hostplug_register(nullptr);
    int32_t st = 0;
    EXPECT_EQ(host_get_variable(nullptr, "X", &st), nullptr);
    EXPECT_EQ(st, HOSTPLUG_NO_HOST);
    char buf[4] = "abc";
    uint32_t nl = 1, room = sizeof buf;
    host_extract_variable(nullptr, "X", &nl, buf, &room, &st);
    EXPECT_EQ(st, HOSTPLUG_NO_HOST);
    EXPECT_STREQ(buf, "");
    HostplugOps partial{};
    EXPECT_EQ(hostplug_register(&partial), -1);
}

// A name is found whatever the case it is spelled in, for every length the name's hash reads
// differently (byte by byte, in overlapping halves, in words with a tail).
TEST_F(TidewendHost, VariableNamesOfEveryLengthIgnoreCase) {
    TwHostRequest r(&env, &info);
    const char* set[] = {"a", "Ab", "aBc", "AbCd", "aBcDe", "AbCdEf", "aBcDeFg", "AbCdEfGh", "aBcDeFgHi",
                         "AbCdEfGhIjKlMnOpQ"};
    for (const char* n : set) Set(&r, n, n);
    for (const char* n : set) {
        std::string other(n);
        for (char& c : other) c = static_cast<char>(c ^ 0x20);
        EXPECT_EQ(Get(&r, other.c_str()), n) << other;
    }
    EXPECT_EQ(Get(&r, "request_method"), "POST");
    EXPECT_EQ(Get(&r, "url"), "/x?q=%41");
}

// A request whose plug-in set no header answers with none of its own; one set only through
// the set-with-mode operation, in any case of the prefix, still goes out.
TEST_F(TidewendHost, ResponseHeadersOfThePluginWhateverOperationSetThem) {
    TwHostRequest none(&env, &info);
    Set(&none, "STATUS", "200 OK");
    EXPECT_EQ(Get(&none, "HTTP_X-Keep"), "k");
    EXPECT_TRUE(none.PluginResponseHeaders().empty());

    TwHostRequest r(&env, &info);
    EXPECT_EQ(Get(&r, "HTTP_X-Mode"), "(null)");
    int32_t mode = HOSTPLUG_MODE_SET;
    host_set_variable_ex(&r, "http_X-Mode", "m", &mode);
    std::vector<TwHeader> resp = r.PluginResponseHeaders();
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].name + ": " + resp[0].value, "X-Mode: m");
}

// Many headers of the plug-in, to the client and to a back end: all of them go, in name order.
TEST_F(TidewendHost, ManyPluginHeadersAllGoInNameOrder) {
    TwHostRequest r(&env, &info);
    std::vector<std::string> want;
    for (int i = 39; i >= 0; --i) {
        const std::string n = "X-H" + std::to_string(100 + i);
        Set(&r, ("HTTP_" + n).c_str(), "v");
        Set(&r, ("PROXY_" + n).c_str(), "p");
        want.insert(want.begin(), n);
    }
    std::vector<std::string> resp, fwd;
    for (const TwHeader& h : r.PluginResponseHeaders()) resp.push_back(h.name);
    for (const TwHeader& h : r.ForwardHeaders())
        if (h.value == "p") fwd.push_back(h.name);
    EXPECT_EQ(resp, want);
    EXPECT_EQ(fwd, want);
}

// Two filters: the first turns "a" into "b", the second "b" into "c"; a chunk
// reaches the second only through the first's host_write.
thread_local std::string g_log;
void F1Open(void*, int32_t* st) { *st = 200; }
void F1Write(void* h, const char* d, uint32_t* l, int32_t*, int32_t* st) {
    std::string s(d, *l);
    for (char& c : s) if (c == 'a') c = 'b';
    uint32_t n = static_cast<uint32_t>(s.size());
    int32_t ws = 0;
    host_write(h, s.data(), &n, &ws);
    *st = 200;
}
void F1Close(void* h, int32_t*, int32_t* st) {
    uint32_t n = 4;
    int32_t ws = 0;
    host_write(h, "tail", &n, &ws);
    g_log += "close1;";
    *st = 200;
}
void F1Error(void*, int32_t*, int32_t* st) { g_log += "error1;"; *st = 200; }
void F2Open(void*, int32_t* st) { *st = 200; }
void F2Write(void* h, const char* d, uint32_t* l, int32_t*, int32_t* st) {
    std::string s(d, *l);
    for (char& c : s) if (c == 'b') c = 'c';
    uint32_t n = static_cast<uint32_t>(s.size());
    int32_t ws = 0;
    host_write(h, s.data(), &n, &ws);
    *st = 200;
}
void F2Close(void*, int32_t*, int32_t* st) { g_log += "close2;"; *st = 200; }
void F2Error(void*, int32_t*, int32_t* st) { g_log += "error2;"; *st = 200; }
void OffOpen(void*, int32_t* st) { *st = 0; }

TEST_F(TidewendHost, DatamorphFiltersChainInOrder) {
    std::vector<TwFilterFns> filters = {{OffOpen, F2Write, F2Close, F2Error},
                                        {F1Open, F1Write, F1Close, F1Error},
                                        {F2Open, F2Write, F2Close, F2Error}};
    TwHostRequest r(&env, &info);
    r.SetFilters(&filters);
    ASSERT_TRUE(r.MorphBegin());
    r.MorphFeed("aXa", 3);
    r.MorphFeed("b", 1);
    g_log.clear();
    r.MorphEnd(false);
    EXPECT_EQ(r.morphOut, "cXcctail");
    EXPECT_EQ(g_log, "close1;close2;");

    TwHostRequest aborted(&env, &info);
    aborted.SetFilters(&filters);
    ASSERT_TRUE(aborted.MorphBegin());
    g_log.clear();
    aborted.MorphEnd(true);
    EXPECT_EQ(g_log, "error1;error2;");
}

// A chain longer than a request keeps on itself: the filters that took the response are still
// the ones a chunk goes through, in order.
TEST_F(TidewendHost, DatamorphLongChainKeepsWhichFiltersTookTheResponse) {
    std::vector<TwFilterFns> filters(40, TwFilterFns{OffOpen, F2Write, F2Close, F2Error});
    filters[25] = {F1Open, F1Write, F1Close, F1Error};
    filters[39] = {F2Open, F2Write, F2Close, F2Error};
    TwHostRequest r(&env, &info);
    r.SetFilters(&filters);
    ASSERT_TRUE(r.MorphBegin());
    r.MorphFeed("ab", 2);
    g_log.clear();
    r.MorphEnd(false);
    EXPECT_EQ(r.morphOut, "cctail");
    EXPECT_EQ(g_log, "close1;close2;");
}

}  // namespace

TEST(TidewendLog, LinesKeepNoSecretAndStayOneLine) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET http://user:pw@host:81/p?q=1 502", "GET http://host:81/p?q=1 502"},
        {"fetch https://u@h/ and ftp://a:b@c", "fetch https://h/ and ftp://c"},
        {"\"GET http://a:b@h\" 200", "\"GET http://h\" 200"},
        {"http://host/p@q", "http://host/p@q"},  // an "@" in the path is no userinfo
        {"line\nforged line\r\n", "line\\x0aforged line"},
        {"tab\there\x1b[1m", "tab\\x09here\\x1b[1m"},
    };
    for (const Case& c : cases) EXPECT_EQ(TwLogSafe(c.in), c.out) << c.in;
}

// Lines are scanned a block of characters at a time: a control character, DEL or "://" is
// found wherever it sits in a line of any length (in a block, across two, at the line's end),
// and what is neither (a colon of a time, bytes above 127, a "//" that follows no colon) is
// kept as it stands.
TEST(TidewendLog, EveryPositionOfALineIsLookedAt) {
    const std::string plain = "[12/16/26 07:47:55 29329] Entering PreExit Plugin";
    EXPECT_EQ(TwLogSafe(plain), plain);
    EXPECT_EQ(TwLogSafe("caf\xc3\xa9 \xff\x80 ok"), "caf\xc3\xa9 \xff\x80 ok");
    EXPECT_EQ(TwLogSafe("a:/b :/ c:x/ ends with :/"), "a:/b :/ c:x/ ends with :/");
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        const bool was = TwLogWideLook(wide);
        for (size_t length : {1, 2, 16, 17, 18, 19, 20, 33, 34, 35, 36, 49, 50, 51, 65, 66, 67, 100}) {
            for (size_t at = 0; at < length; ++at) {
                const std::string before(at, 'a');
                const std::string after(length - 1 - at, 'b');
                for (const char* c : {"\\x00", "\\x01", "\\x1f", "\\x7f"}) {
                    const char raw = static_cast<char>(std::stoi(c + 2, nullptr, 16));
                    EXPECT_EQ(TwLogSafe(before + raw + after), before + c + after) << length << " " << at;
                }
                EXPECT_EQ(TwLogSafe(before + "x://u:p@h/" + after), before + "x://h/" + after) << length << " " << at;
                // A "//" without its colon sends a line the careful way, which keeps it.
                EXPECT_EQ(TwLogSafe(before + "//u@h" + after), before + "//u@h" + after) << length << " " << at;
            }
        }
        TwLogWideLook(was);
    }
}

// A line that needs care, with several URLs, colons, escapes and long plain runs between
// them, is made safe as a look at one byte at a time makes it: every "://" found in turn, its
// userinfo dropped, and each control character escaped wherever it stands in a block.
TEST(TidewendLog, ALineOfManyPiecesIsMadeSafeAsByteByByte) {
    auto byteByByte = [](std::string in) {
        while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
        auto escaped = [](const std::string& t) {
            std::string out;
            for (unsigned char c : t) {
                if (c < 32 || c == 127) {
                    const char b[5] = {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], 0};
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out;
        };
        std::string out;
        size_t pos = 0;
        for (size_t found; (found = in.find("://", pos)) != std::string::npos;) {
            const size_t start = found + 3;
            size_t end = start;
            while (end < in.size() && std::strchr("/?# \"", in[end]) == nullptr &&
                   static_cast<unsigned char>(in[end]) > 32)
                ++end;
            const size_t at = in.rfind('@', end == start ? start : end - 1);
            const size_t from = at != std::string::npos && at >= start ? at + 1 : start;
            out += escaped(in.substr(pos, start - pos)) + escaped(in.substr(from, end - from));
            pos = end;
        }
        return out + escaped(in.substr(pos));
    };
    const char* pieces[] = {"abcdefghijklmnopq", "12:34:56", ":", "::", ":/", "://", "x://u:p@h/p", "http://h:81?q",
                            "@", "/", " ", "\"", "\x01", "\x1f", "\x7f", "\t", "\xc3\xa9", "\xff",
                            "ftp://a@b@c d", "\n"};
    std::mt19937 pick(7);
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        const bool was = TwLogWideLook(wide);
        for (int line = 0; line < 3000; ++line) {
            std::string in;
            for (size_t k = pick() % 12; k > 0; --k) in += pieces[pick() % (sizeof pieces / sizeof pieces[0])];
            ASSERT_EQ(TwLogSafe(in), byteByByte(in)) << in;
        }
        TwLogWideLook(was);
    }
}

// A line copied whole into a thread's buffer is the line TwLogSafeAppend gives, with its "\n":
// the copy is taken for every plain line that fits (also one that just fits, and a short one),
// refused for anything the careful way would change or that would not fit, and writes nothing
// beyond the room it is given. A "//" may go either way, as long as the line stays the same.
TEST(TidewendLog, ALineCopiedWholeIsTheSafeLine) {
    const char kGuard = '#';
    auto check = [&](const std::string& in, size_t room, bool plain) {
        std::vector<char> line(room + 32, kGuard);
        size_t used = 0;
        const bool copied = TwLogSafeCopyLine(in.data(), in.size(), line.data(), room, &used);
        std::string stripped = in;
        while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.pop_back();
        if (stripped.size() >= room || TwLogSafe(in) != stripped) {
            EXPECT_FALSE(copied) << room << " " << in;
        } else if (plain) {
            EXPECT_TRUE(copied) << room << " " << in;
        }
        if (copied) {
            EXPECT_EQ(std::string(line.data(), used), TwLogSafe(in) + "\n") << in;
        }
        for (size_t i = room; i < line.size(); ++i) ASSERT_EQ(line[i], kGuard) << in.size() << " " << room;
    };
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        const bool was = TwLogWideLook(wide);
        for (size_t length : {0, 1, 15, 16, 17, 18, 31, 32, 33, 34, 35, 48, 49, 50, 64, 65, 66, 67, 97, 98, 99, 130}) {
            const std::string base(length, 'a');
            for (const char* end : {"", "\r\n", "\n", "\r", "\n\r\n"}) {
                check(base + end, 256, true);
                check(base + end, length + 1, true);  // the text and its line end just fit
                if (length > 0) check(base + end, length, true);
            }
            for (size_t at = 0; at < length; ++at) {
                const std::string before(at, 'a');
                const std::string after(length - 1 - at, 'b');
                for (char c : {'\0', '\x01', '\t', '\n', '\r', '\x1f', '\x7f'})
                    check(before + c + after + "\r\n", 256, false);
                check(before + "\xc3\xa9\xff " + after, 256, true);  // bytes above 127 stand as they are
                check(before + ":/x" + after, 256, true);
                check(before + "x://u:p@h/" + after, 256, false);
                check(before + "//" + after, 256, false);
            }
        }
        check(std::string(1500, 'x') + "\r\n", 2000, true);
        TwLogWideLook(was);
    }
}

// A write the kernel cuts short is followed by the rest of the batch, in order and once. A
// signal to the writer while it waits on a full pipe ends its write with what fit, as a
// signal or a nearly full disk does in service.
TEST(TidewendLog, AWriteCutShortIsFollowedByTheRest) {
    char dir[] = "/tmp/twlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    auto log = std::make_unique<TwLogFile>();
    std::string error;
    ASSERT_TRUE(log->Open(path, &error)) << error;
    const int room = fcntl(in, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    std::string batch;
    for (int n = 0; batch.size() < 3u * static_cast<size_t>(room); ++n)
        batch += "line " + std::to_string(n) + " " + std::string(90, 'x') + "\n";
    struct sigaction quiet {}, was {};
    quiet.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &was), 0);
    std::thread writer([&] {
        log->Write(batch);
        log.reset();  // the reader's end of file
    });
    // Once the pipe is full the writer waits inside its write, which the signal ends.
    for (int queued = 0; queued < room;) {
        ASSERT_EQ(ioctl(in, FIONREAD, &queued), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_kill(writer.native_handle(), SIGUSR1);
    fcntl(in, F_SETFL, 0);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;)
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    writer.join();
    sigaction(SIGUSR1, &was, nullptr);
    close(in);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(got.size(), batch.size());
    EXPECT_TRUE(got == batch);
}

// Threads that log at once take turns at the file, one writing what the others left: each
// line is in the file, whole and once, by the time the call that logged it returns.
TEST(TidewendLog, LinesLoggedAtOnceAreWholeAndInTheFileWhenTheirCallReturns) {
    char dir[] = "/tmp/twlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace.log";
    const int kThreads = 8, kLines = 400;
    std::map<std::string, off_t> sizeAtReturn;  // a line's text, and the file's size once logged
    {
        TwLogFile log;
        std::string error;
        ASSERT_TRUE(log.Open(path, &error)) << error;
        std::vector<std::vector<std::pair<std::string, off_t>>> seen(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int n = 0; n < kLines; ++n) {
                    // Lines of different lengths, some long enough to be batched with others.
                    std::string text = "w" + std::to_string(t) + " l" + std::to_string(n) + " " +
                                       std::string(static_cast<size_t>((n * 37) % 700), 'x');
                    log.Line(text);
                    struct stat st;
                    off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : -1;
                    seen[t].emplace_back(std::move(text), size);
                }
            });
        for (auto& th : threads) th.join();
        for (auto& lines : seen)
            for (auto& [text, size] : lines) sizeAtReturn[text] = size;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string file = whole.str();
    std::map<std::string, size_t> endOf;
    size_t at = 0;
    while (at < file.size()) {
        const size_t nl = file.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "the file ends inside a line";
        const std::string line = file.substr(at, nl - at);
        const size_t mark = line.find("] ");
        ASSERT_NE(mark, std::string::npos) << line;
        const std::string text = line.substr(mark + 2);
        EXPECT_TRUE(endOf.emplace(text, nl + 1).second) << "written twice: " << text;
        at = nl + 1;
    }
    EXPECT_EQ(endOf.size(), sizeAtReturn.size());
    for (const auto& [text, size] : sizeAtReturn) {
        auto found = endOf.find(text);
        ASSERT_NE(found, endOf.end()) << "lost: " << text;
        EXPECT_LE(static_cast<off_t>(found->second), size) << "returned before its line was written: " << text;
    }
    std::remove(path.c_str());
    rmdir(dir);
}
