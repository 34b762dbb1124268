// The inside of RaftNode, shared by the two files that implement it:
// raft_node.cpp (the public API, the library's callbacks, observers and
// shutdown) and membership.cpp (the queue of membership changes and removal
// from the group). Internal to the package.
//
// Threads: the "loop-thread state" below is read and written only on the
// node's event loop thread; the fields "shared with callers" are guarded by
// the mutex named beside them or are atomic. The Impl is owned by its
// RaftNode; closures posted to the loop hold a raw pointer to it, which is
// sound because ShutdownNode stops the loop before the Impl is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "raft/event_loop.h"
#include "raft/identity.h"
#include "raft/io.h"
#include "raft/raft_c.h"
#include "raft/raft_node.h"

namespace merrow::raft {

inline constexpr const char* kEnqueueTimeout = "timed out enqueuing operation";

// The library's error `code` as an Error carrying its RaftErrorKind.
base::Error NodeError(int code);
// NodeError(RAFT_SHUTDOWN).
base::Error ShutdownError();


struct RaftNode::Impl {
  // An operation handed to the loop whose outcome a caller waits for.
  struct Op {
    bool accepted = false;  // the loop took the request; its outcome follows
    bool done = false;
    bool abandoned = false;  // the caller gave up before the loop ran it
    std::optional<base::Error> error;
    ApplyResult result;
    // Wakes the one caller waiting for this operation (under ops_mu), so
    // that an outcome does not wake every other waiter.
    base::CondVar cv;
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
  // Set once the state machine answered StateMachineHalted: its answer, and
  // the applied index before the entry it refused.
  std::optional<base::Error> halted;
  uint64_t halted_applied = 0;
  // The library's applied index, or the one before the halt.
  uint64_t Applied() { return halted ? halted_applied : raft_last_applied(&r); }
  base::TimePoint last_snapshot_at{};
  RaftId self_id = 0;
  std::deque<std::shared_ptr<ChangeOp>> change_queue;
  std::shared_ptr<ChangeOp> change_current;
  std::map<std::string, bool> peer_failing;  // by address: the last delivery failed
  std::set<std::string> told_removed;        // addresses told that they are not members
  bool removed_loop = false;
  // The handovers of leadership asked for because this leader's log store
  // failed, one per failing spell. Each request, whose TimeoutNow send may
  // still be in the transport after the handover has ended, lives as long
  // as the node and is never reused.
  std::deque<struct raft_transfer> handovers;
  bool handing_over = false;

  // The members of the newest configuration, for the transport's
  // MemberCheck (any thread); refreshed on the loop when it changes.
  struct MemberView {
    base::Mutex mu;
    bool known GUARDED_BY(mu) = false;  // false until the node knows a configuration
    std::set<RaftId> ids GUARDED_BY(mu);
  };
  std::shared_ptr<MemberView> members = std::make_shared<MemberView>();
  uint64_t members_index = 0;  // the configuration index the view shows
  unsigned members_count = 0;
  void RefreshMembers();

  // The leader as the loop last saw it, for LeaderWithID on any thread (a
  // call on every outgoing follower call must not wait for the loop).
  // Refreshed after every loop task; empty before the start and once the
  // shutdown has begun.
  base::Mutex leader_mu;
  LeaderInfo leader_seen GUARDED_BY(leader_mu);
  RaftId leader_seen_id = 0;         // loop thread only
  std::string leader_seen_address;   // loop thread only
  void PublishLeader();

  // Shared with callers.
  base::Mutex ops_mu;
  base::CondVar ops_cv;  // loop calls (Call) and the close
  std::set<Op*> waiting GUARDED_BY(ops_mu);  // operations whose caller waits on their cv
  bool stopped GUARDED_BY(ops_mu) = false;   // the loop no longer runs
  base::Mutex shutdown_mu;
  bool shut_down GUARDED_BY(shutdown_mu) = false;
  std::atomic<bool> shutting_down{false};
  // The library gave up by itself (see RaftNode::Stopped).
  std::atomic<bool> gave_up{false};
  std::atomic<uint64_t> final_applied{0};
  std::atomic<uint64_t> final_last{0};
  base::Channel<bool> leader_ch{1};

