// qevosm's program flow: the command line, reading the definitions, the administrator's
// log-in, the update loop with its schedule and termination event, and the clean-up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "i18n/qnl_codeset.h"
#include "osm/Osm.h"
#include "platform/policy/qzadminapi.h"
#include "platform/win/kwin_event.h"
#include "platform/win/kwin_registry.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

const char kLoginFailed[] = "Error: Failed to log administrator into Gravholt";

// Sends the stop datagram from the signal handler; send() may be called there.
KwinEvent* volatile g_stopSender = nullptr;

void OnTerminate(int) {
  if (g_stopSender != nullptr) KwinSetEvent(g_stopSender);
}

QueryDefinition* Definition(const OsmSettings& s, int i) {
  return static_cast<QueryDefinition*>(s.definitions->get(i));
}

// Logs in with the first definition's credentials. On failure the context is set to null, which
// tells Logout that there is nothing to delete or free.
int32_t Login(OsmSettings* s) {
  const QueryDefinition* d = Definition(*s, 0);
  qzadmin_response* r = nullptr;
  int rc = qzadmin_context_createdefault(d->update_admin_userid.c_str(), d->update_admin_password.c_str(),
                                         &s->context, &r);
  if (CheckAdminResult(*s, rc, r, kLoginFailed, d->update_admin_userid.c_str()) != 1) {
    s->context = nullptr;
    return OSM_E_LOGIN;
  }
  return 0;
}

// Does nothing without a context and sets it to null afterwards, so it can be called again:
// Cleanup calls it even when a log-in failed or was never tried.
void Logout(OsmSettings* s) {
  if (s->context == nullptr) return;
  qzadmin_response* r = nullptr;
  qzadmin_context_delete(s->context, &r);
  qzadmin_free(s->context);
  qzadmin_free(r);
  s->context = nullptr;
}

// Creates the termination event, which also tells that no other daemon runs.
int32_t CreateTerminationEvent(OsmSettings* s) {
  int32_t rc = KwinCreateEvent(kOsmEventName, &s->event);
  if (rc == KWIN_OK) {
    KwinEvent* sender = nullptr;
    // The handler gets a sender handle of its own, separate from the event that the loop waits on
    // and closes. It is stored before the handlers are installed, so a signal finds either a
    // usable sender or null.
    if (KwinOpenEvent(kOsmEventName, &sender) == KWIN_OK) g_stopSender = sender;
    signal(SIGTERM, OnTerminate);
    signal(SIGINT, OnTerminate);
    return 0;
  }
  s->event = nullptr;
  // An event that already exists means that another daemon runs, which gets a message of its own.
  // Other failures share the second number.
  const int32_t number = rc == KWIN_ERR_ALREADY_EXISTS ? 537 : 538;
  // The console hears of it as well as the log: the administrator typed the command.
  if (s->log != nullptr) OsmLog(*s, number, kOsmEventName);
  OsmSettings console;
  OsmLog(console, number, kOsmEventName);
  return OSM_E_GENERAL;
}

// The daemon leaves its console: its output goes to its log only.
void DetachConsole() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  // If a standard stream was closed beforehand, open() may have returned 0, 1 or 2. Closing that
  // descriptor would undo the redirection just made.
  if (fd > STDERR_FILENO) close(fd);
}

std::string Trimmed(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
}

