#include "raft/io.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"

namespace merrow::raft {

namespace {

// Tasks queued on the loop beyond which the transport reads no further
// incoming message (and the streams' flow control holds the senders back).
constexpr size_t kIncomingBacklog = 1024;

void* RaftAlloc(size_t size) { return raft_malloc(size == 0 ? 1 : size); }

// Copies the entries of a received append into a library entry array whose
// data share one batch allocation, as the library expects of them (it copies
// each entry it keeps and frees the batch before it returns).
int MakeEntryBatch(const std::vector<LogEntry>& entries, raft_entry** out) {
  *out = nullptr;
  if (entries.empty()) return 0;
  size_t total = 0;
  for (const LogEntry& e : entries) total += e.data.size();
  auto* batch = static_cast<char*>(RaftAlloc(total));
  auto* array = static_cast<raft_entry*>(raft_calloc(entries.size(), sizeof(raft_entry)));
  if (batch == nullptr || array == nullptr) {
    raft_free(batch);
    raft_free(array);
    return RAFT_NOMEM;
  }
  char* cursor = batch;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& data = entries[i].data;
    if (!data.empty()) std::memcpy(cursor, data.data(), data.size());
    array[i].term = entries[i].term;
    array[i].type = static_cast<unsigned short>(entries[i].type);
    array[i].buf.base = cursor;
    array[i].buf.len = data.size();
    array[i].batch = batch;
    cursor += data.size();
  }
  *out = array;
  return 0;
}

void FreeLoadedEntries(raft_entry* entries, size_t n) {
  if (entries == nullptr) return;
  for (size_t i = 0; i < n; ++i) raft_free(entries[i].buf.base);
  raft_free(entries);
}

// Copies the entries loaded from the log store into a library entry array,
// each entry's data in an allocation of its own and in no batch, as the
// library keeps the entries it makes or receives itself. The library frees
// an entry's batch once that entry is let go (no longer in its log, nor held
// by a send) while no entry of the same batch is left in its log, without
// looking whether a send still holds one: with the loaded entries in one
// batch, a leader's two sends from different points of the loaded log that
// ended after a snapshot had dropped all of it from the log freed the batch
// twice. (A start that fails after the load frees only batches, and loses
// these allocations then; such a node does not run.)
int MakeLoadedEntries(const std::vector<LogEntry>& entries, raft_entry** out) {
  *out = nullptr;
  if (entries.empty()) return 0;
  auto* array = static_cast<raft_entry*>(raft_calloc(entries.size(), sizeof(raft_entry)));
  if (array == nullptr) return RAFT_NOMEM;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& data = entries[i].data;
    void* base = RaftAlloc(data.size());
    if (base == nullptr) {
      FreeLoadedEntries(array, i);
      return RAFT_NOMEM;
    }
    if (!data.empty()) std::memcpy(base, data.data(), data.size());
    array[i].term = entries[i].term;
    array[i].type = static_cast<unsigned short>(entries[i].type);
    array[i].buf.base = base;
    array[i].buf.len = data.size();
    array[i].batch = nullptr;
  }
  *out = array;
  return 0;
}

std::string_view BufView(const raft_buffer& b) {
  return b.len == 0 ? std::string_view() : std::string_view(static_cast<const char*>(b.base), b.len);
}

}  // namespace

// ---- Conversions ----------------------------------------------------------

std::vector<ConfigServer> FromRaftConfiguration(const raft_configuration& conf) {
  std::vector<ConfigServer> out;
  out.reserve(conf.n);
  for (unsigned i = 0; i < conf.n; ++i) {
    const raft_server& s = conf.servers[i];
    out.push_back(ConfigServer{s.id, s.address != nullptr ? s.address : "", static_cast<Role>(s.role)});
  }
  return out;
}

int ToRaftConfiguration(const std::vector<ConfigServer>& servers, raft_configuration* out) {
  raft_configuration_init(out);
  for (const ConfigServer& s : servers) {
    int rv = raft_configuration_add(out, s.id, s.address.c_str(), static_cast<int>(s.role));
    if (rv != 0) {
      raft_configuration_close(out);
      return rv;
    }
  }
  return 0;
}

