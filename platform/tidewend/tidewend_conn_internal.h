// What the pieces of tidewend's connection code share: the connection, the loop and the
// request stack, the state each thread keeps for the request it serves, and the helpers one
// piece calls in another. Who owns each of them: the table in tidewend_conn.h.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CONN_INTERNAL_H
#define PLATFORM_TIDEWEND_TIDEWEND_CONN_INTERNAL_H

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_fiber.h"
#include "platform/tidewend/tidewend_head.h"

using Clock = std::chrono::steady_clock;

struct TwDirectSink;
struct TwDirectSinkFree {
    void operator()(TwDirectSink* sink) const;
};

// A connection belongs to the loop that accepted it. Whoever serves it holds it:
// the loop's thread; a request's stack parked on the loop (job), to which the loop
// passes the connection's events; or a thread that let go of the loop while serving
// it (offLoop), and the loop ignores it until it comes back through the loop's queue.
struct TwPlainServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string buf;  // read from the connection, not yet taken by the HTTP library
    size_t off = 0;
    Clock::time_point deadline;
    bool idle = false;  // between two requests, nothing of the next one yet
    size_t served = 0;
    bool offLoop = false;    // served by a thread that let go of the loop
    Job* job = nullptr;      // the request stack serving it, parked while the loop sees it
    bool again = false;  // waits in the loop's list of connections to serve again
    int outcome = 0;     // what its holder decided, when it comes back
    size_t slot = 0;     // where it is in the loop's list
    bool readSocket = false;  // the library read from it since the last check
    std::string peerIp, localIp;  // looked up once for the connection's life
    int peerPort = -1, localPort = -1;
    TwLibraryHead carried;  // what the client sent, for the request being served
    bool answered = false;  // the handler made the answer (TwRequestAnswered)
    bool keptOld = false;   // an HTTP/1.0 request that asked for the connection to be kept
    bool awaitsContinue = false;        // see TwBodyAwaitsContinue
    httplib::Stream* stream = nullptr;  // the request being read, while it is
    // An answer not sent yet: held to the end of the loop's batch (held), or left over
    // when the client did not take all of it then.
    std::string unsent;
    bool held = false;
    // The sink a file's content is written through when the loop answers itself, made once
    // for the connection (tidewend_direct.cpp).
    std::unique_ptr<TwDirectSink, TwDirectSinkFree> sink;
};

// A loop is worked by one thread at a time: the one the hub reported it to, until
// that thread arms it in the hub again.
struct TwPlainServer::Loop {
    static const int kEvents = 64;
    int ep = -1;
    int wake = -1;   // written when a connection comes back, or work is left over
    int timer = -1;  // fires at the earliest deadline
    // Set while a thread works the loop. The hub reports a loop only after LetGo cleared
    // it and armed the loop again, so the next thread never finds it set; the release and
    // acquire order what one thread did with the loop before the next takes it up, an
    // order the hub's report gives too but ThreadSanitizer cannot see.
    std::atomic<bool> inHand{false};
    std::atomic<uint64_t> served{0};  // connections served, for the watch on idleness
    std::atomic<bool> waiting{false};  // its thread waits in its set, not in the hub
    std::vector<Conn*> conns;
    std::vector<Conn*> again;
    Clock::time_point nextCheck, timerAt;
    epoll_event evs[kEvents];
    int n = 0, next = 0;  // the batch being worked through, handed on with the loop
    bool expireDue = false;
    std::mutex returnedMutex;
    std::vector<Conn*> returned;
    char listenTag = 0, wakeTag = 0, timerTag = 0, stopTag = 0;
    // Back-end connections the loop keeps in its set (TwKeptLink): idle ones and those its
    // requests hold, in no order.
    std::vector<TwKeptLink*> links;
    // Requests waiting on a back end or a client, on stacks of their own, and those whose
    // work runs on a thread of the server's own meanwhile (TwRunOffLoop), which come back
    // through `back`. The thread that parked them keeps the loop until each is resumed, on
    // that thread (see the table in tidewend_conn.h for why).
    std::vector<Job*> parked;
    int away = 0;
    std::vector<Job*> back;  // under returnedMutex, like returned
    bool stopHeard = false;  // the stop event is out of the set: it would report at every wait
    // Out of descriptors, the listener is out of the set until one of the loop's frees or
    // acceptAgain has come.
    bool accepting = true;
    Clock::time_point acceptAgain;
};