// The configuration reader takes a number option's leading digits and makes anything else 0,
// and an interval of 0 never schedules its definition: "query_interval = soon" would leave the
// daemon idle without a word. The numbers this program reads must be numbers.
int32_t CheckNumberOptions(const OsmSettings& s) {
  // Reads the file a second time, as plain text, because the parsed sections no longer show what
  // was written. It stops at the first bad value and names its line.
  FILE* f = std::fopen(s.inputFile.c_str(), "r");
  if (f == nullptr) {
    OsmLogFileError(s, 533, s.inputFile, errno);
    return OSM_E_OPEN;
  }
  int32_t result = 0;
  char buffer[kOSCfgLineMax + 2];
  int line = 0;
  while (result == 0 && std::fgets(buffer, sizeof buffer, f) != nullptr) {
    ++line;
    const std::string text = Trimmed(buffer);
    const size_t eq = text.find('=');
    if (text.empty() || text[0] == '#' || text[0] == '[' || eq == std::string::npos) continue;
    const std::string key = Trimmed(text.substr(0, eq));
    if (AsciiCaseCompare(key.c_str(), "query_interval") != 0 && AsciiCaseCompare(key.c_str(), "query_depth") != 0)
      continue;
    std::string value = Trimmed(text.substr(eq + 1));
    // A quoted value ends at the next quote, so a "#" inside it belongs to the value. For "60"
    // followed by a comment, close is 3 and substr(1, 2) gives 60. Without a closing quote the
    // rest of the line is taken.
    if (!value.empty() && value[0] == '"') {
      const size_t close = value.find('"', 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      // Cuts off a trailing comment: in 60 # hourly the "#" is at 3, and the three characters
      // before it trim to 60. Without a "#", find gives npos and the whole value stays.
      value = Trimmed(value.substr(0, value.find('#')));
    }
    // One leading sign is allowed. Comparing the size with digits catches both an empty value (0
    // and 0) and a lone sign (1 and 1). "-5" passes here; as an interval it later becomes 0 in
    // buildQueryDefinition.
    const size_t digits = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    if (value.size() == digits || value.find_first_not_of("0123456789", digits) != std::string::npos) {
      OsmLogText(s, "Error: Failed to read configuration file %s: line %d: the value '%s' of %s is not a number",
                 s.inputFile.c_str(), line, value.c_str(), key.c_str());
      result = OSM_E_CONFIG_READ;
    }
  }
  std::fclose(f);
  return result;
}

// Without a pattern each definition matches. The pattern is compared with the server path alone,
// so the junction path has no influence.
bool Matches(const OsmSettings& s, const QueryDefinition& d) {
  return !s.hasForcePattern || WildcardMatch(d.server_path.c_str(), s.forcePattern.c_str(), 1) == 1;
}

}  // namespace

int getregstring(const char* key, const char* name, std::string* out) {
  return KwinRegGetString(key, name, out) == KWIN_OK ? 0 : 1;
}

// Returns 0 when buffer holds a path. If no short name can be had, the name as registered is used,
// provided it fits with its terminator: 259 characters fit into a buffer of 260, and 260 do not.
int getregshortpath(char* buffer, size_t size, const char* key, const char* name) {
  std::string value;
  if (getregstring(key, name, &value) != 0) return 1;
  if (KwinGetShortPathName(value.c_str(), buffer, size) == 0) return 0;
  if (value.size() >= size) return 1;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return 0;
}

