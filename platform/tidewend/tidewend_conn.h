// The plain-HTTP connection model of tidewend. One thread watches every
// connection that is not being served: it collects each request head under a
// deadline and checks it, and only a connection whose whole head has arrived
// is handed to one of the worker threads. So slow or idle clients never hold
// a worker, and a head the checks refuse is answered without one.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CONN_H
#define PLATFORM_TIDEWEND_TIDEWEND_CONN_H

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    void Back(Conn* c);
    void Dispatch(Conn* c);
    void Refuse(Conn* c, int code, const std::string& why);
    void Wake();

    TwConnLimits limits_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Conn*> incoming_;  // new or returned connections for the watcher
    std::deque<Conn*> work_;       // heads complete, waiting for a worker
    bool stopping_ = false;
    std::thread watcher_;
    std::vector<std::thread> workers_;
};

#endif