Message FromRaftMessage(const raft_message& m) {
  Message out;
  out.server_id = m.server_id;
  out.server_address = m.server_address != nullptr ? m.server_address : "";
  switch (m.type) {
    case RAFT_IO_APPEND_ENTRIES: {
      const raft_append_entries& a = m.append_entries;
      msg::AppendEntries b{a.term, a.prev_log_index, a.prev_log_term, a.leader_commit, {}};
      b.entries.reserve(a.n_entries);
      for (unsigned i = 0; i < a.n_entries; ++i) {
        const raft_entry& e = a.entries[i];
        b.entries.push_back(LogEntry{e.term, static_cast<EntryType>(e.type), std::string(BufView(e.buf))});
      }
      out.body = std::move(b);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const raft_append_entries_result& a = m.append_entries_result;
      out.body = msg::AppendEntriesResult{a.term, a.rejected, a.last_log_index};
      break;
    }
    case RAFT_IO_REQUEST_VOTE: {
      const raft_request_vote& a = m.request_vote;
      out.body = msg::RequestVote{a.term, a.candidate_id, a.last_log_index, a.last_log_term, a.disrupt_leader,
                                  a.pre_vote};
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const raft_request_vote_result& a = m.request_vote_result;
      out.body = msg::RequestVoteResult{a.term, a.vote_granted, static_cast<msg::PreVote>(a.pre_vote)};
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const raft_install_snapshot& a = m.install_snapshot;
      out.body = msg::InstallSnapshot{a.term,      a.last_index, a.last_term, FromRaftConfiguration(a.conf),
                                      a.conf_index, std::string(BufView(a.data))};
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const raft_timeout_now& a = m.timeout_now;
      out.body = msg::TimeoutNow{a.term, a.last_log_index, a.last_log_term};
      break;
    }
    default:
      break;
  }
  return out;
}

int ToRaftMessage(Message&& m, raft_message* out, std::string* address) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  *address = std::move(m.server_address);
  out->server_id = m.server_id;
  out->server_address = address->c_str();
  return std::visit(
      [&](auto& b) -> int {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, msg::AppendEntries>) {
          out->type = RAFT_IO_APPEND_ENTRIES;
          raft_append_entries& a = out->append_entries;
          a.term = b.term;
          a.prev_log_index = b.prev_log_index;
          a.prev_log_term = b.prev_log_term;
          a.leader_commit = b.leader_commit;
          a.n_entries = static_cast<unsigned>(b.entries.size());
          return MakeEntryBatch(b.entries, &a.entries);
        } else if constexpr (std::is_same_v<B, msg::AppendEntriesResult>) {
          out->type = RAFT_IO_APPEND_ENTRIES_RESULT;
          out->append_entries_result = raft_append_entries_result{b.term, b.rejected, b.last_log_index};
          return 0;
        } else if constexpr (std::is_same_v<B, msg::RequestVote>) {
          out->type = RAFT_IO_REQUEST_VOTE;
          out->request_vote = raft_request_vote{b.term,          b.candidate_id,   b.last_log_index,
                                                b.last_log_term, b.disrupt_leader, b.pre_vote};
          return 0;
        } else if constexpr (std::is_same_v<B, msg::RequestVoteResult>) {
          out->type = RAFT_IO_REQUEST_VOTE_RESULT;
          out->request_vote_result =
              raft_request_vote_result{b.term, b.vote_granted, static_cast<raft_tribool>(b.pre_vote)};
          return 0;
        } else if constexpr (std::is_same_v<B, msg::InstallSnapshot>) {
          out->type = RAFT_IO_INSTALL_SNAPSHOT;
          raft_install_snapshot& a = out->install_snapshot;
          a.term = b.term;
          a.last_index = b.last_index;
          a.last_term = b.last_term;
          a.conf_index = b.configuration_index;
          int rv = ToRaftConfiguration(b.configuration, &a.conf);
          if (rv != 0) return rv;
          a.data.base = RaftAlloc(b.data.size());
          if (a.data.base == nullptr) {
            raft_configuration_close(&a.conf);
            return RAFT_NOMEM;
          }
          if (!b.data.empty()) std::memcpy(a.data.base, b.data.data(), b.data.size());
          a.data.len = b.data.size();
          return 0;
        } else if constexpr (std::is_same_v<B, msg::Removed>) {
          return RAFT_MALFORMED;  // the node's own message
        } else {
          out->type = RAFT_IO_TIMEOUT_NOW;
          out->timeout_now = raft_timeout_now{b.term, b.last_log_index, b.last_log_term};
          return 0;
        }
      },
      m.body);
}

