#include "raft/raft_node.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "raft/event_loop.h"
#include "raft/identity.h"
#include "raft/io.h"
#include "raft/raft_c.h"

namespace merrow::raft {

std::string ToString(ServerSuffrage s) {
  switch (s) {
    case ServerSuffrage::Voter: return "Voter";
    case ServerSuffrage::Nonvoter: return "Nonvoter";
    case ServerSuffrage::Spare: return "Spare";
  }
  return "Unknown";
}

std::string ToString(NodeState s) {
  switch (s) {
    case NodeState::Follower: return "Follower";
    case NodeState::Candidate: return "Candidate";
    case NodeState::Leader: return "Leader";
    case NodeState::Shutdown: return "Shutdown";
  }
  return "Unknown";
}

namespace {

constexpr const char* kEnqueueTimeout = "timed out enqueuing operation";
constexpr const char* kLoopTimeout = "timed out waiting for the raft loop";
constexpr const char* kApplyTimeout = "timed out waiting for the entry to be applied";
// An accepted entry is waited for at least this long, and at least the
// caller's timeout plus this many election timeouts.
constexpr base::Duration kMinApplyWait = std::chrono::seconds(10);
constexpr int kApplyWaitElections = 10;
// Waits for an outcome re-check it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Reads of the node's state wait this long for the loop.
constexpr base::Duration kReadTimeout = std::chrono::seconds(10);

base::Error NodeError(int code) {
  RaftErrorKind kind = RaftErrorKind::Other;
  switch (code) {
    case RAFT_NOTLEADER: kind = RaftErrorKind::NotLeader; break;
    case RAFT_LEADERSHIPLOST: kind = RaftErrorKind::LeadershipLost; break;
    case RAFT_SHUTDOWN: kind = RaftErrorKind::Shutdown; break;
    case RAFT_CANTBOOTSTRAP: kind = RaftErrorKind::CantBootstrap; break;
    default: break;
  }
  return base::Error::WithKind(raft_strerror(code), RaftError{kind});
}

base::Error ShutdownError() { return NodeError(RAFT_SHUTDOWN); }

int RoleOf(ServerSuffrage s) {
  switch (s) {
    case ServerSuffrage::Voter: return RAFT_VOTER;
    case ServerSuffrage::Nonvoter: return RAFT_STANDBY;
    case ServerSuffrage::Spare: return RAFT_SPARE;
  }
  return RAFT_SPARE;
}

// The term a message carries.
uint64_t TermOf(const Message& m) {
  return std::visit([](const auto& b) -> uint64_t { return b.term; }, m.body);
}

// Messages through which a leader of a newer term makes itself known.
bool FromLeaderOrCandidate(const Message& m) {
  return std::holds_alternative<msg::AppendEntries>(m.body) || std::holds_alternative<msg::InstallSnapshot>(m.body) ||
         std::holds_alternative<msg::TimeoutNow>(m.body);
}

ServerSuffrage SuffrageOf(Role r) {
  switch (r) {
    case Role::Voter: return ServerSuffrage::Voter;
    case Role::Standby: return ServerSuffrage::Nonvoter;
    case Role::Spare: return ServerSuffrage::Spare;
  }
  return ServerSuffrage::Spare;
}

}  // namespace

struct RaftNode::Impl {
  // An operation handed to the loop whose outcome a caller waits for.
  struct Op {
    bool accepted = false;  // the library took the request
    bool done = false;
    bool abandoned = false;  // the caller gave up before the loop ran it
    std::optional<base::Error> error;
    ApplyResult result;
  };
  struct ApplyReq {
    struct raft_apply req{};
    Impl* impl = nullptr;
    std::shared_ptr<Op> op;
  };
  struct BarrierReq {
    struct raft_barrier req{};
    Impl* impl = nullptr;
    std::shared_ptr<Op> op;
  };
  enum class ChangeKind { AddVoter, Demote, Remove };
  // A membership change; runs on the loop after the ones before it.
  struct ChangeOp : Op {
    ChangeKind kind = ChangeKind::AddVoter;
    std::string id;
    std::string address;
    uint64_t prev_index = 0;
    bool prev_checked = false;
    // Waiting for the library to finish a change of its own.
    bool retry = false;
    std::chrono::steady_clock::time_point retry_at{};
  };
  struct ChangeReq {
    struct raft_change req{};
    Impl* impl = nullptr;
    std::shared_ptr<ChangeOp> op;
    bool adding = false;  // raft_add: the voter role comes next
  };
  struct Observer {
    ObservationFilter filter;
    std::shared_ptr<base::Channel<Observation>> channel;
  };

  NodeOptions opts;
  StateMachine* sm = nullptr;
  NodeStores stores;
  std::shared_ptr<Transport> transport;
  base::LoggerPtr log;
  base::Clock* clock = nullptr;
  std::shared_ptr<EventLoop> loop;
  std::unique_ptr<RaftIo> io;

