#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "follower_actions/fa_v1/methods.h"
#include "follower_actions/fa_v1/server.h"
#include "follower_actions/fa_v1/status_mapping.h"
#include "follower_actions/fa_v1/types.h"
#include "grpctools/client.h"
#include "grpctools/status.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "grpctools/testing/walk.h"

namespace merrow::fa_v1 {
namespace {

constexpr const char* kKey = "fa-key-1";

// "Service.Method" of every method of every service, in the lists' order.
std::vector<std::string> ListedMethods() {
  std::vector<std::string> out;
#define LIST_METHOD(M, Req, Rep) out.push_back(service + "." #M + "(" #Req ")->" #Rep);
#define LIST_SERVICE(S, METHODS) \
  {                              \
    std::string service = #S;    \
    METHODS(LIST_METHOD)         \
  }
  MERROW_FA_V1_SERVICES(LIST_SERVICE)
#undef LIST_SERVICE
#undef LIST_METHOD
  return out;
}

TEST(Schema, MethodListsFollowTheLinkedDescriptorsInOrder) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<std::string> from_schema;
  for (const char* name : {"fa_v1.Cluster", "fa_v1.Api", "fa_v1.Mgmd", "fa_v1.Ndbd", "fa_v1.Mysqld"}) {
    const google::protobuf::ServiceDescriptor* s = pool->FindServiceByName(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->file()->name(), "fa_v1.proto");
    for (int i = 0; i < s->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* m = s->method(i);
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
      from_schema.push_back(s->name() + "." + m->name() + "(" + m->input_type()->name() + ")->" +
                            m->output_type()->name());
    }
  }
  EXPECT_EQ(ListedMethods(), from_schema);
  EXPECT_EQ(from_schema.size(), 37u);
}

// Golden encodings: field numbers, wire types, packing and the map entry.
TEST(Schema, GoldenBytes) {
  ::fa_v1::ChangeNodeParams change;
  change.set_nodeid(3);
  change.set_command(::fa_v1::ChangeNodeParams::ChangeIp);
  change.set_changeipto("10.0.0.1");

  ::fa_v1::PrepareRestoreParams prepare;
  prepare.mutable_backupparams()->set_backupid(7);
  prepare.mutable_backupparams()->set_sinktype("S3");
  prepare.mutable_backupparams()->set_sinkparameters("{}");
  for (int id : {1, 2, 300}) prepare.add_backupnodeids(id);

  ::fa_v1::GetAllNodesStatusReply all;
  (*all.mutable_liveinfopernodeid())[5].set_status(::fa_v1::NotConnected);

  ::fa_v1::VmLoad load;
  load.set_usercpuloadpercentage(0.5f);
  load.set_cachedmemorymb(1);

  struct Case {
    const char* name;
    const google::protobuf::Message& msg;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"ChangeNodeParams", change, {0x08, 0x03, 0x10, 0x03, 0x1a, 0x08, '1', '0', '.', '0', '.', '0', '.', '1'}},
      {"PrepareRestoreParams (nested, packed)",
       prepare,
       {0x0a, 0x0a, 0x08, 0x07, 0x12, 0x02, 'S', '3', 0x1a, 0x02, '{', '}', 0x12, 0x04, 0x01, 0x02, 0xac, 0x02}},
      {"GetAllNodesStatusReply (map entry)", all, {0x12, 0x06, 0x08, 0x05, 0x12, 0x02, 0x08, 0x03}},
      {"VmLoad (float)", load, {0x18, 0x01, 0x25, 0x00, 0x00, 0x00, 0x3f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = c.msg.SerializeAsString();
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.end()), c.bytes);
    std::unique_ptr<google::protobuf::Message> back(c.msg.New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_EQ(back->SerializeAsString(), wire);
  }
}

// A server on 127.0.0.1 with the five services registered.
class ServerFixture : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.Set(configuration::API_KEY, kKey);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  // Registers the implementations (any may be null: then the default) on a
  // server with authorisation on or off and starts it.
  void Start(bool with_auth, std::shared_ptr<ClusterServer> cluster = nullptr, std::shared_ptr<ApiServer> api = nullptr,
             std::shared_ptr<MgmdServer> mgmd = nullptr, std::shared_ptr<NdbdServer> ndbd = nullptr,
             std::shared_ptr<MysqldServer> mysqld = nullptr) {
    auto made = grpctools::newGrpcServer(cap.logger(), server_leader, with_auth,
                                         [&](const base::LoggerPtr&, grpctools::GrpcServer& s) -> base::Status {
                                           MERROW_RETURN_IF_ERROR(RegisterClusterServer(
                                               s, cluster ? cluster : std::make_shared<UnimplementedClusterServer>()));
                                           MERROW_RETURN_IF_ERROR(RegisterMgmdServer(
                                               s, mgmd ? mgmd : std::make_shared<UnimplementedMgmdServer>()));
                                           MERROW_RETURN_IF_ERROR(RegisterNdbdServer(
                                               s, ndbd ? ndbd : std::make_shared<UnimplementedNdbdServer>()));
                                           MERROW_RETURN_IF_ERROR(
                                               RegisterApiServer(s, api ? api : std::make_shared<UnimplementedApiServer>()));
                                           return RegisterMysqldServer(
                                               s, mysqld ? mysqld : std::make_shared<UnimplementedMysqldServer>());
                                         });
    ASSERT_TRUE(made.ok()) << made.error().Text();
    server = *made;
    auto lis = grpctools::NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
    ASSERT_TRUE(lis.ok()) << lis.error().Text();
    port = (*lis)->Port();
    config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port));
    base::Status st = server->Start(**lis);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }

  base::LogCapture cap;
  grpctools::LeaderViewPtr server_leader;  // null: no leader checks
  grpctools::GrpcServerPtr server;
  int port = 0;
};

