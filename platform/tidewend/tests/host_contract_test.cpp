// The host contract of hostplug.h, run against both hosts: what a plug-in's
// step tests see on fakehost must hold on tidewend, seen through the host
// operations alone.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/hostplug/hostplug.h"
#include "platform/tidewend/tidewend_request.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the tests need from a host besides the host_* calls: a way to make a request. NewRequest
// returns the opaque handle those calls take first, and everything else a test does goes through
// that handle. Tests never free a handle, and must not use one after the fixture drops its Host.
class Host {
public:
    virtual ~Host() = default;
    // A request with the client's method and headers.
    virtual void* NewRequest(const std::string& method, const Headers& headers) = 0;
};

class FakeHostUnderTest : public Host {
public:
    void* NewRequest(const std::string& method, const Headers& headers) override {
        FakeRequest* r = host_.newRequest();
        r->setVariable("REQUEST_METHOD", method);
        // One addValue call per header, in the client's order, so that a repeated name gathers its
        // values: two Cookie headers become two calls on HTTP_Cookie.
        for (const auto& h : headers) r->addValue("HTTP_" + h.first, h.second);
        return r->handle();
    }

private:
    FakeHost host_;
};

class TidewendUnderTest : public Host, public TwHostEnv {
public:
    // The host_* calls name a request but no host, so tidewend's operations must be registered
    // before the first of them. The registration lasts as long as this object; the destructor
    // withdraws it so that it does not carry over into the next test.
    TidewendUnderTest() { hostplug_register(TwHostOps()); }
    ~TidewendUnderTest() override { hostplug_register(nullptr); }
    void* NewRequest(const std::string& method, const Headers& headers) override {
        // The request is built with a pointer to its TwRequestInfo, so each info gets its own heap
        // block, whose address stays put while more are added.
        infos_.emplace_back(new TwRequestInfo);
        TwRequestInfo& in = *infos_.back();
        in.method = method;
        in.target = "/x";
        for (const auto& h : headers) in.headers.push_back(TwHeader{h.first, h.second});
        requests_.emplace_back(new TwHostRequest(this, &in));
        return requests_.back().get();
    }
    // These callbacks can be empty because no test here logs, sends a file or proxies.
    void TraceLog(std::string_view) override {}
    void ErrorLog(const std::string&) override {}
    int32_t SendFile(TwHostRequest*, const std::string&) override { return 0; }
    int32_t ProxyUrl(TwHostRequest*, const std::string&, const std::string&) override { return 0; }

private:
    std::deque<std::unique_ptr<TwRequestInfo>> infos_;
    // Declared after infos_ and so destroyed before it: the requests go while the infos they were
    // built on still exist.
    std::deque<std::unique_ptr<TwHostRequest>> requests_;
};

int32_t SetBytes(void* h, const std::string& name, const std::string& value) {
    uint32_t nl = static_cast<uint32_t>(name.size()), vl = static_cast<uint32_t>(value.size());
    // Starts at -1, which no test expects, so a call that never writes the status cannot pass for
    // success.
    int32_t st = -1;
    host_set_variable(h, name.data(), &nl, value.data(), &vl, &st);
    return st;
}

// The value as host_extract_variable delivers it, by its length; "(absent)" when not found.
std::string Extract(void* h, const std::string& name, int32_t* status = nullptr) {
    char buf[256];
    // room goes in as the buffer's size and comes back as the value's length. Building the string
    // from that length keeps a NUL inside the value.
    uint32_t nl = static_cast<uint32_t>(name.size()), room = sizeof buf;
    int32_t st = -1;
    host_extract_variable(h, name.data(), &nl, buf, &room, &st);
    if (status) *status = st;
    if (st == HOSTPLUG_NOT_FOUND) return "(absent)";
    return st == HOSTPLUG_OK ? std::string(buf, room) : "(status " + std::to_string(st) + ")";
}

class HostContract : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "fakehost") host_.reset(new FakeHostUnderTest);
        else host_.reset(new TidewendUnderTest);
    }
    // Ends the host, and with it tidewend's registration, before the next SetUp builds another.
    void TearDown() override { host_.reset(); }
    std::unique_ptr<Host> host_;
};

TEST_P(HostContract, FamiliesAddOtherVariablesReplace) {
    void* r = host_->NewRequest("POST", {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"X-Multi", "1"}, {"X-Multi", "2"}});
    // Values of one family name are joined on reading, cookies by "; " and other headers by ", ".
    EXPECT_EQ(Extract(r, "HTTP_Cookie"), "a=1; b=2");
    EXPECT_EQ(Extract(r, "http_x-multi"), "1, 2");  // names ignore case
    EXPECT_EQ(SetBytes(r, "HTTP_Set-Cookie", "s=1"), 0);
    EXPECT_EQ(SetBytes(r, "HTTP_Set-Cookie", "t=2"), 0);
    EXPECT_EQ(Extract(r, "HTTP_Set-Cookie"), "s=1, t=2");
    EXPECT_EQ(SetBytes(r, "STATUS", "302 Found"), 0);
    EXPECT_EQ(SetBytes(r, "status", "403 Forbidden"), 0);
    EXPECT_EQ(Extract(r, "STATUS"), "403 Forbidden");
    // One method, replaced.
    EXPECT_EQ(SetBytes(r, "PROXY_METHOD", "GET"), 0);
    EXPECT_EQ(SetBytes(r, "PROXY_METHOD", "PUT"), 0);
    EXPECT_EQ(Extract(r, "PROXY_METHOD"), "PUT");
    // Cookies towards the back end read back as one Cookie header.
    EXPECT_EQ(SetBytes(r, "PROXY_Cookie", "x=1"), 0);
    EXPECT_EQ(SetBytes(r, "PROXY_Cookie", "y=2"), 0);
    EXPECT_EQ(Extract(r, "PROXY_Cookie"), "x=1; y=2");
}

