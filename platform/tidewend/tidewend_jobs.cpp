// Requests served on stacks of their own, parked while they wait and resumed by their loop.
#include "platform/tidewend/tidewend_conn_internal.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cassert>

#include "platform/hostplug/hostplug.h"

// Declared, each with what it is for, in tidewend_conn_internal.h.
thread_local TwPlainServer::Job* t_job = nullptr;

namespace {

// A request's own stack: the plug-in's steps keep message-sized buffers on it. Pages
// never touched take no memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kJobStack = 4u << 20;
#else
const size_t kJobStack = 1u << 20;
#endif

}  // namespace

void SwapRequestState(RequestState& s) {
    std::swap(s.conn, t_conn);
    std::swap(s.closeAfter, t_closeAfter);
    // Member by member: each container swaps its pointers, where swapping the whole
    // would move each of them three times.
    AnswerHead& h = t_head;
    std::swap(s.head.serving, h.serving);
    s.head.added.swap(h.added);
    std::swap(s.head.rendered, h.rendered);
    s.head.text.swap(h.text);
    s.head.set.swap(h.set);
    std::swap(s.head.res, h.res);
    std::swap(s.traceSlot, t_traceSlot);
    std::swap(s.job, t_job);
    std::swap(s.carried, TwCarriedHead());
    const uint32_t id = hostplug_thread_identity();
    hostplug_set_thread_identity(s.identity);
    s.identity = id;
}

// Parks the request this thread runs on its stack until its loop reports fd (-1: the
// request's own connection) ready for `events`, or `until` passes. The caller checked
// TwCanPark(). Back with the descriptor out of the set.
void Park(int fd, uint32_t events, Clock::time_point until) {
    TwPlainServer::Job* j = t_job;
    TwPlainServer::Loop* l = t_leading;
#ifndef NDEBUG
    // Nothing of the thread may be half used when another request takes it: an answer's
    // head between its rendering and its write is the request's alone.
    assert(!t_head.rendered && !t_head.res);
#endif
    j->fd = fd;
    j->wants = events;
    j->until = until;
    j->timedOut = false;
    j->gone = false;
    j->waited = true;
    j->slot = l->parked.size();
    l->parked.push_back(j);
    TwFiberPark();
}

bool TwCanPark() {
    const TwPlainServer::Job* j = t_job;
    return j && t_leading && j->loop == t_leading && TwFiberCurrent() == j->fiber;
}

