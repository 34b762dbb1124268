#include "raft/grpc_transport.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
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

using ClientReactor = grpc::ClientBidiReactor<pb::SendRequest, pb::SendReply>;
using ServerReactor = grpc::ServerBidiReactor<pb::SendRequest, pb::SendReply>;

// Threads: Send runs on the caller's thread and starts the write there when
// the stream is free; gRPC's own threads run the streams' reactions (a
// request written, a reply or a request read, a stream ended). No gRPC
// operation is started while one of the mutexes below is held, but for
// binding a new stream to its reactor and the cancelling of incoming
// streams, neither of which runs a reaction of ours.
struct GrpcTransport::Core : std::enable_shared_from_this<Core> {
  // A message waiting for its stream, already encoded.
  struct Pending {
    pb::RaftMessage message;
    size_t size = 0;
    Done done;
  };
  class Call;

  // One peer address: the messages not yet written and the open stream.
  struct Peer {
    std::string address;
    base::Mutex mu;
    std::deque<Pending> queue GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
    bool failing GUARDED_BY(mu) = false;
    std::shared_ptr<Call> call GUARDED_BY(mu);  // the open stream, if any
    std::shared_ptr<grpc::Channel> channel GUARDED_BY(mu);
    std::unique_ptr<pb::RaftTransport::Stub> stub GUARDED_BY(mu);
  };

  // One open stream to a peer (a call of the method Stream). Requests are
  // written one at a time, each as soon as the one before has left, up to
  // kRequestsInFlight unanswered; each reply completes the oldest request.
  // The call holds itself (and its hold on the stream, so that a write can
  // start outside the reactions) until it has ended and no write is under
  // way; its state is guarded by the peer's mutex.
  class Call : public ClientReactor {
   public:
    Call(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer, RaftId sender_id, std::string sender_address)
        : core_(std::move(core)),
          peer_(std::move(peer)),
          sender_id_(sender_id),
          sender_address_(std::move(sender_address)) {}

    // Peer mutex held: a new stream to `p`, ready for requests; the caller
    // then starts it with Start, without the mutex.
    static std::shared_ptr<Call> Open(Core& core, const std::shared_ptr<Peer>& p, RaftId id, const std::string& address)
        REQUIRES(p->mu) {
      auto call = std::make_shared<Call>(core.shared_from_this(), p, id, address);
      call->self_ = call;
      ++core.live_calls;
      p->stub->async()->Stream(&call->ctx_, call.get());
      // Writes start outside the reactions too (from Send).
      call->AddHold();
      call->StartRead(&call->reply_);
      return call;
    }
    void Start() { StartCall(); }

    // Peer mutex held: takes the next request from the peer's queue (or the
    // next fragment of the message under way) when the stream can write it
    // now. The caller then calls Write, without the mutex.
    bool Prepare() {
      peer_->mu.AssertHeld();  // the callers hold it as their peer's
      if (ended_ || writing_ || in_flight_.size() >= kRequestsInFlight) return false;
      if (!fragmented_ && !peer_->queue.empty() && peer_->queue.front().size > kMaxCallBytes) {
        Pending big = std::move(peer_->queue.front());
        peer_->queue.pop_front();
        fragmented_ = Fragmented{big.message.SerializeAsString(), 0, core_->next_message_id++, std::move(big.done)};
      }
      request_.Clear();
      request_.set_sender_id(sender_id_);
      request_.set_sender_address(sender_address_);
      std::vector<Done> dones;
      size_t bytes = 0;
      if (fragmented_) {
        // A message larger than a request travels in fragments, all on this
        // stream: a fragment on another one would not continue it.
        Fragmented& f = *fragmented_;
        size_t n = std::min(kMaxCallBytes, f.encoded.size() - f.offset);
        pb::Fragment* out = request_.add_frames()->mutable_fragment();
        out->set_message_id(f.id);
        out->set_offset(f.offset);
        out->set_total(f.encoded.size());
        out->set_data(f.encoded.data() + f.offset, n);
        f.offset += n;
        bytes = n;
        if (f.offset == f.encoded.size()) {
          // The last fragment carries the outcome.
          dones.push_back(std::move(f.done));
          fragmented_.reset();
        }
      } else {
        std::deque<Pending>& q = peer_->queue;
        while (!q.empty() && q.front().size <= kMaxCallBytes && (dones.empty() || bytes + q.front().size <= kMaxCallBytes)) {
          bytes += q.front().size;
          *request_.add_frames()->mutable_message() = std::move(q.front().message);
          dones.push_back(std::move(q.front().done));
          q.pop_front();
        }
        if (dones.empty()) return false;
      }
      const base::Duration limit = core_->opts.call_timeout + std::chrono::seconds(static_cast<int64_t>(bytes >> 20));
      in_flight_.push_back(InFlight{std::move(dones), limit, std::chrono::steady_clock::now() + limit});
      writing_ = true;
      return true;
    }

