// The object space manager (qevosm): keeps the policy server's object space in step with the
// directory trees that the web servers' listing CGI (dirquery) reports. The program's
// settings, its definitions, the listing client and the reconciliation share this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "qev_auth/plugin/textdata/PtrList.h"

struct KwinEvent;
struct ThreadHandle;
struct qzadmin_context;
struct qzadmin_response;
class WardexOSVals;
class WardexOSCfgCls;

// Result codes; the exit status is the result (a POSIX exit status keeps its low 8 bits, and
// no code here is a multiple of 256, so every failure stays non-zero).
enum OsmResult : int32_t {
  OSM_OK = 0,
  OSM_E_GENERAL = 1,
  OSM_E_NOMEM = 100,
  HTTP_E_URL = 130,
  HTTP_E_STATUS = 140,
  TCP_E_SOCKET = 300,
  TCP_E_RESOLVE = 301,
  TCP_E_CONNECT = 302,
  TCP_E_RECV = 303,
  TCP_E_CLOSED = 304,
  TCP_E_SEND = 305,
  TCP_E_CLOSE = 306,
  TCP_E_TIMEOUT = 307,  // no whole reply within the time a listing may take
  OSM_E_SYNTAX = 1000,
  OSM_HELP = 1001,  // --help: the syntax was printed (internal; the exit status is 0)
  OSM_STOPPED = 1002,
  OSM_E_QUERY_COMMAND = 1010,
  OSM_E_REPLY = 1011,
  OSM_E_TOO_LARGE = 1012,  // a reply larger than a listing of one directory can be
  OSM_E_TLS = 1013,        // the TLS handshake or channel failed (an untrusted certificate)
  OSM_E_OPEN = 1020,
  OSM_E_CONFIG_READ = 1021,
  OSM_E_WRITE = 1022,
  OSM_E_NO_CREDENTIALS = 1040,
  OSM_E_LOGIN = 1041,
  OSM_E_LIST = 1042,
  OSM_E_CREATE = 1044,
  OSM_E_DELETE = 1045,
  OSM_E_MODIFY = 1046,
};

enum OsmObjectType : int32_t {
  OBJ_FILE = 2,
  OBJ_DIRECTORY = 4,
  OBJ_JUNCTION = 5,
  OBJ_SERVER = 9,
  OBJ_CONTAINER = 11,
};

enum OsmMode : int32_t { OSM_MODE_START = 1, OSM_MODE_STOP = 2, OSM_MODE_RUN = 3, OSM_MODE_FILE = 4 };

constexpr int32_t kOsmMaxDepth = 200;
constexpr int64_t kOsmRenewSeconds = 5400;
constexpr int64_t kOsmMaxWaitSeconds = 86400;
// How long a whole listing reply may take.
constexpr int32_t kOsmQueryTimeoutSeconds = 60;
// How long -stop waits for the daemon to go. The daemon looks for the request between two
// directories and while it awaits a reply, so it goes within moments of it.
constexpr int64_t kOsmStopWaitSeconds = 75;
constexpr const char* kOsmEventName = "KESTRANE WARDEX QEVOSM: TERMINATION EVENT";
constexpr const char* kOsmSpaceDescription = "Gravholt Plug-in for Rimhollow Object Space";
constexpr const char* kOsmInstallKey = "SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite";

// One server section of osdef.conf to keep in step. The strings are private copies.
struct QueryDefinition {
  int32_t update_objectspace = 0;
  std::string update_admin_userid;
  std::string update_admin_password;
  std::string branch_root;
  std::string branch_reverse;
  std::string branch_forward;
  std::string filesystem_type;
  std::string server_path;
  std::string junction_path;
  std::string query_command;
  std::string query_authentication;
  std::string query_ca_file;  // the authorities an https query command's server must chain to
  int32_t query_files = 0;
  int32_t query_depth = 0;
  int32_t query_removal = 0;
  const PtrList* junctions = nullptr;  // the section's Junction sections; not owned
  int32_t query_interval = 0;          // minutes; 0 never schedules the definition
  int64_t next_due = 0;                // seconds since 1970; 0 until the first pass
};