raft_snapshot* ToRaftSnapshot(const StoredSnapshot& s) {
  auto* out = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
  if (out == nullptr) return nullptr;
  out->index = s.meta.index;
  out->term = s.meta.term;
  out->configuration_index = s.meta.configuration_index;
  if (ToRaftConfiguration(s.meta.configuration, &out->configuration) != 0) {
    raft_free(out);
    return nullptr;
  }
  out->bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  void* data = RaftAlloc(s.data.size());
  if (out->bufs == nullptr || data == nullptr) {
    raft_free(out->bufs);
    raft_free(data);
    raft_configuration_close(&out->configuration);
    raft_free(out);
    return nullptr;
  }
  if (!s.data.empty()) std::memcpy(data, s.data.data(), s.data.size());
  out->bufs[0].base = data;
  out->bufs[0].len = s.data.size();
  out->n_bufs = 1;
  return out;
}

// ---- The writer thread ----------------------------------------------------

// One queued disk operation. The pointers are the library's and stay live
// until the operation's callback has run.
struct DiskOp {
  enum Kind { kAppend, kTruncate, kSnapshotPut, kSnapshotGet, kClose, kTrim } kind = kAppend;
  uint64_t index = 0;  // append: the first entry's index; truncate: the first index removed
  std::vector<StoredEntry> entries;
  raft_io_append* append = nullptr;
  raft_io_snapshot_put* put = nullptr;
  const raft_snapshot* snapshot = nullptr;
  unsigned trailing = 0;
  raft_io_snapshot_get* get = nullptr;
  raft_io* io = nullptr;
  raft_io_close_cb close = nullptr;
};

// A failed append is tried again after these pauses, doubling.
constexpr base::Duration kFirstRetryPause = std::chrono::milliseconds(100);
constexpr base::Duration kMaxRetryPause = std::chrono::seconds(5);

struct RaftIo::Writer {
  RaftIo* io;
  base::Mutex mu;
  base::CondVar cv;
  std::deque<DiskOp> queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread thread;
  std::vector<DiskOp> staged;  // loop thread only

  explicit Writer(RaftIo* owner) : io(owner) {
    thread = std::thread([this] { Run(); });
  }
  ~Writer() {
    {
      base::MutexLock l(mu);
      stopping = true;
    }
    cv.notify_all();
    thread.join();
  }

  // Loop thread: the operations the current loop task asked for are handed
  // to the thread together, once the task is done (Flush).
  void Stage(DiskOp op) { staged.push_back(std::move(op)); }
  void Flush() {
    if (staged.empty()) return;
    {
      base::MutexLock l(mu);
      for (DiskOp& op : staged) queue.push_back(std::move(op));
    }
    staged.clear();
    cv.notify_one();
  }

  void Run() {
    for (;;) {
      std::deque<DiskOp> taken;
      {
        base::MutexLock l(mu);
        cv.wait(l, [&]() REQUIRES(mu) { return stopping || !queue.empty(); });
        if (stopping) return;
        taken.swap(queue);
      }
      while (!taken.empty()) {
        if (taken.front().kind == DiskOp::kAppend) {
          // Consecutive appends, each continuing the one before: one commit.
          std::vector<DiskOp> group;
          group.push_back(std::move(taken.front()));
          taken.pop_front();
          while (!taken.empty() && taken.front().kind == DiskOp::kAppend &&
                 taken.front().index == group.back().index + group.back().entries.size()) {
            group.push_back(std::move(taken.front()));
            taken.pop_front();
          }
          WriteAppends(group);
        } else {
          DiskOp op = std::move(taken.front());
          taken.pop_front();
          Write(op);
        }
      }
    }
  }

  // Whether the node is closing: the writer stops, or a close waits in the
  // queue behind the current write.
  bool Closing() {
    base::MutexLock l(mu);
    if (stopping) return true;
    for (const DiskOp& op : queue) {
      if (op.kind == DiskOp::kClose) return true;
    }
    return false;
  }
  // Waits `pause`; false when the node began to close meanwhile.
  bool PauseUnlessClosing(base::Duration pause) {
    base::MutexLock l(mu);
    cv.wait_for(l, pause, [&]() REQUIRES(mu) {
      if (stopping) return true;
      for (const DiskOp& op : queue) {
        if (op.kind == DiskOp::kClose) return true;
      }
      return false;
    });
    l.unlock();
    return !Closing();
  }

