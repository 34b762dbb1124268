// The gRPC transport between real servers on 127.0.0.N, the cutting and
// joining of append messages, and the observers of a peer's failed and resumed
// deliveries on a group over gRPC.
#include <gmock/gmock.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "configuration/configuration.h"
#include "grpctools/server.h"
#include "proto/raft_transport.grpc.pb.h"
#include "raft/grpc_transport.h"
#include "raft/identity.h"
#include "raft/raft_node.h"
#include "raft/testing/cluster.h"
#include "raft/testing/util.h"

namespace merrow::raft {
namespace {

using namespace std::chrono_literals;
using testing::FreeCommonPort;
using testing::LoopbackHost;
using testing::TempDir;
using testing::TestServer;
using ::testing::HasSubstr;

// The fixture puts this key into the configuration, so that senders and servers in one test share
// it. The metadata test expects to find exactly this value on the wire.
constexpr const char* kKey = "transport-test-key";

LogEntry Entry(uint64_t term, const std::string& data) { return LogEntry{term, EntryType::Command, data}; }

// A part holds at most 64 entries, and its commit index is the smaller of the original commit and
// the part's own last index. With prev 10, commit 200 and 150 entries, the parts end at 74, 138
// and 160, and those are also their commits. A heartbeat has no entries, so its limit is prev
// itself: prev 30 with commit 38 gives 30.
TEST(SplitAppendEntriesTest, CutsIntoConsecutiveMessagesThatCommitNoFurtherThanTheirEntries) {
  auto append = [](uint64_t prev, uint64_t prev_term, uint64_t commit, size_t n) {
    msg::AppendEntries a{7, prev, prev_term, commit, {}};
    // Entry i has index prev + 1 + i, and the term changes from 6 to 7 at i = 70. With prev 10,
    // index 74 (i = 63) is of term 6 and index 138 (i = 127) of term 7, so the second and third
    // parts must take prev_term from the entry just before their cut and not from the original
    // message.
    for (size_t i = 0; i < n; ++i) a.entries.push_back(Entry(i < 70 ? 6 : 7, "e" + std::to_string(prev + 1 + i)));
    return Message{9, "peer:1", a};
  };
  struct Part {
    uint64_t prev, prev_term, commit;
    size_t n;
  };
  struct Case {
    std::string name;
    Message in;
    std::vector<Part> out;
  } cases[] = {
      {"heartbeat", append(40, 5, 38, 0), {{40, 5, 38, 0}}},
      {"heartbeat behind the commit", append(30, 5, 38, 0), {{30, 5, 30, 0}}},
      {"64 entries", append(10, 5, 100, 64), {{10, 5, 74, 64}}},
      {"150 entries", append(10, 5, 200, 150), {{10, 5, 74, 64}, {74, 6, 138, 64}, {138, 7, 160, 22}}},
      {"commit inside the first part", append(10, 5, 20, 130), {{10, 5, 20, 64}, {74, 6, 20, 64}, {138, 7, 20, 2}}},
  };
  for (auto& c : cases) {
    // A copy made before the move: the entries of c.in are given away to the split, and the loop
    // below still needs them for comparison.
    Message original = c.in;
    std::vector<Message> parts = SplitAppendEntries(std::move(c.in));
    ASSERT_EQ(parts.size(), c.out.size()) << c.name;
    // Runs on across the parts and is not reset for each, so an entry lost, repeated or out of
    // order at a cut fails the comparison.
    size_t next_entry = 0;
    const auto& all = std::get<msg::AppendEntries>(original.body).entries;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].server_id, 9u);
      EXPECT_EQ(parts[i].server_address, "peer:1");
      const auto& a = std::get<msg::AppendEntries>(parts[i].body);
      EXPECT_EQ(a.term, 7u) << c.name;
      EXPECT_EQ(a.prev_log_index, c.out[i].prev) << c.name << " part " << i;
      EXPECT_EQ(a.prev_log_term, c.out[i].prev_term) << c.name << " part " << i;
      EXPECT_EQ(a.leader_commit, c.out[i].commit) << c.name << " part " << i;
      ASSERT_EQ(a.entries.size(), c.out[i].n) << c.name << " part " << i;
      for (const LogEntry& e : a.entries) EXPECT_EQ(e, all[next_entry++]);
    }
    EXPECT_EQ(next_entry, all.size()) << c.name;
  }
  // A message of another kind has nothing to cut and comes back unchanged as the only part.
  Message vote{3, "peer:1", msg::RequestVote{4, 3, 10, 4, false, true}};
  std::vector<Message> parts = SplitAppendEntries(vote);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], vote);
}