// The objects below a definition as the policy server listed them, in depth-first order with
// each object before its children. Removing an object leaves a hole, and a hash index finds
// a path, so that reconciling a tree of N objects costs O(N), not O(N^2).
class OsmObjectList {
 public:
  void append(const std::string& path);
  // True when the path was in the list (and is no longer).
  bool remove(const std::string& path);
  // Takes the path and everything below it out of the list (they are not to be deleted).
  void removeSubtree(const std::string& path);
  size_t liveCount() const { return live_; }
  // The paths still in the list, in list order.
  std::vector<std::string> livePaths() const;

 private:
  std::vector<std::string> paths_;
  std::vector<char> alive_;
  std::unordered_map<std::string, size_t> index_;
  size_t live_ = 0;
};

// What one definition's pass did; the log shows it as the pass goes and sums it up at its end.
struct OsmCounts {
  int64_t listed = 0;    // directories listed by the web server
  int64_t existing = 0;  // objects listed from the policy server
  int64_t created = 0;
  int64_t retyped = 0;
  int64_t removed = 0;
  int64_t failed = 0;    // directories that could not be listed or created
  int32_t firstFailure = 0;  // the code of the first of them (or of a file's), 0 for none
};

struct OsmSettings {
  OsmSettings() = default;
  OsmSettings(const OsmSettings&) = delete;
  OsmSettings& operator=(const OsmSettings&) = delete;
  ~OsmSettings();  // frees the definitions and the configuration
  int32_t mode = OSM_MODE_START;
  int32_t update = 1;
  std::string inputFile = "osdef.conf";
  std::string outputFile = "qevosm.space";
  std::string logFile = "qevosm.log";
  int32_t runOnce = 0;
  int32_t force = 0;
  bool hasForcePattern = false;
  std::string forcePattern;
  int32_t fast = 0;
  int32_t clean = 0;
  int32_t skipErrors = 0;
  int32_t verbose = 0;
  int32_t logging = 0;
  KwinEvent* event = nullptr;
  FILE* out = nullptr;
  FILE* log = nullptr;
  qzadmin_context* context = nullptr;
  PtrList* definitions = nullptr;  // QueryDefinition*, owned
  WardexOSCfgCls* config = nullptr;  // the sections the definitions point into
  int64_t renewDue = 0;
  OsmCounts counts;  // of the current definition
  int64_t progressEvery = 1000;  // a progress line every so many of each count
  // Seconds a whole listing reply may take; QEVOSM_REPLY_SECONDS sets another (the tests').
  int32_t replySeconds = kOsmQueryTimeoutSeconds;
};

// The clock and the wait of the daemon's schedule; tests replace both.
struct OsmClock {
  int64_t (*now)();
  // KWIN_OK when the event was signalled, KWIN_ERR_TIMEOUT when the time passed.
  int32_t (*wait)(KwinEvent* event, int64_t seconds);
};
void OsmSetClock(const OsmClock* clock);  // null restores the real one
int64_t OsmNow();
int32_t OsmWait(KwinEvent* event, int64_t seconds);

