// The listing client against a loopback server that answers with canned bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "osm/Osm.h"
#include "platform/win/kwin_event.h"

namespace {

// Accepts one connection, keeps the request head and answers with the reply.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~CannedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_, request_;
  std::thread thread_;
};

QueryDefinition Def(const std::string& command) {
  QueryDefinition d;
  d.server_path = "/JXproxy/myhost";
  d.query_command = command;
  d.filesystem_type = "unix";
  return d;
}

TEST(OsmQueryCommand, CheckTable) {
  struct {
    const char* command;
    int32_t result;
  } cases[] = {
      {"", 0},
      {"http://h/cgi-bin/dirquery?dirlist=/", 0},
      {"http://h:8080/cgi-bin/dirquery?DIRLIST=/Docs", 0},
      {"HTTP://h/cgi-bin/dirquery?dirlist=/", 0},
      {"http://h/cgi-bin/dirquery", OSM_E_QUERY_COMMAND},
      {"http://h/cgi-bin/dirquery?list=/", OSM_E_QUERY_COMMAND},
      {"http://h/cgi-bin/dirquery?dirlist=", OSM_E_QUERY_COMMAND},
      {"/cgi-bin/dirquery?dirlist=/", OSM_E_QUERY_COMMAND},
      {"https://h:8443/cgi-bin/dirquery?dirlist=/", 0},
      {"https:///cgi-bin/dirquery?dirlist=/", OSM_E_QUERY_COMMAND},
      {"ftp://h/cgi-bin/dirquery?dirlist=/", OSM_E_QUERY_COMMAND},
  };
  for (const auto& c : cases) {
    OsmSettings s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckQueryCommand(s, Def(c.command)), c.result) << c.command;
    std::string out = testing::internal::GetCapturedStdout();
    if (c.result != 0) {
      EXPECT_NE(out.find("is misformatted"), std::string::npos) << out;
      EXPECT_NE(out.find("The correct syntax is: http://server/cgi-bin/dirquery?dirlist=/[dir]"),
                std::string::npos);
    }
  }
}

TEST(OsmQueryCommand, RequestUrlEncodesReservedBytesAndNormalisesTheName) {
  QueryDefinition d = Def("http://h/cgi-bin/dirquery?DIRLIST=/Docs");
  EXPECT_EQ(StartDirectory(d), "/Docs");
  EXPECT_EQ(RequestUrl(d, "/Docs/my dir/caf\xc3\xa9/50%/a?b#c+d=e"),
            "http://h/cgi-bin/dirquery?dirlist=/Docs/my%20dir/caf%C3%A9/50%25/a%3Fb%23c%2Bd%3De");
}

