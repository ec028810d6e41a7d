/*
 * Starts, stops and reports on services that are ordinary programs, named by the ImagePath value
 * of their registry key. The public calls go to g_backend, which is the command backend unless
 * another is set; the recording backend only keeps states in memory and a journal of calls. The
 * command backend holds one small record file per service beside the registry file, and StateOf
 * checks it against the live process, so a record left by a dead one counts as stopped. Start and
 * Stop work under a lock per service, while Query and the calls a service makes about itself take
 * none.
 */
#include "platform/win/kwin_service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/kwin_registry.h"
#include "platform/win/kwin_text.h"
#include "platform/win/kwin_thread.h"

namespace {

constexpr uint32_t kPollMs = 20;
// SIGKILL cannot be caught, but the process may still need time to go, so this second wait has a
// limit too.
constexpr uint32_t kKillWaitMs = 5000;

// Used for record file names and for the recording backend's lookups, so that Spooler and spooler
// are one service.
std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = kwin::AsciiLower(c);
    }
    return out;
}

// The file name of a service's record: lower case, every byte but [a-z0-9._-] as %XX, so no
// name can reach outside the state folder.
std::string RecordBase(const std::string& name) {
    std::string out;
    for (char c : Lower(name)) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A dot is escaped only in first place: ".." becomes "%2E.", and "/" becomes "%2F".
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-' ||
            (u == '.' && !out.empty())) {
            out.push_back(c);
        } else {
            // Room for %, two digits and the NUL. The byte has to be unsigned, or one above 127
            // could be negative and print as more digits.
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", u);
            out += esc;
        }
    }
    // Callers add .pid for the record or .lock for the lock file. The folder goes with the
    // registry file, so each registry file has service records of its own.
    return KwinRegistryPath() + ".state/" + out;
}

// The kernel's start time of a process tells a live process from a later one with the same pid.
bool ProcessStartTime(pid_t pid, unsigned long long* start, bool* zombie) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (kwin::ReadWholeFile(path, &text) != KWIN_OK) {
        return false;
    }
    // The command name stands in parentheses and may itself hold blanks or a ")", so the fields
    // are counted from the last one.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) {
        return false;
    }
    // After the command name: field 3 is the state, field 22 the start time.
    const char* p = text.c_str() + paren + 2;
    *zombie = (*p == 'Z' || *p == 'X');
    // Each blank passed moves on one field, so after 19 of them p stands on the first character of
    // field 22.
    int field = 3;
    while (*p != '\0' && field < 22) {
        if (*p == ' ') {
            ++field;
        }
        ++p;
    }
    if (field != 22) {
        return false;
    }
    *start = strtoull(p, nullptr, 10);
    return true;
}

// A zombie counts as dead: its program has ended even though the pid is still taken. The start
// time must match as well, or a new process that got the old pid would pass for the service.
bool Alive(pid_t pid, unsigned long long start) {
    if (pid <= 0) {
        return false;
    }
    unsigned long long now = 0;
    bool zombie = false;
    return ProcessStartTime(pid, &now, &zombie) && !zombie && now == start;
}

// Signal 0 sends nothing and only tests that the process exists; EPERM means that it does but
// belongs to another user. The check for pid > 0 matters because kill takes 0 and negative numbers
// as process groups.
bool ActorAlive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Stored as one line in this order, for example "running 1234 56789 0". While the state is
// "starting" pid and start are 0, because no process is known yet; actor is 0 once the service
// runs.
struct Record {
    std::string state;  // "starting", "running" or "stopping"
    pid_t pid = 0;
    unsigned long long start = 0;
    pid_t actor = 0;  // the process starting or stopping it
};

// A missing record and one that does not parse both give false, which callers treat as no record.
// *r is filled only when all four fields were read.
bool ReadRecord(const std::string& name, Record* r) {
    std::string text;
    if (kwin::ReadWholeFile(RecordBase(name) + ".pid", &text) != KWIN_OK) {
        return false;
    }
    char state[16] = {0};
    int pid = 0;
    int actor = 0;
    unsigned long long start = 0;
    // The width 15 leaves room for the NUL in state[16].
    if (sscanf(text.c_str(), "%15s %d %llu %d", state, &pid, &start, &actor) != 4) {
        return false;
    }
    r->state = state;
    r->pid = pid;
    r->start = start;
    r->actor = actor;
    return true;
}