  // Hands `done` to the loop, which runs it on this thread when idle;
  // `failure` (when not empty) is logged there first.
  void Complete(std::string failure, std::function<void()> done) {
    RaftIo* self = io;
    self->loop_->RunOrPost([self, failure = std::move(failure), done = std::move(done)] {
      if (!failure.empty()) self->Fail(failure);
      done();
    });
  }

  void WriteAppends(std::vector<DiskOp>& group) {
    LogStore* log = io->log_;
    uint64_t first = group.front().index;
    std::vector<StoredEntry> entries;
    if (group.size() == 1) {
      entries = std::move(group.front().entries);
    } else {
      for (DiskOp& op : group) entries.insert(entries.end(), op.entries.begin(), op.entries.end());
    }
    std::string failure;
    if (log->LastIndex() != 0 && first > log->LastIndex() + 1) {
      // An earlier append failed; writing this one would leave a gap.
      failure = base::Sprintf("refusing to append at index %d after the stored log's end at %d", first,
                              log->LastIndex());
    } else {
      // The library counts these entries as its log's from the moment it
      // asked for the write, and neither it nor the leader sends them again:
      // a failed write (a full disk, say) is tried again until it succeeds,
      // so that the store catches up once the cause is gone. Until then the
      // node stores nothing further and acknowledges nothing, as with a
      // slow disk. Only a node that closes gives up on it. The node hears
      // of the first failure of the spell (a leader then hands over).
      base::Duration pause = kFirstRetryPause;
      while (true) {
        base::Status st = log->Append(first, entries);
        if (st.ok()) break;
        failure = base::Sprintf("failed appending %d entries at index %d: %v", entries.size(), first, st.error());
        if (Closing()) break;
        if (pause == kFirstRetryPause) {
          RaftIo* self = io;
          self->loop_->Post([self, failure] { self->AppendFailing(failure); });
        }
        io->logger_->Errorf("RAFT: %s; trying again in %s", failure, base::FormatDuration(pause));
        if (!PauseUnlessClosing(pause)) break;
        pause = std::min<base::Duration>(2 * pause, kMaxRetryPause);
        failure.clear();
      }
      if (failure.empty() && pause != kFirstRetryPause) {
        io->logger_->Infof("RAFT: appended %d entries at index %d after failed tries", entries.size(), first);
      }
    }
    int status = failure.empty() ? 0 : RAFT_IOERR;
    std::vector<raft_io_append*> reqs;
    for (DiskOp& op : group) reqs.push_back(op.append);
    Complete(std::move(failure), [reqs = std::move(reqs), status] {
      for (raft_io_append* req : reqs) {
        if (req->cb != nullptr) req->cb(req, status);
      }
    });
  }

  void Write(DiskOp& op) {
    switch (op.kind) {
      case DiskOp::kTruncate: {
        base::Status st = io->log_->DeleteFrom(op.index);
        if (!st.ok()) {
          Complete(base::Sprintf("failed truncating the log at index %d: %v", op.index, st.error()), [] {});
        }
        break;
      }
      case DiskOp::kSnapshotPut: StoreSnapshot(op); break;
      case DiskOp::kSnapshotGet: {
        auto latest = io->snapshots_->OpenLatest();
        raft_snapshot* snapshot = nullptr;
        int status = 0;
        std::string failure;
        if (!latest.ok()) {
          failure = base::Sprintf("failed reading the latest snapshot: %v", latest.error());
          status = RAFT_IOERR;
        } else if (!latest->has_value()) {
          failure = "there is no snapshot to send";
          status = RAFT_NOTFOUND;
        } else {
          snapshot = ToRaftSnapshot(**latest);
          if (snapshot == nullptr) status = RAFT_NOMEM;
        }
        raft_io_snapshot_get* req = op.get;
        Complete(std::move(failure), [req, snapshot, status] { req->cb(req, snapshot, status); });
        break;
      }
      case DiskOp::kClose: {
        raft_io* rio = op.io;
        raft_io_close_cb cb = op.close;
        if (cb != nullptr) Complete("", [rio, cb] { cb(rio); });
        break;
      }
      case DiskOp::kTrim:
        // The entries a snapshot or a truncation dropped were spread over
        // the heap between those kept; the allocator keeps such pages
        // unless asked, and the process would stay at its peak. The log
        // store's page cache, full of pages written once, goes too.
        io->log_->ReleaseCache();
        ::malloc_trim(0);
        break;
      case DiskOp::kAppend: break;  // grouped in Run
    }
  }

