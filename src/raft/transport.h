// How Raft messages travel between nodes. The node hands each outgoing
// message to a Transport as an owned C++ value and receives incoming ones the
// same way, so a transport never sees the consensus library's structs.
//
// Transports: NullTransport, which reaches no one (a group of one),
// LoopbackNetwork, which connects nodes inside one process, and the agent's
// GrpcTransport (grpc_transport.h).
//
// The node hands a transport append messages of at most
// kMaxEntriesPerMessage entries (SplitAppendEntries).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "raft/types.h"

namespace merrow::raft {

namespace msg {

struct AppendEntries {
  uint64_t term = 0;
  uint64_t prev_log_index = 0;
  uint64_t prev_log_term = 0;
  uint64_t leader_commit = 0;
  std::vector<LogEntry> entries;
  bool operator==(const AppendEntries&) const = default;
};

struct AppendEntriesResult {
  uint64_t term = 0;
  uint64_t rejected = 0;  // the rejected index, 0 on success
  uint64_t last_log_index = 0;
  bool operator==(const AppendEntriesResult&) const = default;
};

struct RequestVote {
  uint64_t term = 0;
  RaftId candidate_id = 0;
  uint64_t last_log_index = 0;
  uint64_t last_log_term = 0;
  bool disrupt_leader = false;
  bool pre_vote = false;
  bool operator==(const RequestVote&) const = default;
};

// Whether a vote answers a pre-vote: unknown, yes or no.
enum class PreVote : int { Unknown = 0, Yes = 1, No = 2 };

struct RequestVoteResult {
  uint64_t term = 0;
  bool vote_granted = false;
  PreVote pre_vote = PreVote::Unknown;
  bool operator==(const RequestVoteResult&) const = default;
};

struct InstallSnapshot {
  uint64_t term = 0;
  uint64_t last_index = 0;
  uint64_t last_term = 0;
  std::vector<ConfigServer> configuration;
  uint64_t configuration_index = 0;
  std::string data;
  bool operator==(const InstallSnapshot&) const = default;
};

struct TimeoutNow {
  uint64_t term = 0;
  uint64_t last_log_index = 0;
  uint64_t last_log_term = 0;
  bool operator==(const TimeoutNow&) const = default;
};

// Not a message of the consensus library: a leader's answer to a server that
// is not in its committed configuration, whose index it names. The receiver
// takes it as its removal from the group unless it knows a newer
// configuration.
struct Removed {
  uint64_t term = 0;
  uint64_t configuration_index = 0;
  RaftId server_id = 0;  // the server told; a receiver ignores a notice about another
  bool operator==(const Removed&) const = default;
};

}  // namespace msg

// One message. Outgoing, `server_id`/`server_address` name the destination;
// incoming, the transport sets them to the sender's.
struct Message {
  RaftId server_id = 0;
  std::string server_address;
  std::variant<msg::AppendEntries, msg::AppendEntriesResult, msg::RequestVote, msg::RequestVoteResult,
               msg::InstallSnapshot, msg::TimeoutNow, msg::Removed>
      body;
  bool operator==(const Message&) const = default;
};

// Whether a sender (numeric id, address) is a member of the receiving
// node's group configuration; true for anyone while it knows none. Called
// from any thread.
using MemberCheck = std::function<bool(RaftId id, const std::string& address)>;

class Transport {
 public:
  // Hands an incoming message to the node; does not block.
  using Deliver = std::function<void(Message)>;
  // The receive path's back-pressure: calls `go` (at once, or later from any
  // thread) once the node has room for more incoming messages. `go` does
  // not block.
  using RoomCheck = std::function<void(std::function<void()> go)>;
  using Done = std::function<void(base::Status)>;

  virtual ~Transport() = default;

  // Called once by the node before its first Send: its own id and address,
  // and where incoming messages go. `deliver` may be called from any thread.
  virtual void Attach(RaftId self_id, const std::string& self_address, Deliver deliver) = 0;
  // Sends `message`; `done` is called exactly once, from any thread (also
  // from within Send), with success or the failure. Messages to one peer
  // leave in the order of their Send calls.
  virtual void Send(Message message, Done done) = 0;
  // Stops sending and delivering; later sends fail. Idempotent.
  virtual void Close() = 0;
  // The node's view of its members, for a transport that trusts members
  // further than other callers (GrpcTransport). Before Attach.
  virtual void SetMemberCheck(MemberCheck) {}
  // How a transport that reads from the network learns when to read on
  // (it reads no further message from a sender until `go` has run). Before
  // Attach.
  virtual void SetRoomCheck(RoomCheck) {}
};

// Entries per append message, at most.
inline constexpr size_t kMaxEntriesPerMessage = 64;

// `message` as messages of at most `max_entries` entries each: an append
// message with more is cut into consecutive ones, each naming the entry
// before it and committing no further than its own last entry (a receiver
// may only commit entries it knows to match the leader's). Any other message
// comes back alone and unchanged.
std::vector<Message> SplitAppendEntries(Message message, size_t max_entries = kMaxEntriesPerMessage);

// One message to send, and the positions of the messages it carries among
// those handed to JoinAppendEntries.
struct JoinedMessage {
  Message message;
  std::vector<size_t> carries;
};

// `messages`, in the order they are to be sent, with each append message
// that continues the latest message before it to the same peer (same term,
// its entries following that message's entries) carried inside that one:
// its entries appended, the higher commit index kept. The order of the
// messages to each peer stays as it was.
std::vector<JoinedMessage> JoinAppendEntries(std::vector<Message> messages);

// The failure text of a send that found no way to the peer.
inline constexpr const char* kNoConnection = "no connection to remote server available";

// Reaches no one: every send fails with kNoConnection. For a group of one.
class NullTransport : public Transport {
 public:
  void Attach(RaftId, const std::string&, Deliver) override {}
  void Send(Message, Done done) override { done(base::Error(kNoConnection)); }
  void Close() override {}
};

// Connects the nodes of one process: a message is delivered at once to the
// transport attached under the destination address. Addresses can be cut
// off and reconnected, which makes sends to and from them fail. Thread-safe.
class LoopbackNetwork : public std::enable_shared_from_this<LoopbackNetwork> {
 public:
  static std::shared_ptr<LoopbackNetwork> Create() { return std::shared_ptr<LoopbackNetwork>(new LoopbackNetwork); }
  // A new transport on this network.
  std::shared_ptr<Transport> NewTransport();
  void Disconnect(const std::string& address);
  void Reconnect(const std::string& address);

 private:
  LoopbackNetwork() = default;
  class Endpoint;
  friend class Endpoint;
  struct Peer {
    RaftId id = 0;
    Transport::Deliver deliver;
  };
  void Register(const std::string& address, RaftId id, Transport::Deliver deliver) EXCLUDES(mu_);
  void Unregister(const std::string& address) EXCLUDES(mu_);
  base::Status Route(const std::string& from, Message message) EXCLUDES(mu_);

  base::Mutex mu_;
  std::map<std::string, Peer> peers_ GUARDED_BY(mu_);
  std::set<std::string> cut_ GUARDED_BY(mu_);
};

}  // namespace merrow::raft
