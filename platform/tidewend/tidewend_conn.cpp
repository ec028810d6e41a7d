#include "platform/tidewend/tidewend_conn.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/tidewend/tidewend_conn_internal.h"
#include "platform/tidewend/tidewend_request.h"

// Declared, each with what it is for, in tidewend_conn_internal.h.
thread_local bool t_closeAfter = false;
thread_local TwPlainServer::Loop* t_leading = nullptr;
thread_local TwPlainServer* t_server = nullptr;
thread_local TwPlainServer::Conn* t_conn = nullptr;

namespace {

// Pipelined requests served back to back before the connection lets the others go first.
const int kPipelineRun = 16;
// Answers held for one write of their trace lines (see TwHeldTrace) before they go out
// without waiting for the end of the batch: a bound on what holding adds to an answer.
const size_t kHoldMost = 16;

void CloseSocket(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_WR);
    char sink[4096];
    // What the client still had in flight would otherwise turn the close into a reset
    // that can destroy the answer before the client read it.
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

std::string Answer(int code, const std::string& reason) {
    std::string page = "<html><head><title>" + std::to_string(code) + " " + reason +
                       "</title></head><body><h1>" + std::to_string(code) + " " + reason + "</h1></body></html>\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

}  // namespace

void TwCloseAfterResponse() { t_closeAfter = true; }

void TwRequestAnswered() {
    if (t_conn) t_conn->answered = true;
}

bool TwRequestWasAnswered() { return t_conn && t_conn->answered; }

bool TwBodyAwaitsContinue() { return t_conn && t_conn->awaitsContinue; }

void TwSendContinue() {
    TwPlainServer::Conn* c = t_conn;
    if (!c || !c->awaitsContinue || !c->stream) return;
    c->awaitsContinue = false;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    c->stream->write(kContinue, sizeof kContinue - 1);
}

void TwMayBlock() {
    TwPlainServer::Loop* l = t_leading;
    if (!l) return;
    // A request on a stack of its own keeps its loop: what it waits for parks or runs off
    // the loop, so that the requests parked beside it are resumed as soon as theirs is there.
    if (t_job) {
        assert(!"a request on a stack of its own waits off its loop, never lets go of it");
        return;
    }
    // One on the thread's own stack is served only where no request is parked on the loop
    // (see Ready): no other request goes with this thread.
    assert(l->parked.empty() && l->away == 0);
    t_server->Release(l);
    t_leading = nullptr;
    if (t_conn) t_conn->offLoop = true;
    t_server->LetGo(l);
    // With no thread in the hub to take the loop up, one waiting in a loop's set of its
    // own goes back to it. (One that left the hub since comes back after its batch.)
    if (t_server->spares_.load() == 0) t_server->Poke();
}

bool TwHoldsLoop() { return t_leading != nullptr; }

int TwBindListener(httplib::Server* s, const std::string& host, int port) {
    // The library listens with a queue of five; the socket it made is caught here and
    // listened on again, which on Linux only widens the queue.
    auto fd = std::make_shared<int>(-1);
    s->set_socket_options([fd](socket_t sock) {
        httplib::default_socket_options(sock);
        *fd = sock;
    });
    int bound = 0;
    if (port == 0) {
        bound = s->bind_to_any_port(host);
        if (bound < 0) bound = 0;
    } else {
        bound = s->bind_to_port(host, port) ? port : 0;
    }
    if (bound != 0 && *fd >= 0) listen(*fd, kTwListenBacklog);
    s->set_socket_options(httplib::default_socket_options);
    return bound;
}

int TwDefaultLoops(int workers) {
    int processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::max(1, std::min(processors, std::max(1, workers)));
}

TwPlainServer::TwPlainServer(const TwConnLimits& limits) : limits_(limits) {
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { RenderAnswerHead(res); });
}

TwPlainServer::~TwPlainServer() {
    StopConnections();
    for (Job* j : jobs_) {
        TwFiberFree(j->fiber);
        delete j;
    }
    for (Loop* l : loops_) {
        if (l->ep >= 0) close(l->ep);
        if (l->wake >= 0) close(l->wake);
        if (l->timer >= 0) close(l->timer);
        delete l;
    }
    if (hub_ >= 0) close(hub_);
    if (stopFd_ >= 0) close(stopFd_);
    if (tls_) SSL_CTX_free(tls_);
}