    void Write() { StartWrite(&request_); }
    void Cancel() { ctx_.TryCancel(); }

    // Peer mutex held: whether the oldest request has waited too long.
    bool Overdue(std::chrono::steady_clock::time_point now) const {
      peer_->mu.AssertHeld();  // the caller holds it as its peer's
      return !ended_ && !in_flight_.empty() && now > in_flight_.front().deadline;
    }

    void OnWriteDone(bool ok) override {
      bool next = false;
      bool release = false;
      {
        base::MutexLock l(peer_->mu);
        writing_ = false;
        // A failed write: the stream is broken and its read fails next.
        if (ok) next = Prepare();
        release = ended_ && !writing_ && !released_;
        if (release) released_ = true;
      }
      if (next) Write();
      if (release) RemoveHold();
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        End();
        return;
      }
      std::vector<Done> dones;
      bool stray = false;
      bool next = false;
      {
        base::MutexLock l(peer_->mu);
        if (in_flight_.empty()) {
          stray = true;
        } else {
          dones = std::move(in_flight_.front().dones);
          in_flight_.pop_front();
          // The peer answers in order: the next request's time starts no
          // earlier than now, so that a request is not charged with the time
          // it waited behind the ones before it.
          if (!in_flight_.empty()) {
            InFlight& next_up = in_flight_.front();
            next_up.deadline = std::max(next_up.deadline, std::chrono::steady_clock::now() + next_up.limit);
          }
          next = Prepare();
        }
      }
      if (stray) {
        Cancel();  // a reply to nothing: the stream is broken
        End();
        return;
      }
      if (next) Write();
      core_->NoteReached(*peer_);
      for (Done& d : dones) d(base::Ok());
      StartRead(&reply_);
    }

    void OnDone(const grpc::Status& st) override {
      std::shared_ptr<Core> core = core_;
      {
        std::shared_ptr<Call> keep = std::move(self_);
        std::deque<InFlight> left;
        std::optional<Fragmented> fragmented;
        {
          base::MutexLock l(peer_->mu);
          left.swap(in_flight_);
          fragmented.swap(fragmented_);
        }
        base::Error error = !st.ok() ? grpctools::ErrorFromStatus(st)
                                     : base::Errorf("the stream to %s ended", peer_->address);
        if (!left.empty() || !st.ok()) core_->NoteFailure(*peer_, error);
        for (InFlight& f : left) {
          for (Done& d : f.dones) d(error);
        }
        if (fragmented) fragmented->done(error);
        // Messages that came meanwhile go on a new stream.
        core_->Kick(peer_);
      }
      // Only once this call has let go of its peer: Close holds the peers
      // (and their channels) until every stream has ended, so that no
      // channel goes on a gRPC thread. The last channel of the process that
      // used gRPC's shared callback queue ends that queue and joins its
      // threads, which from one of those threads tears the queue down under
      // the thread still using it.
      core->CallEnded();
    }

   private:
    struct InFlight {
      std::vector<Done> dones;
      base::Duration limit;  // for its answer once it is the oldest
      std::chrono::steady_clock::time_point deadline;
    };
    struct Fragmented {
      std::string encoded;
      size_t offset = 0;
      uint64_t id = 0;
      Done done;
    };

    // The stream has ended (its read failed): no new request goes on it,
    // and its hold goes once no write is under way.
    void End() {
      bool release = false;
      {
        base::MutexLock l(peer_->mu);
        ended_ = true;
        if (peer_->call.get() == this) peer_->call.reset();
        release = !writing_ && !released_;
        if (release) released_ = true;
      }
      if (release) RemoveHold();
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<Peer> peer_;
    const RaftId sender_id_;
    const std::string sender_address_;
    std::shared_ptr<Call> self_;  // until OnDone
    grpc::ClientContext ctx_;
    pb::SendRequest request_;  // the request being written
    pb::SendReply reply_;
    // Under the peer's mutex.
    bool writing_ GUARDED_BY(peer_->mu) = false;
    bool ended_ GUARDED_BY(peer_->mu) = false;
    bool released_ GUARDED_BY(peer_->mu) = false;
    std::deque<InFlight> in_flight_ GUARDED_BY(peer_->mu);
    std::optional<Fragmented> fragmented_ GUARDED_BY(peer_->mu);
  };

