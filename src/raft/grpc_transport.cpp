#include "raft/grpc_transport.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "grpctools/client.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "proto/raft_transport.grpc.pb.h"
#include "raft/identity.h"

namespace merrow::raft {

namespace pb = raft_transport::v1;

namespace {

constexpr const char* kClosed = "the Raft transport is closed";

// ---- Conversions ----------------------------------------------------------

void ToProto(const ConfigServer& s, pb::Server* out) {
  out->set_id(s.id);
  out->set_address(s.address);
  out->set_role(static_cast<uint32_t>(s.role));
}

pb::RaftMessage ToProto(Message&& m) {
  pb::RaftMessage out;
  std::visit(
      [&](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, msg::AppendEntries>) {
          pb::AppendEntries* a = out.mutable_append_entries();
          a->set_term(b.term);
          a->set_prev_log_index(b.prev_log_index);
          a->set_prev_log_term(b.prev_log_term);
          a->set_leader_commit(b.leader_commit);
          a->mutable_entries()->Reserve(static_cast<int>(b.entries.size()));
          for (LogEntry& e : b.entries) {
            pb::Entry* pe = a->add_entries();
            pe->set_term(e.term);
            pe->set_type(static_cast<uint32_t>(e.type));
            pe->set_data(std::move(e.data));
          }
        } else if constexpr (std::is_same_v<B, msg::AppendEntriesResult>) {
          pb::AppendEntriesResult* a = out.mutable_append_entries_result();
          a->set_term(b.term);
          a->set_rejected(b.rejected);
          a->set_last_log_index(b.last_log_index);
        } else if constexpr (std::is_same_v<B, msg::RequestVote>) {
          pb::RequestVote* a = out.mutable_request_vote();
          a->set_term(b.term);
          a->set_candidate_id(b.candidate_id);
          a->set_last_log_index(b.last_log_index);
          a->set_last_log_term(b.last_log_term);
          a->set_disrupt_leader(b.disrupt_leader);
          a->set_pre_vote(b.pre_vote);
        } else if constexpr (std::is_same_v<B, msg::RequestVoteResult>) {
          pb::RequestVoteResult* a = out.mutable_request_vote_result();
          a->set_term(b.term);
          a->set_vote_granted(b.vote_granted);
          a->set_pre_vote(static_cast<uint32_t>(b.pre_vote));
        } else if constexpr (std::is_same_v<B, msg::InstallSnapshot>) {
          pb::InstallSnapshot* a = out.mutable_install_snapshot();
          a->set_term(b.term);
          a->set_last_index(b.last_index);
          a->set_last_term(b.last_term);
          for (const ConfigServer& s : b.configuration) ToProto(s, a->add_configuration());
          a->set_configuration_index(b.configuration_index);
          a->set_data(std::move(b.data));
        } else if constexpr (std::is_same_v<B, msg::TimeoutNow>) {
          pb::TimeoutNow* a = out.mutable_timeout_now();
          a->set_term(b.term);
          a->set_last_log_index(b.last_log_index);
          a->set_last_log_term(b.last_log_term);
        } else {
          static_assert(std::is_same_v<B, msg::Removed>);
          pb::Removed* a = out.mutable_removed();
          a->set_term(b.term);
          a->set_configuration_index(b.configuration_index);
          a->set_server_id(b.server_id);
        }
      },
      m.body);
  return out;
}

// The message in `in`, or the reason it is malformed.
base::Result<Message> FromProto(pb::RaftMessage&& in) {
  Message out;
  switch (in.body_case()) {
    case pb::RaftMessage::kAppendEntries: {
      pb::AppendEntries* a = in.mutable_append_entries();
      msg::AppendEntries b{a->term(), a->prev_log_index(), a->prev_log_term(), a->leader_commit(), {}};
      b.entries.reserve(static_cast<size_t>(a->entries_size()));
      for (pb::Entry& e : *a->mutable_entries()) {
        if (e.type() < 1 || e.type() > 3) return base::Errorf("unknown entry type %d", e.type());
        b.entries.push_back(LogEntry{e.term(), static_cast<EntryType>(e.type()), std::move(*e.mutable_data())});
      }
      out.body = std::move(b);
      break;
    }
    case pb::RaftMessage::kAppendEntriesResult: {
      const pb::AppendEntriesResult& a = in.append_entries_result();
      out.body = msg::AppendEntriesResult{a.term(), a.rejected(), a.last_log_index()};
      break;
    }
    case pb::RaftMessage::kRequestVote: {
      const pb::RequestVote& a = in.request_vote();
      out.body = msg::RequestVote{a.term(),          a.candidate_id(),   a.last_log_index(),
                                  a.last_log_term(), a.disrupt_leader(), a.pre_vote()};
      break;
    }
    case pb::RaftMessage::kRequestVoteResult: {
      const pb::RequestVoteResult& a = in.request_vote_result();
      if (a.pre_vote() > 2) return base::Errorf("unknown pre-vote value %d", a.pre_vote());
      out.body = msg::RequestVoteResult{a.term(), a.vote_granted(), static_cast<msg::PreVote>(a.pre_vote())};
      break;
    }
    case pb::RaftMessage::kInstallSnapshot: {
      pb::InstallSnapshot* a = in.mutable_install_snapshot();
      msg::InstallSnapshot b;
      b.term = a->term();
      b.last_index = a->last_index();
      b.last_term = a->last_term();
      for (const pb::Server& s : a->configuration()) {
        if (s.role() > 2) return base::Errorf("unknown server role %d", s.role());
        b.configuration.push_back(ConfigServer{s.id(), s.address(), static_cast<Role>(s.role())});
      }
      b.configuration_index = a->configuration_index();
      b.data = std::move(*a->mutable_data());
      out.body = std::move(b);
      break;
    }
    case pb::RaftMessage::kTimeoutNow: {
      const pb::TimeoutNow& a = in.timeout_now();
      out.body = msg::TimeoutNow{a.term(), a.last_log_index(), a.last_log_term()};
      break;
    }
    case pb::RaftMessage::kRemoved: {
      const pb::Removed& a = in.removed();
      out.body = msg::Removed{a.term(), a.configuration_index(), a.server_id()};
      break;
    }
    default:
      return base::Error("a message without a body");
  }
  return out;
}

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Requests written on a stream and not yet answered, at most.
constexpr size_t kRequestsInFlight = 64;
// How often an idle sender looks at its stream (ended, or overdue replies).
constexpr auto kStreamCheck = std::chrono::milliseconds(50);

}  // namespace