// Implementations that serve every method of their service and count the
// calls that reach them.
std::atomic<int> served{0};
#define COUNT_METHOD(M, Req, Rep)                                                      \
  base::Result<::fa_v1::Rep> M(const base::ContextPtr&, const ::fa_v1::Req&) override { \
    ++served;                                                                           \
    return ::fa_v1::Rep();                                                              \
  }
#define COUNTING_SERVER(S, METHODS)                        \
  class Counting##S final : public Unimplemented##S##Server { \
   public:                                                 \
    METHODS(COUNT_METHOD)                                  \
  };
MERROW_FA_V1_SERVICES(COUNTING_SERVER)
#undef COUNTING_SERVER
#undef COUNT_METHOD

TEST_F(ServerFixture, EveryDefaultMethodAnswersUnimplementedWithItsName) {
  Start(/*with_auth=*/false);
  EXPECT_THAT(server->ServiceNames(), ::testing::UnorderedElementsAre("fa_v1.Cluster", "fa_v1.Mgmd", "fa_v1.Ndbd",
                                                                      "fa_v1.Api", "fa_v1.Mysqld"));
  auto calls = grpctools::testing::WalkEveryMethod(*server, Target());
  ASSERT_EQ(calls.size(), 37u);
  for (const auto& call : calls) {
    const std::string name = call.method.substr(call.method.rfind('/') + 1);
    EXPECT_EQ(call.code, grpc::StatusCode::UNIMPLEMENTED) << call.method;
    EXPECT_EQ(call.message, "method " + name + " not implemented") << call.method;
  }
}

TEST_F(ServerFixture, EveryMethodOfEveryServiceRunsTheCallGuardFirst) {
  served = 0;
  Start(/*with_auth=*/true, std::make_shared<CountingCluster>(), std::make_shared<CountingApi>(),
        std::make_shared<CountingMgmd>(), std::make_shared<CountingNdbd>(), std::make_shared<CountingMysqld>());
  auto calls = grpctools::testing::WalkEveryMethod(*server, Target());
  ASSERT_EQ(calls.size(), 37u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.code, grpc::StatusCode::UNAUTHENTICATED) << call.method;
    EXPECT_EQ(call.message, "authorization token is not supplied") << call.method;
  }
  EXPECT_EQ(served, 0) << "an implementation ran without authorisation";

  // The same implementations are reached once the guard lets calls through.
  server->Stop();
  server.reset();
  Start(/*with_auth=*/false, std::make_shared<CountingCluster>(), std::make_shared<CountingApi>(),
        std::make_shared<CountingMgmd>(), std::make_shared<CountingNdbd>(), std::make_shared<CountingMysqld>());
  for (const auto& call : grpctools::testing::WalkEveryMethod(*server, Target())) {
    EXPECT_EQ(call.code, grpc::StatusCode::OK) << call.method;
  }
  EXPECT_EQ(served, 37);
}

