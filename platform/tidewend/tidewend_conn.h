// The connection model of tidewend, for plain HTTP and TLS alike. Event loops (by
// default one for each processor the process may run on), each with its own epoll
// set, share the listening socket; a loop owns the connections it accepted and
// enforces their head deadline and idle timeout.
// An idle or slow client costs a descriptor and no thread.
//
// The `workers` threads (no others ever serve a request's steps on a loop) wait for any
// loop that has something ready; one thread at a time works a loop, serving each ready
// connection on that thread, with no handoff between threads.
//
// With request stacks (TwConnLimits::fibers), each request is served on a stack of its
// own: one whose back end has not answered yet, or whose client is slow to send or take,
// parks there (TwParkUntilReady, TwParkOnLink) and its thread goes on with the loop's other
// connections, coming back to it on that same thread once the descriptor is ready. Work that
// no descriptor's readiness ends (a password hash, a directory server, a name lookup, a CGI
// program, a fetch through libcurl) runs off the loop (TwRunOffLoop): the request parks
// while one of the server's own threads runs that work with the request's thread state, and
// is resumed on its loop's thread when the work is done. A request's steps see its stack's id
// as their thread's, and what the host keeps for a request on its thread goes with the stack.
//
// A stack never moves to another thread. The plug-in keeps memos per thread (thread_local:
// the user and session caches' last finds, its thread handle), and compiled code may keep
// the address of a thread_local across a call that parks; a stack resumed on another thread
// would read the first thread's. So the thread that parked a stack keeps its loop until every
// stack parked there is resumed, serving the loop's other connections meanwhile; a thread
// lets go of a loop only when none of its requests is parked or away.
//
// Without request stacks, work that may wait calls TwMayBlock() first: the thread lets go of
// its loop, which any free thread then takes up, and goes on with the request alone. Such a
// request is served only when its loop has no parked or away stack (else it waits in
// starved_ for a thread of its own).
//
// A head the checks refuse is answered at once and never reaches the HTTP library. A plain
// GET (no body, no Expect, no Accept-Encoding) is routed to the server's handlers and
// answered by the loop itself, in the library's form (tidewend_direct.cpp); every other
// request goes through the library.
//
// The code is split by owner, the structs the pieces share in tidewend_conn_internal.h:
//   tidewend_conn.cpp         the loops, their threads and their connections
//   tidewend_jobs.cpp         request stacks (Job): taken, run, parked, sent away, resumed
//   tidewend_kept.cpp         back-end connections kept with a loop (TwKeptLink)
//   tidewend_hold.cpp         answers held to the end of a batch, and the trace batch
//   tidewend_stream.cpp       the connection's stream (ConnStream) and its reads and writes
//   tidewend_answer_head.cpp  the answer's head rendered outside the library's table
//   tidewend_direct.cpp       a plain GET routed and answered without the library's reader
//
// Who may touch what, and when (the file that owns each state in brackets):
//   state                          owner, and when others may touch it
//   Loop (its set, conns, again,   the one thread the hub reported it to, from Work's
//     batch, timer) [conn]           start to LetGo; inHand says so (a check, never a wait)
//   Loop::parked, away [jobs]      as the rest of the loop; Park adds, Unpark takes; away
//                                    counts the loop's stacks whose work runs off the loop
//   Loop::links, TwKeptLink        as the rest of the loop, the one pool of kept back-end
//     [kept]                         connections; a link lent to a request is that request's
//                                    until it gives it back or drops it, on the loop's thread;
//                                    every link is idle when the loop is let go (asserted)
//   Loop::returned, back [conn]    any thread, under returnedMutex; taken by the loop's
//                                    thread (TakeReturned) after a write to Loop::wake
//   Loop::waiting, served [conn]   atomics: any thread reads them
//   Conn, none of the below [conn] its loop's thread
//   Conn with job set [jobs]       the job's stack while it runs (on the loop's thread);
//                                    while it is parked the loop passes the connection's
//                                    events to it and touches nothing else of it
//   Conn with offLoop set [conn]   the thread that let go of the loop while serving it
//                                    (TwMayBlock), or no one while it waits in starved_;
//                                    the loop passes over its events until it comes back
//                                    through Loop::returned
//   Conn::sink [direct]            whoever serves the connection, while a file goes out
//   Conn::unsent, held [hold]      its loop's thread, at the end of a batch (Release) or
//                                    when the connection is writable (Ready)
//   Job (a request stack) [jobs]   the thread that took it (TakeJob) until it ends; a
//                                    parked one is resumed only by that thread
//   Job away (awayFn, its          the away thread that runs its work, from SendAway until
//     RequestState) [jobs]           it posts the job to Loop::back; the loop meanwhile only
//                                    sets Job::gone (atomic) when its client goes away
//   jobs_, freeJobs_, starved_,    any thread, under jobsMutex_; a stack is counted there
//     jobsMade_ [jobs]               before it is made, never more than fibers
//   awayQueue_, awayThreads_,      any thread, under awayMutex_; at most `fibers` away
//     awayIdle_, awayStop_ [jobs]    threads, made as work comes
//   thread_local t_conn [conn],    the request running on the thread; swapped with the
//     t_closeAfter [conn], t_head    request's own (RequestState, SwapRequestState in jobs)
//     [answer_head], t_traceSlot     whenever a stack is resumed or parks, and by an away
//     [hold], TwCarriedHead,         thread for the time it runs the request's work
//     identity, t_job
//   direct_ (DirectRoutes)         set before StartConnections(); only read after
//     [direct]
//   thread_local t_leading,        the thread: the loop it works, and the server
//     t_server [conn]
//   thread_local t_held,           the thread, for the batch of the loop it holds: written
//     t_heldTrace [hold]             out before it lets go of the loop (Release)
// State bound to a thread that a request may use while it runs; each piece is safe because
// the request's stack stays on that thread:
//   the open-file cache (ThreadOpenFiles, tidewend_server.cpp): the thread's requests share
//     its descriptors, counted; one a request streams from, across parks, is released by it
//     on the same thread once its answer went out, and closed by the last user;
//   Serve's buffers for the answer (threadOut, threadLifted): a request on a stack of its own
//     uses the Job's (Job::out, Job::lifted) instead;
//   the trace batch buffer (TwTraceBatchBuffer): the Job's own for a request on its stack;
//   the libcurl handle (t_handle, tidewend_fetch.cpp): used only by the thread that runs a
//     fetch off the loop, from its start to its end;
//   the plug-in's memos per thread: keyed by the thread id its steps see (the stack's), and
//     read only on the thread the stack runs on, which never changes.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CONN_H
#define PLATFORM_TIDEWEND_TIDEWEND_CONN_H

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

