// A cpp-httplib server on a free loopback port for the sinks' tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace merrow::sinks::testing {

class LocalServer {
 public:
  LocalServer() : server_(std::make_unique<httplib::Server>()) {}
  ~LocalServer() { Stop(); }
  httplib::Server& server() { return *server_; }
  // Call after the routes are set.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bounded: the server thread is up within a second or the test fails on its first request.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace merrow::sinks::testing