TEST(OsmHttp, RequestBytesCarryHostPortAndCredentials) {
  CannedServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n100\r\n");
  QueryDefinition d = Def("http://127.0.0.1:" + std::to_string(server.port()) + "/cgi-bin/dirquery?dirlist=/");
  d.query_authentication = "osm:pass word";
  OsmSettings s;
  std::string body;
  ASSERT_EQ(RequestDirectory(s, d, "/with space", &body), 0);
  EXPECT_EQ(body, "100\r\n");
  EXPECT_EQ(server.request(), "GET /cgi-bin/dirquery?dirlist=/with%20space HTTP/1.0\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                              "Authorization: Basic b3NtOnBhc3Mgd29yZA==\r\n\r\n");
}

// The reply and what the client makes of it.
TEST(OsmHttp, ReplyTable) {
  std::string longPage(4000, 'e');
  struct {
    const char* name;
    std::string reply;
    int32_t request;      // RequestDirectory
    int32_t parse;        // ParseListing, when the request succeeded
    const char* logged;   // part of the log
    size_t entries;
  } cases[] = {
      {"NotFound", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\nno such page", HTTP_E_STATUS, 0,
       "failed with the following response:\nno such page", 0},
      {"LongErrorPage", "HTTP/1.1 500 Oops\r\n\r\n" + longPage, HTTP_E_STATUS, 0, nullptr, 0},
      {"NoHeaders", "100\r\nimages//\r\nindex.html\r\n", 0, 0, nullptr, 2},
      // Nothing, or nothing but headers: the directory is not known to be empty.
      {"EmptyReply", "", 0, OSM_E_REPLY, "failed because the response was empty", 0},
      {"HeadersOnly", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, OSM_E_REPLY,
       "failed because the response was empty", 0},
      {"EndsInHeaders", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", OSM_E_REPLY, 0,
       "incomplete: the reply ended inside its headers", 0},
      // Cut short at a line end: the framing, not the last newline, tells.
      {"ShorterThanLength", "HTTP/1.0 200 OK\r\nContent-length:  40 \r\n\r\n100\r\na//\r\n", OSM_E_REPLY,
       0, "incomplete: the reply ended after 10 of its 40 bytes", 0},
      {"BytesBeyondLength", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n100\r\na//\r\nb//\r\n", 0, 0,
       nullptr, 1},
      {"BadLength", "HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n100\r\n", OSM_E_REPLY, 0,
       "the Content-Length '1x'", 0},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7;x=1\r\n100\r\na/\r\n4\r\n/\r\nb\r\n"
       "2\r\n\r\n\r\n0\r\n\r\n", 0, 0, nullptr, 2},
      {"ChunkedWithoutLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n7\r\n100\r\na/\r\n",
       OSM_E_REPLY, 0, "chunked body ended before its last chunk", 0},
      {"ChunkCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n100\r\na//\r\n",
       OSM_E_REPLY, 0, "chunked body ended before its last chunk", 0},
      {"ChunkMalformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n100\r\n0\r\n\r\n",
       OSM_E_REPLY, 0, "chunked body is malformed", 0},
      {"MissingLastNewline", "HTTP/1.0 200 OK\r\n\r\n100\r\nimages//", 0, OSM_E_REPLY,
       "incorrectly formatted", 0},
      {"BadStatus", "HTTP/1.0 200 OK\r\n\r\n103\r\n", 0, OSM_E_REPLY, "invalid response code of 103", 0},
      {"UnsafeNamesSkipped", "HTTP/1.0 200 OK\r\n\r\n100\r\n..//\r\n//\r\na\\b//\r\nok//\r\n", 0, 0,
       "which is skipped", 1},
      {"RecordWithoutCr", "100\nx//\ny\r\n", 0, 0, nullptr, 2},
  };
  for (const auto& c : cases) {
    CannedServer server(c.reply);
    QueryDefinition d = Def("http://127.0.0.1:" + std::to_string(server.port()) + "/cgi-bin/dirquery?dirlist=/");
    OsmSettings s;
    testing::internal::CaptureStdout();
    std::string body;
    int32_t rc = RequestDirectory(s, d, "/", &body);
    bool hasStatus = false;
    std::vector<OsmEntry> entries;
    int32_t prc = rc == 0 ? ParseListing(s, d, RequestUrl(d, "/"), body, &hasStatus, &entries) : 0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.request) << c.name;
    EXPECT_EQ(prc, c.parse) << c.name;
    EXPECT_EQ(entries.size(), c.entries) << c.name;
    if (c.logged) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << c.name << ": " << out;
    }
    if (std::string(c.name) == "LongErrorPage") {
      EXPECT_NE(out.find(std::string(3000, 'e')), std::string::npos);  // the line limit cuts too
      EXPECT_EQ(out.find(std::string(3937, 'e')), std::string::npos);
    }
    if (std::string(c.name) == "RecordWithoutCr") {
      EXPECT_EQ(entries[0].name, "x");
      EXPECT_TRUE(entries[0].directory);
      EXPECT_EQ(entries[1].name, "y");
      EXPECT_FALSE(entries[1].directory);
    }
  }
}