// Fills s from the command line in several scans: help first, then the mode, then unknown words if
// there is no mode, and last the options. It returns 0, OSM_HELP or OSM_E_SYNTAX. After a syntax
// error s may be partly filled, and OsmMain still looks at its mode.
int32_t ParseCommandLine(int argc, char** argv, OsmSettings* s) {
  OsmConsole(500);
  // What is wrong comes first, then the syntax that says what to give instead.
  auto syntax = [](const std::string& why) {
    std::printf("Error: %s\n", why.c_str());
    OsmConsole(501);
    return OSM_E_SYNTAX;
  };
  auto modeOf = [](const std::string& a) -> int32_t {
    if (a == "-start") return OSM_MODE_START;
    if (a == "-stop") return OSM_MODE_STOP;
    if (a == "-run") return OSM_MODE_RUN;
    if (a == "-file") return OSM_MODE_FILE;
    return 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help" || a == "-?") {
      OsmConsole(501);
      return OSM_HELP;
    }
  }
  // The mode word may stand anywhere among the options. It is found first, so that "-stop"
  // still signals the daemon when another word is in error.
  int modes = 0;
  for (int i = 1; i < argc; ++i) {
    const int mode = modeOf(argv[i]);
    // Stores the first mode word but counts them all: "-run -stop" leaves the mode at run with a
    // count of 2, which is refused below.
    if (mode != 0 && modes++ == 0) s->mode = mode;
  }
  // Without a mode, a word that is no option is the likelier mistake ("--run"): name it.
  static const char* const kOptions[] = {"-infile", "-logging", "-force", "-fast", "-clean", "-skiperrors",
                                         "-verbose"};
  for (int j = 1; modes == 0 && j < argc; ++j) {
    if (argv[j][0] != '-') continue;
    bool known = false;
    for (const char* o : kOptions) known = known || std::strcmp(argv[j], o) == 0;
    if (!known) return syntax(std::string("'") + argv[j] + "' is no option of qevosm");
  }
  if (modes != 1) {
    return syntax(modes == 0 ? "no mode: give one of -start, -stop, -run and -file"
                             : "more than one mode: give one of -start, -stop, -run and -file");
  }
  int i = 1;
  // Takes the next word as the option's value and moves i past it, unless that word starts with
  // "-" or there is none. "-logging -force" therefore keeps the preset log file name and still
  // handles -force as an option. A file name that starts with "-" can't be given.
  auto value = [&](std::string* out) {
    if (i + 1 < argc && argv[i + 1][0] != '-') {
      *out = argv[++i];
      return true;
    }
    return false;
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (modeOf(a) == OSM_MODE_FILE) {
      value(&s->outputFile);
    } else if (modeOf(a) != 0) {
      continue;
    } else if (a == "-infile") {
      if (!value(&s->inputFile)) return syntax("-infile needs the name of the definitions file");
    } else if (a == "-logging") {
      // Like the other switches below, this one toggles, so giving it twice restores the preset.
      // With -start the toggle has no effect, since logging is forced on at the end.
      s->logging = !s->logging;
      value(&s->logFile);
    } else if (a == "-force") {
      s->force = !s->force;
      if (value(&s->forcePattern)) s->hasForcePattern = true;
    } else if (a == "-fast") {
      s->fast = !s->fast;
    } else if (a == "-clean") {
      s->clean = !s->clean;
    } else if (a == "-skiperrors") {
      s->skipErrors = !s->skipErrors;
    } else if (a == "-verbose") {
      s->verbose = !s->verbose;
    } else {
      return syntax("'" + a + "' is no option of qevosm");
    }
  }
  // A single pass must do its work at once. Without force, RunUpdateLoop would only set the due
  // times and then leave.
  if (s->mode == OSM_MODE_RUN || s->mode == OSM_MODE_FILE) {
    s->runOnce = 1;
    s->force = 1;
  }
  // With update off, no administrator log-in takes place and AddOrUpdateEntry writes paths to the
  // output file instead of creating objects.
  if (s->mode == OSM_MODE_FILE) s->update = 0;
  if (s->mode == OSM_MODE_START) s->logging = 1;
  return 0;
}

int32_t ReadConfiguration(OsmSettings* s) {
  // The sections stay until the clean-up: the definitions point into them.
  auto* config = new WardexOSCfgCls;
  s->config = config;
  int rc = config->readConfigFile(nullptr, s->inputFile.c_str());
  if (rc == kOSCfgNotOpened) {
    // The reader does not keep the reason; a second look finds it.
    int error = 0;
    // If the file opens this time, error stays 0 and the message carries no system reason.
    if (FILE* f = std::fopen(s->inputFile.c_str(), "r")) std::fclose(f);
    else error = errno;
    OsmLogFileError(*s, 533, s->inputFile, error);
    return OSM_E_OPEN;
  }
  if (rc != 0) {
    OsmLog(*s, 534, s->inputFile.c_str());
    return OSM_E_CONFIG_READ;
  }
  // This check needs a file that the reader has accepted, and it must come before the definitions
  // are built, where a bad number would already be a plain 0.
  const int32_t numbers = CheckNumberOptions(*s);
  if (numbers != 0) return numbers;
  if (config->getQueryDefinitions(&s->definitions) != 0 || s->definitions == nullptr ||
      s->definitions->count() == 0) {
    OsmLog(*s, 535);
    return OSM_E_GENERAL;
  }
  return 0;
}