void TwPlainServer::UseTls(SSL_CTX* ctx) {
    if (tls_) SSL_CTX_free(tls_);
    tls_ = ctx;
}

bool TwPlainServer::StartConnections() {
    listenFd_ = svr_sock_;
    if (listenFd_ < 0 || started_) return false;
    const int flags = fcntl(listenFd_, F_GETFL);
    if (flags < 0 || fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    hub_ = epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hub_ < 0 || stopFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, every thread sees it
    ev.data.ptr = nullptr;
    if (epoll_ctl(hub_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return false;
    const int workers = std::max(1, limits_.workers);
    int loops = limits_.loops;
    if (loops <= 0) loops = TwDefaultLoops(workers);
    loops = std::max(1, std::min(loops, workers));
    for (int i = 0; i < loops; ++i) {
        Loop* l = new Loop;
        loops_.push_back(l);
        l->ep = epoll_create1(EPOLL_CLOEXEC);
        l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        l->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (l->ep < 0 || l->wake < 0 || l->timer < 0) return false;
        l->nextCheck = l->timerAt = Clock::time_point::max();
        // Each new client makes one loop ready, not all of them.
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &l->listenTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return false;
        ev.events = EPOLLIN;
        ev.data.ptr = &l->wakeTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) != 0) return false;
        ev.data.ptr = &l->timerTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, l->timer, &ev) != 0) return false;
        ev.data.ptr = &l->stopTag;  // for a thread that waits in this loop's set itself
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return false;
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = l;
        if (epoll_ctl(hub_, EPOLL_CTL_ADD, l->ep, &ev) != 0) return false;
    }
    started_ = true;
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
    return true;
}

// The allocator's way to give freed memory back to the system: tcmalloc's when tidewend runs
// with it (its caches keep what the threads freed), else the C library's (each thread's arena
// keeps it).
static void ReleaseFreeMemory() {
    using Release = void (*)();
    static const Release tcmalloc = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    if (tcmalloc) tcmalloc();
    else malloc_trim(0);
}

// Waits for stop(). Meanwhile, once a busy spell is followed by a quiet second, the
// memory the threads freed goes back to the system: resident memory would otherwise grow
// from load to load.
bool TwPlainServer::listen_after_bind() {
    std::unique_lock<std::mutex> lock(listenMutex_);
    uint64_t seen = 0;
    bool busy = false;
    while (!listenStopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopRequested_; })) {
        uint64_t now = 0;
        for (Loop* l : loops_) now += l->served.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            busy = true;
        } else if (busy) {
            busy = false;
            ReleaseFreeMemory();
        }
    }
    return true;
}

void TwPlainServer::stop() {
    {
        std::lock_guard<std::mutex> lock(listenMutex_);
        stopRequested_ = true;
    }
    listenStopped_.notify_all();
}

void TwPlainServer::StopConnections() {
    if (stopping_.exchange(true)) return;
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(stopFd_, &one, sizeof one);
        (void)w;
    }
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    StopAway();
    // No thread is left to touch a connection.
    for (Loop* l : loops_) {
        CloseLinks(l);
        for (Conn* c : l->conns) {
            if (c->ssl) SSL_free(c->ssl);
            close(c->fd);
            delete c;
        }
        l->conns.clear();
    }
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd >= 0) close(fd);
}

void TwPlainServer::Run() {
    t_server = this;
    for (;;) {
        epoll_event ev{};
        ++spares_;
        const int n = epoll_wait(hub_, &ev, 1, -1);
        --spares_;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || stopping_ || !ev.data.ptr) return;
        Work(static_cast<Loop*>(ev.data.ptr));
    }
}