// An append is carried inside an earlier one when it has the same term and its prev index and prev
// term name the last entry of that earlier one. The joined message keeps the first one's prev and
// takes the last one's commit: prev 10 with 2, 1 and 3 entries becomes prev 10 with 6 entries and
// commit 12. Messages to another peer in between do not matter, but one of another kind to the
// same peer ends the run, which keeps that peer's messages in order.
TEST(JoinAppendEntriesTest, CarriesAnAppendInsideTheLatestMessageToTheSamePeerOnlyWhereItContinuesIt) {
  // Appends of term 7; entry i has term `entry_term`.
  auto append = [](RaftId peer, uint64_t prev, uint64_t prev_term, uint64_t commit, size_t n, uint64_t term = 7,
                   uint64_t entry_term = 7) {
    msg::AppendEntries a{term, prev, prev_term, commit, {}};
    // The data names the entry's index, so entries joined in the wrong order differ from the
    // expected ones.
    for (size_t i = 0; i < n; ++i) a.entries.push_back(Entry(entry_term, "e" + std::to_string(prev + 1 + i)));
    return Message{peer, "peer:" + std::to_string(peer), a};
  };
  Message reply{1, "peer:1", msg::AppendEntriesResult{7, 0, 12}};
  // The expected result. `carries` holds the positions, in the input, of the messages joined into
  // this one, in their order; this is how a caller can tell which sends one outcome belongs to.
  struct Out {
    std::vector<size_t> carries;
    uint64_t prev, commit;
    size_t n;  // entries; ~0 for a message that is not an append
  };
  // A count that no append in the table has, so it can mark the messages of other kinds.
  constexpr size_t kOther = ~size_t{0};
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::vector<Out> out;
  } cases[] = {
      {"consecutive appends",
       {append(1, 10, 7, 9, 2), append(1, 12, 7, 11, 1), append(1, 13, 7, 12, 3)},
       {{{0, 1, 2}, 10, 12, 6}}},
      {"two peers interleaved",
       {append(1, 10, 7, 9, 1), append(2, 4, 7, 9, 1), append(1, 11, 7, 10, 1), append(2, 5, 7, 10, 1)},
       {{{0, 2}, 10, 10, 2}, {{1, 3}, 4, 10, 2}}},
      {"a heartbeat, then entries", {append(1, 10, 7, 9, 0), append(1, 10, 7, 10, 2)}, {{{0, 1}, 10, 10, 2}}},
      {"gap", {append(1, 10, 7, 9, 2), append(1, 13, 7, 9, 1)}, {{{0}, 10, 9, 2}, {{1}, 13, 9, 1}}},
      {"overlap", {append(1, 10, 7, 9, 2), append(1, 11, 7, 9, 1)}, {{{0}, 10, 9, 2}, {{1}, 11, 9, 1}}},
      {"newer term", {append(1, 10, 7, 9, 2), append(1, 12, 7, 9, 1, 8, 8)}, {{{0}, 10, 9, 2}, {{1}, 12, 9, 1}}},
      {"other term before", {append(1, 10, 6, 9, 2, 7, 6), append(1, 12, 7, 9, 1)}, {{{0}, 10, 9, 2}, {{1}, 12, 9, 1}}},
      {"another message between",
       {append(1, 10, 7, 9, 2), reply, append(1, 12, 7, 9, 1)},
       {{{0}, 10, 9, 2}, {{1}, 0, 0, kOther}, {{2}, 12, 9, 1}}},
  };
  for (auto& c : cases) {
    // The join consumes its input, so it gets a copy; c.in is read again below to work out the
    // expected message.
    std::vector<Message> in = c.in;
    std::vector<JoinedMessage> out = JoinAppendEntries(std::move(in));
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].carries, c.out[i].carries) << c.name << " message " << i;
      // The first carried message determines the recipient, the term and the prev index and term
      // of the joined one; the later ones add only entries and a newer commit.
      const Message& first = c.in[c.out[i].carries.front()];
      EXPECT_EQ(out[i].message.server_id, first.server_id) << c.name;
      EXPECT_EQ(out[i].message.server_address, first.server_address) << c.name;
      if (c.out[i].n == kOther) {
        // The whole message is compared here, and the loop must go on to the next one: std::get
        // below throws for a body that is not an append.
        EXPECT_EQ(out[i].message, first) << c.name << " message " << i;
        continue;
      }
      const auto& a = std::get<msg::AppendEntries>(out[i].message.body);
      EXPECT_EQ(a.term, std::get<msg::AppendEntries>(first.body).term) << c.name;
      EXPECT_EQ(a.prev_log_index, c.out[i].prev) << c.name << " message " << i;
      EXPECT_EQ(a.prev_log_term, std::get<msg::AppendEntries>(first.body).prev_log_term) << c.name;
      EXPECT_EQ(a.leader_commit, c.out[i].commit) << c.name << " message " << i;
      std::vector<LogEntry> expected;
      for (size_t k : c.out[i].carries) {
        const auto& e = std::get<msg::AppendEntries>(c.in[k].body).entries;
        expected.insert(expected.end(), e.begin(), e.end());
      }
      EXPECT_EQ(a.entries, expected) << c.name << " message " << i;
      EXPECT_EQ(a.entries.size(), c.out[i].n) << c.name << " message " << i;
    }
  }
}

