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
      out.body = msg::Removed{a.term(), a.configuration_index()};
      break;
    }
    default:
      return base::Error("a message without a body");
  }
  return out;
}

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// ---- Core -----------------------------------------------------------------

struct GrpcTransport::Core : std::enable_shared_from_this<Core> {
  struct Pending {
    Message message;
    Done done;
  };

  // One peer address: its queue, its sender thread and its connection.
  struct Peer {
    std::string address;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> queue;
    bool closed = false;
    grpc::ClientContext* in_flight = nullptr;
    std::thread thread;
    // Sender thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::RaftTransport::Stub> stub;
    bool failing = false;
  };

  // A message being put together from fragments, per sender address.
  struct Partial {
    uint64_t id = 0;
    uint64_t total = 0;
    std::string data;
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

  // One call with the peer.
  base::Status Call(Peer& p, const pb::SendRequest& request, size_t bytes) {
    grpc::ClientContext ctx;
    auto limit = opts.call_timeout + std::chrono::seconds(static_cast<int64_t>(bytes >> 20));
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    {
      std::lock_guard l(p.mu);
      if (p.closed) return base::Error(kClosed);
      p.in_flight = &ctx;
    }
    pb::SendReply reply;
    grpc::Status st = p.stub->Send(&ctx, request, &reply);
    {
      std::lock_guard l(p.mu);
      p.in_flight = nullptr;
    }
    base::Status result = st.ok() ? base::Ok() : base::Status(grpctools::ErrorFromStatus(st));
    if (!st.ok() && !p.failing) {
      p.failing = true;
      log->Warnf("RAFT: cannot reach %s: %v", p.address, result.error());
    } else if (st.ok() && p.failing) {
      p.failing = false;
      log->Infof("RAFT: reached %s again", p.address);
    }
    return result;
  }

  pb::SendRequest NewRequest() {
    pb::SendRequest req;
    std::lock_guard l(mu);
    req.set_sender_id(self_id);
    req.set_sender_address(self_address);
    return req;
  }

  // Sends one encoded message that does not fit a call, in fragments.
  base::Status SendFragments(Peer& p, const std::string& encoded) {
    uint64_t id = next_message_id++;
    for (size_t offset = 0; offset < encoded.size(); offset += kMaxCallBytes) {
      pb::SendRequest req = NewRequest();
      pb::Fragment* f = req.add_frames()->mutable_fragment();
      f->set_message_id(id);
      f->set_offset(offset);
      f->set_total(encoded.size());
      size_t n = std::min(kMaxCallBytes, encoded.size() - offset);
      f->set_data(encoded.data() + offset, n);
      MERROW_RETURN_IF_ERROR(Call(p, req, n));
    }
    return base::Ok();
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
        p.cv.wait(l, [&] { return p.closed || !p.queue.empty(); });
        if (p.closed) break;
        taken.swap(p.queue);
      }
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
          e.done(SendFragments(p, e.message.SerializeAsString()));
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
        base::Status st = Call(p, req, bytes);
        for (Done& d : dones) d(st);
      }
    }
    // Closed: whatever waits fails.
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
    }
    for (auto& [address, p] : all) {
      std::lock_guard l(p->mu);
      p->closed = true;
      if (p->in_flight != nullptr) p->in_flight->TryCancel();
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

  grpc::Status Receive(pb::SendRequest& req) {
    Deliver to;
    {
      std::lock_guard l(mu);
      if (closed || !deliver) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Raft transport is not ready");
      to = deliver;
    }
    const std::string& from = req.sender_address();
    if (from.empty() || req.sender_id() != NumericIdOf(ServerIdFromAddress(from))) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the sender's id does not match its address");
    }
    for (pb::Frame& frame : *req.mutable_frames()) {
      pb::RaftMessage whole;
      if (frame.has_message()) {
        whole = std::move(*frame.mutable_message());
        std::lock_guard l(rx_mu);
        partials.erase(from);
      } else if (frame.has_fragment()) {
        const pb::Fragment& f = frame.fragment();
        std::string complete;
        {
          std::lock_guard l(rx_mu);
          if (f.offset() == 0) {
            if (f.total() > kMaxMessageBytes) {
              partials.erase(from);
              return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                  base::Sprintf("a message of %d bytes is too large", f.total()));
            }
            partials[from] = Partial{f.message_id(), f.total(), std::string()};
          }
          auto it = partials.find(from);
          // A fragment that does not continue the message under way belongs
          // to one whose earlier part was lost: the message is dropped.
          if (it == partials.end() || it->second.id != f.message_id() || it->second.total != f.total() ||
              it->second.data.size() != f.offset() || f.offset() + f.data().size() > f.total()) {
            if (it != partials.end()) partials.erase(it);
            continue;
          }
          it->second.data.append(f.data());
          if (it->second.data.size() < it->second.total) continue;
          complete = std::move(it->second.data);
          partials.erase(it);
        }
        if (!whole.ParseFromString(complete)) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a fragmented message does not decode");
        }
      } else {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "an empty frame");
      }
      auto message = FromProto(std::move(whole));
      if (!message.ok()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message.error().Text());
      message->server_id = req.sender_id();
      message->server_address = from;
      to(std::move(*message));
    }
    return grpc::Status::OK;
  }
};

namespace {

class TransportService final : public pb::RaftTransport::Service {
 public:
  TransportService(std::weak_ptr<GrpcTransport::Core> core, grpctools::CallGuard guard)
      : core_(std::move(core)), guard_(std::move(guard)) {}

  grpc::Status Send(grpc::ServerContext* ctx, const pb::SendRequest* req, pb::SendReply*) override {
    return guard_.Run(ctx, [&] {
      auto core = core_.lock();
      if (!core) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kClosed);
      // The request is ours for the call; its data moves on to the node.
      return core->Receive(*const_cast<pb::SendRequest*>(req));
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

base::Status GrpcTransport::Register(grpctools::GrpcServer& server) {
  return server.RegisterService(std::make_shared<TransportService>(core_, server.guard()));
}

base::Status RegisterTransport(const std::shared_ptr<Transport>& transport, grpctools::GrpcServer& server) {
  if (auto grpc = std::dynamic_pointer_cast<GrpcTransport>(transport)) return grpc->Register(server);
  return base::Ok();
}

}  // namespace merrow::raft