TEST(EnumText, NamesAndUnknownNumbers) {
  EXPECT_EQ(ToString(::fa_v1::NotConnected), "NotConnected");
  EXPECT_EQ(ToString(::fa_v1::NeverRegistered), "NeverRegistered");
  EXPECT_EQ(ToString(::fa_v1::ChangeNodeParams::ChangeIp), "ChangeIp");
  EXPECT_EQ(ToString(::fa_v1::CheckMysqldStatusReply::ServiceReady), "ServiceReady");
  // A number from a newer peer is kept and prints as digits.
  ::fa_v1::ChangeNodeParams change;
  ASSERT_TRUE(change.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(static_cast<int>(change.command()), 7);
  EXPECT_EQ(ToString(change.command()), "7");
  EXPECT_EQ(ToString(static_cast<SlotStatus>(7)), "7");
  // The formatter prints names with %v and %s, numbers with %d.
  EXPECT_EQ(base::Sprintf("%v %s %d", ::fa_v1::Started, ::fa_v1::Deregistered, ::fa_v1::Starting), "Started Deregistered 4");
  EXPECT_EQ(base::Sprintf("%v/%d", change.command(), change.command()), "7/7");
}

TEST(StatusMapping, SlotStatusByMeaningUnknownIsAFailedPoll) {
  using agent_state::VireloSlotStatus;
  EXPECT_EQ(*ToVireloSlotStatus(::fa_v1::Started), VireloSlotStatus::STARTED);
  EXPECT_EQ(*ToVireloSlotStatus(::fa_v1::NotFound), VireloSlotStatus::NOT_FOUND);
  EXPECT_EQ(*ToVireloSlotStatus(::fa_v1::NotConnected), VireloSlotStatus::NOT_CONNECTED);
  EXPECT_EQ(*ToVireloSlotStatus(::fa_v1::Starting), VireloSlotStatus::STARTING);
  EXPECT_EQ(ToVireloSlotStatus(::fa_v1::Unknown).error().Text(), "cannot translate state Unknown to agent_state");
  EXPECT_EQ(ToVireloSlotStatus(static_cast<SlotStatus>(7)).error().Text(), "cannot translate state 7 to agent_state");
  // A reply without live information reads as Unknown.
  EXPECT_FALSE(ToVireloSlotStatus(::fa_v1::GetNodeStatusReply().slotliveinfo().status()).ok());
}

TEST(StatusMapping, ConsulStatusByMeaningNotByNumber) {
  using agent_state::ConsulStatus;
  EXPECT_EQ(ToStateConsulStatus(::fa_v1::Registered), ConsulStatus::REGISTERED);
  EXPECT_EQ(ToStateConsulStatus(::fa_v1::Deregistered), ConsulStatus::DEREGISTERED);
  EXPECT_EQ(ToStateConsulStatus(::fa_v1::NeverRegistered), std::nullopt);
  EXPECT_EQ(ToStateConsulStatus(static_cast<fa_v1::ConsulStatus>(7)), std::nullopt);
  // An absent consulStatus is Registered (0) on the wire.
  ::fa_v1::ReregisterMySQLdConsulReply reply;
  ASSERT_TRUE(reply.ParseFromString(""));
  EXPECT_EQ(ToStateConsulStatus(reply.consulstatus()), ConsulStatus::REGISTERED);
}

// Serves Ping with "pong", and GetAgentInfo with the error or reply the test
// sets; Stop of Ndbd waits for its context to end.
class ScriptedCluster final : public UnimplementedClusterServer {
 public:
  base::Result<::fa_v1::GenericReply> Ping(const base::ContextPtr&, const ::fa_v1::Empty&) override {
    ++calls;
    ::fa_v1::GenericReply r;
    r.set_message("pong");
    return r;
  }
  base::Result<::fa_v1::GetAgentInfoReply> GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) override {
    ++calls;
    if (error) return *error;
    return agent_info;
  }
  std::atomic<int> calls{0};
  std::optional<base::Error> error;
  ::fa_v1::GetAgentInfoReply agent_info;
};

class WaitingNdbd final : public UnimplementedNdbdServer {
 public:
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty&) override {
    had_deadline = ctx->Deadline().has_value();
    ended = ctx->WaitFor(std::chrono::seconds(10));
    // Answer as a server whose work was cut by the deadline would: a reply that
    // raced ahead of the caller's own deadline must not read as success.
    if (ended) return grpctools::StatusError(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded");
    return ::fa_v1::GenericReply();
  }
  std::atomic<bool> had_deadline{false};
  std::atomic<bool> ended{false};
};

class ClientTest : public ServerFixture {
 protected:
  grpctools::GrpcConn Dial(grpctools::LeaderViewPtr view = nullptr) {
    auto conn = grpctools::CreateAuthenticatedGrpcConn("127.0.0.1", std::move(view));
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? *conn : nullptr;
  }
  static base::ContextPtr Ctx(int ms = 5000) {
    return base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(ms));
  }
};