// Gives each test one port number for all its loopback hosts, because the listening port is a
// single configuration value and the hosts differ only in their address. The port and the key are
// set before the test body creates a server or a transport.
class GrpcTransportTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.SetIsUnitTest(true);
    port_ = FreeCommonPort({LoopbackHost(1), LoopbackHost(2)});
    // A port of 0 means that none was found. A fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_NE(port_, 0);
    config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port_));
    config_.Set(configuration::API_KEY, kKey);
  }
  std::string Address(int n) { return LoopbackHost(n) + ":" + std::to_string(port_); }

  int port_ = 0;
  base::LoggerPtr log_ = base::Logger::NewNop();
};

// Sends `messages` through `from` and waits for every outcome.
std::vector<base::Status> SendAll(Transport& from, const std::vector<Message>& messages) {
  // Sized once and not changed afterwards, since the callbacks refer to its elements by index,
  // possibly from gRPC's threads. The references stay valid because the function returns only
  // after every promise has been fulfilled.
  std::vector<std::promise<base::Status>> outcomes(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    from.Send(messages[i], [&outcomes, i](base::Status st) { outcomes[i].set_value(std::move(st)); });
  }
  std::vector<base::Status> out;
  // Waits in the order of the sends, so out[i] is the outcome of messages[i] whatever order the
  // callbacks came in.
  for (auto& o : outcomes) out.push_back(o.get_future().get());
  return out;
}

TEST_F(GrpcTransportTest, CarriesEveryKindInOrderAndLargeMessagesInFragments) {
  auto receiver = GrpcTransport::Create(log_);
  std::mutex mu;
  std::vector<Message> received;
  receiver->Attach(NumericIdOf(LoopbackHost(2)), Address(2), [&](Message m) {
    // Deliveries arrive on gRPC's threads while the test reads the vector, so both sides take the
    // lock.
    std::lock_guard l(mu);
    received.push_back(std::move(m));
  });
  auto server = TestServer::Start(log_, LoopbackHost(2), port_, [&](grpctools::GrpcServer& s) {
    return RegisterTransport(receiver, s);
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto sender = GrpcTransport::Create(log_);
  sender->Attach(NumericIdOf(LoopbackHost(1)), Address(1), [](Message) {});

  // More than three times the size of a request, so the snapshot needs four fragments: three full
  // ones and a rest of a little over 12345 bytes.
  std::string big_snapshot(3 * kMaxCallBytes + 12345, 's');
  // Marks every 997 bytes make the fragments differ. As 997 does not divide 1 MiB, the first mark
  // in the second MiB lies at its byte 268 and not at 0, so swapped or lost fragments change the
  // content.
  for (size_t i = 0; i < big_snapshot.size(); i += 997) big_snapshot[i] = static_cast<char>('a' + i % 26);
  std::vector<Message> messages;
  auto to_receiver = [&](auto body) { messages.push_back(Message{NumericIdOf(LoopbackHost(2)), Address(2), body}); };
  to_receiver(msg::AppendEntries{3, 10, 2, 9, {Entry(3, "one"), LogEntry{3, EntryType::Change, "conf"}}});
  to_receiver(msg::AppendEntriesResult{3, 0, 12});
  to_receiver(msg::RequestVote{4, 77, 12, 3, true, true});
  to_receiver(msg::RequestVoteResult{4, true, msg::PreVote::No});
  to_receiver(msg::InstallSnapshot{4, 500, 4, {{NumericIdOf("a"), "a:1", Role::Voter}, {9, "b:1", Role::Spare}}, 480,
                                   big_snapshot});
  to_receiver(msg::TimeoutNow{5, 600, 5});
  to_receiver(msg::Removed{6, 42, 9});
  // Two entries that only fit one call each, then many small messages that
  // share calls.
  to_receiver(msg::AppendEntries{6, 600, 5, 600,
                                 {Entry(6, std::string(kMaxCallBytes - 100, 'x')), Entry(6, std::string(900, 'y'))}});
  // Each has its own index, so a change of order within a request or between two requests shows up
  // in the comparison by position below.
  for (uint64_t i = 0; i < 300; ++i) to_receiver(msg::AppendEntriesResult{6, 0, 1000 + i});

  for (const base::Status& st : SendAll(*sender, messages)) ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard l(mu);
    return received.size() == messages.size();
  }));
  std::lock_guard l(mu);
  for (size_t i = 0; i < messages.size(); ++i) {
    Message want = messages[i];
    want.server_id = NumericIdOf(LoopbackHost(1));  // the sender, as the receiver sees it
    want.server_address = Address(1);
    EXPECT_EQ(received[i], want) << "message " << i;
  }
}

