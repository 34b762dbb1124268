// The TCP listener of the agent's gRPC server.
//
// gRPC C++ binds its listening sockets itself when the server starts, so a
// TcpListener claims the address up front: NewTcpListener binds and listens
// on it (port reuse off), which fails at once when another process (another
// agent) holds the port, and keeps the socket until the server takes the
// address over (GrpcServer::Start), which closes this socket and lets gRPC
// bind the same address and port right after. Port 0 picks a free port; the
// listener then names it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"

namespace merrow::grpctools {

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound address as text: "[::]:8080" for every interface,
  // "127.0.0.1:45678" for one address.
  const std::string& Addr() const { return addr_; }
  // The address in the form gRPC binds ("[::]:8080", "127.0.0.1:45678").
  const std::string& GrpcAddress() const { return grpc_address_; }
  int Port() const { return port_; }

  // The cleanup function: logs "Closing TCP listener at '<addr>'" and closes
  // the socket (a failure is logged at Warn). After the server took the
  // address over there is nothing left to close. Idempotent.
  void Close();

  // Closes the socket without logging, so that gRPC can bind the address.
  // Called by GrpcServer::Start.
  void Release();

 private:
  friend base::Result<std::shared_ptr<TcpListener>> NewTcpListenerAt(const base::LoggerPtr& log,
                                                                     std::string_view address);
  TcpListener(base::LoggerPtr log, int fd, std::string addr, std::string grpc_address, int port);

  base::LoggerPtr log_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::string addr_;
  std::string grpc_address_;
  int port_;
};

using TcpListenerPtr = std::shared_ptr<TcpListener>;

// Listens on TCP at GetServerGRPCAddress("") (every interface, grpc.listen-port).
// Fails with "cannot listen to TCP; reason: listen tcp :8080: bind: address already in use"
// and the like.
base::Result<TcpListenerPtr> NewTcpListener(const base::LoggerPtr& log);

// Listens on `address`: "host:port" with an empty host (every interface), an
// IPv4 address, or a bracketed IPv6 address; port 0 picks a free port.
base::Result<TcpListenerPtr> NewTcpListenerAt(const base::LoggerPtr& log, std::string_view address);

}  // namespace merrow::grpctools