// The answer's head as the connection writes it (TwAddAnswerHeader): the headers
// added outside the library's table, and, between the library's last look at its
// table and its write of the head, the rendered headers and the table set aside.
struct AnswerHead {
    bool serving = false;  // a TwPlainServer serves a request on this thread
    std::vector<std::pair<std::string, std::string>> added;
    bool rendered = false;        // `text` waits for the library's write of the head
    std::string text;             // "Name: value\r\n" for each header, in order
    httplib::Headers set;         // the library's table, empty while it writes the head
    httplib::Response* res = nullptr;
};

// What a request keeps on its thread while it is served: swapped in when its stack is
// resumed, out when it parks or ends.
struct RequestState {
    TwPlainServer::Conn* conn = nullptr;
    bool closeAfter = false;
    AnswerHead head;
    std::string* traceSlot = nullptr;
    uint32_t identity = 0;  // the thread id its plug-in steps see
    TwPlainServer::Job* job = nullptr;
    TwLibraryHead carried;  // what its client sent (TwCarriedHead)
};

struct TwPlainServer::Job {
    TwFiber* fiber = nullptr;
    TwPlainServer* server = nullptr;
    Loop* loop = nullptr;  // whose connection it serves
    Conn* conn = nullptr;
    int outcome = 0;
    bool waited = false;  // parked at least once for this request
    RequestState state;   // the request's, while it does not run; the resumer's while it does
    // While parked: the descriptor in the loop's set (-1: its own connection's events, of
    // kinds `wants`, end the wait), the time limit and the place in the loop's list; then
    // whether the time ran out, and whether its client went away meanwhile.
    int fd = -1;
    uint32_t wants = 0;
    TwKeptLink* link = nullptr;  // the back-end link it waits on, which stays in the set
    Clock::time_point until;
    size_t slot = 0;
    bool timedOut = false;
    // Its client went away: set by the loop, read by the request, and by the thread that runs
    // its work off the loop meanwhile.
    std::atomic<bool> gone{false};
    // Work to run off the loop (TwRunOffLoop): handed to the server's own threads once the
    // request parked, and back through Loop::back once done.
    void (*awayFn)(void*) = nullptr;
    void* awayArg = nullptr;
    bool away = false;
    // The request's own buffers (see Serve and TwTraceBatchBuffer).
    std::string out;
    std::vector<TwHeader> lifted;
    std::string batch;
};

const size_t kOutBuffer = 64 * 1024;
const ssize_t kWouldBlock = -2;

// tidewend_conn.cpp: the loop and its connections.
extern thread_local bool t_closeAfter;
// The loop this thread works (none while it serves a request it let go of the loop for).
extern thread_local TwPlainServer::Loop* t_leading;
extern thread_local TwPlainServer* t_server;
extern thread_local TwPlainServer::Conn* t_conn;

// tidewend_hold.cpp: held answers and the trace batch.
// The trace lines of the requests this thread served in its loop's batch, and the
// connections whose answers wait for them: the lines reach the file in one write, then
// the answers go out (TwHeldTrace).
extern thread_local std::string t_heldTrace;
extern thread_local std::vector<TwPlainServer::Conn*> t_held;
// Where the request this thread serves gathers its trace lines.
extern thread_local std::string* t_traceSlot;

// tidewend_jobs.cpp: request stacks.
// The request on a stack of its own this thread runs now.
extern thread_local TwPlainServer::Job* t_job;

// tidewend_answer_head.cpp: the answer's head.
extern thread_local AnswerHead t_head;

// Whether an answer held to the end of the batch would share its trace write with
// another: one is held already, or the batch has more to serve. Else it goes out now.
inline bool HoldSavesAWrite() {
    const TwPlainServer::Loop* l = t_leading;
    return !t_held.empty() || (l && l->next < l->n);
}