// While the node has no room, the receiver reads no further request: the
// next message waits (and its send with it) until the node makes room.
TEST_F(GrpcTransportTest, ReadsOnOnlyWhenTheNodeHasRoom) {
  auto receiver = GrpcTransport::Create(log_);
  std::mutex mu;
  std::vector<Message> received;
  std::vector<std::function<void()>> held;  // reads waiting for room
  bool full = false;
  int checks = 0;  // room checks made, one after each request read
  // The transport asks after each request and reads the next one only when `go` is called. `go` is
  // called here without the lock, because a delivery or another check that it leads to would need
  // the same mutex.
  receiver->SetRoomCheck([&](std::function<void()> go) {
    std::unique_lock l(mu);
    ++checks;
    if (!full) {
      l.unlock();
      go();
      return;
    }
    held.push_back(std::move(go));
  });
  receiver->Attach(NumericIdOf(LoopbackHost(2)), Address(2), [&](Message m) {
    std::lock_guard l(mu);
    received.push_back(std::move(m));
  });
  auto server = TestServer::Start(log_, LoopbackHost(2), port_, [&](grpctools::GrpcServer& s) {
    return RegisterTransport(receiver, s);
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto sender = GrpcTransport::Create(log_);
  sender->Attach(NumericIdOf(LoopbackHost(1)), Address(1), [](Message) {});
  auto message = [&](uint64_t i) { return Message{0, Address(2), msg::AppendEntriesResult{1, 0, i}}; };

  ASSERT_TRUE(SendAll(*sender, {message(1)})[0].ok());
  // The reply to a request can reach the sender before the receiver asks for
  // room to read the next one: the node fills only once it has asked.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard l(mu);
    return checks >= 1;
  }));
  {
    std::lock_guard l(mu);
    full = true;
  }
  ASSERT_TRUE(SendAll(*sender, {message(2)})[0].ok());  // read before the node was full
  // The check made after message 2 found the node full and kept its `go`, so no read is waiting
  // for message 3. The sender can write the request, but gets no answer to it.
  std::promise<base::Status> third;
  sender->Send(message(3), [&](base::Status st) { third.set_value(std::move(st)); });
  auto outcome = third.get_future();
  // The wait must stay well below the default call_timeout of one second, after which the
  // unanswered request would end the stream and fail.
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout);
  std::vector<std::function<void()>> go;
  {
    std::lock_guard l(mu);
    EXPECT_EQ(received.size(), 2u);
    // One stream has at most one read waiting for room, whatever the sender has written meanwhile.
    EXPECT_EQ(held.size(), 1u);
    // Cleared before the held read is released, so that the check following message 3 passes at
    // once. The swap lets `go` run outside the lock.
    full = false;
    go.swap(held);
  }
  for (auto& g : go) g();
  ASSERT_TRUE(outcome.get().ok());
  std::lock_guard l(mu);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].body, message(3).body);
}