  // A message being put together from fragments, per sender address.
  struct Partial {
    uint64_t id = 0;
    uint64_t total = 0;
    std::string data;
    const void* stream = nullptr;  // the receiving stream
    std::chrono::steady_clock::time_point touched;
  };

  base::LoggerPtr log;
  GrpcTransportOptions opts;
  std::atomic<uint64_t> next_message_id{1};

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  RaftId self_id GUARDED_BY(mu) = 0;
  std::string self_address GUARDED_BY(mu);
  Deliver deliver GUARDED_BY(mu);
  RoomCheck when_room GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Peer>> peers GUARDED_BY(mu);
  // Incoming streams, with the service (one per server) that serves each;
  // cancelled by Close, and by the stop of their server.
  std::map<grpc::CallbackServerContext*, const void*> serving GUARDED_BY(mu);
  MemberCheck is_member GUARDED_BY(mu);
  // Streams not yet ended; Close waits for them.
  std::atomic<size_t> live_calls{0};
  base::CondVar calls_cv;
  // Cancels streams whose oldest request waits too long for its reply.
  base::CondVar watch_cv;
  std::thread watchdog;

  base::Mutex rx_mu;
  std::map<std::string, Partial> partials GUARDED_BY(rx_mu);

  // ---- Sending ----

  void Send(Message message, Done done) {
    std::shared_ptr<Peer> peer;
    RaftId id = 0;
    std::string address;
    {
      base::MutexLock l(mu);
      if (!closed) {
        std::shared_ptr<Peer>& slot = peers[message.server_address];
        if (!slot) {
          slot = std::make_shared<Peer>();
          slot->address = message.server_address;
          if (!watchdog.joinable()) watchdog = std::thread([this] { Watch(); });
        }
        peer = slot;
        id = self_id;
        address = self_address;
      }
    }
    if (!peer) {
      done(base::Error(kClosed));
      return;
    }
    Pending pending;
    pending.message = ToProto(std::move(message));
    pending.size = pending.message.ByteSizeLong();
    pending.done = std::move(done);
    bool queued = false;
    Next next;
    {
      base::MutexLock l(peer->mu);
      if (!peer->closed && peer->queue.size() < opts.max_queued_messages) {
        peer->queue.push_back(std::move(pending));
        queued = true;
        next = Ready(peer, id, address);
      }
    }
    if (!queued) {
      pending.done(base::Errorf("too many messages waiting for %s", peer->address));
      return;
    }
    next.Run();
  }

  // What to do on a peer's stream after its mutex is released.
  struct Next {
    std::shared_ptr<Call> start;  // a new stream
    std::shared_ptr<Call> write;  // a request is ready
    void Run() {
      if (start) start->Start();
      if (write) write->Write();
    }
  };

  // Peer mutex held: the peer's stream, when it has a request ready to
  // write (opened when there is none and messages wait).
  Next Ready(const std::shared_ptr<Peer>& p, RaftId id, const std::string& address) REQUIRES(p->mu) {
    Next next;
    if (p->closed || p->queue.empty()) return next;
    if (!p->call) {
      if (!p->stub) Connect(*p);
      p->call = Call::Open(*this, p, id, address);
      next.start = p->call;
    }
    if (p->call->Prepare()) next.write = p->call;
    return next;
  }

  // After a stream ended: what waits for `p` goes on a new stream.
  void Kick(const std::shared_ptr<Peer>& p) {
    RaftId id;
    std::string address;
    {
      base::MutexLock l(mu);
      if (closed) return;
      id = self_id;
      address = self_address;
    }
    Next next;
    {
      base::MutexLock l(p->mu);
      next = Ready(p, id, address);
    }
    next.Run();
  }

  void CallEnded() {
    base::MutexLock l(mu);
    --live_calls;
    calls_cv.notify_all();
  }

  void Watch() {
    base::MutexLock l(mu);
    while (!closed) {
      watch_cv.wait_for(l, kStreamCheck);
      if (closed) break;
      std::vector<std::shared_ptr<Peer>> all;
      for (auto& [address, p] : peers) all.push_back(p);
      l.unlock();
      auto now = std::chrono::steady_clock::now();
      for (auto& p : all) {
        std::shared_ptr<Call> overdue;
        {
          base::MutexLock pl(p->mu);
          if (p->call && p->call->Overdue(now)) overdue = p->call;
        }
        if (overdue) overdue->Cancel();
      }
      l.lock();
    }
  }

