// The plain-HTTP connection model of tidewend. Every connection that is not
// being served waits in one epoll set, so an idle or slow client costs a file
// descriptor and no thread. A worker takes a connection when it has bytes to
// read, collects and checks its head, and serves it only once the whole head
// has arrived; otherwise the connection goes back to the set. A watcher thread
// enforces the head deadline and the idle timeout of the connections in the
// set. A head the checks refuse is answered at once and never reaches the
// HTTP library.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CONN_H
#define PLATFORM_TIDEWEND_TIDEWEND_CONN_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct TwConnLimits {
    int workers = 4;
    int headTimeoutMs = 10000;
    int idleTimeoutMs = 5000;
    size_t maxHead = 64 * 1024;
    size_t maxBody = 10u * 1024u * 1024u;
    size_t keepAliveMax = 100;
    int ioTimeoutMs = 30000;  // body reads and response writes
};

// The queue of connections the kernel completes before the server accepts them;
// a burst of new clients larger than this waits for SYN retries of a second or more.
const int kTwListenBacklog = 4096;

// Binds s to host and port (0: any free port) with a listen queue of kTwListenBacklog.
// Returns the port, or 0 when the address cannot be bound.
int TwBindListener(httplib::Server* s, const std::string& host, int port);

// Set by a handler on its worker thread: the connection closes after this response.
void TwCloseAfterResponse();

class TwPlainServer : public httplib::Server {
public:
    explicit TwPlainServer(const TwConnLimits& limits);
    ~TwPlainServer() override;
    // Starts the watcher and the workers; call before listen_after_bind().
    bool StartConnections();
    // After listen_after_bind() returned: stops the threads, closes every connection.
    void StopConnections();
    std::function<void(const std::string&)> onRefused;  // error-log lines

    struct Conn;

private:
    bool process_and_close_socket(socket_t sock) override;
    void Watch();
    void Work();
    void Serve(Conn* c);
    void Rearm(Conn* c, std::chrono::steady_clock::time_point deadline, bool ready = false);
    void Arm(Conn* c, bool ready);
    void Remind(std::chrono::steady_clock::time_point deadline);
    void Drop(Conn* c, bool graceful);
    void Refuse(Conn* c, int code, const std::string& why);

    TwConnLimits limits_;
    int epoll_ = -1;
    int stop_ = -1;  // an eventfd in the set that wakes every worker to stop
    std::atomic<bool> stopping_{false};
    // Every open connection; the watcher looks only at those waiting in the set.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<Conn*> conns_;
    std::chrono::steady_clock::time_point nextCheck_;
    bool started_ = false;
    std::thread watcher_;
    std::vector<std::thread> workers_;
};

#endif
