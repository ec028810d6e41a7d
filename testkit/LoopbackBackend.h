// A back end inside the test process: an HTTP server on a free loopback port whose one
// handler answers every GET, POST and PUT, stopped when the object goes.
#pragma once

#include <httplib.h>

#include <thread>
#include <utility>

namespace tidewendtest {

class LoopbackBackend {
 public:
  explicit LoopbackBackend(httplib::Server::Handler handler) {
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", std::move(handler));
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackBackend() {
    server_.stop();
    thread_.join();
  }
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace tidewendtest
