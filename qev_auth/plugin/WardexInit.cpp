// Server initialisation and termination of the plug-in.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/login/AuthorizationService.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/settings/RuleFile.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/url/UrlLocalCodeset.h"
#include "qev_auth/plugin/settings/UserMap.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/WardexSteps.h"
#include "qev_auth/plugin/login/XodaBridge.h"
#include "qev_auth/plugin/vexa/vexatoken.h"

namespace {

// What init has done in this process. A second Wardex_Init (a host that calls it again)
// redoes none of the steps that already succeeded.
struct InitState {
  bool table = false;
  bool osConfig = false;
  bool userMap = false;
  bool rules = false;
  bool vexa = false;
  bool palisar = false;
  bool azn = false;
  bool xoda = false;
  bool caches = false;
  bool done = false;
  // The configuration's xoda_init_parameter list is read-only; when it is empty the module
  // is started (and stopped) once with an empty parameter instead.
  bool xodaEmptyParameter = false;
};
InitState g_init;

bool IsYes(const char* text) { return text != nullptr && strcasecmp(text, "yes") == 0; }

// A file that cannot be opened is named with the system's reason before the step's own
// message, which alone cannot tell a missing file from one the service may not read.
void LogUnopenable(ThreadHandle* log, const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  LogMessage(log, 212, path, std::strerror(errno));
}

// Copies the logging settings of the Global section into the global context.
void TakeLogSettings(ThreadHandle* log) {
  ThreadHandle* global = GlobalThreadHandle();
  WardexOSCfgCls& os = GlobalOSConfig();
  global->traceLetters = os.getStringValue(log, "logging_flags", "", nullptr, 0);
  global->traceLevel = os.getLongValue(log, "logging_level", "");
  global->traceFile = os.getStringValue(log, "logging_file", "", nullptr, 0);
}

void FreeUnknownKeys(ThreadHandle* th) {
  for (int i = 0; i < th->unknownKeys.count(); ++i) std::free(th->unknownKeys.get(i));
  th->unknownKeys.clear();
}

void Exit(ThreadHandle* log) {
  LogMessage(log, 86);
  LogMessage(log, 1);
}

// Runs every step on a context that carries the host handle of this call, so that the
// lines reach the host's logs, while the global context (which keeps no host handle: the
// handle is good only while this call runs) receives the logging settings.
int32_t RunInit(void* hostHandle, ThreadHandle* log) {
  WardexCfg& cfg = GlobalWardexCfg();
  WardexOSCfgCls& os = GlobalOSConfig();

  LogMessage(log, 1);
  LogMessage(log, 87);
  LogMessage(log, 88);

  if (!cfg.isLoaded()) {
    // The path is read whole: a path cut short would open another file than the one named.
    const char* initString = GetVariable(log, "INIT_STRING");
    std::string path = initString ? initString : "";
    int rc = cfg.readConfigFile(log, path.c_str());
    if (rc != 0 || log->unknownKeys.count() != 0) {
      if (log->unknownKeys.count() != 0)
        LogMessage(log, 92, path.c_str(), static_cast<const char*>(log->unknownKeys.get(0)));
      FreeUnknownKeys(log);
      LogUnopenable(log, path.c_str());
      LogMessage(log, 93, path.c_str());
      // A base configuration that failed must be read again by the next attempt.
      cfg.loaded = 0;
      Exit(log);
      return StatusServerError;
    }
  }
  SetMaxPostDataSize(cfg.Max_Post_Data_Size);

  if (!g_init.osConfig) {
    const char* file = cfg.ObjectSpace_File ? cfg.ObjectSpace_File : "";
    if (os.readConfigFile(log, file) != 0) {
      LogUnopenable(log, file);
      LogMessage(log, 94, file);
      Exit(log);
      return StatusServerError;
    }
    g_init.osConfig = true;
  }
  if (!g_init.userMap) {
    const char* file = cfg.UserMap_File ? cfg.UserMap_File : "";
    if (GlobalUserMap().readFile(log, file) != 0) {
      LogUnopenable(log, file);
      LogMessage(log, 95, file);
      Exit(log);
      return StatusServerError;
    }
    g_init.userMap = true;
  }
  if (!g_init.rules) {
    if (ReadRuleFile(log) != 0) {
      const char* rules = GetVariable(log, "RULE_FILE_PATH");
      LogMessage(log, 96, rules ? rules : "");
      Exit(log);
      return StatusServerError;
    }
    g_init.rules = true;
  }

  TakeLogSettings(log);
  LogMessage(log, 97);

  WardexStepHooks& hooks = StepHooks();
  if (IsYes(cfg.VEXA_Cookie_Enabled) && !g_init.vexa) {
    int32_t rc = hooks.initVexaCookies(log, cfg.VEXA_Cookie_Keyfile, cfg.VEXA_Cookie_Keyfile_Password);
    if (rc != 0) {
      LogUnopenable(log, cfg.VEXA_Cookie_Keyfile);
      LogMessage(log, 98, vexa_get_message(rc));
      Exit(log);
      return StatusServerError;
    }
    g_init.vexa = true;
    LogMessage(log, 99);
  }
  if (IsYes(cfg.Palisar_Cookie_Enabled) && !g_init.palisar) {
    int32_t rc = hooks.initPalisarCookies(log, cfg.Palisar_Cookie_Keylabel, cfg.Palisar_Cookie_Keyfile);
    if (rc != 0) {
      LogUnopenable(log, cfg.Palisar_Cookie_Keyfile);
      LogMessage(log, 184, cfg.Palisar_Cookie_Keyfile ? cfg.Palisar_Cookie_Keyfile : "",
                 static_cast<int>(rc));
      Exit(log);
      return StatusServerError;
    }
    g_init.palisar = true;
    LogMessage(log, 185);
  }

  if (cfg.AuthMethod != nullptr && strcasecmp(cfg.AuthMethod, "Tessaly") == 0 && !g_init.azn) {
    int32_t status = StatusOk;
    InitAuthorizationService(log, &status);
    LogMessage(log, 100, MessageText(status == StatusOk ? 170 : 171));
    if (status != StatusOk) {
      LogUnopenable(log, cfg.Tessaly_SSL_File);
      Exit(log);
      return status;
    }
    g_init.azn = true;
  }

  if (IsYes(os.getStringValue(log, "xoda_loaded", "", nullptr, 0)) && !g_init.xoda) {
    const PtrList* list = os.getListValue(log, "xoda_init_parameter", "");
    g_init.xodaEmptyParameter = list == nullptr || list->count() == 0;
    int count = g_init.xodaEmptyParameter ? 1 : list->count();
    for (int i = 0; i < count; ++i) {
      const char* entry = g_init.xodaEmptyParameter ? "" : static_cast<const char*>(list->get(i));
      uint32_t rc = InitXodaModule(log, entry ? entry : "");
      if (rc != 0) {
        LogMessage(log, 204, entry ? entry : "", static_cast<unsigned long>(rc));
        Exit(log);
        return StatusServerError;
      }
    }
    g_init.xoda = true;
    LogMessage(log, 205);
  }

  if (!g_init.caches) {
    uint32_t sessions = static_cast<uint32_t>(os.getIntValue(log, "form_ssl_sessions", ""));
    uint32_t users = static_cast<uint32_t>(os.getIntValue(log, "user_cache_size", ""));
    if (InitSessionCaches(log, sessions, users) != 0) {
      Exit(log);
      return StatusServerError;
    }
    g_init.caches = true;
  }

  InitLocalCodeset();
  LogMessage(log, 86);
  LogMessage(log, 101);
  LogMessage(log, 1);
  (void)hostHandle;
  return StatusOk;
}

}  // namespace