  void StoreSnapshot(DiskOp& op) {
    const raft_snapshot* snapshot = op.snapshot;
    std::vector<std::string_view> parts;
    for (unsigned i = 0; i < snapshot->n_bufs; ++i) parts.push_back(BufView(snapshot->bufs[i]));
    auto put = io->snapshots_->Put(snapshot->index, snapshot->term, FromRaftConfiguration(snapshot->configuration),
                                   snapshot->configuration_index, parts);
    std::string failure;
    std::string stored;
    if (!put.ok()) {
      failure = base::Sprintf("failed storing the snapshot at index %d: %v", snapshot->index, put.error());
    } else {
      stored = base::Sprintf("RAFT: stored snapshot %s (index %d, %d bytes)", put->id, put->index, put->size);
      base::Status st;
      if (op.trailing == 0) {
        // A snapshot from the leader replaces the whole log.
        st = io->log_->DeleteFrom(0);
      } else if (snapshot->index > op.trailing) {
        st = io->log_->DeleteUpTo(snapshot->index - op.trailing);
      }
      if (!st.ok()) {
        failure = base::Sprintf("failed compacting the log after the snapshot at index %d: %v", snapshot->index,
                                st.error());
      }
    }
    int status = failure.empty() ? 0 : RAFT_IOERR;
    raft_io_snapshot_put* req = op.put;
    RaftIo* self = io;
    Complete(std::move(failure), [self, req, status, stored = std::move(stored)] {
      if (!stored.empty()) self->logger_->Infof("%s", stored);
      req->cb(req, status);
      // The library has compacted its log (or replaced it) in the callback.
      if (status == 0) self->AfterLogShrunk();
    });
  }
};

// ---- RaftIo ---------------------------------------------------------------

RaftIo::RaftIo(std::shared_ptr<EventLoop> loop, LogStore* log, StableStore* stable, FileSnapshotStore* snapshots,
               std::shared_ptr<Transport> transport, base::LoggerPtr logger)
    : loop_(std::move(loop)),
      log_(log),
      stable_(stable),
      snapshots_(snapshots),
      transport_(std::move(transport)),
      logger_(std::move(logger)) {
  io_.version = 1;
  io_.impl = this;
  io_.init = &RaftIo::Init;
  io_.close = &RaftIo::Close;
  io_.load = &RaftIo::Load;
  io_.start = &RaftIo::Start;
  io_.bootstrap = &RaftIo::Bootstrap;
  io_.recover = &RaftIo::Recover;
  io_.set_term = &RaftIo::SetTerm;
  io_.set_vote = &RaftIo::SetVote;
  io_.send = &RaftIo::Send;
  io_.append = &RaftIo::Append;
  io_.truncate = &RaftIo::Truncate;
  io_.snapshot_put = &RaftIo::SnapshotPut;
  io_.snapshot_get = &RaftIo::SnapshotGet;
  io_.time = &RaftIo::Time;
  io_.random = &RaftIo::Random;
  io_.async_work = nullptr;
  writer_ = std::make_unique<Writer>(this);
}

RaftIo::~RaftIo() { writer_.reset(); }

void RaftIo::Fail(const std::string& text) {
  last_failure_ = text;
  std::snprintf(io_.errmsg, sizeof io_.errmsg, "%s", text.c_str());
  logger_->Errorf("RAFT: %s", text);
}

void RaftIo::AppendFailing(const std::string& failure) {
  if (closing_ || !hooks_.on_append_failing) return;
  hooks_.on_append_failing(failure);
}

void RaftIo::Write(DiskOp op) {
  writer_->Stage(std::move(op));
  ScheduleFlush();
}

void RaftIo::ScheduleFlush() {
  if (flush_posted_) return;
  // The writer starts once the current loop task is done, so that the
  // writes and messages of tasks queued meanwhile go together. It is woken
  // before the messages are handed to the transport: handing them over can
  // hold this thread for a while, and the leader's own write need not wait
  // for that.
  flush_posted_ = true;
  Post([this] {
    flush_posted_ = false;
    writer_->Flush();
    FlushSends();
  });
}