  // Peer mutex held.
  void Connect(Peer& p) REQUIRES(p.mu) {
    grpc::ChannelArguments args;
    // A connection of its own, not shared with other dials of the process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    int backoff = static_cast<int>(std::max<int64_t>(1, Millis(opts.max_reconnect_backoff)));
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(100, backoff));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
    // GRPC_ARG_MIN_RECONNECT_BACKOFF_MS stays unset: gRPC takes it as the
    // time a connection attempt may take, and at 100 ms a busy host or a
    // distant peer never finished its handshake. A peer that does not answer
    // is caught by the streams' own time limits.
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(grpctools::ClientInterceptor(true, nullptr));
    p.channel = grpc::experimental::CreateCustomChannelWithInterceptors(p.address, grpc::InsecureChannelCredentials(),
                                                                        args, std::move(interceptors));
    p.stub = pb::RaftTransport::NewStub(p.channel);
  }

  void NoteFailure(Peer& p, const base::Error& error) {
    base::MutexLock l(p.mu);
    if (p.failing) return;
    p.failing = true;
    log->Warnf("RAFT: cannot reach %s: %v", p.address, error);
  }

  void NoteReached(Peer& p) {
    base::MutexLock l(p.mu);
    if (!p.failing) return;
    p.failing = false;
    log->Infof("RAFT: reached %s again", p.address);
  }

  void Close() {
    std::map<std::string, std::shared_ptr<Peer>> all;
    {
      base::MutexLock l(mu);
      if (closed) return;
      closed = true;
      deliver = nullptr;
      all.swap(peers);
      // Under the mutex: a stream's context lives until its reactor has
      // left `serving`. (gRPC never ends a stream inside TryCancel.)
      for (auto& [ctx, service] : serving) ctx->TryCancel();
    }
    watch_cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    for (auto& [address, p] : all) {
      std::deque<Pending> left;
      std::shared_ptr<Call> call;
      {
        base::MutexLock l(p->mu);
        p->closed = true;
        left.swap(p->queue);
        call = p->call;
      }
      if (call) call->Cancel();
      for (Pending& pending : left) pending.done(base::Error(kClosed));
    }
    // The streams end promptly once cancelled; their requests fail then.
    base::MutexLock l(mu);
    calls_cv.wait_for(l, std::chrono::seconds(5), [&] { return live_calls == 0; });
    base::MutexLock rl(rx_mu);
    partials.clear();
  }

  // ---- Receiving ----

  // Serves one incoming stream: each request's messages go to the node in
  // order, then the request is answered. The next request is read once the
  // node has room (RoomCheck); until then the stream's flow control holds
  // the sender back.
  class Serve : public ServerReactor {
   public:
    Serve(std::shared_ptr<Core> core, grpc::CallbackServerContext* ctx, const void* service,
          const grpctools::CallGuard& guard)
        : core_(std::move(core)), ctx_(ctx) {
      grpc::Status refusal = guard.Check(*ctx);
      if (refusal.ok() && !core_) refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosed);
      if (refusal.ok()) {
        base::MutexLock l(core_->mu);
        if (core_->closed || !core_->deliver) {
          refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Raft transport is not ready");
        } else {
          core_->serving[ctx] = service;
          registered_ = true;
        }
      }
      if (!refusal.ok()) {
        finished_ = true;
        Finish(refusal);
        return;
      }
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        FinishWhenIdle(grpc::Status::OK);
        return;
      }
      grpc::Status st = Take();
      if (!st.ok()) {
        FinishWhenIdle(st);
        return;
      }
      bool write = false;
      {
        base::MutexLock l(mu_);
        if (writing_) {
          ++owed_;
        } else {
          writing_ = write = true;
        }
      }
      if (write) StartWrite(&reply_);
      RoomCheck room;
      {
        base::MutexLock l(core_->mu);
        room = core_->when_room;
      }
      if (room) {
        room([this] { StartRead(&request_); });
      } else {
        StartRead(&request_);
      }
    }

    void OnWriteDone(bool ok) override {
      bool write = false;
      std::optional<grpc::Status> finish;
      {
        base::MutexLock l(mu_);
        // A failed write: the client is gone and the next read fails.
        if (ok && owed_ > 0) {
          --owed_;
          write = true;
        } else {
          writing_ = false;
          if (finish_) {
            finish.swap(finish_);
            finished_ = true;
          }
        }
      }
      if (write) StartWrite(&reply_);
      if (finish) Finish(*finish);
    }

    void OnDone() override {
      if (registered_) {
        base::MutexLock l(core_->mu);
        core_->serving.erase(ctx_);
        if (!sender_.empty()) {
          base::MutexLock rl(core_->rx_mu);
          auto it = core_->partials.find(sender_);
          if (it != core_->partials.end() && it->second.stream == this) core_->partials.erase(it);
        }
      }
      delete this;
    }

   private:
    // Hands the messages of the request just read to the node.
    grpc::Status Take() {
      Deliver to;
      {
        base::MutexLock l(core_->mu);
        if (core_->closed || !core_->deliver) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosed);
        to = core_->deliver;
      }
      const std::string& from = request_.sender_address();
      if (sender_.empty()) {
        if (from.empty() || request_.sender_id() != NumericIdOf(ServerIdFromAddress(from))) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the sender's id does not match its address");
        }
        sender_ = from;
        sender_id_ = request_.sender_id();
      } else if (from != sender_ || request_.sender_id() != sender_id_) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a stream carries one sender's messages");
      }
      for (pb::Frame& frame : *request_.mutable_frames()) {
        pb::RaftMessage whole;
        if (frame.has_message()) {
          whole = std::move(*frame.mutable_message());
        } else if (frame.has_fragment()) {
          std::string complete;
          grpc::Status refused = core_->Reassemble(this, sender_, sender_id_, frame.fragment(), &complete);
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
        message->server_id = sender_id_;
        message->server_address = sender_;
        to(std::move(*message));
      }
      return grpc::Status::OK;
    }

    // Ends the stream with `st`, after the reply being written.
    void FinishWhenIdle(const grpc::Status& st) {
      {
        base::MutexLock l(mu_);
        if (finished_ || finish_) return;
        if (writing_) {
          finish_ = st;
          return;
        }
        finished_ = true;
      }
      Finish(st);
    }

    std::shared_ptr<Core> core_;
    grpc::CallbackServerContext* ctx_;
    bool registered_ = false;
    pb::SendRequest request_;
    pb::SendReply reply_;
    // Read side (one read at a time).
    std::string sender_;
    RaftId sender_id_ = 0;
    // Write side.
    base::Mutex mu_;
    bool writing_ GUARDED_BY(mu_) = false;
    int owed_ GUARDED_BY(mu_) = 0;  // replies still to write after the one being written
    std::optional<grpc::Status> finish_ GUARDED_BY(mu_);
    bool finished_ GUARDED_BY(mu_) = false;
  };

  // Ends the incoming streams that `service` serves.
  void EndStreams(const void* service) {
    base::MutexLock l(mu);
    for (auto& [ctx, by] : serving) {
      if (by == service) ctx->TryCancel();
    }
  }

  // Adds `f` to the message under way from `from`; `complete` receives the
  // whole encoding once the last fragment is in. Only members of the node's
  // configuration may send fragments; one message per sender is put
  // together at a time, of at most opts.max_message_bytes, and one whose
  // fragments stop coming is dropped after opts.fragment_expiry.
  grpc::Status Reassemble(const void* stream, const std::string& from, RaftId sender_id, const pb::Fragment& f,
                          std::string* complete) {
    MemberCheck member;
    {
      base::MutexLock l(mu);
      member = is_member;
    }
    if (member && !member(sender_id, from)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          base::Sprintf("%s is not a member of the group and may not send fragments", from));
    }
    auto now = std::chrono::steady_clock::now();
    base::MutexLock l(rx_mu);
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

class TransportService final : public pb::RaftTransport::CallbackService {
 public:
  TransportService(std::weak_ptr<GrpcTransport::Core> core, grpctools::CallGuard guard)
      : core_(std::move(core)), guard_(std::move(guard)) {}

  ServerReactor* Stream(grpc::CallbackServerContext* ctx) override {
    // The guard runs first, as for every call (the reactor finishes a
    // refused stream at once).
    return new GrpcTransport::Core::Serve(core_.lock(), ctx, this, guard_);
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
  base::MutexLock l(core_->mu);
  core_->self_id = self_id;
  core_->self_address = self_address;
  if (!core_->closed) core_->deliver = std::move(deliver);
}

void GrpcTransport::Send(Message message, Done done) { core_->Send(std::move(message), std::move(done)); }

void GrpcTransport::Close() { core_->Close(); }

void GrpcTransport::SetMemberCheck(MemberCheck check) {
  base::MutexLock l(core_->mu);
  core_->is_member = std::move(check);
}

void GrpcTransport::SetRoomCheck(RoomCheck check) {
  base::MutexLock l(core_->mu);
  core_->when_room = std::move(check);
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