  // Loop-thread state.
  struct ::raft r{};
  raft_fsm fsm{};
  raft_tracer tracer{};
  bool initialized = false;
  bool started = false;
  bool was_leader = false;
  base::Result<std::string> apply_slot = std::string();
  base::TimePoint last_snapshot_at{};
  RaftId self_id = 0;
  std::deque<std::shared_ptr<ChangeOp>> change_queue;
  std::shared_ptr<ChangeOp> change_current;
  std::map<std::string, bool> peer_failing;  // by address: the last delivery failed
  std::set<std::string> told_removed;        // addresses told that they are not members
  bool removed_loop = false;

  // Shared with callers.
  std::mutex ops_mu;
  std::condition_variable ops_cv;
  bool stopped = false;  // the loop no longer runs
  std::mutex shutdown_mu;
  bool shut_down = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<uint64_t> final_applied{0};
  std::atomic<uint64_t> final_last{0};
  base::Channel<bool> leader_ch{1};

  // Removal from the group.
  std::atomic<bool> removed{false};        // the loop has taken it in
  std::atomic<bool> removal_noted{false};  // NoteRemoved was called
  std::mutex removed_mu;
  std::optional<std::vector<ConfigServer>> removed_config;
  std::thread removal_thread;
  std::once_flag on_removed_once;

  std::mutex observers_mu;
  std::map<uint64_t, Observer> observers;
  uint64_t next_observer = 1;

  // Runs `fn` on the loop and returns its value; fails when the loop does
  // not run it within `timeout` (nullopt: no limit) or has stopped.
  template <class T>
  base::Result<T> Call(std::function<T()> fn, std::optional<base::Duration> timeout) {
    if (loop->InLoop()) return fn();
    struct State {
      bool abandoned = false;
      std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    bool posted = loop->Post([this, state, fn = std::move(fn)] {
      {
        std::lock_guard l(ops_mu);
        if (state->abandoned) return;
      }
      T v = fn();
      {
        std::lock_guard l(ops_mu);
        state->value = std::move(v);
      }
      ops_cv.notify_all();
    });
    if (!posted) return ShutdownError();
    std::unique_lock l(ops_mu);
    auto ready = [&] { return state->value.has_value() || stopped; };
    if (timeout) {
      ops_cv.wait_until(l, std::chrono::steady_clock::now() + *timeout, ready);
    } else {
      ops_cv.wait(l, ready);
    }
    if (state->value) return std::move(*state->value);
    state->abandoned = true;
    if (stopped) return ShutdownError();
    return base::Error(kLoopTimeout);
  }

  void Complete(const std::shared_ptr<Op>& op, std::optional<base::Error> error, ApplyResult result) {
    {
      std::lock_guard l(ops_mu);
      op->error = std::move(error);
      op->result = std::move(result);
      op->done = true;
    }
    ops_cv.notify_all();
  }

  std::optional<base::Error> FailureOf(int status) {
    if (status == 0) return std::nullopt;
    if (shutting_down) return ShutdownError();
    return NodeError(status);
  }

  // Posts `submit` (which returns the library's code for the request) and
  // waits: first up to `timeout` for the library to accept it, then for its
  // outcome.
  base::Result<ApplyResult> Submit(const std::shared_ptr<Op>& op, std::function<int()> submit,
                                   base::Duration timeout) {
    if (shutting_down) return ShutdownError();
    // The loop would wait for itself.
    if (loop->InLoop()) return base::Error("a Raft write cannot be made from the raft loop");
    bool posted = loop->Post([this, op, submit = std::move(submit)] {
      {
        std::lock_guard l(ops_mu);
        if (op->abandoned) return;
      }
      if (!started) {
        Complete(op, ShutdownError(), {});
        return;
      }
      int rv = submit();
      if (rv != 0) {
        Complete(op, FailureOf(rv), {});
        return;
      }
      {
        std::lock_guard l(ops_mu);
        op->accepted = true;
      }
      ops_cv.notify_all();
    });
    if (!posted) return ShutdownError();
    std::unique_lock l(ops_mu);
    ops_cv.wait_until(l, std::chrono::steady_clock::now() + timeout,
                      [&] { return op->accepted || op->done || stopped; });
    if (!op->accepted && !op->done) {
      op->abandoned = true;
      if (stopped) return ShutdownError();
      return base::Error::WithKind(kEnqueueTimeout, RaftError{RaftErrorKind::EnqueueTimeout});
    }
    // Bounded, in slices: an outcome that never comes (or a wake-up that
    // never arrives) must not hold the caller forever.
    base::Duration limit =
        std::max(kMinApplyWait, timeout + kApplyWaitElections * ToLibraryTimings(opts.timings).election_ms *
                                              std::chrono::milliseconds(1));
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!op->done && !stopped) {
      auto now = std::chrono::steady_clock::now();
      if (now >= give_up) {
        log->Warnf("RAFT: gave up waiting for an accepted entry after %v", limit);
        return base::Error::WithKind(kApplyTimeout, RaftError{RaftErrorKind::ApplyTimeout});
      }
      ops_cv.wait_until(l, std::min(give_up, now + kWaitSlice));
    }
    if (!op->done) return ShutdownError();
    if (op->error) return *op->error;
    return std::move(op->result);
  }