// Records the call metadata the transport's streams carry and answers every
// request.
class MetadataProbe final : public raft_transport::v1::RaftTransport::Service {
 public:
  // Runs once for each stream, so the size of `calls` is the number of streams opened, while
  // `requests` counts over all of them. The mutex is held only for short blocks and not across
  // Read, which may block for as long as the stream is open; the test can thus look at the fields
  // meanwhile.
  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<raft_transport::v1::SendReply, raft_transport::v1::SendRequest>* stream)
      override {
    {
      std::lock_guard l(mu);
      std::string seen;
      for (const auto& [k, v] : ctx->client_metadata()) {
        // gRPC hands out metadata as references to bytes that need not end in a zero, so the
        // length has to be passed along.
        std::string key(k.data(), k.size());
        // Other metadata, which gRPC adds by itself, is left out. The test can then compare the
        // whole string, and a "raft-id" would make it differ.
        if (key == "authorization" || key == "raft-id") seen += key + "=" + std::string(v.data(), v.size()) + ";";
      }
      calls.push_back(seen);
    }
    raft_transport::v1::SendRequest req;
    // Read returns false when the sender has finished writing or the stream is broken; the call
    // ends then.
    while (stream->Read(&req)) {
      {
        std::lock_guard l(mu);
        ++requests;
      }
      // One answer for each request is what the sender counts on: each answer completes its oldest
      // request, and without one the send would run into its time limit.
      stream->Write(raft_transport::v1::SendReply());
    }
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  int requests = 0;
};

TEST_F(GrpcTransportTest, StreamsCarryTheKeyAndNoRaftIdAndFailWithoutAKey) {
  auto probe = std::make_shared<MetadataProbe>();
  auto server = TestServer::Start(log_, LoopbackHost(2), port_,
                                  [&](grpctools::GrpcServer& s) { return s.RegisterService(probe); });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto sender = GrpcTransport::Create(log_);
  sender->Attach(NumericIdOf(LoopbackHost(1)), Address(1), [](Message) {});
  Message m{0, Address(2), msg::TimeoutNow{1, 2, 1}};

  // Each round waits for its outcomes before the next one starts, so a transport that opened a
  // stream per batch would show up as three calls.
  for (int i = 0; i < 3; ++i) {
    for (const base::Status& st : SendAll(*sender, {m, m})) ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  {
    // One stream for all of them.
    std::lock_guard l(probe->mu);
    ASSERT_EQ(probe->calls.size(), 1u);
    EXPECT_EQ(probe->calls[0], std::string("authorization=") + kKey + ";");
    // The two messages of a round may share a request or not, so the three rounds make between
    // three and six requests.
    EXPECT_GE(probe->requests, 3);
    probe->calls.clear();
    probe->requests = 0;
  }
  sender->Close();

  // A stream opens with the key it finds then.
  config_.Set(configuration::API_KEY, "");
  auto keyless = GrpcTransport::Create(log_);
  keyless->Attach(NumericIdOf(LoopbackHost(1)), Address(1), [](Message) {});
  // All three sends have to fail with the reason, not only the one that tried to open the stream.
  for (const base::Status& st : SendAll(*keyless, {m, m, m})) {
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Text(), HasSubstr("api key is not defined in configuration"));
  }
  std::lock_guard l(probe->mu);
  EXPECT_TRUE(probe->calls.empty());
  EXPECT_EQ(probe->requests, 0);
}