void RaftIo::FlushSends() {
  if (staged_sends_.empty()) return;
  std::vector<std::pair<uint64_t, Message>> staged;
  staged.swap(staged_sends_);
  if (closing_) return;  // Close has completed them
  std::vector<Message> messages;
  messages.reserve(staged.size());
  for (auto& [token, message] : staged) messages.push_back(std::move(message));
  std::vector<JoinedMessage> joined = JoinAppendEntries(std::move(messages));
  std::weak_ptr<EventLoop> weak = loop_;
  for (JoinedMessage& j : joined) {
    std::vector<Message> parts = SplitAppendEntries(std::move(j.message));
    auto tokens = std::make_shared<std::vector<uint64_t>>();
    for (size_t i : j.carries) {
      tokens->push_back(staged[i].first);
      sends_[staged[i].first].outstanding = parts.size();
    }
    for (Message& part : parts) {
      std::string address = part.server_address;
      transport_->Send(std::move(part), [weak, self = this, tokens, address](base::Status st) {
        bool delivered = st.ok();
        // On the transport's thread, which holds no lock of its own here:
        // when the loop is idle the completion runs at once, on this thread.
        if (auto loop = weak.lock()) {
          loop->RunOrPost([self, tokens, address, delivered] { self->CompleteSend(*tokens, address, delivered); });
        }
      });
    }
  }
}

void RaftIo::Post(EventLoop::Task task) {
  // Posting from the loop thread only fails once the loop stops, and then
  // nothing waits for the callback any more.
  loop_->Post(std::move(task));
}

int RaftIo::Init(raft_io* io, raft_id id, const char* address) {
  RaftIo* self = Self(io);
  std::weak_ptr<EventLoop> weak = self->loop_;
  self->transport_->SetRoomCheck([weak](std::function<void()> go) {
    if (auto loop = weak.lock()) {
      loop->WhenRoom(kIncomingBacklog, std::move(go));
    } else {
      go();
    }
  });
  self->transport_->Attach(id, address, [weak, self](Message m) {
    if (auto loop = weak.lock()) loop->RunOrPost([self, m = std::move(m)]() mutable { self->Receive(std::move(m)); });
  });
  return 0;
}

void RaftIo::Receive(Message message) {
  if (recv_cb_ == nullptr || closing_) return;
  if (hooks_.on_receive && hooks_.on_receive(message)) return;
  if (std::holds_alternative<msg::Removed>(message.body)) return;  // not the library's
  raft_message m;
  std::string address;
  if (ToRaftMessage(std::move(message), &m, &address) != 0) {
    logger_->Errorf("RAFT: out of memory receiving a message from %q", address);
    return;
  }
  if (m.type == RAFT_IO_APPEND_ENTRIES) {
    answering_append_ = m.append_entries.prev_log_index + m.append_entries.n_entries;
  }
  recv_cb_(&io_, &m);
  answering_append_.reset();
}

void RaftIo::Close(raft_io* io, raft_io_close_cb cb) {
  RaftIo* self = Self(io);
  self->closing_ = true;
  self->loop_->ClearTicker();
  for (auto& [token, send] : self->sends_) {
    raft_io_send* req = send.req;
    self->Post([req] {
      if (req->cb != nullptr) req->cb(req, RAFT_CANCELED);
    });
  }
  self->sends_.clear();
  // After every write queued before it.
  DiskOp op;
  op.kind = DiskOp::kClose;
  op.io = io;
  op.close = cb;
  self->writer_->Stage(std::move(op));
  self->writer_->Flush();
}

int RaftIo::Load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot,
                 raft_index* start_index, raft_entry** entries, size_t* n_entries) {
  return Self(io)->DoLoad(term, voted_for, snapshot, start_index, entries, n_entries);
}