  // ---- Library callbacks (loop thread) ----

  static Impl* Of(raft_fsm* f) { return static_cast<Impl*>(f->data); }

  [[noreturn]] void Fatal(const char* what, const char* detail) {
    log->Errorf("RAFT: the state machine failed in %s: %s", what, detail);
    log->Flush();
    std::terminate();
  }

  static int FsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
    Impl* self = Of(f);
    std::string_view entry = buf->len == 0 ? std::string_view()
                                           : std::string_view(static_cast<const char*>(buf->base), buf->len);
    try {
      self->apply_slot = self->sm->Apply(entry);
    } catch (const std::exception& e) {
      self->Fatal("Apply", e.what());
    }
    *result = &self->apply_slot;
    return 0;
  }

  static int FsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n_bufs) {
    Impl* self = Of(f);
    base::TimePoint now = self->clock->Now();
    if (now - self->last_snapshot_at < self->opts.snapshot_interval) return RAFT_BUSY;
    // A failed attempt also waits a whole interval before the next one.
    self->last_snapshot_at = now;
    base::Result<std::string> data = std::string();
    try {
      data = self->sm->Snapshot();
    } catch (const std::exception& e) {
      self->Fatal("Snapshot", e.what());
    }
    if (!data.ok()) {
      self->log->Errorf("RAFT: failed taking a snapshot: %v", data.error());
      return RAFT_BUSY;
    }
    auto* out = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    void* base = raft_malloc(data->empty() ? 1 : data->size());
    if (out == nullptr || base == nullptr) {
      raft_free(out);
      raft_free(base);
      return RAFT_BUSY;
    }
    if (!data->empty()) std::memcpy(base, data->data(), data->size());
    out[0].base = base;
    out[0].len = data->size();
    *bufs = out;
    *n_bufs = 1;
    self->log->Infof("RAFT: taking a snapshot at index %d", raft_last_applied(&self->r));
    return 0;
  }

  static int FsmRestore(raft_fsm* f, raft_buffer* buf) {
    Impl* self = Of(f);
    std::string_view data = buf->len == 0 ? std::string_view()
                                          : std::string_view(static_cast<const char*>(buf->base), buf->len);
    base::Status st;
    try {
      st = self->sm->Restore(data);
    } catch (const std::exception& e) {
      self->Fatal("Restore", e.what());
    }
    if (!st.ok()) {
      self->log->Errorf("RAFT: failed restoring a snapshot: %v", st.error());
      return RAFT_MALFORMED;
    }
    // On success the buffer is ours to free.
    raft_free(buf->base);
    self->log->Infof("RAFT: restored a snapshot of %d bytes", data.size());
    return 0;
  }

  static void OnApplied(struct raft_apply* req, int status, void* result) {
    auto* ar = static_cast<ApplyReq*>(req->data);
    Impl* self = ar->impl;
    if (status == 0) {
      auto* answer = static_cast<base::Result<std::string>*>(result);
      ApplyResult out{req->index, answer != nullptr ? std::move(*answer) : base::Result<std::string>(std::string())};
      self->Complete(ar->op, std::nullopt, std::move(out));
    } else {
      self->Complete(ar->op, self->FailureOf(status), {});
    }
    delete ar;
  }

  static void OnBarrier(struct raft_barrier* req, int status) {
    auto* br = static_cast<BarrierReq*>(req->data);
    Impl* self = br->impl;
    ApplyResult out;
    out.index = req->index;
    self->Complete(br->op, self->FailureOf(status), std::move(out));
    delete br;
  }

  static void Trace(raft_tracer* t, const char* file, int line, const char* message) {
    auto* self = static_cast<Impl*>(t->impl);
    self->log->Write(base::LogLevel::Debug, std::source_location::current(),
                     base::Sprintf("RAFT: %s:%d %s", file, line, message));
  }

  // After every loop task and tick: retry a membership change that waited
  // for the library, and report leadership changes.
  void AfterEach() {
    if (!initialized) return;
    if (change_current && change_current->retry && std::chrono::steady_clock::now() >= change_current->retry_at) {
      StepChange();
    }
    bool leader = raft_state(&r) == RAFT_LEADER;
    if (leader == was_leader) return;
    was_leader = leader;
    if (leader) {
      log->Infof("RAFT: entering leader state: term %d", r.current_term);
    } else {
      log->Infof("RAFT: leaving leader state");
    }
    // Newest value wins; never blocks.
    while (!leader_ch.TrySend(leader)) {
      if (leader_ch.Closed()) break;
      leader_ch.TryReceive();
    }
  }

  // ---- Membership changes (loop thread) ----

  const raft_server* FindServer(RaftId id) const {
    for (unsigned i = 0; i < r.configuration.n; ++i) {
      if (r.configuration.servers[i].id == id) return &r.configuration.servers[i];
    }
    return nullptr;
  }

  uint64_t LatestConfigurationIndex() const {
    return std::max<uint64_t>(r.configuration_index, r.configuration_uncommitted_index);
  }

  // Posts a look at the queue of changes; used from the library's callbacks,
  // which must not start a change from inside the library.
  void SchedulePump() {
    loop->Post([this] { PumpChanges(); });
  }

  void PumpChanges() {
    while (!change_current && !change_queue.empty()) {
      std::shared_ptr<ChangeOp> op = std::move(change_queue.front());
      change_queue.pop_front();
      {
        std::lock_guard l(ops_mu);
        if (op->abandoned) continue;
        op->accepted = true;
      }
      ops_cv.notify_all();
      change_current = op;
      StepChange();
    }
  }

  void FinishChange(std::optional<base::Error> error) {
    std::shared_ptr<ChangeOp> op = std::move(change_current);
    change_current.reset();
    if (op) Complete(op, std::move(error), {});
    SchedulePump();
  }

  // Takes the current change one step: done when the server is as wanted,
  // else the library is asked for the next change.
  void StepChange() {
    std::shared_ptr<ChangeOp> op = change_current;
    op->retry = false;
    if (!started || shutting_down) return FinishChange(ShutdownError());
    if (raft_state(&r) != RAFT_LEADER) return FinishChange(NodeError(RAFT_NOTLEADER));
    if (!op->prev_checked) {
      uint64_t latest = LatestConfigurationIndex();
      if (op->prev_index != 0 && op->prev_index != latest) {
        return FinishChange(base::Errorf("configuration changed since %d (latest is %d)", op->prev_index, latest));
      }
      op->prev_checked = true;
    }
    RaftId id = NumericIdOf(op->id);
    const raft_server* server = FindServer(id);
    auto* cr = new ChangeReq;
    cr->impl = this;
    cr->op = op;
    cr->req.data = cr;
    int rv = 0;
    switch (op->kind) {
      case ChangeKind::AddVoter:
        if (server == nullptr) {
          log->Infof("RAFT: adding server %s at %s", op->id, op->address);
          cr->adding = true;
          rv = raft_add(&r, &cr->req, id, op->address.c_str(), &Impl::OnChange);
        } else if (op->address != server->address) {
          delete cr;
          return FinishChange(base::Errorf("server %q is in the configuration with address %q, not %q", op->id,
                                           server->address, op->address));
        } else if (server->role == RAFT_VOTER) {
          delete cr;
          return FinishChange(std::nullopt);
        } else {
          log->Infof("RAFT: making server %s a voter", op->id);
          rv = raft_assign(&r, &cr->req, id, RAFT_VOTER, &Impl::OnChange);
        }
        break;
      case ChangeKind::Demote:
        if (server == nullptr || server->role != RAFT_VOTER) {
          delete cr;
          return FinishChange(std::nullopt);
        }
        log->Infof("RAFT: making server %s a non-voter", op->id);
        rv = raft_assign(&r, &cr->req, id, RAFT_STANDBY, &Impl::OnChange);
        break;
      case ChangeKind::Remove:
        if (server == nullptr) {
          delete cr;
          return FinishChange(std::nullopt);
        }
        log->Infof("RAFT: removing server %s", op->id);
        rv = raft_remove(&r, &cr->req, id, &Impl::OnChange);
        break;
    }
    if (rv == RAFT_CANTCHANGE) {
      // A change of the library's own (one a new leader found uncommitted)
      // is still under way: try again shortly.
      delete cr;
      op->retry = true;
      op->retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      return;
    }
    if (rv != 0) {
      delete cr;
      return FinishChange(NodeError(rv));
    }
  }

  static void OnChange(struct raft_change* req, int status) {
    auto* cr = static_cast<ChangeReq*>(req->data);
    Impl* self = cr->impl;
    std::shared_ptr<ChangeOp> op = std::move(cr->op);
    bool adding = cr->adding;
    delete cr;
    if (self->change_current != op) {  // cannot happen: one change at a time
      self->Complete(op, status != 0 ? self->FailureOf(status) : std::nullopt, {});
      return;
    }
    if (status != 0) return self->FinishChange(self->FailureOf(status));
    if (adding) {
      // Added without a vote; the promotion is the next step.
      self->loop->Post([self, op] {
        if (self->change_current == op) self->StepChange();
      });
      return;
    }
    bool removed_self = op->kind == ChangeKind::Remove && NumericIdOf(op->id) == self->self_id;
    self->FinishChange(std::nullopt);
    if (removed_self) self->BecomeRemoved("it removed itself");
  }

  base::Status Change(const std::shared_ptr<ChangeOp>& op, base::Duration timeout) {
    if (shutting_down) return ShutdownError();
    if (loop->InLoop()) return base::Error("a Raft membership change cannot be made from the raft loop");
    bool posted = loop->Post([this, op] {
      change_queue.push_back(op);
      PumpChanges();
    });
    if (!posted) return ShutdownError();
    std::unique_lock l(ops_mu);
    ops_cv.wait_until(l, std::chrono::steady_clock::now() + timeout, [&] { return op->done || stopped; });
    if (op->done) {
      if (op->error) return *op->error;
      return base::Ok();
    }
    if (stopped) return ShutdownError();
    op->abandoned = true;
    if (!op->accepted) return base::Error::WithKind(kEnqueueTimeout, RaftError{RaftErrorKind::EnqueueTimeout});
    return base::Error("timed out waiting for the configuration change");
  }

  // ---- Removal from the group ----

  void RunOnRemoved() {
    std::call_once(on_removed_once, [this] {
      if (opts.on_removed) opts.on_removed();
    });
  }

  // Loop thread. This server is no longer a member: it stops taking part,
  // keeps the configuration without itself for readers, and shuts down on a
  // thread of its own.
  void BecomeRemoved(const std::string& how) {
    if (removed_loop) return;
    removed_loop = true;
    std::vector<ConfigServer> conf = FromRaftConfiguration(r.configuration);
    std::erase_if(conf, [&](const ConfigServer& s) { return s.id == self_id; });
    {
      std::lock_guard l(removed_mu);
      removed_config = std::move(conf);
    }
    removed = true;
    log->Warnf("RAFT: this server has been removed from the group (%s); shutting down", how);
    removal_thread = std::thread([this] {
      (void)ShutdownNode();
      RunOnRemoved();
    });
  }

  // Loop thread: sees every incoming message before the library.
  bool OnReceive(const Message& m) {
    if (removed_loop) return true;
    if (const auto* notice = std::get_if<msg::Removed>(&m.body)) {
      uint64_t latest = LatestConfigurationIndex();
      if (notice->configuration_index >= latest) {
        BecomeRemoved(base::Sprintf("told by %s, whose configuration at index %d does not list it", m.server_address,
                                    notice->configuration_index));
      } else {
        log->Infof("RAFT: %s says this server is not in its configuration at index %d, but it knows index %d",
                   m.server_address, notice->configuration_index, latest);
      }
      return true;
    }
    // Only a leader with a committed configuration answers for the group.
    if (raft_state(&r) != RAFT_LEADER || r.configuration_uncommitted_index != 0) return false;
    if (FindServer(m.server_id) != nullptr) return false;
    // A newer leader or candidate is the library's to deal with.
    if (FromLeaderOrCandidate(m) && TermOf(m) > r.current_term) return false;
    if (told_removed.insert(m.server_address).second) {
      log->Infof("RAFT: %s is not in the configuration; telling it so", m.server_address);
    }
    io->SendNotice(Message{m.server_id, m.server_address, msg::Removed{r.current_term, r.configuration_index}});
    return true;
  }

  // ---- Observers ----

  void Notify(const Observation& o) {
    std::lock_guard l(observers_mu);
    for (auto& [id, obs] : observers) {
      if (!obs.channel || (obs.filter && !obs.filter(o))) continue;
      obs.channel->TrySend(o);
    }
  }

  void OnDelivery(const std::string& address, bool delivered) {
    if (!delivered) {
      peer_failing[address] = true;
      Notify(Observation{ObservationKind::FailedHeartbeat, ServerIdFromAddress(address)});
      return;
    }
    auto it = peer_failing.find(address);
    if (it == peer_failing.end() || !it->second) return;
    it->second = false;
    Notify(Observation{ObservationKind::ResumedHeartbeat, ServerIdFromAddress(address)});
  }

  base::Status ShutdownNode();
};