struct TwHeadInfo;
class ConnStream;

struct TwConnLimits {
    int workers = 4;  // requests served at once
    // Event loops, never more than `workers`; 0: one for each processor the
    // process may run on (TwDefaultLoops). More loops than processors means more
    // threads serving at once than processors: one preempted while it holds its
    // loop holds up that loop's connections for a whole time slice, which is
    // what set the slowest answers' latency.
    int loops = 0;
    int headTimeoutMs = 10000;
    int idleTimeoutMs = 5000;
    size_t maxHead = 64 * 1024;
    size_t maxBody = 10u * 1024u * 1024u;
    size_t keepAliveMax = 100;
    int ioTimeoutMs = 30000;  // body reads and response writes
    // Stacks of their own to serve requests on, so that one waiting for a back end's answer
    // or a slow client gives its thread to the other connections of its loop meanwhile
    // (see TwParkUntilReady); 0: every request on its thread's stack. Shared by every loop;
    // at most that many requests are then served at once (the plug-in keeps as many
    // threads' state), and a connection with a request while none is free waits for one.
    int fibers = 0;
};

// The queue of connections the kernel completes before the server accepts them;
// a burst of new clients larger than this waits for SYN retries of a second or more.
const int kTwListenBacklog = 4096;

// Binds s to host and port (0: any free port) with a listen queue of kTwListenBacklog.
// Returns the port, or 0 when the address cannot be bound.
int TwBindListener(httplib::Server* s, const std::string& host, int port);