int RaftIo::DoLoad(raft_term* term, raft_id* voted_for, raft_snapshot** snapshot, raft_index* start_index,
                   raft_entry** entries, size_t* n_entries) {
  *term = stable_->term();
  *voted_for = stable_->vote();
  *snapshot = nullptr;
  *start_index = 1;
  *entries = nullptr;
  *n_entries = 0;

  auto latest = snapshots_->OpenLatest();
  if (!latest.ok()) {
    Fail(base::Sprintf("failed loading the latest snapshot: %v", latest.error()));
    return RAFT_IOERR;
  }
  uint64_t first = log_->FirstIndex(), last = log_->LastIndex();
  if (latest->has_value()) {
    const SnapshotMeta& meta = (*latest)->meta;
    bool discard = false;
    if (last != 0 && last < meta.index) {
      discard = true;  // every stored entry is behind the snapshot
    } else if (last != 0 && first > meta.index + 1) {
      Fail(base::Sprintf("the log starts at index %d but the latest snapshot ends at %d", first, meta.index));
      return RAFT_CORRUPT;
    } else if (last != 0 && first <= meta.index) {
      // An entry at the snapshot's index of another term is left from before
      // a snapshot was installed over the log: the whole log is stale.
      auto t = log_->TermAt(meta.index);
      if (!t.ok()) {
        Fail(base::Sprintf("failed reading the log: %v", t.error()));
        return RAFT_IOERR;
      }
      discard = *t != meta.term;
    }
    if (discard) {
      logger_->Warnf("RAFT: dropping log entries %d to %d, which the snapshot at index %d replaces", first, last,
                     meta.index);
      base::Status st = log_->DeleteFrom(first);
      if (!st.ok()) {
        Fail(base::Sprintf("failed dropping stale log entries: %v", st.error()));
        return RAFT_IOERR;
      }
      first = last = 0;
    }
    *start_index = (first != 0 && first <= meta.index) ? first : meta.index + 1;
  } else if (last != 0 && first != 1) {
    Fail(base::Sprintf("the log starts at index %d and there is no snapshot", first));
    return RAFT_CORRUPT;
  }

  if (last != 0) {
    // The stored views are valid only inside ForEach: copy them out.
    std::vector<LogEntry> loaded;
    loaded.reserve(static_cast<size_t>(last - *start_index + 1));
    uint64_t expect = *start_index;
    bool gap = false;
    base::Status st = log_->ForEach(*start_index, [&](uint64_t index, const StoredEntry& e) {
      if (index != expect) gap = true;
      ++expect;
      loaded.push_back(LogEntry{e.term, static_cast<EntryType>(e.type), std::string(e.data)});
    });
    if (!st.ok()) {
      Fail(base::Sprintf("failed reading the log: %v", st.error()));
      return RAFT_IOERR;
    }
    if (gap) {
      Fail("the stored log has a gap");
      return RAFT_CORRUPT;
    }
    int rv = MakeLoadedEntries(loaded, entries);
    if (rv != 0) return rv;
    *n_entries = loaded.size();
  }
  // The snapshot comes last, so that no failure above has to free it.
  if (latest->has_value()) {
    *snapshot = ToRaftSnapshot(**latest);
    if (*snapshot == nullptr) {
      FreeLoadedEntries(*entries, *n_entries);
      *entries = nullptr;
      *n_entries = 0;
      return RAFT_NOMEM;
    }
  }
  next_index_ = *start_index + *n_entries;
  return 0;
}

int RaftIo::Start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
  RaftIo* self = Self(io);
  self->tick_cb_ = tick;
  self->recv_cb_ = recv;
  self->loop_->SetTicker(std::chrono::milliseconds(msecs), [self, io] {
    if (!self->closing_ && self->tick_cb_ != nullptr) self->tick_cb_(io);
  });
  return 0;
}

int RaftIo::Bootstrap(raft_io* io, const raft_configuration* conf) {
  RaftIo* self = Self(io);
  if (self->stable_->term() != 0 || self->log_->LastIndex() != 0 || !self->snapshots_->List().empty()) {
    return RAFT_CANTBOOTSTRAP;
  }
  raft_buffer buf{};
  int rv = raft_configuration_encode(conf, &buf);
  if (rv != 0) return rv;
  base::Status st = self->log_->Append(1, {StoredEntry{1, static_cast<uint8_t>(RAFT_CHANGE), BufView(buf)}});
  raft_free(buf.base);
  if (st.ok()) st = self->stable_->SetTerm(1);
  if (!st.ok()) {
    self->Fail(base::Sprintf("failed storing the bootstrap configuration: %v", st.error()));
    return RAFT_IOERR;
  }
  self->next_index_ = 2;
  return 0;
}