// The field order must match the sscanf in ReadRecord. The file is replaced whole, so Query can
// read it without the lock.
int32_t WriteRecord(const std::string& name, const Record& r) {
    char line[128];
    snprintf(line, sizeof line, "%s %d %llu %d\n", r.state.c_str(), static_cast<int>(r.pid), r.start,
             static_cast<int>(r.actor));
    return kwin::WriteFileAtomic(RecordBase(name) + ".pid", line, 0644);
}

void RemoveRecord(const std::string& name) {
    unlink((RecordBase(name) + ".pid").c_str());
}

// Works out the state from the record and from who is still alive. "starting" depends on the
// starter alone, and a starter that died leaves the service stopped. "stopping" with a dead
// stopper but a live service is running again, so an interrupted stop does not leave it pending
// for good.
KwinServiceState StateOf(const Record& r) {
    if (r.state == "starting") {
        return ActorAlive(r.actor) ? KWIN_SERVICE_START_PENDING : KWIN_SERVICE_STOPPED;
    }
    if (!Alive(r.pid, r.start)) {
        return KWIN_SERVICE_STOPPED;
    }
    if (r.state == "stopping" && ActorAlive(r.actor)) {
        return KWIN_SERVICE_STOP_PENDING;
    }
    return KWIN_SERVICE_RUNNING;
}