TEST_F(ClientTest, ErrorsReachTheCallerWithTheirCodeAndPlainErrorsAsUnknown) {
  auto cluster = std::make_shared<ScriptedCluster>();
  Start(/*with_auth=*/true, cluster);
  auto client = NewClusterClient(Dial());
  struct Case {
    const char* name;
    base::Error error;
    grpc::StatusCode code;
    std::string message;
  };
  const base::Error invalid = grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT, "nodeId cannot be 0");
  const Case cases[] = {
      {"plain error", base::Error("failed to start ndbd; reason: exit status 1"), grpc::StatusCode::UNKNOWN,
       "failed to start ndbd; reason: exit status 1"},
      {"status error", invalid, grpc::StatusCode::INVALID_ARGUMENT, "nodeId cannot be 0"},
      {"status error wrapped in a text", base::Errorf("outer; reason: %w", invalid), grpc::StatusCode::UNKNOWN,
       "outer; reason: rpc error: code = InvalidArgument desc = nodeId cannot be 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster->error = c.error;
    auto got = client->GetAgentInfo(Ctx(), ::fa_v1::Empty());
    ASSERT_FALSE(got.ok());
    const grpctools::GrpcStatus* st = grpctools::StatusOf(got.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->message, c.message);
    EXPECT_EQ(got.error().Text(), base::Sprintf("rpc error: code = %s desc = %s", grpctools::CodeName(c.code), c.message));
  }

  // A reply travels whole; an absent nested message reads as empty.
  cluster->error.reset();
  cluster->agent_info.set_runningsince(42);
  cluster->agent_info.set_softwareversionrunning("1.2.3");
  auto info = client->GetAgentInfo(Ctx(), ::fa_v1::Empty());
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->runningsince(), 42u);
  EXPECT_EQ(info->softwareversionrunning(), "1.2.3");
  EXPECT_FALSE(info->has_message());
  EXPECT_EQ(info->message().message(), "");
}

TEST_F(ClientTest, TheConnectionCarriesTheCallMetadata) {
  server_leader = std::make_shared<grpctools::testing::FixedLeaderView>("h1");
  auto cluster = std::make_shared<ScriptedCluster>();
  Start(/*with_auth=*/true, cluster);

  auto ping = NewClusterClient(Dial(std::make_shared<grpctools::testing::FixedLeaderView>("h1")))->Ping(Ctx(), {});
  ASSERT_TRUE(ping.ok()) << ping.error().Text();
  EXPECT_EQ(ping->message(), "pong");

  // A caller that takes another agent for the leader is refused.
  auto stale = NewClusterClient(Dial(std::make_shared<grpctools::testing::FixedLeaderView>("h0")))->Ping(Ctx(), {});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(grpctools::StatusOf(stale.error())->code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(cluster->calls, 1);
}

TEST_F(ClientTest, DeadlinesAndCancellationEndTheCall) {
  auto ndbd = std::make_shared<WaitingNdbd>();
  auto cluster = std::make_shared<ScriptedCluster>();
  Start(/*with_auth=*/true, cluster, nullptr, nullptr, ndbd);
  auto conn = Dial();

  // The caller's deadline ends the call, and reaches the implementation.
  const auto began = std::chrono::steady_clock::now();
  auto stop = NewNdbdClient(conn)->Stop(Ctx(300), {});
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(grpctools::StatusOf(stop.error())->code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

  // Cancelling the context cuts a running call. (The follower learns of it
  // only through the deadline, which ends its handler here.)
  auto ctx = base::Context::WithCancel(Ctx(1500));
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  auto cut = NewNdbdClient(conn)->Stop(ctx, {});
  canceller.join();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(grpctools::StatusOf(cut.error())->code, grpc::StatusCode::CANCELLED);

  // A context that has already ended sends nothing.
  const int before = cluster->calls;
  auto dead = NewClusterClient(conn)->Ping(ctx, {});
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(grpctools::StatusOf(dead.error())->code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(grpctools::StatusOf(dead.error())->message, "context canceled");
  EXPECT_EQ(cluster->calls, before);

  server->Stop();
  EXPECT_TRUE(ndbd->had_deadline);
  EXPECT_TRUE(ndbd->ended) << "the implementation's context did not end at the caller's deadline";
}

}  // namespace
}  // namespace merrow::fa_v1
