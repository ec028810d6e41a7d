// The listing client: one HTTP/1.0 GET to the listing CGI per directory, over a small TCP
// layer with time limits, and the parsing of the reply and of its listing lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osm/Osm.h"
#include "platform/win/kwin_event.h"
#include "platform/win/tls/kwin_tls.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

// A web server that does not accept or take the request must not hold the daemon for ever.
constexpr int kTimeoutMs = 60000;
// How often a reply that is awaited looks for the daemon's stop request.
constexpr int kStopLookMs = 200;
// A listing larger than this is no listing of one directory.
constexpr size_t kMaxReply = 64u << 20;
// What message 546 shows of an error page.
constexpr size_t kShownBody = 3936;

const char kDirlist[] = "dirlist=";

// The position of "?dirlist=/" (any case) in the command, or npos.
size_t DirlistAt(const std::string& command) {
  size_t q = command.find('?');
  if (q == std::string::npos) return q;
  if (AsciiCaseCompareN(command.c_str() + q + 1, "dirlist=/", 9) != 0) return std::string::npos;
  return q + 1;
}

bool IsUnreserved(unsigned char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

void AppendEscaped(std::string* out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(hex[c >> 4]);
  out->push_back(hex[c & 15]);
}

int32_t ConnectWithin(int fd, const sockaddr_in& addr) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return TCP_E_CONNECT;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) return TCP_E_CONNECT;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = poll(&p, 1, kTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return TCP_E_TIMEOUT;
    if (rc < 0) return TCP_E_CONNECT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return TCP_E_CONNECT;
  }
  if (fcntl(fd, F_SETFL, flags) != 0) return TCP_E_CONNECT;
  timeval tv{kTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return 0;
}

// The host's IPv4 address: a dotted address as it stands, a name looked up.
int32_t Resolve(const char* host, sockaddr_in* addr) {
  if (host == nullptr || inet_pton(AF_INET, host, &addr->sin_addr) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return TCP_E_RESOLVE;
  addr->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const char* FailureText(int32_t code) {
  switch (code) {
    case TCP_E_RESOLVE: return MessageText(519);
    case TCP_E_CONNECT: return MessageText(520);
    case HTTP_E_URL: return MessageText(521);
    default: return MessageText(522);
  }
}

// A listed name that cannot be one component of an object path below the definition.
bool IsUnsafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return true;
  }
  return false;
}

// The value of the first header line of that name (any case), blanks trimmed.
bool HeaderValue(const std::string& headers, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  size_t pos = headers.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    size_t end = headers.find("\r\n", pos);
    const std::string line = headers.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.size() > n && line[n] == ':' && AsciiCaseCompareN(line.c_str(), name, n) == 0) {
      size_t a = line.find_first_not_of(" \t", n + 1);
      size_t b = line.find_last_not_of(" \t");
      *value = a == std::string::npos ? "" : line.substr(a, b - a + 1);
      return true;
    }
    pos = end;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunked body, whole up to its last (empty) chunk; false when it is cut short or malformed.
bool DecodeChunked(const std::string& in, std::string* out, std::string* problem) {
  out->clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t digits = pos;
    size_t size = 0;
    while (digits < eol && digits - pos < 15 && HexValue(in[digits]) >= 0) {
      size = size * 16 + static_cast<size_t>(HexValue(in[digits]));
      ++digits;
    }
    // Chunk extensions follow a ";"; anything else after the size is no chunk line.
    if (digits == pos || (digits < eol && in[digits] != ';' && in[digits] != ' ')) {
      *problem = "the reply's chunked body is malformed";
      return false;
    }
    pos = eol + 2;
    if (size == 0) return true;  // the trailer is not needed
    if (in.size() - pos < size + 2) break;
    if (in.compare(pos + size, 2, "\r\n") != 0) {
      *problem = "the reply's chunked body is malformed";
      return false;
    }
    out->append(in, pos, size);
    pos += size + 2;
  }
  *problem = "the reply's chunked body ended before its last chunk";
  return false;
}

}  // namespace

