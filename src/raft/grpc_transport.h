// GrpcTransport: the agent's Raft transport. Messages travel as calls of the
// service "raft_transport.v1.RaftTransport" on the agent's one gRPC server
// and port (proto/raft_transport.proto).
//
// Sending: one stream (a call of the method Stream) is kept open to each
// peer address, and the peer's messages are written on it in the order of
// their Send calls, without waiting for the answers (up to 64 requests in
// flight): Send writes at once, on the caller's thread, when the stream is
// free, and each finished write takes the next request. Each request carries
// the messages queued meanwhile, at most kMaxCallBytes of them, and a message
// larger than that (a snapshot, a huge entry) travels as fragments in
// consecutive requests of one stream. Each answer completes the oldest
// request. gRPC's callback API runs this on gRPC's own threads; there is no
// thread per peer. A message is delivered when its request (its last fragment) is
// answered: the receiver's call authorisation passed when the stream opened
// and the message was handed to its node. A request left unanswered for
// call_timeout (plus one second per MiB), counted from its write or from the
// answer to the request before it, whichever came later, ends the stream; so
// does any failure, and the requests in flight on it then fail. The next message
// opens a new stream, over a connection that gRPC re-establishes with a
// back-off of at most max_reconnect_backoff. Every stream is plain text and
// carries the call metadata "authorization" with http.api-key and no
// "raft-id" (grpctools::ClientInterceptor); with an empty key a stream fails
// with "api key is not defined in configuration" and nothing is sent.
//
// Receiving: the service runs the server's call authorisation when a stream
// opens (GrpcServer::guard), then hands each request's messages to the node
// attached to this transport in order and answers the request. The next
// request is read once the node has room (SetRoomCheck); while it works off
// a backlog, the stream's flow control holds the sender back. A stream carries one sender's
// messages. Fragments are put together only for members of the node's
// configuration (SetMemberCheck), one message per sender at a time, of at
// most max_message_bytes, dropped when no fragment came for fragment_expiry.
//
// Thread-safe. Close (also done by the destructor) ends the streams, both
// ways, and waits (up to 5 s) for the outgoing ones to finish: queued, in
// flight and later sends fail, incoming calls are refused.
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
  // The largest message a receiver puts together from fragments, and how
  // long it waits for the next fragment of one.
  size_t max_message_bytes = size_t{1} << 30;
  base::Duration fragment_expiry = std::chrono::seconds(60);
};

// Bytes of encoded messages in one request, at most; a message larger than
// this travels in fragments of this size.
inline constexpr size_t kMaxCallBytes = size_t{1} << 20;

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
  void SetMemberCheck(MemberCheck check) override;
  void SetRoomCheck(RoomCheck check) override;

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