// Fragments are put together only for members, up to the size limit; a
// refused fragment ends its stream, and the sender's next message opens a
// new one.
TEST_F(GrpcTransportTest, RefusesFragmentsFromOutsideTheGroupAndOversizedMessages) {
  GrpcTransportOptions options;
  // Two full requests' worth: the snapshot of 1.5 MiB below passes, and the one with 2 MiB and 10
  // bytes of data exceeds it.
  options.max_message_bytes = 2 * kMaxCallBytes;
  auto receiver = GrpcTransport::Create(log_, options);
  std::mutex mu;
  std::vector<Message> received;
  // Only host 1 is a member. The check concerns fragments alone, which is why the small message
  // from host 3 is still delivered.
  receiver->SetMemberCheck([](RaftId id, const std::string&) { return id == NumericIdOf(LoopbackHost(1)); });
  receiver->Attach(NumericIdOf(LoopbackHost(2)), Address(2), [&](Message m) {
    std::lock_guard l(mu);
    received.push_back(std::move(m));
  });
  auto server = TestServer::Start(log_, LoopbackHost(2), port_, [&](grpctools::GrpcServer& s) {
    return RegisterTransport(receiver, s);
  });
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto snapshot = [&](size_t bytes) {
    return Message{0, Address(2), msg::InstallSnapshot{4, 500, 4, {}, 480, std::string(bytes, 's')}};
  };
  Message small{0, Address(2), msg::TimeoutNow{1, 2, 1}};
  struct Case {
    const char* name;
    int from;
    Message message;
    std::string refusal;  // empty: delivered
  } cases[] = {
      {"a member's large message", 1, snapshot(kMaxCallBytes + kMaxCallBytes / 2), ""},
      {"a member's message over the limit", 1, snapshot(2 * kMaxCallBytes + 10), "too large"},
      {"a non-member's large message", 3, snapshot(kMaxCallBytes + 10), "is not a member of the group"},
      {"a non-member's small message", 3, small, ""},
  };
  // Each case has a sender of its own, attached under the id and address of its host, since the
  // receiver judges membership by the sender's identity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = GrpcTransport::Create(log_);
    sender->Attach(NumericIdOf(LoopbackHost(c.from)), Address(c.from), [](Message) {});
    size_t before;
    {
      std::lock_guard l(mu);
      before = received.size();
    }
    base::Status st = SendAll(*sender, {c.message})[0];
    if (c.refusal.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      std::lock_guard l(mu);
      // No waiting is needed: a successful outcome means that the message has already been handed
      // to the node.
      ASSERT_EQ(received.size(), before + 1);
      EXPECT_EQ(received.back().body, c.message.body);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().Text(), HasSubstr(c.refusal));
      // The stream is gone; the next message goes on a new one.
      ASSERT_TRUE(SendAll(*sender, {small})[0].ok());
      std::lock_guard l(mu);
      // Exactly one more than before the refused message, so no part of that one reached the node.
      ASSERT_EQ(received.size(), before + 1);
      EXPECT_EQ(received.back().body, small.body);
    }
    sender->Close();
  }
}

