// GrpcTransport: the agent's Raft transport. Messages travel as calls of the
// service "raft_transport.v1.RaftTransport" on the agent's one gRPC server
// and port (proto/raft_transport.proto).
//
// Sending: one sender thread per peer address keeps that peer's messages in
// the order of their Send calls; it carries the messages queued meanwhile in
// one call of at most kMaxCallBytes of messages, and a message larger than
// that (a snapshot, a huge entry) as fragments in consecutive calls, so that
// no call exceeds the receivers' message size limit. Every call is plain text
// and carries the call metadata "authorization" with http.api-key and no
// "raft-id" (grpctools::ClientInterceptor); with an empty key every call fails
// with "api key is not defined in configuration" and nothing is sent. A
// message is delivered when the call that carried it (its last fragment)
// succeeded: the receiver's call authorisation passed and the message was
// handed to its node.
//
// Receiving: the service's handler runs the server's call authorisation
// first (GrpcServer::guard), then hands each message to the node attached to
// this transport, in order, without waiting for the node.
//
// Thread-safe. Close (also done by the destructor) stops the sender threads;
// queued and later sends fail, incoming calls are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "raft/transport.h"

namespace merrow::grpctools {
class GrpcServer;
}

namespace merrow::raft {

struct GrpcTransportOptions {
  // Longest pause between two attempts to connect to a peer that cannot be
  // reached (gRPC backs off from 100 ms up to this).
  base::Duration max_reconnect_backoff = std::chrono::seconds(1);
  // Time limit of a call; a call gets one more second per MiB it carries.
  base::Duration call_timeout = std::chrono::seconds(1);
  // Messages waiting for one peer, at most; further sends fail at once.
  size_t max_queued_messages = 4096;
};

// Bytes of encoded messages in one call, at most; a message larger than this
// travels in fragments of this size.
inline constexpr size_t kMaxCallBytes = size_t{1} << 20;
// The largest message a receiver puts together from fragments.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 30;

class GrpcTransport : public Transport {
 public:
  // `log` receives one line when a peer becomes unreachable and one when it
  // is reached again.
  static std::shared_ptr<GrpcTransport> Create(base::LoggerPtr log, GrpcTransportOptions options = {});
  ~GrpcTransport() override;
  GrpcTransport(const GrpcTransport&) = delete;
  GrpcTransport& operator=(const GrpcTransport&) = delete;

  void Attach(RaftId self_id, const std::string& self_address, Deliver deliver) override;
  void Send(Message message, Done done) override;
  void Close() override;

  // Adds the transport's service to `server` (before the server starts). A
  // transport may be registered on one server after another (a restarted
  // server); each gets a service of its own.
  base::Status Register(grpctools::GrpcServer& server);

  struct Core;

 private:
  explicit GrpcTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Registers `transport` on `server` when it is a GrpcTransport; any other
// transport needs no service.
base::Status RegisterTransport(const std::shared_ptr<Transport>& transport, grpctools::GrpcServer& server);

}  // namespace merrow::raft