  // Removal from the group.
  std::atomic<bool> removed{false};        // the loop has taken it in
  std::atomic<bool> removal_noted{false};  // NoteRemoved was called
  base::Mutex removed_mu;
  std::optional<std::vector<ConfigServer>> removed_config GUARDED_BY(removed_mu);
  std::thread removal_thread;
  std::once_flag on_removed_once;

  base::Mutex observers_mu;
  std::map<uint64_t, Observer> observers GUARDED_BY(observers_mu);
  uint64_t next_observer GUARDED_BY(observers_mu) = 1;

  // Runs `fn` on the loop and returns its value; fails when the loop does
  // not run it within `timeout` (nullopt: no limit) or has stopped.
  template <class T>
  base::Result<T> Call(std::function<T()> fn, std::optional<base::Duration> timeout);

  void Complete(const std::shared_ptr<Op>& op, std::optional<base::Error> error, ApplyResult result);
  // Lists an operation in `waiting` while its caller waits (ops_mu held at
  // construction and destruction), so that the node's stop can wake it.
  struct WaitingOp {
    WaitingOp(Impl* impl, Op* op) REQUIRES(impl->ops_mu) : impl(impl), op(op) { impl->waiting.insert(op); }
    ~WaitingOp() { impl->waiting.erase(op); }
    Impl* impl;
    Op* op;
  };

  std::optional<base::Error> FailureOf(int status);

  // Posts `submit` (which returns the library's code for the request) and
  // waits: first up to `timeout` for the library to accept it, then for its
  // outcome.
  base::Result<ApplyResult> Submit(const std::shared_ptr<Op>& op, std::function<int()> submit,
                                   base::Duration timeout);

  // ---- Library callbacks (loop thread) ----

  static Impl* Of(raft_fsm* f) { return static_cast<Impl*>(f->data); }

  [[noreturn]] void Fatal(const char* what, const char* detail);

  static int FsmApply(raft_fsm* f, const raft_buffer* buf, void** result);

  static int FsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n_bufs);

  static int FsmRestore(raft_fsm* f, raft_buffer* buf);

  static void OnApplied(struct raft_apply* req, int status, void* result);

  static void OnBarrier(struct raft_barrier* req, int status);

  static void Trace(raft_tracer* t, const char* file, int line, const char* message);

  // After every loop task and tick: retry a membership change that waited
  // for the library, report leadership changes, and note a library that
  // gave up.
  void AfterEach();

  // ---- Membership changes (loop thread; membership.cpp) ----

  const raft_server* FindServer(RaftId id) const;

  uint64_t LatestConfigurationIndex() const;

  // Posts a look at the queue of changes; used from the library's callbacks,
  // which must not start a change from inside the library.
  void SchedulePump();

  void PumpChanges();

  void FinishChange(std::optional<base::Error> error);

  // Takes the current change one step: done when the server is as wanted,
  // else the library is asked for the next change.
  void StepChange();

  static void OnChange(struct raft_change* req, int status);

  base::Status Change(const std::shared_ptr<ChangeOp>& op, base::Duration timeout);

  // ---- Removal from the group (membership.cpp) ----

  void RunOnRemoved();

  // Loop thread. This server is no longer a member: it stops taking part,
  // keeps the configuration without itself for readers, and shuts down on a
  // thread of its own.
  void BecomeRemoved(const std::string& how);

  // Loop thread: sees every incoming message before the library.
  bool OnReceive(const Message& m);

  // Loop thread, for every incoming message the removal checks let through:
  // answers an append from the leader that follows an entry this follower
  // has compacted away (true), which the library would reject.
  bool AnswerAppendAfterCompacted(const Message& m);
  // Hands back the pages of the library's log index that no entry uses.
  void DropIdleLogPages();

  // Loop thread: the writer has started failing to append to the log. A
  // leader commits only what its own log holds, so while it cannot store it
  // holds up the group; it hands leadership to another voter, if there is
  // one. The write is still tried again until it succeeds.
  void OnAppendFailing(const std::string& failure);
  static void OnHandedOver(struct raft_transfer* req);

  // ---- Observers ----

  void Notify(const Observation& o);

  void OnDelivery(const std::string& address, bool delivered);

  base::Status ShutdownNode();
};

}  // namespace merrow::raft