int RaftIo::Recover(raft_io* io, const raft_configuration*) {
  Self(io)->Fail("recovering a configuration is not supported");
  return RAFT_IOERR;
}

int RaftIo::SetTerm(raft_io* io, raft_term term) {
  RaftIo* self = Self(io);
  base::Status st = self->stable_->SetTerm(term);
  if (!st.ok()) {
    self->Fail(base::Sprintf("failed storing term %d: %v", term, st.error()));
    return RAFT_IOERR;
  }
  return 0;
}

int RaftIo::SetVote(raft_io* io, raft_id server_id) {
  RaftIo* self = Self(io);
  base::Status st = self->stable_->SetVote(server_id);
  if (!st.ok()) {
    self->Fail(base::Sprintf("failed storing the vote: %v", st.error()));
    return RAFT_IOERR;
  }
  return 0;
}

int RaftIo::Send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
  RaftIo* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  uint64_t token = self->next_send_token_++;
  // Copied now: the library's message is only valid during this call.
  self->staged_sends_.emplace_back(token, FromRaftMessage(*message));
  if (self->answering_append_) {
    auto* result = std::get_if<msg::AppendEntriesResult>(&self->staged_sends_.back().second.body);
    if (result != nullptr && result->rejected == 0 && result->last_log_index > *self->answering_append_) {
      result->last_log_index = *self->answering_append_;
    }
  }
  self->sends_[token] = PendingSend{req, 0, false};
  self->ScheduleFlush();
  return 0;
}

void RaftIo::SendNotice(Message message) {
  if (closing_) return;
  transport_->Send(std::move(message), [](base::Status) {});
}

void RaftIo::CompleteSend(const std::vector<uint64_t>& tokens, const std::string& address, bool delivered) {
  if (!sends_.contains(tokens.front())) return;  // cancelled by close
  if (hooks_.on_delivery) hooks_.on_delivery(address, delivered);
  for (uint64_t token : tokens) {
    auto it = sends_.find(token);
    if (it == sends_.end()) continue;
    PendingSend& send = it->second;
    if (!delivered) send.failed = true;
    if (--send.outstanding > 0) continue;
    raft_io_send* req = send.req;
    int status = send.failed ? RAFT_NOCONNECTION : 0;
    sends_.erase(it);
    if (req->cb != nullptr) req->cb(req, status);
  }
}

int RaftIo::Append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
  RaftIo* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  DiskOp op;
  op.kind = DiskOp::kAppend;
  op.index = self->next_index_;
  op.append = req;
  op.entries.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    op.entries.push_back(StoredEntry{entries[i].term, static_cast<uint8_t>(entries[i].type), BufView(entries[i].buf)});
  }
  self->next_index_ += n;
  self->Write(std::move(op));
  return 0;
}

int RaftIo::Truncate(raft_io* io, raft_index index) {
  RaftIo* self = Self(io);
  DiskOp op;
  op.kind = DiskOp::kTruncate;
  op.index = index;
  self->Write(std::move(op));
  if (index < self->next_index_) self->next_index_ = index;
  // The library drops the entries from its memory when this returns.
  self->Post([self] { self->AfterLogShrunk(); });
  return 0;
}

void RaftIo::AfterLogShrunk() {
  if (closing_) return;
  if (hooks_.on_log_shrunk) hooks_.on_log_shrunk();
  DiskOp op;
  op.kind = DiskOp::kTrim;
  Write(std::move(op));
}

int RaftIo::SnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                        raft_io_snapshot_put_cb cb) {
  RaftIo* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  DiskOp op;
  op.kind = DiskOp::kSnapshotPut;
  op.put = req;
  op.snapshot = snapshot;
  op.trailing = trailing;
  self->Write(std::move(op));
  if (trailing == 0) self->next_index_ = snapshot->index + 1;
  return 0;
}

int RaftIo::SnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
  RaftIo* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  DiskOp op;
  op.kind = DiskOp::kSnapshotGet;
  op.get = req;
  self->Write(std::move(op));
  return 0;
}

raft_time RaftIo::Time(raft_io*) {
  return static_cast<raft_time>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int RaftIo::Random(raft_io* io, int min, int max) {
  if (max <= min) return min;
  std::uniform_int_distribution<int> dist(min, max - 1);
  return dist(Self(io)->random_);
}

}  // namespace merrow::raft