// Holds an exclusive lock on one service for the object's lifetime, waiting for it as long as
// needed. The constructor cannot return an error, so callers must check Held(). Only the last
// folder of the path is created; the registry file's own folder must exist.
class ServiceLock {
public:
    explicit ServiceLock(const std::string& name) {
        const std::string dir = KwinRegistryPath() + ".state";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return;
        }
        fd_ = open((RecordBase(name) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Only an interrupting signal repeats the wait; any other error sets fd_ to -1, which ends
        // the loop and makes Held() false.
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~ServiceLock() {
        if (fd_ >= 0) {
            // Closing the descriptor releases the flock. The lock file stays, so later callers
            // lock the same one.
            close(fd_);
        }
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A service exists when its registry key does. An empty name is refused first, because its path
// would shrink to the Services key itself and could be found.
int32_t CheckExists(const std::string& name) {
    if (name.empty()) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    int32_t rc = KwinRegKeyExists(KwinServiceKey(name).c_str());
    return rc == KWIN_ERR_NOT_FOUND ? KWIN_ERR_SERVICE_DOES_NOT_EXIST : rc;
}

// How long a service that never says it is ready is waited for before it counts as running.
const int kReadyWaitMs = 30000;

// Start sets this only after trying to launch the program and failing. A success, or a refusal
// before the launch, leaves the older value.
thread_local int g_lastExitStatus = -1;

// Starts the program in a grandchild, so that it belongs to no process of ours and init reaps
// it. The service finds the write end of a pipe as descriptor KWIN_READY_FD and writes one
// byte there once it serves; until then the middle process waits for that byte or for the
// service's end. Returns its pid, or 0 with *execErr set when it could not be run, or with
// *exited set (and *exitStatus, as waitpid gives it) when it ended before it was ready.
pid_t SpawnDetached(const std::vector<std::string>& words, int* execErr, bool* exited, int* exitStatus) {
    *exited = false;
    *exitStatus = 0;
    // The environment and argument arrays are built before the fork, since allocating memory in
    // the child of a threaded process can hang on a lock another thread held. A KWIN_READY_FD
    // inherited by a caller that is itself a service is left out, so the program sees one entry.
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "KWIN_READY_FD=", 14) != 0) envStore.push_back(*e);
    }
    envStore.push_back("KWIN_READY_FD=4");
    std::vector<char*> envp;
    // The pointers lead into envStore, so it must be complete by now: another push_back could move
    // the strings.
    for (auto& e : envStore) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> store = words;
    std::vector<char*> argv;
    for (auto& s : store) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pidPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int readyPipe[2] = {-1, -1};
    *execErr = EIO;
    // The calls stop at the first failure, and the descriptors start at -1, so the loop below
    // closes just those that were opened.
    if (nullFd < 0 || pipe2(pidPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(readyPipe, O_CLOEXEC) != 0) {
        for (int fd : {nullFd, pidPipe[0], pidPipe[1], errPipe[0], errPipe[1], readyPipe[0], readyPipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return 0;
    }
    // Three processes take part: the caller, a middle one and the service. The middle one reports
    // on pidPipe. errPipe carries errno if exec fails and closes by itself when exec succeeds,
    // because its write end is close-on-exec.
    const pid_t first = fork();
    if (first == 0) {
        setsid();
        const pid_t second = fork();
        if (second == 0) {
            // The service leads a process group whose id is its own pid, which is what lets Stop
            // signal the group with -pid.
            setpgid(0, 0);
            // Ignored signals and the signal mask survive exec, so without this reset a caller
            // that ignores or blocks SIGTERM would start a service that does too.
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
                sigaction(sig, &sa, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // Only the error pipe survives, as fd 3 until exec: a descriptor of the caller's left
            // open in a daemon would hold a pipe or a lock of the caller for the daemon's life.
            // errPipe[1] was opened after four other descriptors, so it is at least 4 and the
            // stdio copies below cannot clobber it.
            int errFd = errPipe[1];
            // The readiness pipe was opened after errPipe, so it lies above 4 as well.
            if (dup2(nullFd, 0) >= 0 && dup2(nullFd, 1) >= 0 && dup2(nullFd, 2) >= 0 &&
                dup3(errFd, 3, O_CLOEXEC) == 3 && dup2(readyPipe[1], 4) == 4) {
                errFd = 3;
                // Moving to "/" keeps the daemon from holding the caller's folder in use. It also
                // means that an ImagePath with a relative path is resolved from the root.
                if (close_range(5, ~0U, 0) == 0 && chdir("/") == 0) {
                    execvpe(argv[0], argv.data(), envp.data());
                }
            }
            // Reached only when one of the steps above failed. The error goes to descriptor 3 if
            // the move there was made, otherwise to the pipe's first number.
            int err = errno;
            ssize_t ignored = write(errFd, &err, sizeof err);
            (void)ignored;
            _exit(127);
        }
        // The middle process must give up its own write end, or the read below would not see end
        // of file when the service dies.
        close(readyPipe[1]);
        int sent[2] = {static_cast<int>(second), 0};  // pid; 0 ready, else 1 + wait status
        if (second > 0) {
            pollfd p = {readyPipe[0], POLLIN, 0};
            int pr;
            do pr = poll(&p, 1, kReadyWaitMs);
            while (pr < 0 && errno == EINTR);
            char b = 0;
            // Running out of time gives n the same value as a byte received, so a service that
            // stays silent for kReadyWaitMs is reported as started.
            ssize_t n = pr > 0 ? read(readyPipe[0], &b, 1) : 1;
            if (n == 0) {
                // Every write end is gone: the service ended without being ready.
                int st = 0;
                while (waitpid(second, &st, 0) < 0 && errno == EINTR) {
                }
                // The added 1 keeps a clean exit, whose wait status is 0, apart from "ready". Exit
                // code 3 is wait status 768 on Linux, so 769 is sent and the caller takes the 1
                // off again.
                sent[1] = 1 + st;
            }
        }
        ssize_t ignored = write(pidPipe[1], sent, sizeof sent);
        (void)ignored;
        _exit(second > 0 ? 0 : 1);
    }
    // The caller's copies of the write ends must be closed before it waits and reads. With
    // readyPipe[1] open the middle process could miss the service's end, and with the other two
    // open the reads below could block forever.
    close(nullFd);
    close(pidPipe[1]);
    close(errPipe[1]);
    close(readyPipe[0]);
    close(readyPipe[1]);
    int status = 0;
    if (first > 0) {
        // Reaps the middle process, so no zombie is left. That process ends once the service is
        // ready, has ended or has used up its time, so a start can block here for about
        // kReadyWaitMs.
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int result[2] = {0, 0};
    ssize_t got;
    do {
        got = read(pidPipe[0], result, sizeof result);
    } while (got < 0 && errno == EINTR);
    const int child = result[0];
    close(pidPipe[0]);
    int err = 0;
    ssize_t gotErr;
    do {
        // After a successful exec this reads 0 bytes, since exec closed the write end; a full int
        // is the errno of a failed step.
        gotErr = read(errPipe[0], &err, sizeof err);
    } while (gotErr < 0 && errno == EINTR);
    close(errPipe[0]);
    // Covers a failed first fork, where nothing was written, and a failed second one, where the
    // pid sent is -1. *execErr then still holds EIO.
    if (first <= 0 || got != static_cast<ssize_t>(sizeof result) || child <= 0) {
        return 0;
    }
    // This test must come before the one for an early end: a failed exec also ends the child, with
    // code 127, and would otherwise look like a program that ran and quit.
    if (gotErr == static_cast<ssize_t>(sizeof err)) {
        *execErr = err;
        return 0;
    }
    if (result[1] != 0) {
        *exited = true;
        *exitStatus = result[1] - 1;
        return 0;
    }
    return child;
}

KwinCommandServiceBackend g_commandBackend;
// Never null, because KwinSetServiceBackend puts the command backend in place of a null pointer;
// the calls below rely on that.
KwinServiceBackend* g_backend = &g_commandBackend;

}  // namespace

const char* KwinServiceStateName(KwinServiceState s) {
    switch (s) {
    case KWIN_SERVICE_STOPPED:
        return "stopped";
    case KWIN_SERVICE_START_PENDING:
        return "start-pending";
    case KWIN_SERVICE_STOP_PENDING:
        return "stop-pending";
    case KWIN_SERVICE_RUNNING:
        return "running";
    }
    return "unknown";
}

std::string KwinServiceKey(const std::string& name) {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// Quotes switch blank splitting off and on and are themselves dropped, so a" "b is the one word a
// b. A backslash is an ordinary character, and there is no way to write a literal quote. An
// unclosed quote, a line without words or an empty first word gives false.
bool KwinSplitCommandLine(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone begins a word, so "" yields an empty argument instead of vanishing.
            inWord = true;
        } else if (!quoted && kwin::IsBlank(c)) {
            if (inWord) {
                words->push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (quoted) {
        words->clear();
        return false;
    }
    if (inWord) {
        words->push_back(word);
    }
    return !words->empty() && !(*words)[0].empty();
}

// Takes no lock, because Start holds it until the program is ready; waiting for it would hide the
// pending state from callers. A stale record is reported as stopped but not removed.
int32_t KwinCommandServiceBackend::Query(const std::string& name, KwinServiceState* state) {
    int32_t rc = CheckExists(name);
    if (rc != KWIN_OK) {
        return rc;
    }
    Record r;
    *state = ReadRecord(name, &r) ? StateOf(r) : KWIN_SERVICE_STOPPED;
    return KWIN_OK;
}

int32_t KwinCommandServiceBackend::Start(const std::string& name) {
    int32_t rc = CheckExists(name);
    if (rc != KWIN_OK) {
        return rc;
    }
    std::string image;
    std::vector<std::string> words;
    // Any failure to get the value, an unreadable registry included, is reported as a service that
    // cannot start.
    if (KwinRegGetString(KwinServiceKey(name).c_str(), "ImagePath", &image) != KWIN_OK ||
        !KwinSplitCommandLine(image, &words)) {
        return KWIN_ERR_SERVICE_CANNOT_START;
    }
    ServiceLock lock(name);
    if (!lock.Held()) {
        return KWIN_ERR_IO;
    }
    Record r;
    // Checked under the lock, so two starters cannot both find the service stopped. The second
    // waits for the first to finish and then sees its result.
    if (ReadRecord(name, &r) && StateOf(r) != KWIN_SERVICE_STOPPED) {
        return KWIN_ERR_SERVICE_ALREADY_RUNNING;
    }
    // Written before the launch so that Query shows start-pending meanwhile. Our pid as actor lets
    // others discount the record if we die before finishing.
    r = Record{"starting", 0, 0, getpid()};
    if (WriteRecord(name, r) != KWIN_OK) {
        return KWIN_ERR_IO;
    }
    int execErr = 0;
    bool exited = false;
    int exitStatus = 0;
    const pid_t pid = SpawnDetached(words, &execErr, &exited, &exitStatus);
    unsigned long long start = 0;
    bool zombie = false;
    if (pid <= 0) {
        // Could not be run, or ended before it served: either way it did not start.
        RemoveRecord(name);
        // Follows the shell's convention: exit code 3 gives 3, death by signal 15 gives 128 + 15 =
        // 143. It is -1 when the program never ran.
        g_lastExitStatus = exited ? (WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 128 + WTERMSIG(exitStatus)) : -1;
        return KWIN_ERR_SERVICE_CANNOT_START;
    }
    // The process may have ended since it was reported ready. Without its start time the record
    // could not be matched to it later.
    if (!ProcessStartTime(pid, &start, &zombie) || zombie) {
        RemoveRecord(name);
        g_lastExitStatus = -1;
        return KWIN_ERR_SERVICE_CANNOT_START;
    }
    r = Record{"running", pid, start, 0};
    return WriteRecord(name, r);
}

// Asks with SIGTERM, waits up to stopTimeoutMs_, then uses SIGKILL and waits up to kKillWaitMs.
// The service's lock is held throughout, so a start of the same service waits until the stop is
// over.
int32_t KwinCommandServiceBackend::Stop(const std::string& name) {
    int32_t rc = CheckExists(name);
    if (rc != KWIN_OK) {
        return rc;
    }
    ServiceLock lock(name);
    if (!lock.Held()) {
        return KWIN_ERR_IO;
    }
    Record r;
    // A starter keeps the lock while it works, so a "starting" record seen here under the lock was
    // left by one that is gone. Such leftovers are removed.
    if (!ReadRecord(name, &r) || r.state == "starting" || !Alive(r.pid, r.start)) {
        RemoveRecord(name);
        return KWIN_ERR_SERVICE_NOT_ACTIVE;
    }
    // r itself stays unchanged, so the running record can be put back if the process will not die.
    Record stopping = r;
    stopping.state = "stopping";
    stopping.actor = getpid();
    WriteRecord(name, stopping);
    // The whole process group goes, so helpers the service started do not linger.
    if (kill(-r.pid, SIGTERM) != 0) {
        // Used when no group has that id, as for a program that recorded itself without leading a
        // group.
        kill(r.pid, SIGTERM);
    }
    // Alive also compares the start time, so the wait ends even if the pid has been given to a new
    // process.
    for (uint32_t waited = 0; waited < stopTimeoutMs_ && Alive(r.pid, r.start); waited += kPollMs) {
        KwinSleep(kPollMs);
    }
    if (Alive(r.pid, r.start)) {
        if (kill(-r.pid, SIGKILL) != 0) {
            kill(r.pid, SIGKILL);
        }
        for (uint32_t waited = 0; waited < kKillWaitMs && Alive(r.pid, r.start); waited += kPollMs) {
            KwinSleep(kPollMs);
        }
    }
    if (Alive(r.pid, r.start)) {
        // The process outlived even SIGKILL for the whole wait, so it is recorded as running again
        // and a later Stop can retry.
        WriteRecord(name, r);
        return KWIN_ERR_TIMEOUT;
    }
    RemoveRecord(name);
    return KWIN_OK;
}

// No lock here: a starter holds the service's lock until the program says it is ready, and
// it writes the same record afterwards; the record is replaced in one rename.
int32_t KwinRecordServiceSelf(const char* name) {
    // A null name becomes empty, which CheckExists refuses as an invalid parameter.
    const std::string n = name != nullptr ? name : "";
    int32_t rc = CheckExists(n);
    if (rc != KWIN_OK) {
        return rc;
    }
    const pid_t self = getpid();
    Record r;
    // Only another live process blocks the call. A "starting" record is passed over because its
    // starter may be waiting for this very process, and our own earlier record is simply written
    // again.
    if (ReadRecord(n, &r) && r.state != "starting" && r.pid != self && Alive(r.pid, r.start)) {
        return KWIN_ERR_SERVICE_ALREADY_RUNNING;
    }
    unsigned long long start = 0;
    bool zombie = false;
    if (!ProcessStartTime(self, &start, &zombie)) {
        return KWIN_ERR_IO;
    }
    // The folder may not exist yet when the program was run by hand, with no Start before it.
    const std::string dir = KwinRegistryPath() + ".state";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return KWIN_ERR_IO;
    }
    return WriteRecord(n, Record{"running", self, start, 0});
}

void KwinForgetServiceSelf(const char* name) {
    const std::string n = name != nullptr ? name : "";
    Record r;
    // The pid is compared so that a process on its way out does not delete the record of another
    // that has taken over the service.
    if (CheckExists(n) == KWIN_OK && ReadRecord(n, &r) && r.pid == getpid()) {
        RemoveRecord(n);
    }
}

KwinRecordingServiceBackend::Entry* KwinRecordingServiceBackend::Find(const std::string& name) {
    auto it = services_.find(Lower(name));
    return it == services_.end() ? nullptr : &it->second;
}

// Replaces an entry of the same name. With no queries left to count, a pending state added here
// stays until Start, Stop or Add changes it.
void KwinRecordingServiceBackend::Add(const std::string& name, KwinServiceState state) {
    services_[Lower(name)] = Entry{state, 0};
}

// The failure is used once, by the next "query", "start" or "stop" on any service; setting it
// again before then replaces it.
void KwinRecordingServiceBackend::FailNext(const std::string& operation, int32_t status) {
    failures_[operation] = status;
}

bool KwinRecordingServiceBackend::TakeFailure(const std::string& op, int32_t* status) {
    auto it = failures_.find(op);
    if (it == failures_.end()) {
        return false;
    }
    *status = it->second;
    failures_.erase(it);
    return true;
}

int32_t KwinRecordingServiceBackend::Query(const std::string& name, KwinServiceState* state) {
    // Journaled before the failure check, so refused calls show up in the journal as well.
    journal_.push_back("query " + name);
    int32_t rc = 0;
    if (TakeFailure("query", &rc)) {
        return rc;
    }
    Entry* e = Find(name);
    if (e == nullptr) {
        return KWIN_ERR_SERVICE_DOES_NOT_EXIST;
    }
    // Each query moves a pending service one step. With 2 left, the first query still reports
    // pending and the second reports the final state.
    if (e->pendingLeft > 0 && --e->pendingLeft == 0) {
        e->state = e->state == KWIN_SERVICE_START_PENDING ? KWIN_SERVICE_RUNNING : KWIN_SERVICE_STOPPED;
    }
    *state = e->state;
    return KWIN_OK;
}

int32_t KwinRecordingServiceBackend::Start(const std::string& name) {
    journal_.push_back("start " + name);
    int32_t rc = 0;
    if (TakeFailure("start", &rc)) {
        return rc;
    }
    Entry* e = Find(name);
    if (e == nullptr) {
        return KWIN_ERR_SERVICE_DOES_NOT_EXIST;
    }
    // Any state but stopped is refused, so a service still stopping also counts as already
    // running.
    if (e->state != KWIN_SERVICE_STOPPED) {
        return KWIN_ERR_SERVICE_ALREADY_RUNNING;
    }
    // With pendingQueries_ at 0 the start completes at once and no pending state is seen.
    e->pendingLeft = pendingQueries_;
    e->state = pendingQueries_ > 0 ? KWIN_SERVICE_START_PENDING : KWIN_SERVICE_RUNNING;
    return KWIN_OK;
}

int32_t KwinRecordingServiceBackend::Stop(const std::string& name) {
    journal_.push_back("stop " + name);
    int32_t rc = 0;
    if (TakeFailure("stop", &rc)) {
        return rc;
    }
    Entry* e = Find(name);
    if (e == nullptr) {
        return KWIN_ERR_SERVICE_DOES_NOT_EXIST;
    }
    // Only a running service can be stopped; one still starting counts as not active.
    if (e->state != KWIN_SERVICE_RUNNING) {
        return KWIN_ERR_SERVICE_NOT_ACTIVE;
    }
    e->pendingLeft = pendingQueries_;
    e->state = pendingQueries_ > 0 ? KWIN_SERVICE_STOP_PENDING : KWIN_SERVICE_STOPPED;
    return KWIN_OK;
}

// The pointer is kept but not owned, so the backend must outlive its use here. Null brings the
// command backend back.
void KwinSetServiceBackend(KwinServiceBackend* backend) {
    g_backend = backend != nullptr ? backend : &g_commandBackend;
}

int32_t KwinQueryService(const char* name, KwinServiceState* state) {
    if (name == nullptr || state == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    return g_backend->Query(name, state);
}

int KwinLastStartExitStatus() { return g_lastExitStatus; }

int32_t KwinStartService(const char* name) {
    return name == nullptr ? KWIN_ERR_INVALID_PARAMETER : g_backend->Start(name);
}

int32_t KwinStopService(const char* name) {
    return name == nullptr ? KWIN_ERR_INVALID_PARAMETER : g_backend->Stop(name);
}

int32_t KwinWaitServiceState(const char* name, KwinServiceState target, uint32_t timeoutMs) {
    // Counted in sleeps, not clock readings, so a test's frozen clock cannot make it spin forever.
    for (uint32_t waited = 0;; waited += kPollMs) {
        // The state is read before the first sleep, so a timeout of 0 still makes one check. With
        // 50 ms the queries come at 0, 20, 40 and 60, which is four queries and three sleeps; time
        // spent in the queries is not counted.
        KwinServiceState s = KWIN_SERVICE_STOPPED;
        int32_t rc = KwinQueryService(name, &s);
        if (rc != KWIN_OK) {
            return rc;
        }
        if (s == target) {
            return KWIN_OK;
        }
        if (waited >= timeoutMs) {
            return KWIN_ERR_TIMEOUT;
        }
        KwinSleep(kPollMs);
    }
}
