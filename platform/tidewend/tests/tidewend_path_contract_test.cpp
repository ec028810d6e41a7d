// The path tidewend serves is the path the plug-in decides on. One table of hostile
// paths is run through both canonicalisers, then through a running tidewend, whose
// answer must be the file named by the plug-in's canonical path, or no file at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/tidewend/tidewend_path.h"
#include "urlcanon/UrlCanonical.h"
#include "testkit/TidewendTestSupport.h"

namespace {

struct HostilePath {
    const char* raw;
    bool served;  // tidewend must name a file for it (else it may refuse)
};

const HostilePath kPaths[] = {
    // Slash runs are collapsed before dot segments, never after.
    {"/private//../public/index.html", true},
    {"//private///public//index.html", true},
    {"/private/public//..//../public/index.html", true},
    {"/private/./../public/index.html", true},
    // Dot segments raw and encoded, in either case and mixed.
    {"/private/%2e%2e/public/index.html", true},
    {"/private/%2E./public/index.html", true},
    {"/private/.%2e/public/index.html", true},
    {"/private/public/%2e%2e/%2E%2E/public/index.html", true},
    {"/public/%2e/index.html", true},
    {"/public/index.html/.", true},
    {"/public/..", true},
    {"/%2e%2e/public/index.html", false},
    {"/public/../../public/index.html", false},
    {"/public/..%2findex.html", false},
    {"/public%2Findex.html", false},
    // Backslashes are bytes of a name, never separators.
    {"/back%5Cslash.txt", true},
    {"/back\\slash.txt", true},
    {"/private/..\\public/index.html", true},
    {"/private/..%5cpublic/index.html", true},
    // Trailing dots and blanks stay part of the segment.
    {"/dots./x.txt", true},
    {"/dots%2E/x.txt", true},
    {"/dots../x.txt", true},
    {"/public/index.html.", true},
    {"/public/index.html%20", true},
    // Bytes the plug-in cannot decide on: control bytes, text that is not UTF-8, escapes
    // that name no byte, a raw fragment.
    {"/ctl%01.txt", false},
    {"/ctl%7F.txt", false},
    {"/caf%E9.txt", false},
    {"/%C0%AF", false},
    {"/caf%C3%A9.txt", true},
    {"/a%%b", false},
    {"/a%u0041", false},
    {"/a#b", false},
    {"/q%3Fx", true},
};

// The plug-in keeps an escaped "?" or "#" spelled; everything else is the same bytes.
std::string PluginSpelling(const std::string& decoded) {
    std::string r;
    for (char c : decoded) r += c == '?' ? std::string("%3F") : c == '#' ? std::string("%23") : std::string(1, c);
    return r;
}

// The plug-in's canonical path, with UTF-8 as its local code set (the file system's).
bool PluginPath(const std::string& raw, std::string* path) {
    static void* converter = nullptr;
    SetLocalCodeset("UTF-8");
    static CanonicalUrl url;
    if (CanonicalizeUrl(&converter, raw.c_str(), 1, &url) != 0) return false;
    path->assign(url.full, url.pathLength);
    return true;
}

TEST(TidewendPathContract, ServedPathIsThePluginsCanonicalPath) {
    for (const HostilePath& p : kPaths) {
        TwPath tw;
        const bool ours = TwCanonicalPath(p.raw, &tw);
        std::string plugin;
        const bool theirs = PluginPath(p.raw, &plugin);
        EXPECT_EQ(ours, p.served) << p.raw;
        if (!ours) continue;
        ASSERT_TRUE(theirs) << p.raw << " is served but the plug-in cannot decide on it";
        EXPECT_EQ(PluginSpelling(tw.decoded), plugin) << p.raw;
        // What goes to a back end reads back as the same path.
        TwPath again;
        ASSERT_TRUE(TwCanonicalPath(tw.encoded, &again)) << p.raw;
        EXPECT_EQ(again.decoded, tw.decoded) << p.raw;
    }
}

std::string Get(int port, const std::string& target) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (;;) {
                pollfd pf = {fd, POLLIN, 0};
                if (poll(&pf, 1, 20000) <= 0) break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return out;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(TidewendPathContract, ServedFileIsTheFileOfThePluginsPath) {
    char tmpl[] = "/tmp/tidewend-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, root = dir + "/root";
    for (const char* d : {"/root", "/root/public", "/root/private", "/root/private/public", "/root/dots.",
                          "/root/dots", "/root/dots.."})
        mkdir((dir + d).c_str(), 0755);
    // Every file holds its own name, so a body says which file was sent.
    for (const char* f : {"/public/index.html", "/private/public/index.html", "/back\\slash.txt", "/dots./x.txt",
                          "/dots/x.txt", "/dots../x.txt", "/public/index.html.", "/public/index.html ",
                          "/ctl\x01.txt", "/ctl\x7f.txt", "/caf\xe9.txt", "/caf\xc3\xa9.txt", "/q?x", "/q%3Fx",
                          "/a%%b", "/index.html"})
        tidewendtest::WriteFile(root + f, std::string("file ") + f + "\n");
    tidewendtest::WriteFile(dir + "/kestraneproxy.conf",
                            "Port 0\nMaxActiveThreads 2\nPass /* " + root + "/*\n");
    {
        tidewendtest::Server server;
        ASSERT_TRUE(server.Start(dir + "/kestraneproxy.conf"));
        for (const HostilePath& p : kPaths) {
            const std::string r = Get(server.port, p.raw);
            ASSERT_EQ(r.compare(0, 9, "HTTP/1.1 "), 0) << p.raw << "\n" << r;
            const bool ok = r.compare(9, 3, "200") == 0;
            std::string plugin;
            if (!p.served || !PluginPath(p.raw, &plugin)) {
                EXPECT_FALSE(ok) << p.raw << " has no canonical path but was served\n" << r;
                continue;
            }
            // The file the decision was taken on; "%3F" names the byte "?".
            std::string name;
            for (size_t i = 0; i < plugin.size(); ++i) {
                if (plugin.compare(i, 3, "%3F") == 0) {
                    name += '?';
                    i += 2;
                } else {
                    name += plugin[i];
                }
            }
            if (!name.empty() && name.back() == '/') name += "index.html";  // a folder's index
            if (!IsFile(root + name)) {
                EXPECT_FALSE(ok) << p.raw << " -> " << plugin << "\n" << r;
                continue;
            }
            EXPECT_TRUE(ok) << p.raw << "\n" << r;
            const size_t body = r.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << p.raw;
            EXPECT_EQ(r.substr(body + 4), "file " + name + "\n") << p.raw << " -> " << plugin;
        }
    }
    tidewendtest::RunProgram({"rm", "-rf", dir});
}

}  // namespace