TEST(OsmHttp, Win32ListingIsLowerCased) {
  QueryDefinition d = Def("http://h/cgi-bin/dirquery?dirlist=/");
  d.filesystem_type = "Win32";
  OsmSettings s;
  bool hasStatus = false;
  std::vector<OsmEntry> entries;
  ASSERT_EQ(ParseListing(s, d, "u", "100\r\nImages//\r\nREADME.TXT\r\n", &hasStatus, &entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "images");
  EXPECT_EQ(entries[1].name, "readme.txt");
}

TEST(OsmHttp, ConnectionFailuresAreNamed) {
  // A port nobody listens on: bind one, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  struct {
    std::string command;
    int32_t result;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/dirquery?dirlist=/", TCP_E_CONNECT,
       "(Connection refused)"},
      {"http://no-such-host.invalid/cgi-bin/dirquery?dirlist=/", TCP_E_RESOLVE, "(Unrecognized domain name)"},
      {"http://127.0.0.1:99999/cgi-bin/dirquery?dirlist=/", HTTP_E_URL, "(Misformatted URL)"},
      {"http://127.0.0.1:8x/cgi-bin/dirquery?dirlist=/", HTTP_E_URL, "(Misformatted URL)"},
      // The password of a URL's authority is never shown.
      {"http://osm:s3cret@127.0.0.1:" + std::to_string(port) + "/cgi-bin/dirquery?dirlist=/", HTTP_E_URL,
       "'http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/dirquery?dirlist=/' for"},
  };
  for (const auto& c : cases) {
    OsmSettings s;
    std::string body;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RequestDirectory(s, Def(c.command), "/", &body), c.result) << c.command;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  }
}

TEST(OsmHttp, ShownUrlHasNoUserinfo) {
  struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://u:p@h:81/cgi-bin/dirquery?dirlist=/", "http://h:81/cgi-bin/dirquery?dirlist=/"},
      {"HTTP://u:p@x@h?dirlist=/a@b", "HTTP://h?dirlist=/a@b"},
      {"http://h/cgi-bin/dirquery?dirlist=/a@b", "http://h/cgi-bin/dirquery?dirlist=/a@b"},
      {"http://u:p@", "http://"},
      {"/cgi-bin/dirquery?dirlist=/", "/cgi-bin/dirquery?dirlist=/"},
  };
  for (const auto& c : cases) EXPECT_EQ(OsmShownUrl(c.url), c.shown) << c.url;
  // A misformatted command is named without its password too.
  OsmSettings s;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CheckQueryCommand(s, Def("ftp://osm:s3cret@h/cgi-bin/dirquery?dirlist=/")), OSM_E_QUERY_COMMAND);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("'ftp://h/cgi-bin/dirquery?dirlist=/' for"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

// A server whose accept queue is full: a connect to it is never answered.
class FullServer {
 public:
  FullServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections that the server never accepts fill its queue.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullServer() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The whole exchange's deadline and the stop request hold from the connect on: a server that
// never accepts is a time-out, not a refusal, and -stop is taken while the connect waits.
TEST(OsmHttp, AConnectThatNeverCompletesEndsAtTheDeadlineOrTheStop) {
  FullServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/cgi-bin/dirquery?dirlist=/";
  std::string headers, body, problem;
  EXPECT_EQ(HttpGetWithin(url.c_str(), "", 1000, nullptr, &headers, &body, &problem), TCP_E_TIMEOUT);

  KwinEvent* stop = nullptr;
  ASSERT_EQ(KwinCreateEvent(("osm connect stop test " + std::to_string(getpid())).c_str(), &stop), KWIN_OK);
  ASSERT_EQ(KwinSetEvent(stop), KWIN_OK);
  EXPECT_EQ(HttpGetWithin(url.c_str(), "", 600000, stop, &headers, &body, &problem), OSM_STOPPED);
  KwinCloseEvent(stop);

  OsmSettings s;
  s.replySeconds = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RequestDirectory(s, Def(url), "/", &body), TCP_E_TIMEOUT);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("got no whole answer within 1 seconds"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connection refused"), std::string::npos) << out;
}

TEST(OsmHttp, AReplyLargerThanAListingCanBeIsCalledTooLarge) {
  CannedServer server("HTTP/1.0 200 OK\r\n\r\n100\r\n" + std::string((64u << 20) + 1, 'a'));
  OsmSettings s;
  std::string body;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RequestDirectory(s, Def("http://127.0.0.1:" + std::to_string(server.port()) +
                                    "/cgi-bin/dirquery?dirlist=/"), "/", &body),
            OSM_E_TOO_LARGE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed because the response is larger than 64 MiB"), std::string::npos) << out;
  EXPECT_EQ(out.find("General failure"), std::string::npos) << out;
}

}  // namespace
