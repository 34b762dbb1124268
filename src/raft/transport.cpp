/*
 * Reshapes batches of AppendEntries messages and provides an in-process network for Raft nodes.
 * SplitAppendEntries cuts a long message into consecutive ones, and JoinAppendEntries merges
 * messages to one peer that continue each other; both keep the log positions and terms consistent.
 * In the network, an Endpoint registers its address and handler on Attach, and Send goes through
 * Route, which runs the receiver's handler on the sending thread. Locks are taken endpoint first,
 * then network, and neither is held while a handler runs.
 */
#include "raft/transport.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace merrow::raft {

std::vector<Message> SplitAppendEntries(Message message, size_t max_entries) {
  std::vector<Message> out;
  auto* append = std::get_if<msg::AppendEntries>(&message.body);
  if (append == nullptr) {
    out.push_back(std::move(message));
    return out;
  }
  // Zero would divide by zero in the reserve below and keep the loop from advancing.
  if (max_entries == 0) max_entries = 1;
  size_t n = append->entries.size();
  if (n <= max_entries) {
    // The commit index is capped at the last entry this message accounts for; without entries that
    // is prev_log_index.
    append->leader_commit = std::min(append->leader_commit, append->prev_log_index + n);
    out.push_back(std::move(message));
    return out;
  }
  out.reserve((n + max_entries - 1) / max_entries);
  uint64_t prev_index = append->prev_log_index;
  uint64_t prev_term = append->prev_log_term;
  // With prev_log_index 10, five entries, max_entries 2 and leader_commit 13, the parts start
  // after 10, 12 and 14 and carry commits 12, 13 and 13. Fields are copied one by one, so a field
  // added to AppendEntries must be set here too.
  for (size_t from = 0; from < n; from += max_entries) {
    size_t to = std::min(n, from + max_entries);
    msg::AppendEntries part;
    part.term = append->term;
    part.prev_log_index = prev_index;
    part.prev_log_term = prev_term;
    part.entries.assign(std::make_move_iterator(append->entries.begin() + static_cast<std::ptrdiff_t>(from)),
                        std::make_move_iterator(append->entries.begin() + static_cast<std::ptrdiff_t>(to)));
    prev_index += part.entries.size();
    // Read from `part`, because the entries in `append` have been moved from.
    prev_term = part.entries.back().term;
    part.leader_commit = std::min(append->leader_commit, prev_index);
    out.push_back(Message{message.server_id, message.server_address, std::move(part)});
  }
  return out;
}

namespace {

// True if `next` starts exactly where `prev` ends: after prev_log_index 10 and two entries it must
// name index 12 and the second entry's term. An empty `prev` ends at its own prev_log_index and
// prev_log_term.
bool Continues(const msg::AppendEntries& prev, const msg::AppendEntries& next) {
  if (next.term != prev.term) return false;
  if (next.prev_log_index != prev.prev_log_index + prev.entries.size()) return false;
  uint64_t prev_last_term = prev.entries.empty() ? prev.prev_log_term : prev.entries.back().term;
  return next.prev_log_term == prev_last_term;
}

}  // namespace

std::vector<JoinedMessage> JoinAppendEntries(std::vector<Message> messages) {
  std::vector<JoinedMessage> out;
  // Holds positions rather than pointers, since `out` may reallocate as it grows.
  std::map<std::pair<RaftId, std::string>, size_t> latest;  // peer -> its latest message in `out`
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& message = messages[i];
    auto peer = std::make_pair(message.server_id, message.server_address);
    auto* next = std::get_if<msg::AppendEntries>(&message.body);
    auto it = latest.find(peer);
    if (next != nullptr && it != latest.end()) {
      JoinedMessage& joined = out[it->second];
      auto* prev = std::get_if<msg::AppendEntries>(&joined.message.body);
      if (prev != nullptr && Continues(*prev, *next)) {
        prev->entries.insert(prev->entries.end(), std::make_move_iterator(next->entries.begin()),
                             std::make_move_iterator(next->entries.end()));
        prev->leader_commit = std::max(prev->leader_commit, next->leader_commit);
        // Records the input position, so `carries` lists in ascending order which messages the
        // joined one stands for.
        joined.carries.push_back(i);
        continue;
      }
    }
    // Other message types become the latest too, so entries are not joined across them and each
    // peer's order is kept.
    latest[peer] = out.size();
    out.push_back(JoinedMessage{std::move(message), {i}});
  }
  return out;
}

class LoopbackNetwork::Endpoint : public Transport {
 public:
  explicit Endpoint(std::shared_ptr<LoopbackNetwork> net) : net_(std::move(net)) {}
  ~Endpoint() override { Close(); }

  void Attach(RaftId self_id, const std::string& self_address, Deliver deliver) override {
    base::MutexLock l(mu_);
    address_ = self_address;
    net_->Register(self_address, self_id, std::move(deliver));
  }

  void Send(Message message, Done done) override {
    std::string from;
    {
      base::MutexLock l(mu_);
      if (closed_ || address_.empty()) {
        done(base::Error(kNoConnection));
        return;
      }
      from = address_;
    }
    // Called without mu_, since the receiver's handler runs inside Route and may send back through
    // this endpoint. `done` follows once that handler has returned.
    done(net_->Route(from, std::move(message)));
  }

  void Close() override {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    if (!address_.empty()) net_->Unregister(address_);
  }

 private:
  std::shared_ptr<LoopbackNetwork> net_;
  base::Mutex mu_;
  std::string address_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The network must be owned by a shared_ptr, or shared_from_this throws. Each endpoint then keeps
// it alive.
std::shared_ptr<Transport> LoopbackNetwork::NewTransport() { return std::make_shared<Endpoint>(shared_from_this()); }

void LoopbackNetwork::Disconnect(const std::string& address) {
  base::MutexLock l(mu_);
  // The peer stays registered, so Reconnect restores traffic without another Attach.
  cut_.insert(address);
}

void LoopbackNetwork::Reconnect(const std::string& address) {
  base::MutexLock l(mu_);
  cut_.erase(address);
}

void LoopbackNetwork::Register(const std::string& address, RaftId id, Transport::Deliver deliver) {
  base::MutexLock l(mu_);
  peers_[address] = Peer{id, std::move(deliver)};
}

void LoopbackNetwork::Unregister(const std::string& address) {
  base::MutexLock l(mu_);
  peers_.erase(address);
}

base::Status LoopbackNetwork::Route(const std::string& from, Message message) {
  Transport::Deliver deliver;
  RaftId from_id = 0;
  {
    base::MutexLock l(mu_);
    if (cut_.count(from) || cut_.count(message.server_address)) return base::Error(kNoConnection);
    auto to = peers_.find(message.server_address);
    auto self = peers_.find(from);
    if (to == peers_.end() || self == peers_.end()) return base::Error(kNoConnection);
    // Copied so that the handler can run after the lock is released; a handler that sends a
    // message enters Route again and would otherwise deadlock.
    deliver = to->second.deliver;
    from_id = self->second.id;
  }
  // The address fields switch from receiver to sender: a message from node 1 at "a" to "b" arrives
  // with server_id 1 and server_address "a".
  message.server_id = from_id;
  message.server_address = from;
  deliver(std::move(message));
  return base::Ok();
}

}  // namespace merrow::raft
