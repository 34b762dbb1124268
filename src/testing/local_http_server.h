// An HTTP server (cpp-httplib) on 127.0.0.1 and a free port, serving on its
// own thread from Start() until Stop() or its end. Set the routes on
// server() before Start(); a route runs on the server's threads. The test
// target takes cpp-httplib's flags (PkgConfig::HTTPLIB). For tests only.
//
//   merrow::testing::LocalHttpServer http;
//   http.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("x", "text/plain");
//   });
//   http.Start();
//   Fetch(http.url() + "/ok");
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace merrow::testing {

class LocalHttpServer {
 public:
  LocalHttpServer() : server_(std::make_unique<httplib::Server>()) {}
  // Serves through `server`, e.g. an httplib::SSLServer.
  explicit LocalHttpServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  ~LocalHttpServer() { Stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Call after the routes are set.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bounded: the server thread is up within a second or the test fails on its first request.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stops serving and waits for the server's thread; a second call does nothing.
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace merrow::testing