// Prepares one of two targets: the output file when update is off, or else a log-in and the
// container objects under which the servers are created. What it opens stays in s, also on
// failure, and Cleanup releases it.
int32_t LoginAndPrepare(OsmSettings* s) {
  if (!s->update) {
    s->out = std::fopen(s->outputFile.c_str(), "w");
    if (s->out == nullptr) {
      OsmLogFileError(*s, 531, s->outputFile, errno);
      return OSM_E_OPEN;
    }
  } else {
    QueryDefinition* first = Definition(*s, 0);
    if (first->update_admin_userid.empty() || first->update_admin_password.empty()) {
      OsmLog(*s, 530);
      return OSM_E_NO_CREDENTIALS;
    }
    OsmConsole(502);
    int32_t rc = Login(s);
    if (rc != 0) return rc;
    OsmConsole(503);
    const std::string root = OsmJoinPath(first->branch_root, "");
    qzadmin_response* r = nullptr;
    // The result is not examined, here or for the branches below, so a container that exists from
    // an earlier run doesn't end this one. The response still has to be freed.
    qzadmin_objectspace_create(s->context, root.c_str(), OBJ_CONTAINER, kOsmSpaceDescription, &r);
    qzadmin_free(r);
    for (const std::string* name : {&first->branch_reverse, &first->branch_forward}) {
      if (name->empty()) continue;
      const std::string path = OsmJoinPath(first->branch_root, *name);
      r = nullptr;
      qzadmin_protobj_create(s->context, path.c_str(), OBJ_CONTAINER, "", &r);
      qzadmin_free(r);
      // The branch container joins the list as if it were a server, so that ServerPaths names it
      // and DiscardObsoleteBranches doesn't delete it as an unknown child of the root. The
      // interval of 0 keeps RunUpdateLoop from querying it. Copies go to the end, so entry 0 stays
      // the first definition.
      auto* copy = new QueryDefinition(*first);
      copy->server_path = path;
      copy->query_interval = 0;
      if (!s->definitions->append(copy)) {
        delete copy;
        OsmLog(*s, 545);
        return OSM_E_NOMEM;
      }
    }
  }
  if (s->logging) {
    s->log = std::fopen(s->logFile.c_str(), "a");
    if (s->log == nullptr) {
      OsmLogFileError(*s, 532, s->logFile, errno);
      return OSM_E_OPEN;
    }
    // The daemon writes this message in RunUpdateLoop instead, after it has left its console.
    if (s->mode != OSM_MODE_START) OsmLog(*s, 504);
  }
  return 0;
}

int32_t RefreshAdminLogin(OsmSettings* s) {
  if (!s->update) return 0;
  Logout(s);
  OsmLog(*s, 507);
  return Login(s);
}