int32_t TcpConnect(int* sock, const char* host, uint32_t address, int port) {
  *sock = -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TCP_E_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = address;
  int32_t rc = Resolve(host, &addr);
  if (rc == 0) rc = ConnectWithin(fd, addr);
  if (rc != 0) {
    close(fd);
    return rc;
  }
  *sock = fd;
  return 0;
}

int32_t TcpReceive(int sock, char* buffer, int delimiter, size_t n, size_t* count) {
  *count = 0;
  while (*count < n) {
    size_t want = delimiter >= 0 ? 1 : n - *count;
    ssize_t got = recv(sock, buffer + *count, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return TCP_E_RECV;
    if (got == 0) return TCP_E_CLOSED;
    *count += static_cast<size_t>(got);
    if (delimiter >= 0 && static_cast<unsigned char>(buffer[*count - 1]) == delimiter) break;
  }
  return 0;
}

int32_t TcpSend(int sock, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    // The web server may close first; that must be an error, not a SIGPIPE.
    ssize_t n = send(sock, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TCP_E_SEND;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

int32_t TcpClose(int sock) { return close(sock) == 0 ? 0 : TCP_E_CLOSE; }

int32_t Base64EncodeToBuffer(const char* text, char* buffer, size_t size) {
  if (size == 0) return 1;
  std::memset(buffer, 0, size);
  char* encoded = Base64Encode(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  if (encoded == nullptr) return 1;
  std::strncpy(buffer, encoded, size - 1);
  std::free(encoded);
  return 0;
}

int32_t HttpGet(ThreadHandle* th, const char* url, const char* headerLines, const char* body,
                std::string* headers, std::string* replyBody, std::string* problem) {
  (void)th;
  (void)body;  // always empty here: a GET carries none
  return HttpGetWithin(url, headerLines, int64_t{kOsmQueryTimeoutSeconds} * 1000, nullptr, headers, replyBody,
                       problem);
}

namespace {

// Waits until the socket is ready for the events, within the deadline, looking for the stop
// request meanwhile: 0, TCP_E_TIMEOUT, OSM_STOPPED, or failure when poll fails.
int32_t AwaitSocket(int fd, short events, int64_t deadline, KwinEvent* stop, int32_t failure) {
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return TCP_E_TIMEOUT;
    if (stop != nullptr && KwinWaitEvent(stop, 0) == KWIN_OK) return OSM_STOPPED;
    pollfd p{fd, events, 0};
    int ready = poll(&p, 1, static_cast<int>(stop != nullptr && left > kStopLookMs ? kStopLookMs : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failure;
    if (ready > 0) return 0;
  }
}

// One connection to the web server, plain or over TLS, every wait of it within one deadline.
class Connection {
 public:
  Connection(int64_t deadline, KwinEvent* stop) : deadline_(deadline), stop_(stop) {}
  ~Connection() {
    KwinTlsFree(tls_);
    if (fd_ >= 0) close(fd_);
  }

  // The connect is awaited like the reply: a server that never accepts cannot hold the pass,
  // and a time-out is no refusal.
  int32_t Open(const std::string& host, int port, bool tls, const std::string& caFile, std::string* problem) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int32_t rc = Resolve(host.c_str(), &addr);
    if (rc != 0) return rc;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return TCP_E_SOCKET;
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return TCP_E_CONNECT;
      rc = AwaitSocket(fd_, POLLOUT, deadline_, stop_, TCP_E_CONNECT);
      if (rc != 0) return rc;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return TCP_E_CONNECT;
    }
    if (!tls) return 0;
    tls_ = KwinTlsNew(fd_, host.c_str(), caFile.c_str(), problem);
    if (tls_ == nullptr) return OSM_E_TLS;
    for (;;) {
      int step = KwinTlsHandshake(tls_, problem);
      if (step == 0) return 0;
      if (step == KWIN_TLS_ERROR) return OSM_E_TLS;
      rc = AwaitSocket(fd_, step == KWIN_TLS_WANT_READ ? POLLIN : POLLOUT, deadline_, stop_, TCP_E_RECV);
      if (rc != 0) return rc;
    }
  }

  int32_t Send(const std::string& data, std::string* problem) {
    size_t sent = 0;
    while (sent < data.size()) {
      long n;
      short wait = POLLOUT;
      if (tls_ != nullptr) {
        n = KwinTlsWrite(tls_, data.data() + sent, data.size() - sent, problem);
        if (n == KWIN_TLS_ERROR) return OSM_E_TLS;
        if (n == KWIN_TLS_WANT_READ) wait = POLLIN;
      } else {
        // The web server may close first; that must be an error, not a SIGPIPE.
        n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return TCP_E_SEND;
        if (n == 0) return TCP_E_SEND;
      }
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int32_t rc = AwaitSocket(fd_, wait, deadline_, stop_, TCP_E_SEND);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // The whole reply, up to the server's close.
  int32_t ReceiveAll(std::string* reply, std::string* problem) {
    char chunk[16384];
    short wait = POLLIN;
    for (;;) {
      // The stop request and the deadline hold also for a server that sends without pause.
      if (MonotonicMs() >= deadline_) return TCP_E_TIMEOUT;
      if (stop_ != nullptr && KwinWaitEvent(stop_, 0) == KWIN_OK) return OSM_STOPPED;
      long got;
      if (tls_ != nullptr) {
        got = KwinTlsRead(tls_, chunk, sizeof chunk, problem);
        if (got == KWIN_TLS_ERROR) return OSM_E_TLS;
        wait = got == KWIN_TLS_WANT_WRITE ? POLLOUT : POLLIN;
      } else {
        got = recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) return TCP_E_RECV;
        if (got < 0) got = KWIN_TLS_WANT_READ;
      }
      if (got == 0) return 0;
      if (got > 0) {
        if (reply->size() + static_cast<size_t>(got) > kMaxReply) return OSM_E_TOO_LARGE;
        reply->append(chunk, static_cast<size_t>(got));
        continue;
      }
      int32_t rc = AwaitSocket(fd_, wait, deadline_, stop_, TCP_E_RECV);
      if (rc != 0) return rc;
    }
  }

 private:
  int fd_ = -1;
  KwinTls* tls_ = nullptr;
  const int64_t deadline_;
  KwinEvent* const stop_;
};

}  // namespace

int32_t HttpGetWithin(const char* url, const char* headerLines, int64_t limitMs, KwinEvent* stop,
                      std::string* headers, std::string* replyBody, std::string* problem,
                      const char* caFile) {
  std::string unused;
  if (problem == nullptr) problem = &unused;
  headers->clear();
  replyBody->clear();
  const bool tls = AsciiCaseCompareN(url, "https://", 8) == 0;
  const size_t room = std::strlen(url) + 2;
  std::string hostBuf(room, '\0');
  std::string pathBuf(room, '\0');
  if (SplitUrl(nullptr, url, &hostBuf[0], room, &pathBuf[0], room) != 0) return HTTP_E_URL;
  std::string host = hostBuf.c_str();
  std::string path = pathBuf.c_str();
  if (host.empty()) return HTTP_E_URL;
  if (path.empty()) path = "/";
  int port = tls ? 443 : 80;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    // A port that is not a number from 1 to 65535 would silently reach another port.
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return HTTP_E_URL;
    port = std::atoi(digits.c_str());
    if (port < 1 || port > 65535) return HTTP_E_URL;
    host.resize(colon);
  }
  std::string encoded;
  for (char c : path) {
    if (c == ' ') encoded += "%20";
    else encoded.push_back(c);
  }
  std::string request = "GET " + encoded + " HTTP/1.0\r\n" + (headerLines ? headerLines : "") + "\r\n";
  // The whole exchange has its deadline, the connect included: a server that trickles a byte
  // now and then, or never accepts, cannot hold the pass. The stop request is looked for
  // meanwhile.
  Connection connection(MonotonicMs() + limitMs, stop);
  int32_t rc = connection.Open(host, port, tls, caFile ? caFile : "", problem);
  if (rc == 0) rc = connection.Send(request, problem);
  std::string reply;
  if (rc == 0) rc = connection.ReceiveAll(&reply, problem);
  if (rc != 0) return rc;
  return ParseHttpReply(reply, headers, replyBody, problem);
}

int32_t ParseHttpReply(const std::string& reply, std::string* headers, std::string* body,
                       std::string* problem) {
  std::string unused;
  if (problem == nullptr) problem = &unused;
  problem->clear();
  headers->clear();
  body->clear();
  if (reply.compare(0, 7, "HTTP/1.") != 0) {
    *body = reply;
    return 0;
  }
  const size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string::npos) {
    *problem = "the reply ended inside its headers";
    return OSM_E_REPLY;
  }
  *headers = reply.substr(0, blank);
  *body = reply.substr(blank + 4);
  size_t sp = headers->find(' ');
  int status = sp == std::string::npos ? 0 : std::atoi(headers->c_str() + sp + 1);
  if (status != 200) return HTTP_E_STATUS;
  // A listing is only whole when the framing says so: a body cut short at a line end looks
  // like a shorter listing, and what it leaves out would be taken as gone.
  std::string value;
  if (HeaderValue(*headers, "Transfer-Encoding", &value) && AsciiCaseCompare(value.c_str(), "identity") != 0) {
    if (AsciiCaseCompare(value.c_str(), "chunked") != 0) {
      *problem = "the reply has the transfer coding '" + value + "'";
      return OSM_E_REPLY;
    }
    std::string decoded;
    if (!DecodeChunked(*body, &decoded, problem)) return OSM_E_REPLY;
    *body = decoded;
    return 0;
  }
  if (HeaderValue(*headers, "Content-Length", &value)) {
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
      *problem = "the reply has the Content-Length '" + value + "'";
      return OSM_E_REPLY;
    }
    const size_t length = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
    if (body->size() < length) {
      *problem = "the reply ended after " + std::to_string(body->size()) + " of its " + value + " bytes";
      return OSM_E_REPLY;
    }
    body->resize(length);
  }
  return 0;
}

int32_t CheckQueryCommand(const OsmSettings& s, const QueryDefinition& d) {
  const std::string& c = d.query_command;
  if (c.empty()) return 0;
  // HTTP or HTTPS; any other scheme would be spoken to as one of them.
  const size_t after = AsciiCaseCompareN(c.c_str(), "https://", 8) == 0 ? 8
                       : AsciiCaseCompareN(c.c_str(), "http://", 7) == 0 ? 7
                                                                          : 0;
  bool ok = after != 0 && c.size() > after && c[after] != '/' && DirlistAt(c) != std::string::npos;
  if (ok) return 0;
  OsmLog(s, 543, OsmShownUrl(c).c_str(), d.server_path.c_str());
  OsmLog(s, 544);
  return OSM_E_QUERY_COMMAND;
}

std::string StartDirectory(const QueryDefinition& d) {
  size_t at = DirlistAt(d.query_command);
  return at == std::string::npos ? "/" : d.query_command.substr(at + sizeof kDirlist - 1);
}

std::string RequestUrl(const QueryDefinition& d, const std::string& directory) {
  size_t at = DirlistAt(d.query_command);
  // The CGI answers only the lower-case parameter name, whatever case the command used.
  std::string url = d.query_command.substr(0, at) + kDirlist;
  for (unsigned char c : directory) {
    if (IsUnreserved(c)) url.push_back(static_cast<char>(c));
    else AppendEscaped(&url, c);
  }
  return url;
}

int32_t RequestDirectory(const OsmSettings& s, const QueryDefinition& d,
                         const std::string& directory, std::string* body) {
  const std::string url = RequestUrl(d, directory);
  std::string host(url.size() + 2, '\0');
  int32_t rc = SplitUrl(nullptr, url.c_str(), &host[0], host.size(), nullptr, 0);
  std::string lines, problem;
  if (rc == 0) {
    lines = std::string("Host: ") + host.c_str() + "\r\n";
    if (!d.query_authentication.empty()) {
      // The credentials go whole: cut credentials would only fail without saying why.
      char* b64 = Base64Encode(reinterpret_cast<const unsigned char*>(d.query_authentication.data()),
                               d.query_authentication.size());
      if (b64 == nullptr) {
        OsmLog(s, 545);
        return OSM_E_NOMEM;
      }
      lines += std::string("Authorization: Basic ") + b64 + "\r\n";
      std::free(b64);
    }
    std::string headers;
    rc = HttpGetWithin(url.c_str(), lines.c_str(), int64_t{s.replySeconds} * 1000, s.event, &headers, body,
                       &problem, d.query_ca_file.c_str());
  } else {
    rc = HTTP_E_URL;
  }
  if (rc == 0 || rc == OSM_STOPPED) return rc;
  const std::string shown = OsmShownUrl(url);
  if (rc == TCP_E_TIMEOUT) {
    OsmLogText(s, "Error: The query command '%s' for '%s' got no whole answer within %d seconds",
               shown.c_str(), d.server_path.c_str(), static_cast<int>(s.replySeconds));
  } else if (rc == OSM_E_TOO_LARGE) {
    OsmLogText(s, "Error: The query command '%s' for '%s' failed because the response is larger than %d MiB",
               shown.c_str(), d.server_path.c_str(), static_cast<int>(kMaxReply >> 20));
  } else if (rc == OSM_E_TLS) {
    OsmLogText(s, "Error: The query command '%s' for '%s' failed over TLS: %s", shown.c_str(),
               d.server_path.c_str(), problem.c_str());
  } else if (rc == OSM_E_REPLY) {
    OsmLogText(s, "Error: The query command '%s' for '%s' failed because the response was incomplete: %s",
               shown.c_str(), d.server_path.c_str(), problem.c_str());
  } else if (!body->empty()) {
    OsmLog(s, 546, shown.c_str(), d.server_path.c_str(), body->substr(0, kShownBody).c_str());
  } else {
    OsmLog(s, 547, shown.c_str(), d.server_path.c_str(), static_cast<int>(rc), FailureText(rc));
  }
  return rc;
}

int32_t ParseListing(const OsmSettings& s, const QueryDefinition& d, const std::string& url,
                     const std::string& body, bool* hasStatus, std::vector<OsmEntry>* entries) {
  *hasStatus = false;
  entries->clear();
  const std::string shown = OsmShownUrl(url);
  // Not even the status line: the CGI failed before it listed anything, so nothing is known
  // about the directory, and what lies below it must not be taken as gone.
  if (body.empty()) {
    OsmLogText(s, "Error: The query command '%s' for '%s' failed because the response was empty",
               shown.c_str(), d.server_path.c_str());
    return OSM_E_REPLY;
  }
  if (body.back() != '\n') {
    OsmLog(s, 548, shown.c_str(), d.server_path.c_str());
    return OSM_E_REPLY;
  }
  const bool win32 = AsciiCaseCompare(d.filesystem_type.c_str(), "win32") == 0;
  size_t pos = 0;
  bool first = true;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    std::string record = body.substr(pos, end - pos);
    pos = end + 1;
    // Each record is its own line; a CR belongs to the CGI's line end.
    if (!record.empty() && record.back() == '\r') record.pop_back();
    if (first) {
      first = false;
      int status = std::atoi(record.c_str());
      if (status != 100) {
        OsmLog(s, 549, shown.c_str(), d.server_path.c_str(), status);
        return OSM_E_REPLY;
      }
      *hasStatus = true;
      continue;
    }
    OsmEntry e;
    size_t mark = record.find("//");
    e.directory = mark != std::string::npos;
    e.name = e.directory ? record.substr(0, mark) : record;
    if (win32) LowercaseN(&e.name[0], e.name.size());
    if (IsUnsafeName(e.name)) {
      OsmLogText(s, "Warning: The query command '%s' for '%s' listed the name '%s', which is skipped",
                 shown.c_str(), d.server_path.c_str(), record.c_str());
      continue;
    }
    entries->push_back(std::move(e));
  }
  return 0;
}

std::string OsmShownUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}