// Writes the lines held for answers not sent yet: before any answer goes out.
void CommitTrace();

// Trades what the thread keeps for the request it serves with s (see RequestState).
void SwapRequestState(RequestState& s);

// A parked request's mark in its loop's set: its address with the low bit set, which no
// connection's (nor the loop's own marks, compared first) has.
inline void* ParkMark(TwPlainServer::Job* j) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(j) | 1u); }
inline TwPlainServer::Job* Parked(void* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v & 1u ? reinterpret_cast<TwPlainServer::Job*>(v & ~static_cast<uintptr_t>(1)) : nullptr;
}
// Takes x out of v, a list whose members know their place in it (slot): the last member
// moves into that place, so the others keep theirs.
template <typename T>
inline void TakeOutOfList(std::vector<T*>& v, T* x) {
    T* last = v.back();
    v[x->slot] = last;
    last->slot = x->slot;
    v.pop_back();
}
// A kept link's mark in its loop's set: its address with the second bit set.
inline void* LinkMark(TwKeptLink* k) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(k) | 2u); }
inline TwKeptLink* LinkOf(void* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return (v & 3u) == 2u ? reinterpret_cast<TwKeptLink*>(v & ~static_cast<uintptr_t>(3)) : nullptr;
}
// The rest of the loop's batch no longer reports mark: it was taken out of the set, and what
// it named may be gone.
void PassOver(TwPlainServer::Loop* l, void* mark);
// tidewend_kept.cpp: the links of a loop. An event for a link no request waits on; all of
// them closed, as the server stops.
void LinkEvent(TwPlainServer::Loop* l, TwKeptLink* k, uint32_t events);
void CloseLinks(TwPlainServer::Loop* l);

// Parks the request this thread runs on its stack until its loop reports fd (-1: the
// request's own connection) ready for `events`, or `until` passes. The caller checked
// TwCanPark(). Back with the descriptor out of the set.
void Park(int fd, uint32_t events, Clock::time_point until);

// Run by the library once it has set every header of the answer, before it writes the
// head: the headers of both kinds are rendered here, in the table's order, and the
// table is set aside so that the library writes the status line alone; the connection's
// stream puts the rendered headers behind it and gives the table back.
void RenderAnswerHead(httplib::Response& res);
// Ends what RenderAnswerHead began, whether or not the head was written.
void RestoreAnswerTable();

// The address of ss as text, and its port.
void Address(const sockaddr_storage& ss, std::string* ip, int* port);
// One read without waiting: bytes, 0 at the end, kWouldBlock, or -1.
ssize_t ReadSome(TwPlainServer::Conn* c, char* to, size_t size, short* wait);
// One write without waiting: bytes written, kWouldBlock, or -1.
ssize_t WriteSome(TwPlainServer::Conn* c, const char* from, size_t size, short* wait);

// The HTTP library reads the head from what the loop collected, then the rest
// straight from the connection, waiting (after TwMayBlock) when nothing is there.
// What it writes is gathered and sent in as few calls as the size allows, and
// always before the next read, so an interim answer such as "100 Continue"
// reaches the client before its body is awaited.
class ConnStream : public httplib::Stream {
public:
    ConnStream(TwPlainServer::Conn* c, int ioMs, std::string* out) : c_(c), ioMs_(ioMs), out_(*out) { out_.clear(); }
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override {
        // The library reads the head one byte at a time: a byte already here is taken
        // without the frame the socket read below needs.
        if (size == 1 && c_->off < c_->buf.size()) {
            *ptr = c_->buf[c_->off++];
            return 1;
        }
        return ReadMore(ptr, size);
    }
    __attribute__((noinline)) ssize_t ReadMore(char* ptr, size_t size);
    ssize_t write(const char* ptr, size_t size) override;
    // Sends what was gathered; false when the connection broke.
    bool Flush();
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return c_->fd; }
    bool broken = false;

private:
    TwPlainServer::Conn* c_;
    int ioMs_;
    std::string& out_;
};

#endif