// Wakes one thread that waits in its own loop's set: finding no thread in the hub, it
// lets go of that loop and goes to the hub, where every loop let go of is waiting.
// Woken threads go there one after another, so waking all would only cost more.
void TwPlainServer::Poke() {
    const size_t n = loops_.size();
    const size_t from = pokeNext_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        Loop* l = loops_[(from + i) % n];
        if (!l->waiting.load()) continue;
        uint64_t one = 1;
        ssize_t w = ::write(l->wake, &one, sizeof one);
        (void)w;
        return;
    }
}

// Arms the loop in the hub again: from here another thread may take it up.
void TwPlainServer::LetGo(Loop* l) {
#ifndef NDEBUG
    // No request of the loop is left to hold a back-end link: the next thread may lend any.
    for (const TwKeptLink* k : l->links) assert(k->idle && "a link held by a request when its loop is let go");
#endif
    // Work left in hand must make the loop's set ready, or no thread would come for it.
    if (l->next < l->n || !l->again.empty()) {
        uint64_t one = 1;
        ssize_t w = ::write(l->wake, &one, sizeof one);
        (void)w;
    }
    Remind(l);
    l->inHand.store(false, std::memory_order_release);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = l;
    epoll_ctl(hub_, EPOLL_CTL_MOD, l->ep, &ev);
}

// Works through what the loop has ready, then lets go of it; returns early when a
// request let go of it meanwhile (this thread then served on alone).
void TwPlainServer::Work(Loop* l) {
    const bool taken = l->inHand.exchange(true, std::memory_order_acquire);
    assert(!taken && "a loop reported to two threads at once");
    (void)taken;
    t_leading = l;
    for (;;) {
        if (l->next >= l->n) {
            // Parked requests whose time is up (all of them when stopping) go on first.
            const int parkedMs = l->parked.empty() ? -1 : ParkedWait(l);
            if (t_leading != l) return;
            // The batch's answers, and those of requests just resumed, go out.
            Release(l);
            if (stopping_) {
                if (l->away == 0) break;
                // Its requests' work comes back first; the stop event would report at every wait.
                if (!l->stopHeard) {
                    epoll_ctl(l->ep, EPOLL_CTL_DEL, stopFd_, nullptr);
                    l->stopHeard = true;
                }
            }
            if (l->expireDue) {
                l->expireDue = false;
                Expire(l);
            }
            // Those to serve again go behind what is ready now.
            const int room = Loop::kEvents - static_cast<int>(std::min<size_t>(l->again.size(), Loop::kEvents / 2));
            // While other threads wait in the hub for any loop let go of, this one may wait
            // in this loop's set: a ready connection then costs one call, not four.
            // (Marked waiting before spares_ is read: a thread that lets a loop go reads
            // spares_ before it looks for one waiting, so one of the two sees the other.)
            // With requests parked on it, it waits here in any case, as long as the first
            // of them may wait, or until the work of one that is away comes back.
            l->waiting.store(true);
            const bool nothingInHand = l->again.empty() && !l->expireDue;
            int timeout = nothingInHand && spares_.load() > 0 ? -1 : 0;
            if (nothingInHand && parkedMs >= 0) timeout = parkedMs;
            else if (nothingInHand && l->away > 0) timeout = -1;
            if (timeout != 0) Remind(l);
            else l->waiting.store(false);
            int n = epoll_wait(l->ep, l->evs, room, timeout);
            l->waiting.store(false);
            if (n < 0) n = 0;
            size_t taken = 0;
            for (; taken < l->again.size() && n < Loop::kEvents; ++taken, ++n) {
                l->evs[n].events = 0;  // not from the set
                l->evs[n].data.ptr = l->again[taken];
            }
            l->again.erase(l->again.begin(), l->again.begin() + static_cast<long>(taken));
            l->n = n;
            l->next = 0;
            if (n == 0 && l->parked.empty() && l->away == 0) break;
            continue;
        }
        const epoll_event ev = l->evs[l->next++];
        void* p = ev.data.ptr;
        if (p == &l->listenTag) {
            Accept(l);
        } else if (p == &l->wakeTag) {
            TakeReturned(l);
        } else if (p == &l->stopTag) {
            // Seen at the end of the batch.
        } else if (p == &l->timerTag) {
            uint64_t count = 0;
            ssize_t r = ::read(l->timer, &count, sizeof count);
            (void)r;
            l->timerAt = Clock::time_point::max();
            l->expireDue = true;  // after this batch, in which an expired one may have an event
        } else if (Job* j = Parked(p)) {
            Unpark(l, j, false);
        } else if (TwKeptLink* k = LinkOf(p)) {
            if (k->waiter) {
                // The end it may report with what came is the link's once the request is done.
                if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) k->ended = true;
                Unpark(l, k->waiter, false);
            } else {
                LinkEvent(l, k, ev.events);
            }
        } else {
            Conn* c = static_cast<Conn*>(p);
            if (ev.events == 0) {
                c->again = false;
                const Outcome o = static_cast<Outcome>(c->outcome);
                c->outcome = kKeep;
                if (o == kClose || o == kCloseHard) Close(l, c, o == kClose);
                else Ready(l, c);
            } else if (c->offLoop || c->again) {
                // Dealt with once it is back, or after the batch.
            } else if (Job* j = c->job) {
                // Its request is parked on this loop: for these events, or for a back end
                // until its client goes away (one that only ended its sending side still
                // reads its answer). Work that is away comes back in any case: its client's
                // going is only noted.
                const uint32_t ended = EPOLLHUP | EPOLLERR | (j->fd < 0 ? j->wants : 0);
                if (j->away) {
                    if (ev.events & (EPOLLHUP | EPOLLERR)) j->gone = true;
                } else if (ev.events & ended) {
                    j->gone = j->fd >= 0;
                    Unpark(l, j, false);
                }
            } else {
                Ready(l, c);
            }
        }
        if (t_leading != l) return;
        if (t_held.size() >= kHoldMost) Release(l);
    }
    t_leading = nullptr;
    LetGo(l);
}

