// The child program of the platform/win tests: each mode does one small thing a test can check.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/win/kwin_event.h"
#include "platform/win/kwin_registry.h"

namespace {

// A signal handler may write this type, and volatile makes the loop in main read it afresh each
// time.
volatile sig_atomic_t g_term = 0;
void OnTerm(int) { g_term = 1; }

void WriteFile(const std::string& path, const std::string& text) {
    // The text goes to a side file first, so whoever waits for path to appear never finds it half
    // written.
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        _exit(90);
    }
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

}  // namespace

// Tries the modes in turn. A known mode with the wrong number of arguments matches no branch and
// ends in 99, just like an unknown one.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 99;
    }
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3) {
        return atoi(argv[2]);
    }
    if (mode == "print") {  // each argument as one line on stdout, a note on stderr
        for (int i = 2; i < argc; ++i) {
            printf("%s\n", argv[i]);
        }
        // Flushed first, so that stdout's lines come before the note when both streams share one
        // target.
        fflush(stdout);
        fprintf(stderr, "to-stderr\n");
        return 0;
    }
    if (mode == "raw" && argc == 3) {  // the argument's bytes, nothing added
        fputs(argv[2], stdout);
        return 0;
    }
    if (mode == "long" && argc == 3) {
        std::string line(static_cast<size_t>(atoi(argv[2])), 'x');
        fputs(line.c_str(), stdout);
        return 0;
    }
    if (mode == "cat") {
        int c;
        while ((c = getchar()) != EOF) {
            putchar(c);
        }
        return 0;
    }
    if (mode == "env" && argc == 3) {
        const char* v = getenv(argv[2]);
        printf("%s\n", v ? v : "(unset)");
        return 0;
    }
    if (mode == "signal" && argc == 3) {
        // An ignored signal stays ignored across exec, so the default action is put back before
        // raising. 98 is reached only if the signal does not end the process.
        signal(atoi(argv[2]), SIG_DFL);
        raise(atoi(argv[2]));
        return 98;
    }
    if (mode == "serve" && argc >= 3) {  // a service: announces itself, ends on SIGTERM unless told not to
        // With "ignore-term" g_term stays 0, so the loop below goes on until a signal such as
        // SIGKILL ends the process.
        const bool ignoreTerm = argc == 4 && strcmp(argv[3], "ignore-term") == 0;
        // Set before the pid file and the ready byte, so that a SIGTERM sent as soon as either is
        // seen already meets this disposition.
        signal(SIGTERM, ignoreTerm ? SIG_IGN : OnTerm);
        WriteFile(argv[2], std::to_string(getpid()) + "\n");
        if (const char* fd = getenv("KWIN_READY_FD")) {
            // This byte is what KwinStartService waits for.
            ssize_t w = write(atoi(fd), "1", 1);
            (void)w;
            close(atoi(fd));
        }
        while (!g_term) {
            pause();
        }
        // Shows that the program left its loop after SIGTERM and was not killed outright.
        WriteFile(std::string(argv[2]) + ".term", "term\n");
        return 0;
    }
    if (mode == "event-set" && argc == 3) {
        KwinEvent* e = nullptr;
        int32_t rc = KwinOpenEvent(argv[2], &e);
        if (rc != KWIN_OK) {
            // 2 is kept for an event nobody owns, so a caller can tell that from the other
            // failures, which give 3.
            return rc == KWIN_ERR_NOT_FOUND ? 2 : 3;
        }
        rc = KwinSetEvent(e);
        KwinCloseEvent(e);
        return rc == KWIN_OK ? 0 : 3;
    }
    if (mode == "event-own" && argc == 3) {  // owns the event until it is signalled
        KwinEvent* e = nullptr;
        if (KwinCreateEvent(argv[2], &e) != KWIN_OK) {
            return 2;
        }
        // Printed only once the name is owned, and flushed because stdout on a pipe is held back
        // until its buffer fills.
        printf("ready\n");
        fflush(stdout);
        int32_t rc = KwinWaitEvent(e, 30000);
        KwinCloseEvent(e);
        return rc == KWIN_OK ? 0 : 4;
    }
    if (mode == "reg-writer" && argc == 4) {  // writes N values named PREFIX-i
        const int n = atoi(argv[3]);
        for (int i = 0; i < n; ++i) {
            // The arguments "A 3" store A-0 = 0, A-1 = 1 and A-2 = 2; different prefixes keep the
            // values of concurrent writers apart.
            const std::string name = std::string(argv[2]) + "-" + std::to_string(i);
            if (KwinRegSetDword("SOFTWARE\\Race", name.c_str(), static_cast<uint32_t>(i)) != KWIN_OK) {
                return 5;
            }
        }
        return 0;
    }
    return 99;
}