// Three nodes over gRPC: the leader's observers see every failed delivery to
// a follower whose server is gone, and one resumed delivery once it is back.
TEST_F(GrpcTransportTest, ObserversSeeFailedAndResumedDeliveries) {
  // Replaces the fixture's port, which was checked for two hosts only; this group needs the same
  // port on three.
  port_ = FreeCommonPort({LoopbackHost(1), LoopbackHost(2), LoopbackHost(3)});
  ASSERT_NE(port_, 0);
  config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port_));
  TempDir tmp;
  // The order of the fields matters: they are destroyed from the last to the first, so the server
  // goes before the node, and the node before the state machine it points to.
  struct Member {
    std::string id;
    testing::RecordingMachine sm;
    std::shared_ptr<GrpcTransport> transport;
    std::unique_ptr<RaftNode> node;
    std::unique_ptr<TestServer> server;
  };
  Member members[3];
  std::vector<Server> servers;
  // The complete list is built first, because every node is bootstrapped with the same
  // configuration.
  for (int i = 0; i < 3; ++i) servers.push_back(Server{ServerSuffrage::Voter, LoopbackHost(i + 1), Address(i + 1)});
  for (int i = 0; i < 3; ++i) {
    Member& m = members[i];
    m.id = LoopbackHost(i + 1);
    m.transport = GrpcTransport::Create(log_);
    std::string dir = tmp.Sub(m.id);
    std::filesystem::create_directories(dir);
    NodeStores stores;
    stores.log = std::move(*LogStore::Open(dir + "/logs.dat"));
    stores.stable = std::move(*StableStore::Open(dir + "/stable.dat"));
    stores.snapshots = std::move(*FileSnapshotStore::Create(dir, kRetainSnapshots));
    NodeOptions o;
    o.server_id = m.id;
    o.address = Address(i + 1);
    o.timings = TimingsFor(true);
    o.clock = &base::RealClock();
    auto node = RaftNode::Create(o, &m.sm, std::move(stores), m.transport);
    ASSERT_TRUE(node.ok()) << node.error().Text();
    m.node = std::move(*node);
    ASSERT_TRUE(m.node->Bootstrap(servers).ok());
    // The server listens before the node starts, so the node can be reached by the others as soon
    // as it takes part in elections.
    auto server = TestServer::Start(log_, m.id, port_,
                                    [&](grpctools::GrpcServer& s) { return RegisterTransport(m.transport, s); });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    m.server = std::move(*server);
    ASSERT_TRUE(m.node->Start().ok());
  }
  int leader = -1;
  ASSERT_TRUE(testing::Eventually([&] {
    // `leader` stays -1 until some node reports that it leads; the wait is repeated until then.
    for (int i = 0; i < 3; ++i) {
      if (members[i].node->IsLeader()) leader = i;
    }
    return leader >= 0;
  }));
  ASSERT_TRUE(members[leader].node->Apply("x", 2s).ok());
  // The next node in the ring is a follower; after index 2 comes 0.
  Member& cut = members[(leader + 1) % 3];

  // Receivers that wait all the time, counting what they get.
  struct Counter {
    std::shared_ptr<base::Channel<Observation>> ch = std::make_shared<base::Channel<Observation>>(0);
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    // Written by the thread without a lock, so it may be read only after Stop has joined the
    // thread. `count` is atomic because the test reads it while the thread runs.
    std::vector<std::string> peers;
    std::thread thread;
    void Run() {
      thread = std::thread([this] {
        while (!stop) {
          // The short time limit lets the loop look at `stop` again even when no observation
          // comes.
          if (auto o = ch->ReceiveFor(20ms)) {
            peers.push_back(o->peer_id);
            ++count;
          }
        }
      });
    }
    void Stop() {
      stop = true;
      thread.join();
    }
  };
  Counter failed, resumed;
  RaftNode& observed = *members[leader].node;
  // The filter passes only failures of the peer that is cut off, so the counts are not disturbed
  // by the other follower or by other kinds of observation.
  uint64_t f_id = observed.RegisterObserver(
      [&](const Observation& o) { return o.kind == ObservationKind::FailedHeartbeat && o.peer_id == cut.id; },
      failed.ch);
  uint64_t r_id = observed.RegisterObserver(
      [&](const Observation& o) { return o.kind == ObservationKind::ResumedHeartbeat && o.peer_id == cut.id; },
      resumed.ch);
  failed.Run();
  resumed.Run();

  // Only the server stops; the node keeps running and can still send. The leader's messages to it
  // fail, though its own may reach the others.
  cut.server->Stop();
  auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::Eventually([&] { return failed.count >= 2; }, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 5s);
  // They keep coming while the peer stays away.
  int so_far = failed.count;
  ASSERT_TRUE(testing::Eventually([&] { return failed.count > so_far + 5; }, 5000ms));
  EXPECT_EQ(resumed.count, 0);

  // The same transport is registered on a second server, and its node was never restarted, so it
  // resumes with the log it has.
  auto back = TestServer::Start(log_, cut.id, port_,
                                [&](grpctools::GrpcServer& s) { return RegisterTransport(cut.transport, s); });
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(testing::Eventually([&] { return resumed.count >= 1; }, 5000ms));
  // The peer that was away may have started elections meanwhile: apply on
  // whichever node leads now.
  ASSERT_TRUE(testing::Eventually([&] {
    for (auto& m : members) {
      // Apply can fail when the leadership moves in between; the next attempt then looks for the
      // leader afresh.
      if (m.node->IsLeader() && m.node->Apply("y", 1s).ok()) return true;
    }
    return false;
  }));
  // The commands "x" and "y": the peer that was away has caught up over its new server.
  ASSERT_TRUE(testing::Eventually([&] { return cut.sm.size() == 2; }));
  // Leaves time for a second report to arrive, so that the check for exactly one means something.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(resumed.count, 1);

  // The observers are removed before their readers stop, so the node does not go on reporting to
  // channels that nobody reads.
  observed.DeregisterObserver(f_id);
  observed.DeregisterObserver(r_id);
  failed.Stop();
  resumed.Stop();
  for (const std::string& p : failed.peers) EXPECT_EQ(p, cut.id);
  for (auto& m : members) ASSERT_TRUE(m.node->Shutdown().ok());
  (*back)->Stop();
}

}  // namespace
}  // namespace merrow::raft