TEST_P(HostContract, ThePluginsProxyHeaderReplacesTheClients) {
    void* r = host_->NewRequest("GET", {{"X-User", "admin"}, {"X-Other", "o"}});
    // Until the plug-in sets it, PROXY_<Name> is what the client sent.
    EXPECT_EQ(Extract(r, "PROXY_X-User"), "admin");
    // The first set discards the client's "admin" and the second adds to the plug-in's own value,
    // hence "alice, bob" and not "admin, alice, bob".
    EXPECT_EQ(SetBytes(r, "PROXY_X-User", "alice"), 0);
    EXPECT_EQ(Extract(r, "PROXY_X-User"), "alice");
    EXPECT_EQ(SetBytes(r, "PROXY_X-User", "bob"), 0);
    EXPECT_EQ(Extract(r, "PROXY_X-User"), "alice, bob");
    int32_t mode = HOSTPLUG_MODE_REMOVE;
    // Removal must also hide a header that came from the client and that the plug-in never set.
    host_set_variable_ex(r, "PROXY_X-Other", nullptr, &mode);
    EXPECT_EQ(Extract(r, "PROXY_X-Other"), "(absent)");
    EXPECT_EQ(Extract(r, "HTTP_X-User"), "admin");  // the request header itself stays
}

TEST_P(HostContract, OtherVariablesTakeTheirBytesByLength) {
    void* r = host_->NewRequest("GET", {});
    // A length byte, then a name: any byte may appear.
    for (const std::string& v : {std::string("\x05" "group", 6), std::string("\x0a" "0123456789", 11),
                                 std::string("\x0d" "abc\0def\r\nxyz", 14), std::string("a\0b", 3)}) {
        // Each value opens with its own length where it has a length byte: 5 for "group", 10 for
        // the digits, and 13 for the third, whose 12 visible and control bytes are followed by the
        // literal's closing NUL. QOSGROUPS is in no header family, so CR, LF and NUL pass.
        EXPECT_EQ(SetBytes(r, "QOSGROUPS", v), 0);
        EXPECT_EQ(Extract(r, "QOSGROUPS"), v);
    }
    // Header families become header lines and refuse what would split one.
    for (const std::string& v : {std::string("a\r\nb: c"), std::string("a\nb"), std::string("a\rb"),
                                 std::string("a\0b", 3), std::string("\rbcd"), std::string("abc\n"),
                                 std::string("ab\0de", 5), std::string("abcde\r"), std::string("\nbcdefg"),
                                 std::string("abcdefg\r")}) {
        // Let through, "a\r\nb: c" would become a header line of its own, "b: c". The other values
        // put CR, LF or NUL first, inside and last, at several lengths.
        EXPECT_EQ(SetBytes(r, "HTTP_X-Evil", v), HOSTPLUG_BAD_ARGUMENT);
        EXPECT_EQ(SetBytes(r, "PROXY_X-Evil", v), HOSTPLUG_BAD_ARGUMENT);
    }
    // A refused set must leave nothing behind, not even the part before the bad byte.
    EXPECT_EQ(Extract(r, "HTTP_X-Evil"), "(absent)");
    EXPECT_EQ(SetBytes(r, "BAD\nNAME", "v"), HOSTPLUG_BAD_ARGUMENT);
    // A name of any length with a CR, LF or NUL first, inside or last is refused; one with
    // other low or high bytes there is a name like any other.
    for (size_t length = 1; length <= 20; ++length) {
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            for (char c : {'\r', '\n', '\0'}) {
                std::string name(length, 'N');
                name[at] = c;
                EXPECT_EQ(SetBytes(r, name, "v"), HOSTPLUG_BAD_ARGUMENT) << length << " " << at;
            }
            for (char c : {'\x01', '\x0e', '\x80'}) {
                std::string name(length, 'M');
                name[at] = c;
                // Short names repeat: at length 2 the positions are 0, 1 and 1, so the same name
                // is set twice. It still reads "v2" because a variable outside the families is
                // replaced, not added to.
                EXPECT_EQ(SetBytes(r, name, "v" + std::to_string(length)), 0) << length << " " << at;
                EXPECT_EQ(Extract(r, name), "v" + std::to_string(length)) << length << " " << at;
            }
        }
    }
}

