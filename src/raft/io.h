// The consensus library's I/O (struct raft_io) over the node's event loop,
// the SQLite log store, the LMDB stable store, the file snapshot store and a
// Transport. Internal to the package.
//
// Every method runs in a task of the node's loop. Log and snapshot writes
// (appends, truncations, snapshots stored and read) go to a writer thread of
// the RaftIo's own once the loop task that asked for them is done; it is
// woken before the task's messages go to the transport. The writer takes
// whatever has queued up meanwhile, writes the appends among it in one
// synced transaction (group commit) and hands the completions to the loop
// in the order of the writes (through RunOrPost: on the writer's thread
// when the loop is idle): the library takes the last completed append as
// the end of its stored log, so an older completion arriving last would
// move it back. Incoming messages reach the loop the same way, from the
// transport's thread. Term and vote are stored in the task before the call
// returns, as the library requires. No completion callback is called from
// inside the library's own call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/logger.h"
#include "raft/event_loop.h"
#include "raft/log_store.h"
#include "raft/raft_c.h"
#include "raft/snapshot_store.h"
#include "raft/stable_store.h"
#include "raft/transport.h"

namespace merrow::raft {

// How the node follows the traffic. Both run on the loop thread.
struct IoHooks {
  // Once per message handed to the transport: whether it reached `address`.
  std::function<void(const std::string& address, bool delivered)> on_delivery;
  // Sees every incoming message first; true when the node has dealt with it
  // and the library must not see it.
  std::function<bool(const Message&)> on_receive;
  // After the library dropped entries from its log (a snapshot compacted it,
  // a snapshot replaced it, a conflict truncated it), before the freed
  // memory is handed back to the system on the writer thread.
  std::function<void()> on_log_shrunk;
  // When an append to the log starts failing, which the writer then tries
  // again until it succeeds: once for each such spell, with the failure.
  std::function<void(const std::string& failure)> on_append_failing;
};

struct DiskOp;  // io.cpp

// Ownership: the RaftIo shares the loop and the transport. It borrows the
// three stores: *log, *stable and *snapshots must remain live while this
// RaftIo is in use (the node owns them in its NodeStores and destroys the
// RaftIo first). Requests the library hands in (raft_io_append,
// raft_io_send, ...) and the entries they point at stay the library's; they
// remain live until their completion callback has run; the RaftIo posts
// one completion for each, also for those still pending when it is closed.
// Whatever the IoHooks capture must remain live while this RaftIo is in use.
class RaftIo {
 public:
  RaftIo(std::shared_ptr<EventLoop> loop, LogStore* log, StableStore* stable, FileSnapshotStore* snapshots,
         std::shared_ptr<Transport> transport, base::LoggerPtr logger);
  ~RaftIo();
  RaftIo(const RaftIo&) = delete;
  RaftIo& operator=(const RaftIo&) = delete;

  raft_io* io() { return &io_; }
  // Before the library starts the I/O.
  void SetHooks(IoHooks hooks) { hooks_ = std::move(hooks); }
  // Sends a message of the node's own (not the library's); its outcome is
  // not reported.
  void SendNotice(Message message);
  // The text of the latest failure handed to the library ("" when none).
  const std::string& LastFailure() const { return last_failure_; }

 private:
  static RaftIo* Self(raft_io* io) { return static_cast<RaftIo*>(io->impl); }

  static int Init(raft_io* io, raft_id id, const char* address);
  static void Close(raft_io* io, raft_io_close_cb cb);
  static int Load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot,
                  raft_index* start_index, raft_entry** entries, size_t* n_entries);
  static int Start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv);
  static int Bootstrap(raft_io* io, const raft_configuration* conf);
  static int Recover(raft_io* io, const raft_configuration* conf);
  static int SetTerm(raft_io* io, raft_term term);
  static int SetVote(raft_io* io, raft_id server_id);
  static int Send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb);
  static int Append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb);
  static int Truncate(raft_io* io, raft_index index);
  // Loop thread, once the library has dropped entries from its memory: the
  // hook, then the writer hands the heap's free pages back to the system.
  void AfterLogShrunk();
  static int SnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                         raft_io_snapshot_put_cb cb);
  static int SnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb);
  static raft_time Time(raft_io* io);
  static int Random(raft_io* io, int min, int max);

  int DoLoad(raft_term* term, raft_id* voted_for, raft_snapshot** snapshot, raft_index* start_index,
             raft_entry** entries, size_t* n_entries);
  // One message (or part of one) the transport took is done; it carried the
  // library's sends `tokens`.
  void CompleteSend(const std::vector<uint64_t>& tokens, const std::string& address, bool delivered);
  void Receive(Message message);
  void Fail(const std::string& text);
  // Loop thread: hands the writer's failing append to the hook.
  void AppendFailing(const std::string& failure);
  void Post(EventLoop::Task task);
  // Hands a disk operation to the writer thread, after the current loop task.
  void Write(DiskOp op);
  // Once the current loop task is done: the staged disk operations go to
  // the writer, then the staged messages go out.
  void ScheduleFlush();
  void FlushSends();

  struct Writer;
  // One library message; the transport may carry it as several.
  struct PendingSend {
    raft_io_send* req;  // the library's, live until its callback has run
    size_t outstanding = 0;
    bool failed = false;
  };

  raft_io io_{};
  std::shared_ptr<EventLoop> loop_;
  LogStore* log_;                 // not owned; see the class comment
  StableStore* stable_;           // not owned
  FileSnapshotStore* snapshots_;  // not owned
  std::shared_ptr<Transport> transport_;
  base::LoggerPtr logger_;
  IoHooks hooks_;

  std::string last_failure_;
  raft_io_tick_cb tick_cb_ = nullptr;
  raft_io_recv_cb recv_cb_ = nullptr;
  bool closing_ = false;
  uint64_t next_index_ = 1;  // where the next appended entry goes
  std::unique_ptr<Writer> writer_;  // started by the constructor, joined by the destructor
  bool flush_posted_ = false;       // a task that runs ScheduleFlush's work is queued
  std::map<uint64_t, PendingSend> sends_;
  // The library's messages not handed to the transport yet, with their tokens.
  std::vector<std::pair<uint64_t, Message>> staged_sends_;
  uint64_t next_send_token_ = 1;
  // While the library handles an append: the last index the append covers
  // (its previous entry's plus its entries). The library answers a matching
  // append at once with the last index it has stored, which may lie past the
  // append in entries left from an older term; a leader that has meanwhile
  // appended its own entry at that index would count this follower as
  // holding it (and ignore the follower's rejections of it from then on).
  // The answer is capped here to what the append covered.
  std::optional<uint64_t> answering_append_;
  std::mt19937_64 random_{std::random_device{}()};
};

// Conversions between the library's records and ours. The To* functions
// allocate with raft_malloc, as the library expects of memory it takes over.
std::vector<ConfigServer> FromRaftConfiguration(const raft_configuration& conf);
int ToRaftConfiguration(const std::vector<ConfigServer>& servers, raft_configuration* out);
Message FromRaftMessage(const raft_message& m);
// Fills `out` from `m`; `address` keeps the text that out->server_address
// points at and must outlive `out`'s use.
int ToRaftMessage(Message&& m, raft_message* out, std::string* address);
// A snapshot for the library (raft_malloc'd, one buffer).
raft_snapshot* ToRaftSnapshot(const StoredSnapshot& s);

}  // namespace merrow::raft
