// The proxy host server: loads the plug-in, runs its steps on a fixed pool of
// worker threads, and serves by the rule lines.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_SERVER_H
#define PLATFORM_TIDEWEND_TIDEWEND_SERVER_H

#include <memory>
#include <string>

#include "platform/tidewend/tidewend_config.h"

class TwServerImpl;

class TwServer {
public:
    explicit TwServer(const TwConfig& cfg);
    ~TwServer();
    // Opens the logs, loads the plug-ins, binds the port and runs ServerInit.
    // false (with *error) means the server must not serve.
    bool Start(std::string* error);
    int Port() const;
    bool Tls() const;
    void Run();   // serves until Stop()
    void Stop();  // safe from another thread
    void Terminate();  // ServerTerm steps, once
    void ReopenLogs();  // the trace and error logs anew at their paths; safe from another thread

private:
    std::unique_ptr<TwServerImpl> impl_;
};

#endif