// The loops a server of `workers` threads runs when TwConnLimits::loops is 0: the
// processors the process may run on, never more than `workers` nor fewer than one.
int TwDefaultLoops(int workers);

// Set by a handler on its worker thread: the connection closes after this response.
void TwCloseAfterResponse();
// Said by the request handler once it made the answer itself, so that an error answer
// it did not say so of is known for the HTTP library's own (a head it refused, an
// exception in a handler), which must close the connection: what the library left
// unread of the request is never read as the next one.
void TwRequestAnswered();
// Whether the handler said so for the request the calling thread serves.
bool TwRequestWasAnswered();
// Whether the client of the request the calling thread serves waits for "100 Continue"
// before it sends the body; the HTTP library never sends it, as only the steps can say
// whether the request goes on.
bool TwBodyAwaitsContinue();
// Tells that client to send its body (once; it goes out before the body is awaited).
void TwSendContinue();

// Called on a serving thread before work that may wait on something other than the
// processor, for a request served on the thread's own stack: the thread lets go of its loop.
// Cheap when it already did; nothing for a request on a stack of its own, which never lets go
// of its loop (its waits park, or run off the loop: TwRunOffLoop).
void TwMayBlock();
// Whether the calling thread still holds its loop (TwMayBlock() would let it go).
bool TwHoldsLoop();

// Runs fn(arg), work of the request the calling thread serves that may wait on something
// other than the processor and that no descriptor's readiness ends (a password hash, a
// directory server, a name lookup, a CGI program), so that its wait holds up no other
// request: a request on a stack of its own parks on its loop while a thread of the server's
// own runs fn with the request's thread state (its connection, its trace lines, the thread id
// its plug-in steps see), and goes on once fn returned; any other lets go of its loop first
// (TwMayBlock) and runs fn itself. fn must not park; a wait in it waits where it runs.
void TwRunOffLoop(void (*fn)(void*), void* arg);
template <typename Work>
void TwRunOffLoop(Work&& work) {
    using W = std::remove_reference_t<Work>;
    TwRunOffLoop([](void* p) { (*static_cast<W*>(p))(); }, &work);
}

// For a request served on a stack of its own while its thread holds its loop: waits
// for fd to be readable (or to hang up; with forWrite also writable) without holding up
// the loop, whose thread serves its other connections meanwhile and comes back to this
// request when fd is ready or `until` has passed (*timedOut). False, at once, when the
// request cannot wait so: the caller waits as before.
bool TwParkUntilReady(int fd, std::chrono::steady_clock::time_point until, bool* timedOut, bool forWrite = false);
// Whether the calling thread could wait so (TwParkUntilReady would not refuse).
bool TwCanPark();
// Whether the client of the request this thread serves went away (its connection was reset
// or shut both ways, while the request waited parked or by now): what the request still
// waits for is not worth waiting for.
bool TwClientGone();

// Whether the client of the request this thread serves went away while it waited parked,
// as its loop saw it: TwClientGone without looking at the connection once more.
bool TwClientGoneWhileParked();

// A connection to a back end kept with a loop, the one pool of kept connections there is.
// While a loop keeps it, its set reports the socket (edge-triggered, for input and its end),
// so that a request of that loop waits for an answer on it (TwParkOnLink) without changing
// the set; a socket put into the set for one wait costs two calls more. It stays with the loop
// between requests, whichever thread works the loop then; a request that holds one never
// lets go of its loop.
struct TwKeptLink;
// An idle link to origin of the loop the calling request is served on, now the request's:
// the newest, once those idle for longer than maxIdle are closed. Null when there is none,
// or when the request is not served on a stack of its own on its loop's thread.
TwKeptLink* TwTakeLink(const std::string& origin, std::chrono::seconds maxIdle);
// Makes a connected socket a link of the calling request's loop, the request's until it gives
// it back. Null, fd still the caller's alone, where TwTakeLink would find none.
TwKeptLink* TwKeepLink(int fd, const std::string& origin);
// Gives the request's link back to its loop for a later request (one the back end ended is
// closed); of a loop's idle links at most `most` are kept, the oldest closed. The caller gives
// back only a link whose last answer was read whole, with nothing more read past it.
void TwGiveLink(TwKeptLink* k, size_t most);
// Closes the link's socket and frees the link.
void TwDropLink(TwKeptLink* k);
// Parks the calling request until the link's socket has something to read (or ends), or can
// be written with forWrite, or `until` passes (*timedOut). The caller read the socket empty
// first (TwKeptLink::drained). False at once when the request cannot wait so: it then waits as
// it would for any socket.
bool TwParkOnLink(TwKeptLink* k, std::chrono::steady_clock::time_point until, bool* timedOut, bool forWrite = false);

