#include "raft/raft_node.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "base/mutex.h"
#include "raft/node_impl.h"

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

constexpr const char* kLoopTimeout = "timed out waiting for the raft loop";
constexpr const char* kApplyTimeout = "timed out waiting for the entry to be applied";
// An accepted entry is waited for at least this long from the call, and at
// least the caller's timeout plus this many election timeouts.
constexpr base::Duration kMinApplyWait = std::chrono::seconds(10);
constexpr int kApplyWaitElections = 10;
// Waits for an outcome re-check it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Reads of the node's state wait this long for the loop.
constexpr base::Duration kReadTimeout = std::chrono::seconds(10);

int RoleOf(ServerSuffrage s) {
  switch (s) {
    case ServerSuffrage::Voter: return RAFT_VOTER;
    case ServerSuffrage::Nonvoter: return RAFT_STANDBY;
    case ServerSuffrage::Spare: return RAFT_SPARE;
  }
  return RAFT_SPARE;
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

template <class T>
base::Result<T> RaftNode::Impl::Call(std::function<T()> fn, std::optional<base::Duration> timeout) {
  if (loop->InLoop()) return fn();
  struct State {
    bool abandoned = false;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  bool posted = loop->Post([this, state, fn = std::move(fn)] {
    {
      base::MutexLock l(ops_mu);
      if (state->abandoned) return;
    }
    T v = fn();
    {
      base::MutexLock l(ops_mu);
      state->value = std::move(v);
    }
    ops_cv.notify_all();
  });
  if (!posted) return ShutdownError();
  base::MutexLock l(ops_mu);
  auto ready = [&]() REQUIRES(ops_mu) { return state->value.has_value() || stopped; };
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

void RaftNode::Impl::Complete(const std::shared_ptr<Op>& op, std::optional<base::Error> error, ApplyResult result) {
  {
    base::MutexLock l(ops_mu);
    op->error = std::move(error);
    op->result = std::move(result);
    op->done = true;
  }
  op->cv.notify_all();
}

std::optional<base::Error> RaftNode::Impl::FailureOf(int status) {
  if (status == 0) return std::nullopt;
  if (shutting_down) return ShutdownError();
  return NodeError(status);
}

base::Result<ApplyResult> RaftNode::Impl::Submit(const std::shared_ptr<Op>& op, std::function<int()> submit,
                                                 base::Duration timeout) {
  if (shutting_down) return ShutdownError();
  // The loop would wait for itself.
  if (loop->InLoop()) return base::Error("a Raft write cannot be made from the raft loop");
  // Run here when the loop is idle: the entry is proposed and handed to the
  // writer and the transport on this thread, without waking the loop's.
  bool posted = loop->RunOrPost([this, op, submit = std::move(submit)] {
    {
      // Taken under the lock that the caller gives up under: from here on
      // the caller waits for the outcome, so that an entry proposed just as
      // the caller's limit passes is not reported as never enqueued. The
      // caller learns of the acceptance when it stops waiting for it; a
      // wake-up now would only cost it a second one for the outcome.
      base::MutexLock l(ops_mu);
      if (op->abandoned) return;
      op->accepted = true;
    }
    if (!started) {
      Complete(op, ShutdownError(), {});
      return;
    }
    int rv = submit();
    if (rv != 0) Complete(op, FailureOf(rv), {});
  });
  if (!posted) return ShutdownError();
  auto start = std::chrono::steady_clock::now();
  base::MutexLock l(ops_mu);
  WaitingOp registered(this, op.get());
  op->cv.wait_until(l, start + timeout, [&]() REQUIRES(ops_mu) { return op->done || stopped; });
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
  auto give_up = start + limit;
  while (!op->done && !stopped) {
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      log->Warnf("RAFT: gave up waiting for an accepted entry after %v", limit);
      return base::Error::WithKind(kApplyTimeout, RaftError{RaftErrorKind::ApplyTimeout});
    }
    op->cv.wait_until(l, std::min(give_up, now + kWaitSlice));
  }
  if (!op->done) return ShutdownError();
  if (op->error) return *op->error;
  return std::move(op->result);
}

// ---- Library callbacks (loop thread) ----

void RaftNode::Impl::Fatal(const char* what, const char* detail) {
  log->Errorf("RAFT: the state machine failed in %s: %s", what, detail);
  log->Flush();
  std::terminate();
}

int RaftNode::Impl::FsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
  Impl* self = Of(f);
  std::string_view entry = buf->len == 0 ? std::string_view()
                                         : std::string_view(static_cast<const char*>(buf->base), buf->len);
  if (self->halted) {
    self->apply_slot = *self->halted;
    *result = &self->apply_slot;
    return 0;
  }
  try {
    self->apply_slot = self->sm->Apply(entry);
  } catch (const std::exception& e) {
    self->Fatal("Apply", e.what());
  }
  if (!self->apply_slot.ok() && self->apply_slot.error().Is<StateMachineHalted>()) {
    // The library's own index moves on (refusing the entry there would stall
    // a follower's heartbeats); ours stays before the refused entry.
    self->halted = self->apply_slot.error();
    self->halted_applied = raft_last_applied(&self->r);
    self->log->Errorf("RAFT: the state machine stopped applying at index %d", self->halted_applied + 1);
  }
  *result = &self->apply_slot;
  return 0;
}

int RaftNode::Impl::FsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n_bufs) {
  Impl* self = Of(f);
  base::TimePoint now = self->clock->Now();
  if (self->halted) return RAFT_BUSY;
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

int RaftNode::Impl::FsmRestore(raft_fsm* f, raft_buffer* buf) {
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

void RaftNode::Impl::OnApplied(struct raft_apply* req, int status, void* result) {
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

void RaftNode::Impl::OnBarrier(struct raft_barrier* req, int status) {
  auto* br = static_cast<BarrierReq*>(req->data);
  Impl* self = br->impl;
  ApplyResult out;
  out.index = req->index;
  self->Complete(br->op, self->FailureOf(status), std::move(out));
  delete br;
}

// The library checks an append against the entry before it and rejects it
// when that entry is not in its log, also when it was compacted into a
// snapshot. A leader then steps back entry by entry to the start of its own
// log and sends its snapshot; when that snapshot is not newer than this
// follower's, the library answers that it has the snapshot's entries, and
// the leader appends after the snapshot's last one, which this follower has
// compacted too: round and round for as long as that leader leads, without
// this follower ever counting towards a commit. (It takes a leader whose
// progress for this follower fell below the start of its own log, as after a
// failed send in its first term, and a follower whose snapshot is newer and
// keeps fewer entries behind it.) Every entry up to the commit index is the
// same in each log that holds it, the leader's included, so a follower's
// log matches the leader's up to there; it says so, and the leader goes on
// from the entry after that.
bool RaftNode::Impl::AnswerAppendAfterCompacted(const Message& m) {
  const auto* append = std::get_if<msg::AppendEntries>(&m.body);
  if (append == nullptr || !started) return false;
  // Only from the leader of this node's term, as this node knows it; any
  // other sender is the library's to answer.
  if (raft_state(&r) != RAFT_FOLLOWER || append->term != r.current_term) return false;
  raft_id leader = 0;
  const char* leader_address = nullptr;
  raft_leader(&r, &leader, &leader_address);
  if (leader == 0 || leader != m.server_id) return false;
  uint64_t prev = append->prev_log_index;
  if (prev == 0 || prev > r.commit_index) return false;
  // The library knows the term of the entries it holds and of its
  // snapshot's last one.
  if (prev > r.log.offset || prev == r.log.snapshot.last_index) return false;
  // Word from the leader, as any append of its: this follower starts no
  // election while such appends come, also when the leader does not hear
  // the answers and sends the same one at every heartbeat.
  r.election_timer_start = r.io->time(r.io);
  io->SendNotice(Message{m.server_id, m.server_address,
                         msg::AppendEntriesResult{r.current_term, 0, r.commit_index}});
  return true;
}

namespace {

// Hands the whole pages inside [begin, end) back to the system; they read as
// zeros when next touched.
void DropPages(const void* begin, const void* end) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

// The library indexes its log with a ring of entry records and a table of
// reference counts by index; both grow with the longest log it has held
// (30,000 entries: about 2 MB) and never shrink, so after a snapshot most of
// their pages hold records of dropped entries. A slot of the ring outside
// [front, back) is written whole before it is read again, and a bucket of
// the table that counts nothing (count 0, no chained slot) is as good as a
// zeroed one, which is how the library allocates both: pages with only such
// records can be handed back.
void RaftNode::Impl::DropIdleLogPages() {
  raft_log& l = r.log;
  if (l.entries != nullptr && l.size > 0) {
    if (l.front <= l.back) {
      DropPages(l.entries + l.back, l.entries + l.size);
      DropPages(l.entries, l.entries + l.front);
    } else {
      DropPages(l.entries + l.back, l.entries + l.front);
    }
  }
  if (l.refs != nullptr && l.refs_size > 0) {
    // Runs of idle buckets.
    size_t i = 0;
    while (i < l.refs_size) {
      while (i < l.refs_size && (l.refs[i].count != 0 || l.refs[i].next != nullptr)) ++i;
      size_t start = i;
      while (i < l.refs_size && l.refs[i].count == 0 && l.refs[i].next == nullptr) ++i;
      if (i > start) DropPages(l.refs + start, l.refs + i);
    }
  }
}

void RaftNode::Impl::Trace(raft_tracer* t, const char* file, int line, const char* message) {
  auto* self = static_cast<Impl*>(t->impl);
  self->log->Write(base::LogLevel::Debug, std::source_location::current(),
                   base::Sprintf("RAFT: %s:%d %s", file, line, message));
}

void RaftNode::Impl::RefreshMembers() {
  uint64_t index = LatestConfigurationIndex();
  if (index == members_index && r.configuration.n == members_count) return;
  members_index = index;
  members_count = r.configuration.n;
  base::MutexLock l(members->mu);
  members->ids.clear();
  for (unsigned i = 0; i < r.configuration.n; ++i) members->ids.insert(r.configuration.servers[i].id);
  members->known = r.configuration.n > 0;
}

void RaftNode::Impl::PublishLeader() {
  raft_id id = 0;
  const char* address = nullptr;
  if (started && !shutting_down) raft_leader(&r, &id, &address);
  if (id == 0 || address == nullptr) {
    id = 0;
    address = "";
  }
  if (id == leader_seen_id && leader_seen_address == address) return;
  leader_seen_id = id;
  leader_seen_address = address;
  LeaderInfo seen = id == 0 ? LeaderInfo{} : LeaderInfo{address, ServerIdFromAddress(address)};
  base::MutexLock l(leader_mu);
  leader_seen = std::move(seen);
}

void RaftNode::Impl::AfterEach() {
  if (!initialized) return;
  if (started && !shutting_down && !removed_loop && !gave_up && raft_state(&r) == RAFT_UNAVAILABLE) {
    // The library stops by itself only after a failure it cannot go on from,
    // such as a term or vote it could not store: it would neither vote nor
    // take entries again. Logged first: whoever sees Stopped() finds why.
    const std::string& why = io->LastFailure();
    log->Errorf("RAFT: this server has stopped taking part in the group: %s",
                why.empty() ? std::string(raft_errmsg(&r)) : why);
    gave_up = true;
  }
  RefreshMembers();
  PublishLeader();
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

void RaftNode::Impl::OnAppendFailing(const std::string& failure) {
  if (!started || shutting_down || removed_loop || raft_state(&r) != RAFT_LEADER) return;
  if (handing_over || r.transfer != nullptr) return;
  bool other_voter = false;
  for (unsigned i = 0; i < r.configuration.n; ++i) {
    const raft_server& s = r.configuration.servers[i];
    if (s.role == RAFT_VOTER && s.id != self_id) other_voter = true;
  }
  // Alone, this leader has no one to hand over to: the group waits for its
  // disk.
  if (!other_voter) return;
  struct raft_transfer& handover = handovers.emplace_back();
  handover.data = this;
  // Any voter: the library picks one that holds the whole log.
  int rv = raft_transfer(&r, &handover, 0, &Impl::OnHandedOver);
  if (rv != 0) {
    log->Errorf("RAFT: this server cannot store its log (%s) and cannot hand leadership over: %s", failure,
                raft_strerror(rv));
    return;
  }
  handing_over = true;
  log->Errorf("RAFT: handing leadership to another voter: this server cannot store its log: %s", failure);
}

void RaftNode::Impl::OnHandedOver(struct raft_transfer* req) {
  Impl* self = static_cast<Impl*>(req->data);
  self->handing_over = false;
  // The library also ends the handover as it leaves the leader state, still
  // leader at that moment: look once it is done.
  self->loop->Post([self] {
    if (self->started && !self->shutting_down && raft_state(&self->r) == RAFT_LEADER) {
      self->log->Warnf("RAFT: no voter took leadership over in time; this server still leads");
    }
  });
}

// ---- Observers ----

void RaftNode::Impl::Notify(const Observation& o) {
  base::MutexLock l(observers_mu);
  for (auto& [id, obs] : observers) {
    if (!obs.channel || (obs.filter && !obs.filter(o))) continue;
    obs.channel->TrySend(o);
  }
}

void RaftNode::Impl::OnDelivery(const std::string& address, bool delivered) {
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
  if (options.clock == nullptr) return base::Error("a Raft node needs a clock");
  if (!transport) transport = std::make_shared<NullTransport>();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->sm = state_machine;
  impl->stores = std::move(stores);
  impl->transport = std::move(transport);
  impl->log = impl->opts.logger ? impl->opts.logger : base::Logger::NewNop();
  impl->clock = impl->opts.clock;
  impl->loop = EventLoop::Start(impl->log);
  impl->io = std::make_unique<RaftIo>(impl->loop, impl->stores.log.get(), impl->stores.stable.get(),
                                      impl->stores.snapshots.get(), impl->transport, impl->log);
  Impl* self = impl.get();
  self->self_id = NumericIdOf(self->opts.server_id);
  self->io->SetHooks(IoHooks{
      [self](const std::string& address, bool delivered) { self->OnDelivery(address, delivered); },
      [self](const Message& m) { return self->OnReceive(m) || self->AnswerAppendAfterCompacted(m); },
      [self] { self->DropIdleLogPages(); },
      [self](const std::string& failure) { self->OnAppendFailing(failure); },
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
  self->transport->SetMemberCheck([members = self->members](RaftId id, const std::string&) {
    base::MutexLock l(members->mu);
    return !members->known || members->ids.count(id) > 0;
  });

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
    base::MutexLock l(self->removed_mu);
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
  base::MutexLock l(self->leader_mu);
  return self->leader_seen;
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
  auto v = self->Call<uint64_t>([self]() -> uint64_t { return self->started ? self->Applied() : 0; },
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
            {"applied_index", std::to_string(self->Applied())},
            {"latest_configuration_index", std::to_string(self->LatestConfigurationIndex())},
            {"num_peers", std::to_string(self_voter ? voters : 0)},
        };
      },
      kReadTimeout);
  if (stats.ok() && *stats) return std::move(**stats);
  return Map{{"state", "Shutdown"}};
}

uint64_t RaftNode::RegisterObserver(ObservationFilter filter, std::shared_ptr<base::Channel<Observation>> channel) {
  Impl* self = impl_.get();
  base::MutexLock l(self->observers_mu);
  uint64_t id = self->next_observer++;
  self->observers[id] = Impl::Observer{std::move(filter), std::move(channel)};
  return id;
}

void RaftNode::DeregisterObserver(uint64_t id) {
  Impl* self = impl_.get();
  base::MutexLock l(self->observers_mu);
  self->observers.erase(id);
}

bool RaftNode::Stopped() { return impl_->gave_up; }

base::Channel<bool>& RaftNode::LeaderCh() { return impl_->leader_ch; }

base::Status RaftNode::Shutdown() { return impl_->ShutdownNode(); }

base::Status RaftNode::Impl::ShutdownNode() {
  Impl* self = this;
  // The loop cannot wait for its own close.
  if (self->loop->InLoop()) return base::Error("a Raft node cannot be shut down from its own loop");
  base::MutexLock guard(self->shutdown_mu);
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
      base::MutexLock l(self->ops_mu);
      closing->done = true;
      self->ops_cv.notify_all();
      return;
    }
    if (self->started) {
      self->final_applied = self->Applied();
      self->final_last = raft_last_index(&self->r);
    }
    self->PublishLeader();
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
      base::MutexLock l(c->impl->ops_mu);
      c->done = true;
      c->impl->ops_cv.notify_all();
    });
  });
  if (posted) {
    base::MutexLock l(self->ops_mu);
    if (!self->ops_cv.wait_for(l, std::chrono::seconds(30), [&] { return closing->done; })) {
      self->log->Errorf("RAFT: the node did not close within 30s; stopping its loop anyway");
    }
  }
  self->loop->Stop();
  {
    base::MutexLock l(self->leader_mu);
    self->leader_seen = LeaderInfo{};
  }
  {
    base::MutexLock l(self->ops_mu);
    self->stopped = true;
    for (Op* op : self->waiting) op->cv.notify_all();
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