RaftNode::RaftNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RaftNode::~RaftNode() {
  if (!impl_) return;
  (void)Shutdown();
  // Started on the loop, which has stopped: no new one can appear.
  if (impl_->removal_thread.joinable()) impl_->removal_thread.join();
}

base::Result<std::unique_ptr<RaftNode>> RaftNode::Create(NodeOptions options, StateMachine* state_machine,
                                                         NodeStores stores, std::shared_ptr<Transport> transport) {
  if (state_machine == nullptr) return base::Error("a Raft node needs a state machine");
  if (!stores.log || !stores.stable || !stores.snapshots) return base::Error("a Raft node needs its three stores");
  if (!transport) transport = std::make_shared<NullTransport>();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->sm = state_machine;
  impl->stores = std::move(stores);
  impl->transport = std::move(transport);
  impl->log = impl->opts.logger ? impl->opts.logger : base::Logger::NewNop();
  impl->clock = impl->opts.clock ? impl->opts.clock : &base::RealClock();
  impl->loop = EventLoop::Start(impl->log);
  impl->io = std::make_unique<RaftIo>(impl->loop, impl->stores.log.get(), impl->stores.stable.get(),
                                      impl->stores.snapshots.get(), impl->transport, impl->log);
  Impl* self = impl.get();
  self->self_id = NumericIdOf(self->opts.server_id);
  self->io->SetHooks(IoHooks{
      [self](const std::string& address, bool delivered) { self->OnDelivery(address, delivered); },
      [self](const Message& m) { return self->OnReceive(m); },
  });
  self->fsm.version = 1;
  self->fsm.data = self;
  self->fsm.apply = &Impl::FsmApply;
  self->fsm.snapshot = &Impl::FsmSnapshot;
  self->fsm.restore = &Impl::FsmRestore;
  self->tracer.impl = self;
  self->tracer.enabled = std::getenv("LIBRAFT_TRACE") != nullptr && self->log->Enabled(base::LogLevel::Debug);
  self->tracer.emit = &Impl::Trace;
  self->loop->SetAfterEach([self] { self->AfterEach(); });

  std::unique_ptr<RaftNode> node(new RaftNode(std::move(impl)));
  auto init = self->Call<std::optional<base::Error>>(
      [self]() -> std::optional<base::Error> {
        const NodeOptions& o = self->opts;
        int rv = raft_init(&self->r, self->io->io(), &self->fsm, NumericIdOf(o.server_id), o.address.c_str());
        if (rv != 0) {
          return base::Errorf("failed initialising the Raft node: %s (%s)", raft_strerror(rv), raft_errmsg(&self->r));
        }
        self->initialized = true;
        self->r.data = self;
        self->r.tracer = &self->tracer;
        LibraryTimings t = ToLibraryTimings(o.timings);
        raft_set_election_timeout(&self->r, t.election_ms);
        raft_set_heartbeat_timeout(&self->r, t.heartbeat_ms);
        raft_set_install_snapshot_timeout(&self->r, t.install_snapshot_ms);
        raft_set_snapshot_threshold(&self->r, o.snapshot_threshold);
        raft_set_snapshot_trailing(&self->r, o.trailing_logs);
        return std::nullopt;
      },
      std::nullopt);
  if (!init.ok()) return init.error();
  if (*init) return **init;
  return node;
}

