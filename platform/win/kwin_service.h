// Services, as the service control manager would run them.
//
// A service is the registry key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>
// with "ImagePath" (its command line: words split at blanks, double quotes group a word) and
// "DisplayName". The real backend starts the program detached (own session and process group,
// standard streams on /dev/null, working folder "/"), records it in "<registry file>.state/"
// and stops it with SIGTERM to its process group, then SIGKILL after a time-out. Service names
// compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win/kwin_status.h"

enum KwinServiceState : int32_t {
    KWIN_SERVICE_STOPPED = 1,
    KWIN_SERVICE_START_PENDING = 2,
    KWIN_SERVICE_STOP_PENDING = 3,
    KWIN_SERVICE_RUNNING = 4,
};

const char* KwinServiceStateName(KwinServiceState s);
std::string KwinServiceKey(const std::string& name);

class KwinServiceBackend {
public:
    virtual ~KwinServiceBackend() = default;
    virtual int32_t Query(const std::string& name, KwinServiceState* state) = 0;
    // Does not return before the program runs (or failed to start).
    virtual int32_t Start(const std::string& name) = 0;
    // Does not return before the program has ended.
    virtual int32_t Stop(const std::string& name) = 0;
};

// Runs the registry-described programs.
class KwinCommandServiceBackend : public KwinServiceBackend {
public:
    explicit KwinCommandServiceBackend(uint32_t stopTimeoutMs = 10000) : stopTimeoutMs_(stopTimeoutMs) {}
    // KWIN_ERR_SERVICE_DOES_NOT_EXIST when the key is missing.
    int32_t Query(const std::string& name, KwinServiceState* state) override;
    // KWIN_ERR_SERVICE_ALREADY_RUNNING unless stopped; KWIN_ERR_SERVICE_CANNOT_START when
    // "ImagePath" is missing or malformed or the program cannot be run.
    int32_t Start(const std::string& name) override;
    // KWIN_ERR_SERVICE_NOT_ACTIVE when it is not running; KWIN_ERR_TIMEOUT when even SIGKILL
    // did not end it in time.
    int32_t Stop(const std::string& name) override;

private:
    uint32_t stopTimeoutMs_;
};

// A backend for tests of the callers: states in memory, a journal of calls, injected
// failures, and pending states that last a given number of queries.
class KwinRecordingServiceBackend : public KwinServiceBackend {
public:
    void Add(const std::string& name, KwinServiceState state);
    void FailNext(const std::string& operation, int32_t status);  // "query", "start" or "stop"
    void SetPendingQueries(int n) { pendingQueries_ = n; }
    const std::vector<std::string>& Journal() const { return journal_; }

    int32_t Query(const std::string& name, KwinServiceState* state) override;
    int32_t Start(const std::string& name) override;
    int32_t Stop(const std::string& name) override;

private:
    struct Entry {
        KwinServiceState state = KWIN_SERVICE_STOPPED;
        int pendingLeft = 0;
    };
    Entry* Find(const std::string& name);
    bool TakeFailure(const std::string& op, int32_t* status);
    std::map<std::string, Entry> services_;
    std::map<std::string, int32_t> failures_;
    std::vector<std::string> journal_;
    int pendingQueries_ = 0;
};

// nullptr restores the command backend. The backend must outlive its use.
void KwinSetServiceBackend(KwinServiceBackend* backend);

int32_t KwinQueryService(const char* name, KwinServiceState* state);
// Waits until the service says it serves (one byte on descriptor KWIN_READY_FD), or fails
// with KWIN_ERR_SERVICE_CANNOT_START when it ends first.
int32_t KwinStartService(const char* name);
// After a start that failed because the program ended: its exit code (128 + signal for a
// signal); -1 otherwise. Per thread.
int KwinLastStartExitStatus();
int32_t KwinStopService(const char* name);
// Polls until the service is in `target`: KWIN_OK, KWIN_ERR_TIMEOUT, or the query's error.
int32_t KwinWaitServiceState(const char* name, KwinServiceState target, uint32_t timeoutMs);

// For the program of a service that was started otherwise than by KwinStartService (by hand,
// by the system's service manager): records this process as the running service, so that
// the record names the live process however it was started. Leaves a record of another live
// process alone (KWIN_ERR_SERVICE_ALREADY_RUNNING). KWIN_ERR_SERVICE_DOES_NOT_EXIST when the
// registry describes no such service.
int32_t KwinRecordServiceSelf(const char* name);
// At the program's end: removes the record if it still names this process.
void KwinForgetServiceSelf(const char* name);

// Splits a command line into words; false for an unterminated quote or no words.
bool KwinSplitCommandLine(const std::string& line, std::vector<std::string>* words);