// Sets the loop's timer when a deadline came before the one it is set for.
void TwPlainServer::Remind(Loop* l) {
    if (l->nextCheck >= l->timerAt) return;
    l->timerAt = l->nextCheck;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(l->nextCheck.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timerfd_settime(l->timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TwPlainServer::Accept(Loop* l) {
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting(l);
            return;  // none left, or another loop took it
        }
        // Headers and body may go out in separate writes; Nagle would hold the second.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn* c = new Conn;
        c->fd = fd;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
        c->slot = l->conns.size();
        l->conns.push_back(c);
        if (tls_) {
            c->ssl = SSL_new(tls_);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                Close(l, c, false);
                continue;
            }
            SSL_set_accept_state(c->ssl);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            Close(l, c, false);
            continue;
        }
        l->nextCheck = std::min(l->nextCheck, c->deadline);
    }
}

// Out of descriptors: the listener would report the same waiting client at every wait of the
// loop, which would spin. The loop serves the connections it has, and takes new ones once a
// descriptor of its own frees, or a moment later (one may free anywhere in the process).
void TwPlainServer::PauseAccepting(Loop* l) {
    if (!l->accepting) return;
    epoll_ctl(l->ep, EPOLL_CTL_DEL, listenFd_, nullptr);
    PassOver(l, &l->listenTag);
    l->accepting = false;
    l->acceptAgain = Clock::now() + std::chrono::milliseconds(100);
    l->nextCheck = std::min(l->nextCheck, l->acceptAgain);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t said = pausedSaid_.load(std::memory_order_relaxed);
    if (onRefused && now - said >= 60 && pausedSaid_.compare_exchange_strong(said, now))
        onRefused(std::string("new connections wait: ") + std::strerror(errno));
}

void TwPlainServer::ResumeAccepting(Loop* l) {
    if (l->accepting || stopping_) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &l->listenTag;
    if (epoll_ctl(l->ep, EPOLL_CTL_ADD, listenFd_, &ev) == 0) l->accepting = true;
}