base::Status RaftNode::Bootstrap(const std::vector<Server>& servers) {
  Impl* self = impl_.get();
  if (self->shutting_down) return ShutdownError();
  auto rv = self->Call<int>(
      [self, servers]() -> int {
        if (self->started) return RAFT_BUSY;
        raft_configuration conf;
        raft_configuration_init(&conf);
        int rv = 0;
        for (const Server& s : servers) {
          rv = raft_configuration_add(&conf, NumericIdOf(s.ID), s.Address.c_str(), RoleOf(s.Suffrage));
          if (rv != 0) break;
        }
        if (rv == 0) rv = raft_bootstrap(&self->r, &conf);
        raft_configuration_close(&conf);
        return rv;
      },
      std::nullopt);
  if (!rv.ok()) return rv.error();
  if (*rv != 0) return NodeError(*rv);
  return base::Ok();
}

base::Status RaftNode::Start() {
  Impl* self = impl_.get();
  if (self->shutting_down) return ShutdownError();
  auto err = self->Call<std::optional<base::Error>>(
      [self]() -> std::optional<base::Error> {
        if (self->started) return base::Error("the Raft node is already started");
        self->last_snapshot_at = self->clock->Now();
        int rv = raft_start(&self->r);
        if (rv != 0) {
          return base::Error::WithKind(
              base::Sprintf("failed starting the Raft node: %s (%s)", raft_strerror(rv), raft_errmsg(&self->r)),
              RaftError{RaftErrorKind::Other});
        }
        self->started = true;
        return std::nullopt;
      },
      std::nullopt);
  if (!err.ok()) return err.error();
  if (*err) return **err;
  return base::Ok();
}

