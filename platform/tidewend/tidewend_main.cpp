// tidewend: the proxy host server.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewend/tidewend_config.h"
#include "platform/tidewend/tidewend_server.h"

#ifdef TIDEWEND_HAVE_REGISTRY
#include "platform/win/kwin_registry.h"
#include "platform/win/kwin_service.h"
#endif

namespace {

void Usage(FILE* f) {
    std::fprintf(f,
                 "usage: tidewend [-c kestraneproxy.conf] [-p port] [-b address]\n"
                 "  -c FILE  the configuration file (default: from the registry entry\n"
                 "           of the \"Kestrane Tidewend\" installation)\n"
                 "  -p PORT  listen on PORT instead of the file's Port (0: any free port)\n"
                 "  -b ADDR  listen on ADDR instead of the file's BindAddress\n"
                 "  --help   this text\n"
                 "SIGTERM or SIGINT stops the server after ServerTerm has run.\n");
}

#ifdef TIDEWEND_HAVE_REGISTRY
bool ConfigFromRegistry(std::string* path, std::string* error) {
    const char* base = "SOFTWARE\\Kestrane\\Kestrane Tidewend";
    uint32_t major = 0, minor = 0;
    std::string cur = std::string(base) + "\\CurrentVersion";
    if (KwinRegGetDword(cur.c_str(), "MajorVersion", &major) != KWIN_OK ||
        KwinRegGetDword(cur.c_str(), "MinorVersion", &minor) != KWIN_OK) {
        *error = "no Kestrane Tidewend version in the registry " + KwinRegistryPath();
        return false;
    }
    std::string key = std::string(base) + "\\" + std::to_string(major) + "." + std::to_string(minor);
    std::string etc;
    if (KwinRegGetString(key.c_str(), "ETCpath", &etc) != KWIN_OK || etc.empty()) {
        *error = "no ETCpath under " + key + " in the registry " + KwinRegistryPath();
        return false;
    }
    struct stat st;
    *path = etc + "/kestraneproxy.conf";
    if (stat(path->c_str(), &st) != 0) *path = etc + "/en_US/kestraneproxy.conf";
    return true;
}
#endif

// The service the registry describes for this program.
#ifdef TIDEWEND_HAVE_REGISTRY
const char kServiceName[] = "Kestrane Tidewend";
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string conf;
    std::string port, bindAddr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if ((a == "-c" || a == "-p" || a == "-b") && i + 1 < argc) {
            (a == "-c" ? conf : a == "-p" ? port : bindAddr) = argv[++i];
        } else if (a == "-c" || a == "-p" || a == "-b") {
            std::fprintf(stderr, "tidewend: %s needs a value: %s\n", argv[i],
                         a == "-c" ? "the configuration file" : a == "-p" ? "the port" : "the address");
            Usage(stderr);
            return 2;
        } else {
            std::fprintf(stderr, "tidewend: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    // The installation's own proxy (its file named by the registry) is the service, whoever
    // started it; another file given with -c is some other server.
    std::string serviceConf;
#ifdef TIDEWEND_HAVE_REGISTRY
    std::string registryError;
    if (!ConfigFromRegistry(&serviceConf, &registryError)) serviceConf.clear();
    if (conf.empty()) {
        if (serviceConf.empty()) {
            std::fprintf(stderr, "tidewend: %s; give the file with -c\n", registryError.c_str());
            return 2;
        }
        conf = serviceConf;
    }
    if (char* real = realpath(serviceConf.c_str(), nullptr)) {
        serviceConf = real;
        std::free(real);
    }
#else
    if (conf.empty()) {
        std::fprintf(stderr, "tidewend: no configuration file given (-c)\n");
        return 2;
    }
#endif

    // The plug-in gets the file's path as RULE_FILE_PATH and may read it from any folder.
    char* real = realpath(conf.c_str(), nullptr);
    if (real) {
        conf = real;
        std::free(real);
    }
    TwConfig cfg;
    std::vector<std::string> errors;
    if (!TwLoadConfig(conf, &cfg, &errors)) {
        for (const std::string& e : errors) std::fprintf(stderr, "tidewend: %s\n", e.c_str());
        return 1;
    }
    if (!port.empty()) {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        if (*end || p < 0 || p > 65535) {
            std::fprintf(stderr, "tidewend: bad port '%s'\n", port.c_str());
            return 2;
        }
        cfg.port = static_cast<int>(p);
    }
    if (!bindAddr.empty()) cfg.bindAddress = bindAddr;

    // Signals go to one thread that waits for them; workers and CGI children never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);  // not a stop: the log files are opened anew (rotation)
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A log file at its size limit fails its writes (and says so) rather than end the server.
    signal(SIGXFSZ, SIG_IGN);

    // Each idle client holds a descriptor; the soft limit (often 1024) would cap them
    // far below what the connection model can keep waiting.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    TwServer server(cfg);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "tidewend: %s\n", error.c_str());
        return 1;
    }
    std::atomic<bool> signalled{false};
    std::atomic<bool> runDone{false};
    std::thread waiter([&server, &signalled, &runDone, stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) server.ReopenLogs();
        signalled = true;
        // A stop that comes before the server listens would be lost, so it is repeated
        // until Run has returned.
        while (!runDone) {
            server.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
#ifdef TIDEWEND_HAVE_REGISTRY
    // The service record names this process however it was started, so that whatever stops
    // or signals the service finds it; a record of another live server stays.
    const bool service = !serviceConf.empty() && serviceConf == conf;
    if (service && KwinRecordServiceSelf(kServiceName) == KWIN_ERR_SERVICE_ALREADY_RUNNING)
        std::fprintf(stderr, "tidewend: the service record names another running %s; left as it is\n",
                     kServiceName);
#endif
    std::printf("tidewend: serving %s://%s:%d/\n", server.Tls() ? "https" : "http", cfg.bindAddress.c_str(),
                server.Port());
    std::fflush(stdout);
    // A service starter waits for this byte before it reports the service as running.
    if (const char* ready = std::getenv("KWIN_READY_FD")) {
        const int fd = std::atoi(ready);
        if (fd > 2 && write(fd, "1", 1) == 1) close(fd);
        unsetenv("KWIN_READY_FD");
    }
    server.Run();
    runDone = true;
    // The waiter must be done with the server before it goes away.
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    server.Terminate();
#ifdef TIDEWEND_HAVE_REGISTRY
    if (service) KwinForgetServiceSelf(kServiceName);
#endif
    std::printf("tidewend: stopped\n");
    std::fflush(stdout);
    return 0;
}