void TwPlainServer::Ready(Loop* l, Conn* c) {
    // What it has not sent yet goes first (its lines before it); what the client has not
    // taken yet holds up the rest until it can take more.
    if (c->held) Release(l);
    if (!c->unsent.empty()) {
        if (!SendUnsent(l, c)) return;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.idleTimeoutMs);
        l->nextCheck = std::min(l->nextCheck, c->deadline);
    }
    if (c->again) return;  // it broke as its answer went out: closed after the batch
    bool none = false;
    if (Job* j = limits_.fibers > 0 ? TakeJob(l, &none) : nullptr) {
        j->conn = c;
        c->job = j;
        j->waited = false;
        j->state = RequestState();
        j->state.conn = c;
        j->state.identity = TwFiberId(j->fiber);
        j->state.job = j;
        TwFiberRestart(j->fiber, &JobMain, j);
        return RunJob(j);
    }
    if (none || (limits_.fibers > 0 && (!l->parked.empty() || l->away > 0))) {
        // Every stack serves a request (or none could be made while requests are parked
        // here, whose thread this one must stay): this connection is handed back to the loop
        // when the next one ends, and its events are passed over meanwhile.
        c->offLoop = true;
        std::lock_guard<std::mutex> lock(jobsMutex_);
        starved_.push_back(Starved{l, c});
        return;
    }
    t_conn = c;
    l->served.fetch_add(1, std::memory_order_relaxed);
    const Outcome o = Serve(c);
    t_conn = nullptr;
    Finished(l, c, o, false);
}

// Hands a connection back to its loop, whoever holds it now: it is dealt with after the
// loop's batch (served again, or closed as o says).
void TwPlainServer::Return(Loop* l, Conn* c, Outcome o) {
    c->outcome = o;
    {
        std::lock_guard<std::mutex> lock(l->returnedMutex);
        l->returned.push_back(c);
    }
    uint64_t one = 1;
    ssize_t w = ::write(l->wake, &one, sizeof one);
    (void)w;
}

void TwPlainServer::Settle(Loop* l, Conn* c, Outcome o) {
    switch (o) {
        case kKeep:
            l->nextCheck = std::min(l->nextCheck, c->deadline);
            break;
        case kAgain:
            c->again = true;
            l->again.push_back(c);
            break;
        case kClose:
        case kCloseHard:
            Close(l, c, o == kClose);
            break;
    }
}

void TwPlainServer::TakeReturned(Loop* l) {
    uint64_t count = 0;
    ssize_t r = ::read(l->wake, &count, sizeof count);
    (void)r;
    std::vector<Conn*> back;
    std::vector<Job*> jobs;
    {
        std::lock_guard<std::mutex> lock(l->returnedMutex);
        back.swap(l->returned);
        jobs.swap(l->back);
    }
    // Dealt with after this batch, in which a connection may still have an event.
    for (Conn* c : back) {
        c->offLoop = false;
        c->again = true;
        l->again.push_back(c);
    }
    TakeBack(l, &jobs);
}

void TwPlainServer::Expire(Loop* l) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::hours(1);
    if (!l->accepting) {
        if (now >= l->acceptAgain) ResumeAccepting(l);
        else next = l->acceptAgain;
    }
    for (size_t i = 0; i < l->conns.size();) {
        Conn* c = l->conns[i];
        if (c->offLoop || c->job || c->again || c->held || c->deadline > now) {
            if (!c->offLoop && !c->job && !c->again) next = std::min(next, c->deadline);
            ++i;
            continue;
        }
        // Close() moves the last connection into this slot. One that sent nothing (a browser
        // opens some ahead of need) is closed without a word, as one idle between requests.
        if (!c->idle && !c->buf.empty() && (!c->ssl || c->handshaken)) Refuse(c, 408, "request head not complete in time");
        Close(l, c, true);
    }
    l->nextCheck = next;
}

void TwPlainServer::Close(Loop* l, Conn* c, bool graceful) {
    TakeOutOfList(l->conns, c);
    // Explicitly out of the set: a descriptor that a child process still shares would
    // otherwise stay in it after close().
    epoll_ctl(l->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->ssl) {
        if (graceful && c->handshaken) SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
    }
    if (graceful) CloseSocket(c->fd);
    else close(c->fd);
    delete c;
    ResumeAccepting(l);
}