base::Result<ApplyResult> RaftNode::Apply(std::string entry, base::Duration timeout) {
  Impl* self = impl_.get();
  auto op = std::make_shared<Impl::Op>();
  return self->Submit(
      op,
      [self, op, entry = std::move(entry)]() -> int {
        auto* ar = new Impl::ApplyReq;
        ar->impl = self;
        ar->op = op;
        ar->req.data = ar;
        raft_buffer buf;
        buf.len = entry.size();
        buf.base = raft_malloc(entry.empty() ? 1 : entry.size());
        if (buf.base == nullptr) {
          delete ar;
          return RAFT_NOMEM;
        }
        if (!entry.empty()) std::memcpy(buf.base, entry.data(), entry.size());
        int rv = raft_apply(&self->r, &ar->req, &buf, 1, &Impl::OnApplied);
        if (rv != 0) {
          raft_free(buf.base);
          delete ar;
        }
        return rv;
      },
      timeout);
}

base::Status RaftNode::Barrier(base::Duration timeout) {
  Impl* self = impl_.get();
  auto op = std::make_shared<Impl::Op>();
  auto result = self->Submit(
      op,
      [self, op]() -> int {
        auto* br = new Impl::BarrierReq;
        br->impl = self;
        br->op = op;
        br->req.data = br;
        int rv = raft_barrier(&self->r, &br->req, &Impl::OnBarrier);
        if (rv != 0) delete br;
        return rv;
      },
      timeout);
  if (!result.ok()) return result.error();
  return base::Ok();
}