// ---- Core -----------------------------------------------------------------

using ClientStream = grpc::ClientReaderWriter<pb::SendRequest, pb::SendReply>;
using ServerStream = grpc::ServerReaderWriter<pb::SendReply, pb::SendRequest>;

struct GrpcTransport::Core : std::enable_shared_from_this<Core> {
  struct Pending {
    Message message;
    Done done;
  };

  // One open stream to a peer. The sender thread writes; a reader thread of
  // the stream's own takes the replies and completes the requests in flight
  // in order.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<ClientStream> rw;
    std::mutex mu;
    std::condition_variable cv;
    struct InFlight {
      std::vector<Done> dones;
      std::chrono::steady_clock::time_point deadline;
    };
    std::deque<InFlight> in_flight;
    bool ended = false;  // the reader saw the stream end
    std::thread reader;
  };

  // One peer address: its queue, its sender thread and its connection.
  struct Peer {
    std::string address;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> queue;
    bool closed = false;
    bool failing = false;
    std::shared_ptr<Stream> stream;  // set and cleared by the sender thread
    std::optional<base::Error> ended_with;  // sender thread: why the last stream ended
    std::thread thread;
    // Sender thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::RaftTransport::Stub> stub;
  };

  // A message being put together from fragments, per sender address.
  struct Partial {
    uint64_t id = 0;
    uint64_t total = 0;
    std::string data;
    const void* stream = nullptr;  // the receiving stream's context
    std::chrono::steady_clock::time_point touched;
  };

  base::LoggerPtr log;
  GrpcTransportOptions opts;
  std::atomic<uint64_t> next_message_id{1};

  std::mutex mu;
  bool closed = false;
  RaftId self_id = 0;
  std::string self_address;
  Deliver deliver;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  // Incoming streams, with the service (one per server) that serves each;
  // cancelled by Close, and by the stop of their server.
  std::map<grpc::ServerContext*, const void*> serving;
  MemberCheck is_member;

  std::mutex rx_mu;
  std::map<std::string, Partial> partials;

  // ---- Sending ----

  void Send(Message message, Done done) {
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard l(mu);
      if (!closed) {
        std::shared_ptr<Peer>& slot = peers[message.server_address];
        if (!slot) {
          slot = std::make_shared<Peer>();
          slot->address = message.server_address;
          slot->thread = std::thread([self = shared_from_this(), p = slot] { self->RunSender(*p); });
        }
        peer = slot;
      }
    }
    if (!peer) {
      done(base::Error(kClosed));
      return;
    }
    {
      std::unique_lock l(peer->mu);
      if (!peer->closed && peer->queue.size() < opts.max_queued_messages) {
        peer->queue.push_back(Pending{std::move(message), std::move(done)});
        l.unlock();
        peer->cv.notify_one();
        return;
      }
    }
    done(base::Errorf("too many messages waiting for %s", peer->address));
  }

  void Connect(Peer& p) {
    grpc::ChannelArguments args;
    // A connection of its own, not shared with other dials of the process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    int backoff = static_cast<int>(std::max<int64_t>(1, Millis(opts.max_reconnect_backoff)));
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(100, backoff));
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::min(100, backoff));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(grpctools::ClientInterceptor(true, nullptr));
    p.channel = grpc::experimental::CreateCustomChannelWithInterceptors(p.address, grpc::InsecureChannelCredentials(),
                                                                        args, std::move(interceptors));
    p.stub = pb::RaftTransport::NewStub(p.channel);
  }

  void NoteFailure(Peer& p, const base::Error& error) {
    std::lock_guard l(p.mu);
    if (p.failing) return;
    p.failing = true;
    log->Warnf("RAFT: cannot reach %s: %v", p.address, error);
  }

  void NoteReached(Peer& p) {
    std::lock_guard l(p.mu);
    if (!p.failing) return;
    p.failing = false;
    log->Infof("RAFT: reached %s again", p.address);
  }

  // Reader thread: completes the requests in flight as their replies come.
  void ReadReplies(Peer& p, Stream& s) {
    pb::SendReply reply;
    while (s.rw->Read(&reply)) {
      Stream::InFlight done;
      {
        std::lock_guard l(s.mu);
        if (s.in_flight.empty()) {
          s.ctx.TryCancel();  // a reply to nothing: the stream is broken
          break;
        }
        done = std::move(s.in_flight.front());
        s.in_flight.pop_front();
      }
      s.cv.notify_all();
      NoteReached(p);
      for (Done& d : done.dones) d(base::Ok());
    }
    {
      std::lock_guard l(s.mu);
      s.ended = true;
    }
    s.cv.notify_all();
    std::lock_guard l(p.mu);
    p.cv.notify_all();  // the sender retires the stream
  }

  // Sender thread: ends `p`'s stream; whatever it still carries fails with
  // the stream's status (or `why` when given).
  void Retire(Peer& p, std::optional<base::Error> why) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard l(p.mu);
      s.swap(p.stream);
    }
    if (!s) return;
    {
      // An ended stream keeps the receiver's status for Finish.
      std::lock_guard l(s->mu);
      if (!s->ended) s->ctx.TryCancel();
    }
    if (s->reader.joinable()) {
      if (s->reader.get_id() == std::this_thread::get_id()) {
        s->reader.detach();
      } else {
        s->reader.join();
      }
    }
    grpc::Status st = s->rw->Finish();
    base::Error error = why ? *why
                       : !st.ok() ? grpctools::ErrorFromStatus(st)
                                  : base::Errorf("the stream to %s ended", p.address);
    std::deque<Stream::InFlight> left;
    {
      std::lock_guard l(s->mu);
      left.swap(s->in_flight);
    }
    p.ended_with = error;
    if (!left.empty() || !st.ok()) NoteFailure(p, error);
    for (Stream::InFlight& f : left) {
      for (Done& d : f.dones) d(error);
    }
  }

  // Sender thread: the open stream to `p`, opened when there is none.
  std::shared_ptr<Stream> StreamTo(Peer& p) {
    {
      std::lock_guard l(p.mu);
      if (p.stream) return p.stream;
      if (p.closed) return nullptr;
    }
    auto s = std::make_shared<Stream>();
    s->rw = p.stub->Stream(&s->ctx);
    s->reader = std::thread([self = shared_from_this(), &p, s] { self->ReadReplies(p, *s); });
    std::lock_guard l(p.mu);
    p.stream = s;
    if (p.closed) s->ctx.TryCancel();
    return s;
  }

  // Sender thread: writes one request on the stream; `dones` complete with
  // its reply. False when the stream has ended (then `dones` were failed or
  // are left to Retire).
  bool Write(Peer& p, const pb::SendRequest& request, size_t bytes, std::vector<Done> dones,
             const std::shared_ptr<Stream>& s) {
    bool ended;
    {
      std::unique_lock l(s->mu);
      // Pipelined, up to a window of requests in flight.
      s->cv.wait(l, [&] { return s->ended || s->in_flight.size() < kRequestsInFlight; });
      ended = s->ended;
      if (!ended) {
        auto limit = opts.call_timeout + std::chrono::seconds(static_cast<int64_t>(bytes >> 20));
        s->in_flight.push_back(Stream::InFlight{std::move(dones), std::chrono::steady_clock::now() + limit});
      }
    }
    if (ended) {
      Retire(p, std::nullopt);
      for (Done& d : dones) d(EndError(p));
      return false;
    }
    // A failed write ends the stream; the reader then sees its end and the
    // request fails with the stream's status.
    return s->rw->Write(request);
  }

  // Sender thread: cancels a stream whose oldest request has waited too
  // long for its reply, and retires an ended one.
  void CheckStream(Peer& p) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard l(p.mu);
      s = p.stream;
    }
    if (!s) return;
    bool ended;
    {
      std::lock_guard l(s->mu);
      ended = s->ended;
      if (!ended && !s->in_flight.empty() && std::chrono::steady_clock::now() > s->in_flight.front().deadline) {
        s->ctx.TryCancel();
      }
    }
    if (ended) Retire(p, std::nullopt);
  }

  pb::SendRequest NewRequest() {
    pb::SendRequest req;
    std::lock_guard l(mu);
    req.set_sender_id(self_id);
    req.set_sender_address(self_address);
    return req;
  }

  // Sends one encoded message that does not fit a request, in fragments, all
  // on one stream: a fragment on a new stream would not continue the
  // message for the receiver.
  void SendFragments(Peer& p, const std::string& encoded, Done done) {
    uint64_t id = next_message_id++;
    std::shared_ptr<Stream> s = StreamTo(p);
    for (size_t offset = 0; offset < encoded.size() && s; offset += kMaxCallBytes) {
      {
        std::lock_guard l(p.mu);
        if (p.stream != s) break;
      }
      pb::SendRequest req = NewRequest();
      pb::Fragment* f = req.add_frames()->mutable_fragment();
      f->set_message_id(id);
      f->set_offset(offset);
      f->set_total(encoded.size());
      size_t n = std::min(kMaxCallBytes, encoded.size() - offset);
      f->set_data(encoded.data() + offset, n);
      if (offset + n == encoded.size()) {
        // The last fragment carries the outcome; Write completes it.
        std::vector<Done> dones;
        dones.push_back(std::move(done));
        Write(p, req, n, std::move(dones), s);
        return;
      }
      if (!Write(p, req, n, {}, s)) break;
    }
    // The stream ended under the message: the reason is its status.
    Retire(p, std::nullopt);
    done(EndError(p));
  }

  base::Error EndError(const Peer& p) {
    return p.ended_with ? *p.ended_with : base::Errorf("the stream to %s ended", p.address);
  }

  void RunSender(Peer& p) {
    Connect(p);
    struct Encoded {
      pb::RaftMessage message;
      size_t size = 0;
      Done done;
    };
    for (;;) {
      std::deque<Pending> taken;
      {
        std::unique_lock l(p.mu);
        p.cv.wait_for(l, kStreamCheck, [&] { return p.closed || !p.queue.empty(); });
        if (p.closed) break;
        taken.swap(p.queue);
      }
      CheckStream(p);
      if (taken.empty()) continue;
      std::deque<Encoded> work;
      for (Pending& pending : taken) {
        Encoded e;
        e.message = ToProto(std::move(pending.message));
        e.size = e.message.ByteSizeLong();
        e.done = std::move(pending.done);
        work.push_back(std::move(e));
      }
      taken.clear();
      while (!work.empty()) {
        if (work.front().size > kMaxCallBytes) {
          Encoded e = std::move(work.front());
          work.pop_front();
          SendFragments(p, e.message.SerializeAsString(), std::move(e.done));
          continue;
        }
        pb::SendRequest req = NewRequest();
        std::vector<Done> dones;
        size_t bytes = 0;
        while (!work.empty() && work.front().size <= kMaxCallBytes &&
               (dones.empty() || bytes + work.front().size <= kMaxCallBytes)) {
          Encoded& e = work.front();
          bytes += e.size;
          *req.add_frames()->mutable_message() = std::move(e.message);
          dones.push_back(std::move(e.done));
          work.pop_front();
        }
        std::shared_ptr<Stream> s = StreamTo(p);
        if (!s) {
          for (Done& d : dones) d(base::Error(kClosed));
          continue;
        }
        Write(p, req, bytes, std::move(dones), s);
      }
    }
    // Closed: whatever waits fails.
    Retire(p, base::Error(kClosed));
    std::deque<Pending> left;
    {
      std::lock_guard l(p.mu);
      left.swap(p.queue);
    }
    for (Pending& pending : left) pending.done(base::Error(kClosed));
  }

  void Close() {
    std::map<std::string, std::shared_ptr<Peer>> all;
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      deliver = nullptr;
      all.swap(peers);
      for (auto& [ctx, service] : serving) ctx->TryCancel();
    }
    for (auto& [address, p] : all) {
      std::lock_guard l(p->mu);
      p->closed = true;
      if (p->stream) p->stream->ctx.TryCancel();
      p->cv.notify_all();
    }
    for (auto& [address, p] : all) {
      if (p->thread.joinable()) {
        if (p->thread.get_id() == std::this_thread::get_id()) {
          p->thread.detach();  // a done callback closed us; the thread ends by itself
        } else {
          p->thread.join();
        }
      }
    }
    std::lock_guard l(rx_mu);
    partials.clear();
  }

  // ---- Receiving ----

  // Serves one incoming stream: each request's messages go to the node in
  // order, then the request is answered. Delivery may block while the node
  // catches up; the stream's flow control then holds the sender back.
  grpc::Status Serve(grpc::ServerContext* ctx, ServerStream* stream, const void* service) {
    {
      std::lock_guard l(mu);
      if (closed || !deliver) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Raft transport is not ready");
      serving[ctx] = service;
    }
    std::string sender;
    grpc::Status st = ServeRequests(stream, &sender);
    std::lock_guard l(mu);
    serving.erase(ctx);
    if (!sender.empty()) {
      std::lock_guard rl(rx_mu);
      auto it = partials.find(sender);
      if (it != partials.end() && it->second.stream == stream) partials.erase(it);
    }
    return st;
  }

  grpc::Status ServeRequests(ServerStream* stream, std::string* sender) {
    pb::SendRequest req;
    uint64_t sender_id = 0;
    while (stream->Read(&req)) {
      Deliver to;
      {
        std::lock_guard l(mu);
        if (closed || !deliver) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosed);
        to = deliver;
      }
      const std::string& from = req.sender_address();
      if (sender->empty()) {
        if (from.empty() || req.sender_id() != NumericIdOf(ServerIdFromAddress(from))) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the sender's id does not match its address");
        }
        *sender = from;
        sender_id = req.sender_id();
      } else if (from != *sender || req.sender_id() != sender_id) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a stream carries one sender's messages");
      }
      for (pb::Frame& frame : *req.mutable_frames()) {
        pb::RaftMessage whole;
        if (frame.has_message()) {
          whole = std::move(*frame.mutable_message());
        } else if (frame.has_fragment()) {
          std::string complete;
          grpc::Status refused = Reassemble(stream, from, sender_id, frame.fragment(), &complete);
          if (!refused.ok()) return refused;
          if (complete.empty()) continue;  // more to come
          if (!whole.ParseFromString(complete)) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a fragmented message does not decode");
          }
        } else {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "an empty frame");
        }
        auto message = FromProto(std::move(whole));
        if (!message.ok()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message.error().Text());
        message->server_id = sender_id;
        message->server_address = from;
        to(std::move(*message));
      }
      if (!stream->Write(pb::SendReply())) break;
    }
    return grpc::Status::OK;
  }

  // Ends the incoming streams that `service` serves.
  void EndStreams(const void* service) {
    std::lock_guard l(mu);
    for (auto& [ctx, by] : serving) {
      if (by == service) ctx->TryCancel();
    }
  }

  // Adds `f` to the message under way from `from`; `complete` receives the
  // whole encoding once the last fragment is in. Only members of the node's
  // configuration may send fragments; one message per sender is put
  // together at a time, of at most opts.max_message_bytes, and one whose
  // fragments stop coming is dropped after opts.fragment_expiry.
  grpc::Status Reassemble(ServerStream* stream, const std::string& from, RaftId sender_id, const pb::Fragment& f,
                          std::string* complete) {
    MemberCheck member;
    {
      std::lock_guard l(mu);
      member = is_member;
    }
    if (member && !member(sender_id, from)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          base::Sprintf("%s is not a member of the group and may not send fragments", from));
    }
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(rx_mu);
    for (auto it = partials.begin(); it != partials.end();) {
      it = now - it->second.touched > opts.fragment_expiry ? partials.erase(it) : std::next(it);
    }
    if (f.offset() == 0) {
      if (f.total() > opts.max_message_bytes) {
        partials.erase(from);
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            base::Sprintf("a message of %d bytes is too large", f.total()));
      }
      partials[from] = Partial{f.message_id(), f.total(), std::string(), stream, now};
    }
    auto it = partials.find(from);
    if (it == partials.end() || it->second.stream != stream || it->second.id != f.message_id() ||
        it->second.total != f.total() || it->second.data.size() != f.offset() ||
        f.offset() + f.data().size() > f.total() || f.data().empty()) {
      if (it != partials.end() && it->second.stream == stream) partials.erase(it);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a fragment does not continue its message");
    }
    it->second.data.append(f.data());
    it->second.touched = now;
    if (it->second.data.size() < it->second.total) return grpc::Status::OK;
    *complete = std::move(it->second.data);
    partials.erase(it);
    return grpc::Status::OK;
  }
};