TEST_P(HostContract, ExtractNeverCutsAndModesReplaceOrRemove) {
    void* r = host_->NewRequest("GET", {{"User-Agent", "ua"}});
    struct Case {
        uint32_t room;
        int32_t status;
        uint32_t len;
    } cases[] = {{1, HOSTPLUG_TOO_SMALL, 2}, {2, HOSTPLUG_TOO_SMALL, 2}, {3, HOSTPLUG_OK, 2}};
    // "ua" needs three bytes with its closing NUL, so rooms of 1 and 2 are refused. The length
    // reported is 2 in each case, without the NUL, so a caller that retries must allow one byte
    // more.
    for (const Case& c : cases) {
        // Filled with x so that a refusal is seen to write an empty string, and not merely to
        // leave the buffer alone.
        char buf[8] = "xxxxxxx";
        uint32_t nl = 15, room = c.room;
        int32_t st = -1;
        host_extract_variable(r, "HTTP_User-Agent", &nl, buf, &room, &st);
        EXPECT_EQ(st, c.status) << c.room;
        EXPECT_EQ(room, c.len) << c.room;
        EXPECT_STREQ(buf, c.status == HOSTPLUG_OK ? "ua" : "") << c.room;
    }
    int32_t st = 0;
    EXPECT_EQ(host_get_variable(r, "NO_SUCH", &st), nullptr);
    EXPECT_EQ(st, HOSTPLUG_NOT_FOUND);
    int32_t mode = HOSTPLUG_MODE_SET;
    host_set_variable_ex(r, "MODE0", "first", &mode);
    host_set_variable_ex(r, "MODE0", "second", &mode);
    EXPECT_STREQ(host_get_variable(r, "MODE0", &st), "second");
    mode = HOSTPLUG_MODE_REMOVE;
    host_set_variable_ex(r, "HTTP_User-Agent", nullptr, &mode);
    EXPECT_EQ(Extract(r, "HTTP_User-Agent"), "(absent)");
}

// A pointer the host gave out keeps its text for the request's life, and every read
// after a change sees the change, whichever way the variable changed.
TEST_P(HostContract, ReadsAfterAChangeSeeItAndEarlierPointersKeepTheirText) {
    void* r = host_->NewRequest("GET", {{"X-User", "admin"}, {"X-Agent", "ua"}});
    int32_t st = 0, mode = HOSTPLUG_MODE_SET;
    const char* header = host_get_variable(r, "HTTP_X-Agent", &st);
    ASSERT_NE(header, nullptr);
    // A set on a header family adds, so the stored text changes from "ua" to "ua, x2" while the
    // pointer taken before must still read "ua".
    EXPECT_EQ(SetBytes(r, "HTTP_X-Agent", "x2"), 0);
    EXPECT_STREQ(host_get_variable(r, "HTTP_X-Agent", &st), "ua, x2");
    EXPECT_STREQ(header, "ua");

    EXPECT_EQ(SetBytes(r, "STATUS", "302 Found"), 0);
    const char* status = host_get_variable(r, "STATUS", &st);
    // Reading under another spelling, then changing the value through the other set call, shows
    // that neither route can return an outdated text.
    EXPECT_STREQ(host_get_variable(r, "status", &st), "302 Found");
    host_set_variable_ex(r, "STATUS", "403 Forbidden", &mode);
    EXPECT_STREQ(host_get_variable(r, "STATUS", &st), "403 Forbidden");
    EXPECT_STREQ(status, "302 Found");

    // This pointer is to the client's value, read through the PROXY_ name; the plug-in's first set
    // then replaces what that name yields.
    const char* proxy = host_get_variable(r, "PROXY_X-User", &st);
    EXPECT_EQ(SetBytes(r, "PROXY_X-User", "alice"), 0);
    EXPECT_STREQ(host_get_variable(r, "PROXY_X-User", &st), "alice");
    EXPECT_STREQ(proxy, "admin");
    // mode stays at REMOVE from here to the end of the test; the removal of PROXY_X-User below
    // depends on it.
    mode = HOSTPLUG_MODE_REMOVE;
    host_set_variable_ex(r, "STATUS", nullptr, &mode);
    EXPECT_EQ(host_get_variable(r, "STATUS", &st), nullptr);
    EXPECT_STREQ(status, "302 Found");

    // tidewend builds the header block for a back end from the PROXY_ variables.
    if (std::string(GetParam()) != "tidewend") return;
    const char* block = host_get_variable(r, "REQHDR", &st);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(std::strstr(block, "X-User: alice\r\n"), nullptr) << block;
    // The block built next must have no X-User line at all: neither "alice" nor the client's
    // "admin" may return. The block handed out earlier keeps its text.
    host_set_variable_ex(r, "PROXY_X-User", nullptr, &mode);
    const char* after = host_get_variable(r, "REQHDR", &st);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::strstr(after, "X-User"), nullptr) << after;
    EXPECT_NE(std::strstr(block, "X-User: alice\r\n"), nullptr) << block;
}

// The parameter both selects the host in SetUp and ends the test's name, so a failure shows which
// host broke the contract.
INSTANTIATE_TEST_SUITE_P(BothHosts, HostContract, ::testing::Values("fakehost", "tidewend"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