base::Result<std::vector<Server>> RaftNode::GetConfiguration() {
  Impl* self = impl_.get();
  {
    std::lock_guard l(self->removed_mu);
    if (self->removed_config) {
      std::vector<Server> out;
      for (const ConfigServer& s : *self->removed_config) {
        out.push_back(Server{SuffrageOf(s.role), ServerIdFromAddress(s.address), s.address});
      }
      return out;
    }
  }
  auto conf = self->Call<std::optional<std::vector<ConfigServer>>>(
      [self]() -> std::optional<std::vector<ConfigServer>> {
        if (!self->started || raft_state(&self->r) == RAFT_UNAVAILABLE) return std::nullopt;
        return FromRaftConfiguration(self->r.configuration);
      },
      kReadTimeout);
  if (!conf.ok()) return conf.error();
  if (!*conf) return ShutdownError();
  std::vector<Server> out;
  for (const ConfigServer& s : **conf) {
    out.push_back(Server{SuffrageOf(s.role), ServerIdFromAddress(s.address), s.address});
  }
  return out;
}

LeaderInfo RaftNode::LeaderWithID() {
  Impl* self = impl_.get();
  auto leader = self->Call<LeaderInfo>(
      [self]() -> LeaderInfo {
        if (!self->started) return {};
        raft_id id = 0;
        const char* address = nullptr;
        raft_leader(&self->r, &id, &address);
        if (id == 0 || address == nullptr) return {};
        return LeaderInfo{address, ServerIdFromAddress(address)};
      },
      kReadTimeout);
  return leader.ok() ? *leader : LeaderInfo{};
}

NodeState RaftNode::State() {
  Impl* self = impl_.get();
  auto state = self->Call<NodeState>(
      [self]() -> NodeState {
        if (!self->started) return NodeState::Shutdown;
        switch (raft_state(&self->r)) {
          case RAFT_FOLLOWER: return NodeState::Follower;
          case RAFT_CANDIDATE: return NodeState::Candidate;
          case RAFT_LEADER: return NodeState::Leader;
          default: return NodeState::Shutdown;
        }
      },
      kReadTimeout);
  return state.ok() ? *state : NodeState::Shutdown;
}

uint64_t RaftNode::AppliedIndex() {
  Impl* self = impl_.get();
  auto v = self->Call<uint64_t>([self]() -> uint64_t { return self->started ? raft_last_applied(&self->r) : 0; },
                                kReadTimeout);
  return v.ok() ? *v : self->final_applied.load();
}

uint64_t RaftNode::LastIndex() {
  Impl* self = impl_.get();
  auto v = self->Call<uint64_t>([self]() -> uint64_t { return self->started ? raft_last_index(&self->r) : 0; },
                                kReadTimeout);
  return v.ok() ? *v : self->final_last.load();
}

LibraryTimings RaftNode::LibrarySettings() {
  Impl* self = impl_.get();
  auto v = self->Call<LibraryTimings>(
      [self]() -> LibraryTimings {
        if (!self->initialized) return {};
        return LibraryTimings{self->r.heartbeat_timeout, self->r.election_timeout,
                              self->r.install_snapshot_timeout};
      },
      kReadTimeout);
  return v.ok() ? *v : LibraryTimings{};
}

std::map<std::string, std::string> RaftNode::Stats() {
  Impl* self = impl_.get();
  using Map = std::map<std::string, std::string>;
  auto stats = self->Call<std::optional<Map>>(
      [self]() -> std::optional<Map> {
        if (!self->started || self->removed_loop) return std::nullopt;
        const char* state = "Shutdown";
        switch (raft_state(&self->r)) {
          case RAFT_FOLLOWER: state = "Follower"; break;
          case RAFT_CANDIDATE: state = "Candidate"; break;
          case RAFT_LEADER: state = "Leader"; break;
          default: return std::nullopt;
        }
        int voters = 0;
        bool self_voter = false;
        for (unsigned i = 0; i < self->r.configuration.n; ++i) {
          const raft_server& s = self->r.configuration.servers[i];
          if (s.role != RAFT_VOTER) continue;
          if (s.id == self->self_id) {
            self_voter = true;
          } else {
            ++voters;
          }
        }
        return Map{
            {"state", state},
            {"term", std::to_string(self->r.current_term)},
            {"last_log_index", std::to_string(raft_last_index(&self->r))},
            {"commit_index", std::to_string(self->r.commit_index)},
            {"applied_index", std::to_string(raft_last_applied(&self->r))},
            {"latest_configuration_index", std::to_string(self->LatestConfigurationIndex())},
            {"num_peers", std::to_string(self_voter ? voters : 0)},
        };
      },
      kReadTimeout);
  if (stats.ok() && *stats) return std::move(**stats);
  return Map{{"state", "Shutdown"}};
}