// Visits the definitions that are due, sleeps until the next one is due, and repeats until a
// single pass is done or a stop is requested. A failing definition doesn't hold up the others. The
// result is the last failure seen, and later successes don't clear it.
int32_t RunUpdateLoop(OsmSettings* s) {
  int32_t result = 0;
  s->renewDue = OsmNow() + kOsmRenewSeconds;
  if (s->mode == OSM_MODE_START) {
    OsmLog(*s, 504);
    OsmLog(*s, 505);
  }
  // Runs once, before the first pass, so that obsolete servers are gone before the current ones
  // are mirrored.
  if (s->clean && s->update) result = DiscardObsoleteBranches(s);
  bool stopped = false;
  for (;;) {
    int64_t now = OsmNow();
    if (s->update && now >= s->renewDue) {
      int32_t rc = RefreshAdminLogin(s);
      if (rc != 0) result = rc;
      s->renewDue = now + kOsmRenewSeconds;
    }
    if (s->force) OsmLog(*s, 511);
    // All due times of a pass are reckoned from this one start, so a slow query doesn't shift the
    // schedule and definitions with equal intervals stay together. With t0 = 1000 and an interval
    // of 5 minutes, 1300 is rounded down to the full minute 1260.
    const int64_t t0 = OsmNow();
    bool visitedAll = true;
    for (int i = 0; i < s->definitions->count(); ++i) {
      // A wait of zero seconds only polls, so a stop request is noticed between two definitions as
      // well as inside a walk.
      if (s->event != nullptr && OsmWait(s->event, 0) == KWIN_OK) {
        stopped = true;
        visitedAll = false;
        break;
      }
      QueryDefinition* d = Definition(*s, i);
      // An interval of 0 means never. Such a definition keeps next_due at 0, which the wait
      // calculation below relies on.
      if (d->query_interval == 0 || OsmNow() < d->next_due) continue;
      // A definition that is due but not forced, not enabled or not matched is skipped, yet it
      // still gets its next due time. Otherwise it would stay due and the loop would not sleep.
      if (s->force && d->update_objectspace && Matches(*s, *d)) {
        OsmLog(*s, 512, d->server_path.c_str(), d->junction_path.c_str());
        // Only fills the parameter: at level 1 QueryAndReconcile switches to a list of its own.
        OsmObjectList unused;
        const int64_t started = OsmNow();
        int32_t rc = QueryAndReconcile(s, d, StartDirectory(*d), 1, &unused);
        // Being asked to stop is no failure, so the exit code stays as it was.
        if (rc != 0 && rc != OSM_STOPPED) result = rc;
        LogPassSummary(*s, *d, OsmNow() - started);
      }
      // Whole minutes, in 64-bit time: a long interval must not wrap into the past.
      d->next_due = (t0 + 60 * static_cast<int64_t>(d->query_interval)) / 60 * 60;
    }
    if (s->force && visitedAll) OsmLog(*s, 518);
    if (s->runOnce || stopped) break;
    // The upper limit of one sleep. Even with long intervals, or with nothing scheduled, the loop
    // wakes by then and can renew the log-in.
    int64_t wait = kOsmMaxWaitSeconds;
    now = OsmNow();
    for (int i = 0; i < s->definitions->count(); ++i) {
      const QueryDefinition* d = Definition(*s, i);
      // Zero marks a definition that was never scheduled. Counting it would make the time left 0
      // and turn the loop into a busy one.
      if (d->next_due == 0) continue;
      int64_t left = d->next_due - now;
      if (left < 0) left = 0;
      if (left < wait) wait = left;
    }
    // Anything but a timeout ends the loop, including a wait that fails; going on after a failed
    // wait could spin without sleeping.
    if (s->event != nullptr && OsmWait(s->event, wait) != KWIN_ERR_TIMEOUT) {
      stopped = true;
      break;
    }
    // From the second pass on, due definitions are queried even if -force was not given. Without
    // that option, the daemon's first pass only sets the schedule.
    s->force = 1;
  }
  // Closing the event is the sign that StopDaemon waits for, so it happens only when no more
  // queries will run. The null keeps Cleanup from closing it a second time.
  if (stopped) {
    KwinCloseEvent(s->event);
    s->event = nullptr;
    OsmLog(*s, 506);
  }
  return result;
}