// ---- logging: to the log stream when it is open, else standard output
void OsmLog(const OsmSettings& s, int32_t number, ...);
// A text without a catalog number.
void OsmLogText(const OsmSettings& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A message about a file (531 to 534, 550) with the system's reason for the failure.
void OsmLogFileError(const OsmSettings& s, int32_t number, const std::string& file, int error);
// Messages 500 to 503: the console.
void OsmConsole(int32_t number);

// ---- paths
// Joins with exactly one "/" between the parts; a trailing "/" of the result is dropped.
std::string OsmJoinPath(const std::string& left, const std::string& right);
// The definition's object: server path, and for a Junction definition its junction path.
std::string DefinitionObjectPath(const QueryDefinition& d);

// ---- program (qevosm.cpp)
int32_t ParseCommandLine(int argc, char** argv, OsmSettings* s);
int32_t ReadConfiguration(OsmSettings* s);
int32_t LoginAndPrepare(OsmSettings* s);
int32_t RunUpdateLoop(OsmSettings* s);
int32_t StopDaemon();
int32_t RefreshAdminLogin(OsmSettings* s);
void Cleanup(OsmSettings* s);
int32_t OsmMain(int argc, char** argv);
int getregstring(const char* key, const char* name, std::string* out);
int getregshortpath(char* buffer, size_t size, const char* key, const char* name);

// ---- listing client (OsmListing.cpp)
int32_t TcpConnect(int* sock, const char* host, uint32_t address, int port);
int32_t TcpReceive(int sock, char* buffer, int delimiter, size_t n, size_t* count);
int32_t TcpSend(int sock, const char* data, size_t length);
int32_t TcpClose(int sock);
int32_t Base64EncodeToBuffer(const char* text, char* buffer, size_t size);
// One GET; the reply body (also of a failing status) and the header text come back.
int32_t HttpGet(ThreadHandle* th, const char* url, const char* headerLines, const char* body,
                std::string* headers, std::string* replyBody, std::string* problem = nullptr);
// The same within a deadline for the whole exchange, connect included (TCP_E_TIMEOUT after it),
// ended early with OSM_STOPPED when the stop event (may be null) is signalled meanwhile. An
// https:// URL is fetched over TLS: the server's certificate must chain to the system's
// authorities or to those of caFile (may be null or empty) and name the URL's host.
int32_t HttpGetWithin(const char* url, const char* headerLines, int64_t limitMs, KwinEvent* stop,
                      std::string* headers, std::string* replyBody, std::string* problem,
                      const char* caFile = nullptr);

// A reply "HTTP/1.x status ..." with headers gives its body, and 140 for a status other than
// 200; any other reply is the body itself. A reply of status 200 whose body is shorter than its
// Content-Length, or chunked without its last chunk, or one that ends in its headers gives 1011
// and says why in *problem (may be null).
int32_t ParseHttpReply(const std::string& reply, std::string* headers, std::string* body,
                       std::string* problem = nullptr);
// 0, or 1010 after messages 543 and 544. An empty command passes.
int32_t CheckQueryCommand(const OsmSettings& s, const QueryDefinition& d);
// The URL as messages show it: without the user and password of its authority.
std::string OsmShownUrl(const std::string& url);
// The directory the query command names ("/" or "/Docs").
std::string StartDirectory(const QueryDefinition& d);
// The URL requested for a directory argument; every byte of the argument that is not
// unreserved or "/" is percent-encoded, since the CGI decodes the value.
std::string RequestUrl(const QueryDefinition& d, const std::string& directory);
// Requests the directory and returns the body; failures are logged (546, 547) and returned.
int32_t RequestDirectory(const OsmSettings& s, const QueryDefinition& d,
                         const std::string& directory, std::string* body);

struct OsmEntry {
  std::string name;
  bool directory = false;
};
// The body's records: 0 and the entries, or 1011 after message 548 or 549, or for an empty body
// (which lists nothing, not even the status). Names that could leave the definition's subtree are skipped with a
// warning.
int32_t ParseListing(const OsmSettings& s, const QueryDefinition& d, const std::string& url,
                     const std::string& body, bool* hasStatus, std::vector<OsmEntry>* entries);

// ---- reconciliation (OsmReconcile.cpp)
int32_t QueryAndReconcile(OsmSettings* s, QueryDefinition* d, const std::string& directory,
                          int32_t level, OsmObjectList* list);
int32_t ListObjectSpace(OsmSettings* s, const QueryDefinition* d, const std::string& path,
                        OsmObjectList* list, int32_t maxDepth, int32_t depth);
int32_t AddOrUpdateEntry(OsmSettings* s, const QueryDefinition* d, const std::string& path,
                         int32_t type, OsmObjectList* list);
int32_t RemoveEntries(OsmSettings* s, const QueryDefinition* d, const std::string* path,
                      OsmObjectList* list);
// 1 when the path is one of the definition's junction paths, at any depth.
int IsJunctionPath(const QueryDefinition& d, const std::string& path);
// 1 when one of the definition's junction paths lies below the path.
int HoldsJunctionPath(const QueryDefinition& d, const std::string& path);
// The line that sums up a definition's pass, which took the seconds given.
void LogPassSummary(const OsmSettings& s, const QueryDefinition& d, int64_t seconds);
// 1 when the call succeeded; otherwise the format (with arg) and the library's first message
// are logged and the call's result is returned. The response is freed in both cases.
int CheckAdminResult(const OsmSettings& s, int result, qzadmin_response* response,
                     const char* format, const char* arg);
int32_t DiscardObsoleteBranches(OsmSettings* s);