base::Status RaftNode::AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                                base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  // Server ids are read back from addresses (GetConfiguration).
  if (ServerIdFromAddress(address) != id || address.size() <= id.size()) {
    return base::Errorf("the address %q does not belong to server %q", address, id);
  }
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::AddVoter;
  op->id = id;
  op->address = address;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

base::Status RaftNode::DemoteVoter(const std::string& id, uint64_t prev_index, base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::Demote;
  op->id = id;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

base::Status RaftNode::RemoveServer(const std::string& id, uint64_t prev_index, base::Duration timeout) {
  if (id.empty()) return base::Error("a server id must not be empty");
  auto op = std::make_shared<Impl::ChangeOp>();
  op->kind = Impl::ChangeKind::Remove;
  op->id = id;
  op->prev_index = prev_index;
  return impl_->Change(op, timeout);
}

void RaftNode::NoteRemoved() {
  Impl* self = impl_.get();
  self->removal_noted = true;
  if (self->loop->InLoop()) {
    self->BecomeRemoved("the leader confirmed its removal");
    return;
  }
  bool posted = self->loop->Post([self] { self->BecomeRemoved("the leader confirmed its removal"); });
  // A node that has stopped already only records it (see ShutdownNode).
  if (!posted) self->RunOnRemoved();
}

bool RaftNode::Removed() { return impl_->removed || impl_->removal_noted; }

uint64_t RaftNode::RegisterObserver(ObservationFilter filter, std::shared_ptr<base::Channel<Observation>> channel) {
  Impl* self = impl_.get();
  std::lock_guard l(self->observers_mu);
  uint64_t id = self->next_observer++;
  self->observers[id] = Impl::Observer{std::move(filter), std::move(channel)};
  return id;
}

void RaftNode::DeregisterObserver(uint64_t id) {
  Impl* self = impl_.get();
  std::lock_guard l(self->observers_mu);
  self->observers.erase(id);
}

base::Channel<bool>& RaftNode::LeaderCh() { return impl_->leader_ch; }

base::Status RaftNode::Shutdown() { return impl_->ShutdownNode(); }

base::Status RaftNode::Impl::ShutdownNode() {
  Impl* self = this;
  // The loop cannot wait for its own close.
  if (self->loop->InLoop()) return base::Error("a Raft node cannot be shut down from its own loop");
  std::lock_guard guard(self->shutdown_mu);
  if (self->shut_down) return base::Ok();
  self->shutting_down = true;
  struct Closing {
    Impl* impl = nullptr;
    bool done = false;
  };
  auto closing = std::make_shared<Closing>();
  closing->impl = self;
  bool posted = self->loop->Post([self, closing] {
    if (!self->initialized) {
      std::lock_guard l(self->ops_mu);
      closing->done = true;
      self->ops_cv.notify_all();
      return;
    }
    if (self->started) {
      self->final_applied = raft_last_applied(&self->r);
      self->final_last = raft_last_index(&self->r);
    }
    // Changes that have not reached the library fail now; the library fails
    // its own while closing.
    for (auto& op : self->change_queue) self->Complete(op, ShutdownError(), {});
    self->change_queue.clear();
    if (self->change_current && self->change_current->retry) {
      self->Complete(self->change_current, ShutdownError(), {});
      self->change_current.reset();
    }
    // Pending requests fail now; the close callback runs in a later loop
    // task, once the I/O has finished with every request. It finds its way
    // back through the raft's data pointer.
    self->r.data = closing.get();
    raft_close(&self->r, [](struct ::raft* r) {
      auto* c = static_cast<Closing*>(r->data);
      c->impl->initialized = false;
      std::lock_guard l(c->impl->ops_mu);
      c->done = true;
      c->impl->ops_cv.notify_all();
    });
  });
  if (posted) {
    std::unique_lock l(self->ops_mu);
    if (!self->ops_cv.wait_for(l, std::chrono::seconds(30), [&] { return closing->done; })) {
      self->log->Errorf("RAFT: the node did not close within 30s; stopping its loop anyway");
    }
  }
  self->loop->Stop();
  {
    std::lock_guard l(self->ops_mu);
    self->stopped = true;
  }
  self->ops_cv.notify_all();
  self->io.reset();
  self->stores = NodeStores{};
  self->shut_down = true;
  // A removal noted while the loop was stopping never reached it.
  if (self->removal_noted) self->RunOnRemoved();
  return base::Ok();
}

const std::string& RaftNode::server_id() const { return impl_->opts.server_id; }
const std::string& RaftNode::address() const { return impl_->opts.address; }
const Timings& RaftNode::timings() const { return impl_->opts.timings; }

}  // namespace merrow::raft