// Signals the daemon through its named event and then waits until that name can no longer be
// opened. It needs no configuration and reports through settings of its own. Success means that
// the event is gone, not merely that the request was sent.
int32_t StopDaemon() {
  OsmSettings console;
  KwinEvent* e = nullptr;
  int32_t result = 0;
  int32_t rc = KwinOpenEvent(kOsmEventName, &e);
  if (rc == KWIN_OK) rc = KwinSetEvent(e);
  KwinCloseEvent(e);
  if (rc == KWIN_ERR_NOT_FOUND) {
    OsmLog(console, 536);
    result = OSM_E_GENERAL;
  } else if (rc != KWIN_OK) {
    OsmLogText(console, "Error: Failed to signal the named event %s", kOsmEventName);
    result = OSM_E_GENERAL;
  } else {
    // The daemon takes the request only from its own user or root, and drops any other
    // unseen: it has stopped only once it lets go of its event.
    const int64_t deadline = OsmNow() + kOsmStopWaitSeconds;
    bool running = true;
    while (running) {
      KwinEvent* probe = nullptr;
      running = KwinOpenEvent(kOsmEventName, &probe) == KWIN_OK;
      KwinCloseEvent(probe);
      // The probe comes before the deadline test, so running is still true here only when time has
      // run out. Between probes the loop pauses for 100 ms.
      if (!running || OsmNow() >= deadline) break;
      const timespec pause{0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (running) {
      OsmLogText(console,
                 "Error: The Gravholt Plug-in for Rimhollow Object Space Manager daemon was asked to stop "
                 "but still runs after %lld seconds (a request from a user other than its own or root "
                 "is dropped); its log tells what it is doing",
                 static_cast<long long>(kOsmStopWaitSeconds));
      result = OSM_E_GENERAL;
    } else {
      OsmLog(console, 506);
    }
  }
  std::fputc('\n', stdout);
  return result;
}

// Releases whatever the run got hold of, in any state: parts that were never opened are null and
// are skipped. The log-out comes first, while the log is still open.
void Cleanup(OsmSettings* s) {
  Logout(s);
  if (s->out != nullptr) std::fclose(s->out);
  if (s->log != nullptr) std::fclose(s->log);
  s->out = nullptr;
  s->log = nullptr;
  if (g_stopSender != nullptr) {
    KwinEvent* sender = g_stopSender;
    // The handler may run at any moment, so the shared pointer is cleared before the sender is
    // closed. In the other order a signal in between would use a closed handle.
    g_stopSender = nullptr;
    KwinCloseEvent(sender);
  }
  if (s->event != nullptr) {
    KwinCloseEvent(s->event);
    s->event = nullptr;
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int32_t OsmMain(int argc, char** argv) {
  // A web server that closes early, or a closed standard output, must not kill the daemon.
  signal(SIGPIPE, SIG_IGN);
  char install[260];
  // The message catalogue's location must be set before ParseCommandLine prints its first message.
  // If the install path is not registered, the locale settings are left as they are.
  if (getregshortpath(install, sizeof install, kOsmInstallKey, "Path") == 0) {
    const std::string base = install;
    qnl_set_nlspath((base + "/nls/msg/%L/%N").c_str());
    qnl_set_dir((base + "/nls").c_str());
    if (qnl_codeset_t* cs = qnl_codeset_open("DOS")) qnl_codeset_set_current(cs);
  }
  OsmSettings s;
  if (const char* limit = std::getenv("QEVOSM_REPLY_SECONDS")) {
    char* end = nullptr;
    const long seconds = std::strtol(limit, &end, 10);
    // Only a whole number from 1 to 86400 replaces the preset. For "30s" the parse stops at the
    // "s", so *end is not the terminator and the value is ignored.
    if (end != limit && *end == '\0' && seconds > 0 && seconds <= 86400) s.replySeconds = static_cast<int32_t>(seconds);
  }
  int32_t parsed = ParseCommandLine(argc, argv, &s);
  if (parsed == OSM_HELP) return 0;
  // Stopping comes before the syntax result is looked at and before any configuration is read, so
  // a damaged definitions file can't prevent it.
  if (s.mode == OSM_MODE_STOP) return StopDaemon();
  if (parsed != 0) return parsed;
  int32_t result = ReadConfiguration(&s);
  // The event comes first, so that a second daemon stops before it logs in or changes
  // anything.
  if (result == 0 && s.mode == OSM_MODE_START) result = CreateTerminationEvent(&s);
  if (result == 0) result = LoginAndPrepare(&s);
  // Comes after the log-in, so that failures up to there still reach the terminal. The process
  // doesn't fork: it only redirects its standard streams.
  if (result == 0 && s.mode == OSM_MODE_START) DetachConsole();
  if (result == 0) result = RunUpdateLoop(&s);
  // Runs after failures too, since each step above may have left something open. The earlier
  // returns need no clean-up, as nothing in s has been opened by then.
  Cleanup(&s);
  return result;
}