// Where the request this thread serves gathers its trace lines (null: none gathered);
// each request on a stack of its own has its own.
std::string*& TwTraceBatchSlot();
// Where a request served on its loop's thread puts its gathered lines once it is done
// (null: the caller writes them itself). They are written with the lines of the other
// requests of the loop's batch, in one write through TwPlainServer::onTrace, before any
// of their answers goes out: so a line is in the file before its request's answer
// reaches the client.
std::string* TwHeldTrace();
// The buffer a request's trace lines are gathered in: the request's own when it is
// served on a stack of its own, else the thread's.
std::string& TwTraceBatchBuffer();

// Adds a header to the answer of the request the calling thread serves, as
// Response::set_header(name.c_str(), value) would, but kept outside the HTTP library's
// table: the connection writes it itself, in the library's order (names compared
// without case, equal names in the order added, before those the library adds),
// which spares a table entry and a formatted write for each. Only for names the
// library never looks at (see TwLibraryReadsHeader). False, taking nothing, when the
// thread serves no connection of a TwPlainServer: the caller sets it on the response.
bool TwAddAnswerHeader(std::string&& name, std::string&& value);
// find_first_of for a set of a few bytes (CR, LF, ':', "/?#"): a plain loop, where
// std::string::find_first_of looks each byte up in set with a call of its own, and
// every header of every answer and every back-end URL is looked through.
inline size_t TwFindFirstOf(std::string_view s, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < s.size(); ++i)
        for (char b : set)
            if (s[i] == b) return i;
    return std::string_view::npos;
}
inline bool TwHoldsAnyOf(std::string_view s, std::string_view set) {
    return TwFindFirstOf(s, set) != std::string_view::npos;
}
// Whether the HTTP library decides anything on a header of this name in the answer
// (its framing, ranges, encoding, keep-alive): such a header stays in its table.
bool TwLibraryReadsHeader(const std::string& name);

class TwPlainServer : public httplib::Server {
public:
    explicit TwPlainServer(const TwConnLimits& limits);
    ~TwPlainServer() override;
    // Serves TLS with ctx (owned from here on); call before StartConnections().
    void UseTls(SSL_CTX* ctx);
    // Starts the loops and their threads on the bound socket; they accept from now on.
    bool StartConnections();
    // Waits until stop(); the loops do the accepting.
    bool listen_after_bind();
    // Ends listen_after_bind(), also when it comes first; safe from any thread.
    void stop();
    // After listen_after_bind() returned: stops the threads, closes every connection.
    void StopConnections();
    std::function<void(const std::string&)> onRefused;  // error-log lines
    std::function<void(const std::string&)> onRefusedTrace;  // the trace-log line of a refused head
    // Writes trace lines held for answers (see TwHeldTrace); set before StartConnections().
    // Without it every answer goes out as soon as it is made.
    std::function<void(const std::string&)> onTrace;
    // The server's own routing of a GET, for the requests the loop routes and answers
    // itself (tidewend_direct.cpp): the same handlers the library was given, set before
    // StartConnections(). Without them every request goes through the library.
    struct DirectRoutes {
        httplib::Server::HandlerWithResponse preRouting;
        httplib::Server::Handler get;
        httplib::Server::ExceptionHandler exception;
        httplib::Server::HandlerWithResponse error;
    };
    void UseDirectRoutes(DirectRoutes routes) { direct_ = std::move(routes); }

