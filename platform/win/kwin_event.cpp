/*
 * Implements a named event between processes over a datagram socket in the abstract namespace. The
 * creator binds the name and is the one side that can wait; an opener connects to it and signals
 * by sending one byte. A wait drains the queue, counts only datagrams whose sender credentials it
 * accepts, and then latches the result in the handle. Nothing clears that latch, so once set the
 * event satisfies every later wait at once.
 */
#include "platform/win/kwin_event.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Owns fd until KwinCloseEvent. The signalled flag matters on the owner's handle only, as openers
// keep no record of what they sent.
struct KwinEvent {
    int fd = -1;
    bool owner = false;
    bool signalled = false;
};

namespace {

// A prefix keeps our names apart from other programs' abstract sockets.
constexpr char kPrefix[] = "kestrane-event:";
constexpr size_t kMaxName = 100;

bool MakeAddress(const char* name, sockaddr_un* addr, socklen_t* len) {
    if (name == nullptr) {
        return false;
    }
    const size_t n = strlen(name);
    const size_t p = sizeof kPrefix - 1;
    // The leading zero byte and the 15-byte prefix share sun_path with the name. With Linux's 108
    // bytes, a name of 92 fits and one of 93 is rejected.
    if (n == 0 || n > kMaxName || 1 + p + n > sizeof addr->sun_path) {
        return false;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    addr->sun_path[0] = '\0';  // abstract namespace: nothing on disk, gone with its owner
    memcpy(addr->sun_path + 1, kPrefix, p);
    memcpy(addr->sun_path + 1 + p, name, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + p + n);
    return true;
}

// Monotonic, so a change of the wall clock cannot stretch or cut short a wait.
uint64_t NowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Drains pending datagrams; true when one came from an accepted sender.
bool DrainAccepted(int fd) {
    // Reading goes on after a match until the queue is empty, so stale datagrams do not wake the
    // next poll.
    bool accepted = false;
    for (;;) {
        char data[64];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return accepted;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred{};
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                // Accepts the process's own effective user and root; a datagram from anyone else
                // is consumed without setting the event.
                if (cred.uid == geteuid() || cred.uid == 0) {
                    accepted = true;
                }
            }
        }
    }
}

// The checks and the unbound socket that creating and opening share.
int32_t NewEventSocket(const char* name, KwinEvent** out, sockaddr_un* addr, socklen_t* len,
                       int* fd) {
    // On failure no descriptor is left open, and *out is null whenever out itself is valid. On
    // success the caller must close *fd if a later step fails.
    if (out == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (!MakeAddress(name, addr, len)) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    *fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        return KWIN_ERR_IO;
    }
    return KWIN_OK;
}

}  // namespace

int32_t KwinCreateEvent(const char* name, KwinEvent** out) {
    sockaddr_un addr{};
    socklen_t len = 0;
    int fd = -1;
    const int32_t rc = NewEventSocket(name, out, &addr, &len, &fd);
    if (rc != KWIN_OK) {
        return rc;
    }
    // Turned on before bind, so no datagram can reach the name before credentials are being
    // collected; without them DrainAccepted would accept nothing.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(fd);
        return KWIN_ERR_IO;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        close(fd);
        return err == EADDRINUSE ? KWIN_ERR_ALREADY_EXISTS : KWIN_ERR_IO;
    }
    *out = new KwinEvent{fd, true, false};
    return KWIN_OK;
}

int32_t KwinOpenEvent(const char* name, KwinEvent** out) {
    sockaddr_un addr{};
    socklen_t len = 0;
    int fd = -1;
    const int32_t rc = NewEventSocket(name, out, &addr, &len, &fd);
    if (rc != KWIN_OK) {
        return rc;
    }
    // An abstract name that no socket holds refuses the connection, which is reported as not
    // found.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        const int err = errno;
        close(fd);
        return (err == ECONNREFUSED || err == ENOENT) ? KWIN_ERR_NOT_FOUND : KWIN_ERR_IO;
    }
    *out = new KwinEvent{fd, false, false};
    return KWIN_OK;
}

int32_t KwinSetEvent(KwinEvent* e) {
    if (e == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // The owner needs no datagram: its next wait checks the flag before it looks at the socket.
    if (e->owner) {
        e->signalled = true;
        return KWIN_OK;
    }
    const char byte = 1;
    for (;;) {
        if (send(e->fd, &byte, 1, 0) == 1) {
            return KWIN_OK;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full queue means signals are already waiting to be seen: the event is set.
        if (errno == EAGAIN) {
            return KWIN_OK;
        }
        return (errno == ECONNREFUSED) ? KWIN_ERR_NOT_FOUND : KWIN_ERR_IO;
    }
}

int32_t KwinWaitEvent(KwinEvent* e, uint32_t timeoutMs) {
    if (e == nullptr || !e->owner) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // Fixed once, so interruptions and rejected datagrams that restart the loop do not extend the
    // wait.
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // Checked before the clock, so a timeout of 0 still sees a signal already queued, and one
        // that arrives just at the deadline is not lost.
        if (e->signalled || DrainAccepted(e->fd)) {
            e->signalled = true;
            return KWIN_OK;
        }
        const uint64_t now = NowMs();
        if (now >= deadline) {
            return KWIN_ERR_TIMEOUT;
        }
        const uint64_t left = deadline - now;
        pollfd p{e->fd, POLLIN, 0};
        // poll takes an int, so a longer wait is cut into slices of one day. The largest
        // timeoutMs, 4294967295, is about 49.7 days and would not fit; it ends at its deadline
        // rather than waiting forever.
        int rc = poll(&p, 1, left > 86400000u ? 86400000 : static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            return KWIN_ERR_IO;
        }
    }
}

// Closing the owner's socket also frees the name for a new KwinCreateEvent, and later sends from
// openers then report not found.
void KwinCloseEvent(KwinEvent* e) {
    if (e == nullptr) {
        return;
    }
    if (e->fd >= 0) {
        close(e->fd);
    }
    delete e;
}