bool TwParkUntilReady(int fd, Clock::time_point until, bool* timedOut, bool forWrite) {
    if (!TwCanPark()) return false;
    TwPlainServer::Job* j = t_job;
    epoll_event ev{};
    // A wait to write ends also when something comes to read: a back end may answer before
    // it took the whole request.
    ev.events = (forWrite ? EPOLLOUT | EPOLLIN | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.ptr = ParkMark(j);
    if (epoll_ctl(t_leading->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // Meanwhile the connection's own events end the wait only when its client goes away.
    Park(fd, ev.events, until);
    *timedOut = j->timedOut;
    return true;
}

bool TwParkOnLink(TwKeptLink* k, Clock::time_point until, bool* timedOut, bool forWrite) {
    if (!TwCanPark() || k->loop != t_leading || k->idle) return false;
    TwPlainServer::Job* j = t_job;
    epoll_event ev{};
    ev.data.ptr = LinkMark(k);
    // Room to write is reported only for this wait; the modification reports what is ready now.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLOUT;
    if (forWrite && epoll_ctl(t_leading->ep, EPOLL_CTL_MOD, k->fd, &ev) != 0) return false;
    k->waiter = j;
    j->link = k;
    Park(k->fd, EPOLLIN | EPOLLRDHUP | (forWrite ? EPOLLOUT : 0u), until);
    if (forWrite) {
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        epoll_ctl(t_leading->ep, EPOLL_CTL_MOD, k->fd, &ev);
    }
    *timedOut = j->timedOut;
    return true;
}

bool TwClientGoneWhileParked() {
    const TwPlainServer::Job* j = t_job;
    return j && j->gone;
}

bool TwClientGone() {
    if (const TwPlainServer::Job* j = t_job) {
        if (j->gone) return true;
    }
    const TwPlainServer::Conn* c = t_conn;
    if (!c) return false;
    // A client that only ended its sending side still reads its answer.
    pollfd p = {c->fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void TwPlainServer::JobMain(void* p) {
    Job* j = static_cast<Job*>(p);
    j->loop->served.fetch_add(1, std::memory_order_relaxed);
    j->outcome = j->server->Serve(j->conn);
}

void TwRunOffLoop(void (*fn)(void*), void* arg) {
    if (!TwCanPark()) {
        TwMayBlock();
        return fn(arg);
    }
    TwPlainServer::Job* j = t_job;
#ifndef NDEBUG
    assert(!t_head.rendered && !t_head.res);  // as for any park (see Park)
#endif
    j->awayFn = fn;
    j->awayArg = arg;
    j->waited = true;
    j->gone = false;
    // Sent away by the loop's thread once the stack parked (RunJob), when the request's thread
    // state is in the job for the thread that runs fn.
    TwFiberPark();
    j->awayFn = nullptr;
    j->awayArg = nullptr;
}

// Runs the request's stack until it parks or ends; once it ends, settles its connection.
void TwPlainServer::RunJob(Job* j) {
    SwapRequestState(j->state);
    TwFiberResume(j->fiber);
    SwapRequestState(j->state);
    if (!TwFiberDone(j->fiber)) {
        // Parked: the loop goes on meanwhile, and its work goes off the loop if it has any.
        if (j->awayFn && !j->away) {
            j->away = true;
            ++j->loop->away;
            SendAway(j);
        }
        return;
    }
    Loop* l = j->loop;
    Conn* c = j->conn;
    c->job = nullptr;
    const Outcome o = static_cast<Outcome>(j->outcome);
    const bool waited = j->waited;
    PutJob(j);
    Finished(l, c, o, waited);
}

void TwPlainServer::Finished(Loop* l, Conn* c, Outcome o, bool waited) {
    if (t_leading == l) {
        if (waited) {
            // Resumed for another descriptor's event, in a batch that may still report
            // this connection: what becomes of it is settled after the batch, as for one
            // that comes back through the queue (which also serves what came meanwhile).
            if (c->again) return;  // already to be closed: its last answer could not go out
            c->again = true;
            c->outcome = o;
            l->again.push_back(c);
            return;
        }
        return Settle(l, c, o);
    }
    // The loop went to another thread meanwhile: the connection goes back through its queue.
    Return(l, c, o);
}

// A free request stack, from those of the whole server: a loop whose requests wait for
// their back ends or slow clients takes others' share, so no loop's new connections wait
// while a stack is free anywhere. Made when first needed, up to TwConnLimits::fibers (the
// requests the host serves at once: the plug-in keeps that many threads' state). Null with
// *none when every one serves a request, null alone when none can be made (the request is
// then served on the thread's stack).
TwPlainServer::Job* TwPlainServer::TakeJob(Loop* l, bool* none) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    Job* j = nullptr;
    if (!freeJobs_.empty()) {
        j = freeJobs_.back();
        freeJobs_.pop_back();
    } else if (jobsMade_ < static_cast<size_t>(limits_.fibers)) {
        // Counted before it is made, in the same hold of the lock as the check: two threads
        // that find room for one make one.
        ++jobsMade_;
        lock.unlock();
        j = new Job;
        j->server = this;
        j->fiber = TwFiberNew(kJobStack, &JobMain, j);
        lock.lock();
        if (!j->fiber) {
            --jobsMade_;
            delete j;
            return nullptr;
        }
        jobs_.push_back(j);
    } else {
        *none = true;
        return nullptr;
    }
    j->loop = l;  // until it ends: it parks in this loop's set
    return j;
}

// Back among the free ones; the connection that has waited longest for one is served by
// its loop next.
void TwPlainServer::PutJob(Job* j) {
    // A rare long answer's buffer is not kept.
    if (j->out.capacity() > kOutBuffer * 2) std::string().swap(j->out);
    j->conn = nullptr;
    j->loop = nullptr;
    Starved next{};
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        freeJobs_.push_back(j);
        if (!starved_.empty()) {
            next = starved_.front();
            starved_.pop_front();
        }
    }
    if (next.conn) Return(next.loop, next.conn, kKeep);
}

void PassOver(TwPlainServer::Loop* l, void* mark) {
    for (int i = l->next; i < l->n; ++i)
        if (l->evs[i].data.ptr == mark) l->evs[i].data.ptr = &l->stopTag;
}

void TwPlainServer::Unpark(Loop* l, Job* j, bool timedOut) {
    if (TwKeptLink* k = j->link) {
        // A link stays in the set: its next report belongs to whoever waits on it then.
        k->waiter = nullptr;
        j->link = nullptr;
    } else if (j->fd >= 0) {
        epoll_ctl(l->ep, EPOLL_CTL_DEL, j->fd, nullptr);
        // Its descriptor's event may still be in the batch, where it would resume the
        // request at a later wait of its own: passed over.
        PassOver(l, ParkMark(j));
    }
    TakeOutOfList(l->parked, j);
    j->fd = -1;
    j->timedOut = timedOut;
    RunJob(j);
}

int TwPlainServer::ParkedWait(Loop* l) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < l->parked.size();) {
        Job* j = l->parked[i];
        if (j->until <= now || stopping_) {
            Unpark(l, j, true);  // moves the last one into this place
            if (t_leading != l) return 0;
            continue;
        }
        ++i;
    }
    if (l->parked.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (Job* j : l->parked) first = std::min(first, j->until);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
    return static_cast<int>(std::min<long long>(std::max<long long>(ms, 1), 1000));
}

// Takes the requests whose work came back from off the loop, and resumes each (after the
// connections that came back, which are served after the batch).
void TwPlainServer::TakeBack(Loop* l, std::vector<Job*>* back) {
    for (Job* j : *back) {
        j->away = false;
        --l->away;
        j->timedOut = false;
        RunJob(j);
    }
    back->clear();
}

void TwPlainServer::SendAway(Job* j) {
    std::lock_guard<std::mutex> lock(awayMutex_);
    awayQueue_.push_back(j);
    // A thread that waits takes it, or one that was told and has not taken its own yet
    // leaves it to another: one is made for each beyond those. Never more than the stacks,
    // as no more requests can be away at once.
    if (awayIdle_ >= awayQueue_.size()) awayReady_.notify_one();
    else if (awayThreads_.size() < static_cast<size_t>(std::max(1, limits_.fibers))) awayThreads_.emplace_back([this] { AwayMain(); });
}

void TwPlainServer::AwayMain() {
    t_server = this;
    std::unique_lock<std::mutex> lock(awayMutex_);
    for (;;) {
        ++awayIdle_;
        awayReady_.wait(lock, [this] { return awayStop_ || !awayQueue_.empty(); });
        --awayIdle_;
        if (awayQueue_.empty()) return;  // stopping, with nothing left to run
        Job* j = awayQueue_.front();
        awayQueue_.pop_front();
        lock.unlock();
        SwapRequestState(j->state);
        j->awayFn(j->awayArg);
        SwapRequestState(j->state);
        Loop* l = j->loop;
        {
            std::lock_guard<std::mutex> held(l->returnedMutex);
            l->back.push_back(j);
        }
        uint64_t one = 1;
        ssize_t w = ::write(l->wake, &one, sizeof one);
        (void)w;
        lock.lock();
    }
}

// Once no loop is worked any more: every request's work came back before its loop let go.
void TwPlainServer::StopAway() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(awayMutex_);
        awayStop_ = true;
        threads.swap(awayThreads_);
    }
    awayReady_.notify_all();
    for (std::thread& t : threads) t.join();
}