bool WardexInitialised() { return g_init.done; }

void ResetWardexInitState() {
  g_init = InitState{};
  GlobalWardexCfg().loaded = 0;
}

extern "C" void Wardex_Init(void* hostHandle, uint32_t* major, uint32_t* minor, int32_t* status) {
  (void)major;
  (void)minor;
  *status = StatusOk;
  if (!g_init.table) {
    ThreadHandle scratch;
    scratch.hostHandle = hostHandle;
    const char* text = GetVariable(&scratch, "MAXACTIVETHREADS");
    int32_t threads = 0;
    if (text != nullptr) {
      char* end = nullptr;
      long value = std::strtol(text, &end, 10);
      if (end != text && value > 0 && value < 1000000) threads = static_cast<int32_t>(value);
    }
    if (CreateThreadTable(hostHandle, threads) != 0) {
      *status = StatusServerError;
      return;
    }
    g_init.table = true;
  }
  ThreadHandle* log = new ThreadHandle;
  log->hostHandle = hostHandle;
  // The host keeps back ends from setting the cookies that carry a login or a token.
  SetVariable(log, "PLUGIN_COOKIES", kOwnCookieNames, 0);
  *status = RunInit(hostHandle, log);
  FreeUnknownKeys(log);
  delete log;
  if (*status == StatusOk) g_init.done = true;
}

extern "C" void Wardex_Term(void* hostHandle, int32_t* status) {
  ThreadHandle* log = new ThreadHandle;
  log->hostHandle = hostHandle;
  LogMessageAs(log, 1, 'I', 1);
  LogMessage(log, 147);
  WardexCfg& cfg = GlobalWardexCfg();
  if (g_init.xoda) {
    LogMessage(log, 209);
    const PtrList* list = GlobalOSConfig().getListValue(log, "xoda_init_parameter", "");
    int count = g_init.xodaEmptyParameter ? 1 : (list ? list->count() : 0);
    for (int i = 0; i < count; ++i) {
      const char* entry = g_init.xodaEmptyParameter ? "" : static_cast<const char*>(list->get(i));
      ShutdownXodaModule(log, entry ? entry : "");
    }
  }
  LogMessage(log, 150);
  if (cfg.AuthMethod != nullptr && strcasecmp(cfg.AuthMethod, "Tessaly") == 0 && g_init.azn)
    ShutdownAuthorizationService();
  LogMessage(log, 151);
  LogMessage(log, 1);
  delete log;
  // No pause: the host calls this once it serves no request any more, so that nothing is
  // left to finish with the services, and a stop takes no longer than the stop itself.
  *status = StatusOk;
}