    struct Conn;
    struct Loop;
    struct Job;

private:
    enum Outcome { kKeep, kAgain, kClose, kCloseHard };
    void Run();
    void Work(Loop* l);
    void Accept(Loop* l);
    void PauseAccepting(Loop* l);
    void ResumeAccepting(Loop* l);
    void Ready(Loop* l, Conn* c);
    void Settle(Loop* l, Conn* c, Outcome o);
    void TakeReturned(Loop* l);
    void Expire(Loop* l);
    void Remind(Loop* l);
    void Poke();
    Outcome Serve(Conn* c);
    Outcome Refuse(Conn* c, int code, const std::string& why);
    // Whether the request of this head is one the loop answers itself; then the answer,
    // as the library would write it (false: as it would report a failed write).
    bool AnswersDirectly(const TwHeadInfo& info) const;
    bool AnswerDirectly(Conn* c, TwHeadInfo* info, ConnStream* s, bool last, bool* closed);
    void Close(Loop* l, Conn* c, bool graceful);
    void Release(Loop* l);
    bool SendUnsent(Loop* l, Conn* c);

    friend void TwMayBlock();
    void LetGo(Loop* l);
    // Requests on stacks of their own (Job): see TwConnLimits::fibers.
    Job* TakeJob(Loop* l, bool* none);
    void PutJob(Job* j);
    void Return(Loop* l, Conn* c, Outcome o);
    void RunJob(Job* j);
    static void JobMain(void* p);
    void Finished(Loop* l, Conn* c, Outcome o, bool waited);
    void Unpark(Loop* l, Job* j, bool timedOut);
    int ParkedWait(Loop* l);  // ms until the first parked request's time is up; unparks those past it
    void TakeBack(Loop* l, std::vector<Job*>* back);
    // The threads that run requests' work off their loops (TwRunOffLoop): made as they are
    // needed, never more than there are request stacks; the queue in order of arrival.
    void SendAway(Job* j);
    void AwayMain();
    void StopAway();

    TwConnLimits limits_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    int hub_ = -1;     // the loops' sets, each reported to one free thread at a time
    int stopFd_ = -1;  // an eventfd in the hub that wakes every thread to stop
    std::atomic<bool> stopping_{false};
    std::atomic<int> spares_{0};  // threads waiting in the hub
    std::atomic<size_t> pokeNext_{0};  // where Poke() starts looking
    std::atomic<int64_t> pausedSaid_{0};  // when the error log last said accepting paused (s)
    std::vector<Loop*> loops_;
    std::vector<std::thread> threads_;
    std::mutex jobsMutex_;
    std::vector<Job*> jobs_;  // every one made, freed with the server
    std::vector<Job*> freeJobs_;
    struct Starved {
        Loop* loop;
        Conn* conn;
    };
    std::deque<Starved> starved_;  // connections with a request, waiting for a stack
    size_t jobsMade_ = 0;          // made or being made, under jobsMutex_
    std::mutex awayMutex_;
    std::condition_variable awayReady_;
    std::deque<Job*> awayQueue_;
    std::vector<std::thread> awayThreads_;
    size_t awayIdle_ = 0;
    bool awayStop_ = false;

    bool started_ = false;
    DirectRoutes direct_;

    std::mutex listenMutex_;
    std::condition_variable listenStopped_;
    bool stopRequested_ = false;
};

struct TwKeptLink {
    int fd = -1;
    std::string origin;
    // Whether the last read left the socket empty: the set reports only what arrives after
    // that, so a wait may begin only then.
    bool drained = true;
    bool ended = false;  // the back end ended its side: not kept for another request
    // The loop's own: the loop that keeps it, the request parked on it, whether it waits
    // for a request (and since when), and its place in the loop's list.
    TwPlainServer::Loop* loop = nullptr;
    TwPlainServer::Job* waiter = nullptr;
    bool idle = false;
    std::chrono::steady_clock::time_point idleSince;
    size_t slot = 0;
};

#endif