namespace {

class TransportService final : public pb::RaftTransport::Service {
 public:
  TransportService(std::weak_ptr<GrpcTransport::Core> core, grpctools::CallGuard guard)
      : core_(std::move(core)), guard_(std::move(guard)) {}

  grpc::Status Stream(grpc::ServerContext* ctx, ServerStream* stream) override {
    return guard_.Run(ctx, [&] {
      auto core = core_.lock();
      if (!core) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosed);
      return core->Serve(ctx, stream, this);
    });
  }

 private:
  std::weak_ptr<GrpcTransport::Core> core_;
  grpctools::CallGuard guard_;
};

}  // namespace

// ---- GrpcTransport --------------------------------------------------------

std::shared_ptr<GrpcTransport> GrpcTransport::Create(base::LoggerPtr log, GrpcTransportOptions options) {
  auto core = std::make_shared<Core>();
  core->log = log ? std::move(log) : base::Logger::NewNop();
  core->opts = options;
  return std::shared_ptr<GrpcTransport>(new GrpcTransport(std::move(core)));
}

GrpcTransport::~GrpcTransport() { Close(); }

void GrpcTransport::Attach(RaftId self_id, const std::string& self_address, Deliver deliver) {
  std::lock_guard l(core_->mu);
  core_->self_id = self_id;
  core_->self_address = self_address;
  if (!core_->closed) core_->deliver = std::move(deliver);
}

void GrpcTransport::Send(Message message, Done done) { core_->Send(std::move(message), std::move(done)); }

void GrpcTransport::Close() { core_->Close(); }

void GrpcTransport::SetMemberCheck(MemberCheck check) {
  std::lock_guard l(core_->mu);
  core_->is_member = std::move(check);
}

base::Status GrpcTransport::Register(grpctools::GrpcServer& server) {
  auto service = std::make_shared<TransportService>(core_, server.guard());
  MERROW_RETURN_IF_ERROR(server.RegisterService(service));
  server.OnStop([weak = std::weak_ptr<Core>(core_), tag = static_cast<const void*>(service.get())] {
    if (auto core = weak.lock()) core->EndStreams(tag);
  });
  return base::Ok();
}

base::Status RegisterTransport(const std::shared_ptr<Transport>& transport, grpctools::GrpcServer& server) {
  if (auto grpc = std::dynamic_pointer_cast<GrpcTransport>(transport)) return grpc->Register(server);
  return base::Ok();
}

}  // namespace merrow::raft