TwPlainServer::Outcome TwPlainServer::Refuse(Conn* c, int code, const std::string& why) {
    static const struct { int code; const char* reason; } kReasons[] = {
        {400, "Bad Request"}, {408, "Request Timeout"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"}, {505, "HTTP Version Not Supported"}};
    const char* reason = "Bad Request";
    for (const auto& r : kReasons)
        if (r.code == code) reason = r.reason;
    const std::string a = Answer(code, reason);
    short wait = 0;
    ssize_t w = WriteSome(c, a.data(), a.size(), &wait);
    (void)w;
    if (onRefused) onRefused("request refused with " + std::to_string(code) + ": " + why);
    if (onRefusedTrace) {
        // As an access line: the client, then as much of the request line as names the
        // request (without its version), then the status.
        std::string ip;
        int port = 0;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, &ip, &port);
        std::string_view line(c->buf.data(), std::min(TwFindFirstOf(c->buf, "\r\n"), c->buf.size()));
        const size_t version = line.rfind(" HTTP/");
        if (version != std::string_view::npos) line = line.substr(0, version);
        if (line.size() > 512) line = line.substr(0, 512);
        onRefusedTrace((ip.empty() ? "-" : ip) + " - - \"" + std::string(line) + "\" " + std::to_string(code));
    }
    return kClose;
}

// Reads what the client sent, and serves each request whose head is whole; says what
// becomes of the connection. Reads until the connection has nothing more, as the set
// reports a connection only when something new arrives.
TwPlainServer::Outcome TwPlainServer::Serve(Conn* c) {
    if (c->ssl && !c->handshaken) {
        ERR_clear_error();
        const int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
            const int e = SSL_get_error(c->ssl, r);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? kKeep : kCloseHard;
        }
        c->handshaken = true;
    }
    const auto head = std::chrono::milliseconds(limits_.headTimeoutMs);
    const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    static thread_local std::string threadOut;
    // The header lines left out of the head the library reads, put into its table once
    // it has read the rest.
    static thread_local std::vector<TwHeader> threadLifted;
    // A request on a stack of its own has its own: another may run while it waits.
    std::string& out = t_job ? t_job->out : threadOut;
    std::vector<TwHeader>& lifted = t_job ? t_job->lifted : threadLifted;
    bool eof = false;
    int run = 0;  // requests served in a row
    for (;;) {
        bool drained = false;
        while (!eof && !drained && c->buf.size() <= limits_.maxHead) {
            char tmp[16384];
            short wait = 0;
            const ssize_t n = ReadSome(c, tmp, sizeof tmp, &wait);
            if (n > 0) {
                c->buf.append(tmp, static_cast<size_t>(n));
                // Less than asked for: the socket is empty (a TLS record may leave more).
                if (!c->ssl && static_cast<size_t>(n) < sizeof tmp) drained = true;
            } else if (n == kWouldBlock) {
                drained = true;
            } else {
                eof = true;  // what arrived before the end is still answered
            }
        }
        for (;;) {
            size_t skip = 0;
            while (c->buf.compare(skip, 2, "\r\n") == 0) skip += 2;  // empty lines before a request
            if (skip) c->buf.erase(0, skip);
            const size_t len = c->buf.empty() ? std::string::npos : TwHeadLength(c->buf);
            if (len == std::string::npos) {
                if (TwBareLf(c->buf) != std::string::npos) return Refuse(c, 400, "line not ended by CRLF");
                if (c->buf.size() > limits_.maxHead) return Refuse(c, 431, "request head too large");
                if (eof || stopping_) return kCloseHard;
                if (c->idle && !c->buf.empty()) {
                    // The next request has begun: from now on its head has a deadline.
                    c->idle = false;
                    c->deadline = Clock::now() + head;
                }
                if (drained) return kKeep;
                break;  // read on
            }
            if (len > limits_.maxHead) return Refuse(c, 431, "request head too large");
            TwHeadInfo info;
            std::string why;
            const std::string_view headText(c->buf.data(), len);
            if (!TwCheckRequestHead(headText, &info, &why)) return Refuse(c, info.refuseCode, why);
            if (info.hasLength && info.contentLength > limits_.maxBody)
                return Refuse(c, 413, "body of " + std::to_string(info.contentLength) + " bytes");
            // The library no longer reads the Connection line: whether the client asks for the
            // connection to be kept is decided here, "keep-alive" in any case for HTTP/1.0.
            const bool old = info.version != "HTTP/1.1";
            bool closeAsked = old;
            for (const TwHeader& h : info.headers)
                if (TwNameEqual(h.name, "Connection")) {
                    if (TwHasToken(h.value, "close")) closeAsked = true;
                    else if (old && TwHasToken(h.value, "keep-alive")) closeAsked = false;
                }
            c->keptOld = old && !closeAsked;
            // "100 Continue" is tidewend's to send (TwSendContinue), for a body still to come.
            bool expect = false;
            for (const TwHeader& h : info.headers)
                if (TwNameEqual(h.name, "Expect") && TwNameEqual(h.value, "100-continue")) expect = true;
            c->awaitsContinue = expect && !old && (info.chunked || info.contentLength > 0);
            const bool direct = AnswersDirectly(info);
            size_t libraryHead = 0;
            if (direct) {
                c->carried = TwLibraryHead();
                c->carried.method = info.method;
                c->off = len;
            } else {
                TwHeadForLibrary(headText, &info, &c->carried, &lifted);
                libraryHead = c->carried.head.size();
                c->buf.replace(0, len, c->carried.head);
                c->carried.head.clear();
            }

            ConnStream s(c, limits_.ioTimeoutMs, &out);
            t_closeAfter = false;
            c->readSocket = false;
            bool closed = false;
            const bool last = c->served + 1 >= limits_.keepAliveMax || closeAsked;
            c->answered = false;
            TwCarriedHead() = c->carried;
            bool ok;
            t_head.serving = true;
            t_head.added.clear();
            if (direct) {
                c->stream = &s;
                ok = AnswerDirectly(c, &info, &s, last, &closed);
            } else {
                TwChunkedStream chunked(&s, libraryHead, limits_.maxBody, limits_.maxHead);
                httplib::Stream& via = info.chunked ? static_cast<httplib::Stream&>(chunked) : s;
                SSL* ssl = c->ssl;
                c->stream = &via;
                ok = process_request(via, last, closed, [ssl, &lifted, expect](httplib::Request& req) {
                    if (ssl) req.ssl = ssl;
                    TwLiftIntoTable(&lifted, &req.headers);
                    if (expect) req.headers.erase("Expect");
                });
            }
            c->stream = nullptr;
            c->awaitsContinue = false;
            lifted.clear();  // a head the library refused before its table was whole
            t_head.serving = false;
            t_head.added.clear();
            RestoreAnswerTable();
            TwCarriedHead() = TwLibraryHead();
            ++c->served;
            // The library takes every HTTP/1.0 request for one that closes its connection.
            const bool keep = ok && (!closed || c->keptOld) && !last && !t_closeAfter && !s.broken && !eof;
            c->keptOld = false;
            if (keep && c->off >= c->buf.size() && drained && !c->readSocket && !c->ssl && TwHeldTrace() &&
                HoldSavesAWrite()) {
                // Nothing more to serve now: the answer goes out after the loop's batch, once
                // the trace lines of the batch's requests are written, in one write. (Ready
                // served the connection only once what it had left to send was out.)
                c->unsent.swap(out);
                out.clear();
                c->held = true;
                t_held.push_back(c);
            } else {
                s.Flush();
                if (!keep || s.broken) return kClose;
            }
            c->buf.erase(0, c->off);
            c->off = 0;
            c->idle = c->buf.empty();
            if (c->readSocket || c->ssl) drained = false;
            if (c->idle) {
                c->deadline = Clock::now() + idle;
                if (drained) return kKeep;
                break;  // read on
            }
            // A pipelined head already waits behind this one: from now on it has a deadline.
            // Only a few are served in a row, then the others of the loop go first.
            c->deadline = Clock::now() + head;
            if (++run >= kPipelineRun) return kAgain;
        }
    }
}
