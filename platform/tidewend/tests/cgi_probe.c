/* A CGI program that reports what it was started with: its working folder, its
   open descriptors, its blocked and ignored signals, its arguments and environment. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    char cwd[4096];
    (void)argv;
    printf("Content-Type: text/plain\r\n\r\n");
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    printf("fds=");
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) printf("%d,", fd);
    printf("\n");
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, NULL, &blocked);
    printf("blocked=%d\n", sigismember(&blocked, SIGUSR1));
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    printf("sigpipe=%s\n", sa.sa_handler == SIG_IGN ? "ignored" : "default");
    printf("argc=%d\n", argc);
    for (char** e = environ; *e; ++e) printf("env %s\n", *e);
    char in[256];
    ssize_t n = read(0, in, sizeof in - 1);
    in[n > 0 ? n : 0] = 0;
    printf("input=%s\n", in);
    return 0;
}
