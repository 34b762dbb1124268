#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "grpctools/call_guard.h"
#include "grpctools/client.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "grpctools/testing/walk.h"
#include "proto/grpctools_test.grpc.pb.h"
#include "testing/eventually.h"

namespace merrow::grpctools {
namespace {

using grpctools_test::Aux;
using grpctools_test::Probe;
using grpctools_test::ProbeReply;
using grpctools_test::ProbeRequest;
using testing::FixedLeaderView;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "s3cret-Key-42";

// "authorization=<v>;raft-id=<v>" for the keys the call carried.
std::string DescribeMetadata(const grpc::ServerContextBase& ctx) {
  std::string out;
  for (const char* key : {"authorization", "raft-id"}) {
    auto it = ctx.client_metadata().find(key);
    if (it == ctx.client_metadata().end()) continue;
    if (!out.empty()) out += ";";
    out += std::string(key) + "=" + std::string(it->second.data(), it->second.size());
  }
  return out;
}

// Counts the handler runs; a handler that runs is an effect.
class ProbeService final : public Probe::Service {
 public:
  explicit ProbeService(CallGuard guard) : guard_(std::move(guard)) {}

  grpc::Status Unary(grpc::ServerContext* ctx, const ProbeRequest*, ProbeReply* reply) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      reply->set_text(DescribeMetadata(*ctx));
      return grpc::Status::OK;
    });
  }
  grpc::Status ServerStream(grpc::ServerContext* ctx, const ProbeRequest*,
                            grpc::ServerWriter<ProbeReply>* writer) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      ProbeReply reply;
      reply.set_text(DescribeMetadata(*ctx));
      writer->Write(reply);
      writer->Write(reply);
      return grpc::Status::OK;
    });
  }
  grpc::Status ClientStream(grpc::ServerContext* ctx, grpc::ServerReader<ProbeRequest>* reader,
                            ProbeReply* reply) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      ProbeRequest req;
      int n = 0;
      while (reader->Read(&req)) ++n;
      reply->set_text(std::to_string(n));
      return grpc::Status::OK;
    });
  }
  grpc::Status Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<ProbeReply, ProbeRequest>* stream) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      ProbeRequest req;
      while (stream->Read(&req)) {
        ProbeReply reply;
        reply.set_text(req.text());
        stream->Write(reply);
      }
      return grpc::Status::OK;
    });
  }
  // "until-cancelled": runs until the call is cancelled; "forever": never
  // returns; "ms:<n>": sleeps n ms.
  grpc::Status Hold(grpc::ServerContext* ctx, const ProbeRequest* req, ProbeReply*) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      const std::string& t = req->text();
      if (t == "until-cancelled") {
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      if (t == "forever") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      if (t.rfind("ms:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(t.substr(3))));
      return grpc::Status::OK;
    });
  }

  std::atomic<int> entered{0};

 private:
  CallGuard guard_;
};

class AuxService final : public Aux::Service {
 public:
  explicit AuxService(CallGuard guard) : guard_(std::move(guard)) {}
  grpc::Status Touch(grpc::ServerContext* ctx, const ProbeRequest*, ProbeReply*) override {
    return guard_.Run(ctx, [&] {
      ++entered;
      return grpc::Status::OK;
    });
  }
  std::atomic<int> entered{0};

 private:
  CallGuard guard_;
};

// An agent-like server on 127.0.0.1 with a free port: authorisation on,
// leader checks against `leader`, the Probe and Aux services.
class GrpcFixture : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.Set(configuration::API_KEY, kKey);
    auto made = NewRequiredAuthGrpcServer(cap.logger(), leader, [&](const base::LoggerPtr&, GrpcServer& s) -> base::Status {
      probe = std::make_shared<ProbeService>(s.guard());
      aux = std::make_shared<AuxService>(s.guard());
      MERROW_RETURN_IF_ERROR(s.RegisterService(probe));
      return s.RegisterService(aux);
    });
    ASSERT_TRUE(made.ok()) << made.error().Text();
    server = *made;
    auto lis = NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
    ASSERT_TRUE(lis.ok()) << lis.error().Text();
    listener = *lis;
    port = listener->Port();
    target = "127.0.0.1:" + std::to_string(port);
    // Every agent dials the others on its own configured port.
    config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port));
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  void StartServer() {
    base::Status st = server->Start(*listener);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  // A plain channel: the test sets the metadata of each call itself.
  std::unique_ptr<Probe::Stub> RawStub() {
    return Probe::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  }
  static void Deadline(grpc::ClientContext& ctx, int seconds = 5) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }

  base::LogCapture cap;
  std::shared_ptr<FixedLeaderView> leader = std::make_shared<FixedLeaderView>("h-new");
  GrpcServerPtr server;
  TcpListenerPtr listener;
  std::shared_ptr<ProbeService> probe;
  std::shared_ptr<AuxService> aux;
  int port = 0;
  std::string target;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

grpc::Status RawUnary(Probe::Stub& stub, const Metadata& md) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  ProbeRequest req;
  ProbeReply reply;
  return stub.Unary(&ctx, req, &reply);
}

grpc::Status RawServerStream(Probe::Stub& stub, const Metadata& md, int* replies) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  ProbeRequest req;
  auto reader = stub.ServerStream(&ctx, req);
  ProbeReply reply;
  *replies = 0;
  while (reader->Read(&reply)) ++*replies;
  return reader->Finish();
}

TEST_F(GrpcFixture, EveryCheckRefusesUnaryAndStreamingCallsBeforeTheHandler) {
  StartServer();
  auto stub = RawStub();
  struct Case {
    const char* name;
    Metadata md;
    std::string receiver_key;
    std::string receiver_leader;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string not_leader = "We received a gRPC call from a node which is not leader. Sending node: ";
  const std::string no_leader =
      "We received a gRPC call from a node whilst we don't have a leader. We won't accept. Sending node: ";
  const Case cases[] = {
      {"no metadata", {}, kKey, "h-new", grpc::StatusCode::UNAUTHENTICATED, "authorization token is not supplied"},
      {"raft-id but no key", {{"raft-id", "h-new"}}, kKey, "h-new", grpc::StatusCode::UNAUTHENTICATED,
       "authorization token is not supplied"},
      {"key differs in one character", {{"authorization", "s3cret-Key-43"}}, kKey, "h-new",
       grpc::StatusCode::UNAUTHENTICATED, "token does not equal registered token"},
      {"key differs in case", {{"authorization", "s3cret-key-42"}}, kKey, "h-new", grpc::StatusCode::UNAUTHENTICATED,
       "token does not equal registered token"},
      {"key with a prefix", {{"authorization", std::string("Bearer ") + kKey}}, kKey, "h-new",
       grpc::StatusCode::UNAUTHENTICATED, "token does not equal registered token"},
      {"key is a prefix", {{"authorization", "s3cret"}}, kKey, "h-new", grpc::StatusCode::UNAUTHENTICATED,
       "token does not equal registered token"},
      {"empty key", {{"authorization", ""}}, kKey, "h-new", grpc::StatusCode::UNAUTHENTICATED,
       "token does not equal registered token"},
      {"receiver has no key", {{"authorization", kKey}}, "", "h-new", grpc::StatusCode::UNKNOWN,
       "API key is not defined in configuration. Use property"},
      {"receiver has no key, caller neither", {{"authorization", ""}}, "", "h-new", grpc::StatusCode::UNKNOWN,
       "API key is not defined in configuration. Use property"},
      {"stale raft-id", {{"authorization", kKey}, {"raft-id", "h-old"}}, kKey, "h-new",
       grpc::StatusCode::FAILED_PRECONDITION, not_leader + "h-old; leader: h-new"},
      {"empty raft-id, leader known", {{"authorization", kKey}, {"raft-id", ""}}, kKey, "h-new",
       grpc::StatusCode::FAILED_PRECONDITION, not_leader + "; leader: h-new"},
      {"raft-id while no leader is known", {{"authorization", kKey}, {"raft-id", "h-new"}}, kKey, "",
       grpc::StatusCode::FAILED_PRECONDITION, no_leader + "h-new"},
      {"empty raft-id while no leader is known", {{"authorization", kKey}, {"raft-id", ""}}, kKey, "",
       grpc::StatusCode::FAILED_PRECONDITION, no_leader},
      {"right key, no raft-id, no leader", {{"authorization", kKey}}, kKey, "", grpc::StatusCode::OK, ""},
      {"right key, raft-id of the leader", {{"authorization", kKey}, {"raft-id", "h-new"}}, kKey, "h-new",
       grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.Set(configuration::API_KEY, c.receiver_key);
    leader->Set(c.receiver_leader);
    const int before = probe->entered;

    grpc::Status unary = RawUnary(*stub, c.md);
    EXPECT_EQ(unary.error_code(), c.code);
    EXPECT_EQ(unary.error_message(), c.message);

    int replies = -1;
    grpc::Status stream = RawServerStream(*stub, c.md, &replies);
    EXPECT_EQ(stream.error_code(), c.code);
    EXPECT_EQ(stream.error_message(), c.message);

    const bool passes = c.code == grpc::StatusCode::OK;
    EXPECT_EQ(probe->entered - before, passes ? 2 : 0) << "handlers ran";
    EXPECT_EQ(replies, passes ? 2 : 0);
    if (c.code == grpc::StatusCode::FAILED_PRECONDITION) {
      EXPECT_TRUE(cap.Contains("WARN")) << "leader refusals are logged";
      EXPECT_TRUE(cap.Contains(c.message));
    }
  }
}

TEST_F(GrpcFixture, WalkOfEveryMethodWithoutKeyIsRefusedWithNoEffect) {
  StartServer();
  EXPECT_THAT(server->ServiceNames(), ::testing::UnorderedElementsAre("grpctools_test.Probe", "grpctools_test.Aux"));
  std::vector<testing::MethodCall> calls = testing::WalkEveryMethod(*server, target);
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.code, grpc::StatusCode::UNAUTHENTICATED) << call.method;
    EXPECT_EQ(call.message, "authorization token is not supplied") << call.method;
  }
  EXPECT_EQ(probe->entered, 0);
  EXPECT_EQ(aux->entered, 0);
}

TEST_F(GrpcFixture, WalkFindsAMethodThatSkipsTheGuard) {
  // The walk must catch a service whose handlers do not start with the guard.
  class Unguarded final : public Aux::Service {
    grpc::Status Touch(grpc::ServerContext*, const ProbeRequest*, ProbeReply*) override {
      return grpc::Status::OK;
    }
  };
  auto made = newGrpcServer(cap.logger(), nullptr, true, nullptr);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE((*made)->RegisterService(std::make_shared<Unguarded>()).ok());
  auto lis = NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
  ASSERT_TRUE(lis.ok());
  ASSERT_TRUE((*made)->Start(**lis).ok());
  auto calls = testing::WalkEveryMethod(**made, "127.0.0.1:" + std::to_string((*lis)->Port()));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/grpctools_test.Aux/Touch");
  EXPECT_EQ(calls[0].code, grpc::StatusCode::OK);
  (*made)->Stop();
}

TEST_F(GrpcFixture, AuthenticatedConnCarriesMetadataOnEveryCallKind) {
  StartServer();
  auto client_view = std::make_shared<FixedLeaderView>("h-new");
  auto conn = CreateAuthenticatedGrpcConn("127.0.0.1", client_view);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto stub = Probe::NewStub(*conn);
  ProbeRequest req;
  ProbeReply reply;

  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ASSERT_TRUE(stub->Unary(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.text(), std::string("authorization=") + kKey + ";raft-id=h-new");
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto reader = stub->ServerStream(&ctx, req);
    int n = 0;
    while (reader->Read(&reply)) ++n;
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 2);
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto writer = stub->ClientStream(&ctx, &reply);
    writer->Write(req);
    writer->Write(req);
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    EXPECT_EQ(reply.text(), "2");
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub->Bidi(&ctx);
    req.set_text("x");
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&reply));
    EXPECT_EQ(reply.text(), "x");
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  EXPECT_EQ(probe->entered, 4);

  // The caller's view of the leader is read at each call, on the same connection.
  for (const auto& [view, sender] : {std::pair{"h-old", "h-old"}, std::pair{"", ""}}) {
    client_view->Set(view);
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status st = stub->Unary(&ctx, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(),
              std::string("We received a gRPC call from a node which is not leader. Sending node: ") + sender +
                  "; leader: h-new");
  }
  EXPECT_EQ(probe->entered, 4);
}

TEST_F(GrpcFixture, ConnWithoutRaftNodeSendsNoRaftIdAndPassesWithoutLeader) {
  StartServer();
  leader->Set("");
  auto conn = CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  grpc::ClientContext ctx;
  Deadline(ctx);
  ProbeReply reply;
  ASSERT_TRUE(Probe::NewStub(*conn)->Unary(&ctx, ProbeRequest(), &reply).ok());
  EXPECT_EQ(reply.text(), std::string("authorization=") + kKey);
}

TEST_F(GrpcFixture, EmptyApiKeyFailsEveryCallKindWithoutSendingIt) {
  StartServer();
  auto conn = CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  config_.Set(configuration::API_KEY, "");
  auto stub = Probe::NewStub(*conn);
  ProbeRequest req;
  ProbeReply reply;
  auto expect_refused = [](const grpc::Status& st) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // The receiver would answer "API key is not defined in configuration. Use property".
    EXPECT_EQ(st.error_message(), "api key is not defined in configuration");
  };
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    expect_refused(stub->Unary(&ctx, req, &reply));
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto reader = stub->ServerStream(&ctx, req);
    EXPECT_FALSE(reader->Read(&reply));
    expect_refused(reader->Finish());
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto writer = stub->ClientStream(&ctx, &reply);
    EXPECT_FALSE(writer->Write(req));
    writer->WritesDone();
    expect_refused(writer->Finish());
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto stream = stub->Bidi(&ctx);
    EXPECT_FALSE(stream->Write(req));
    EXPECT_FALSE(stream->Read(&reply));
    expect_refused(stream->Finish());
  }
  EXPECT_EQ(probe->entered, 0);
}

TEST_F(GrpcFixture, DialsAnAddressAndAName) {
  StartServer();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = CreateAuthenticatedGrpcConn(host, nullptr);
    ASSERT_TRUE(conn.ok()) << host << ": " << conn.error().Text();
    grpc::ClientContext ctx;
    Deadline(ctx);
    ProbeReply reply;
    EXPECT_TRUE(Probe::NewStub(*conn)->Unary(&ctx, ProbeRequest(), &reply).ok()) << host;
  }
}

TEST_F(GrpcFixture, DialFailures) {
  config_.Set(configuration::GRPC_LISTEN_PORT, "80a");
  auto bad = CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "strconv.Atoi: parsing \"80a\": invalid syntax");

  // Nothing listens on the port, then a listener that accepts connections
  // but never speaks (no gRPC server): either way the dial gives up after
  // its 3 s.
  config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port));
  listener->Close();
  auto expectTimedOut = [&](const char* what) {
    const auto start = Clock::now();
    auto down = CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(down.ok()) << what;
    EXPECT_EQ(down.error().Text(), "failed to dial gRPC connection to address '127.0.0.1:" + std::to_string(port) +
                                       "'; reason: context deadline exceeded")
        << what;
    EXPECT_GE(took, std::chrono::milliseconds(2900)) << what;
  };
  expectTimedOut("nothing listens");
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  const int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  expectTimedOut("a silent listener");
  ::close(silent);
}

TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abcabc", "abc"));  // `b` repeated must not match
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_FALSE(ConstantTimeEquals(std::string(1, '\0'), ""));
}

TEST_F(GrpcFixture, SecondServerOnATakenPortFailsToStart) {
  StartServer();
  // Another agent's listener on the same port.
  auto again = NewTcpListenerAt(cap.logger(), target);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "cannot listen to TCP; reason: listen tcp " + target + ": bind: address already in use");

  // A gRPC server with gRPC's defaults (port reuse on) cannot share the port either.
  grpc::ServerBuilder builder;
  Aux::Service plain;
  int selected = 0;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(&plain);
  std::unique_ptr<grpc::Server> other = builder.BuildAndStart();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(selected, 0);
}

TEST_F(GrpcFixture, ListenerCleanupLogsAndFreesThePort) {
  const std::string addr = listener->Addr();
  EXPECT_EQ(addr, target);
  listener->Close();
  EXPECT_TRUE(cap.Contains("Closing TCP listener at '" + addr + "'"));
  auto again = NewTcpListenerAt(cap.logger(), addr);
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(GrpcFixture, GracefulStopLetsRunningCallsFinish) {
  std::thread serving([&] { EXPECT_TRUE(server->Serve(*listener).ok()); });
  // Serve starts asynchronously; wait until calls are accepted.
  auto stub = RawStub();
  auto hold = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    Deadline(ctx, 10);
    ctx.set_wait_for_ready(true);
    ctx.AddMetadata("authorization", kKey);
    ProbeRequest req;
    req.set_text("ms:600");
    ProbeReply reply;
    return stub->Hold(&ctx, req, &reply);
  });
  ASSERT_TRUE(merrow::testing::Eventually([&] { return probe->entered > 0; }));

  const auto start = Clock::now();
  server->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(hold.get().ok());
  serving.join();  // Serve returns once the stop has finished
  EXPECT_TRUE(cap.Contains("Trying to stop gRPC server gracefully"));
  EXPECT_TRUE(cap.Contains("Successfully stopped gRPC server gracefully"));
  EXPECT_FALSE(cap.Contains("Forcefully"));

  // No new calls after the stop.
  EXPECT_FALSE(RawUnary(*stub, {{"authorization", kKey}}).ok());
}

TEST_F(GrpcFixture, DroppingTheServerWaitsForAStopUnderWay) {
  // Only the serving and the stopping thread still use the server when its
  // last owner lets go of it in the middle of the stop.
  GrpcServer* raw = server.get();
  TcpListener* lis = listener.get();
  std::thread serving([raw, lis] { EXPECT_TRUE(raw->Serve(*lis).ok()); });
  auto stub = RawStub();
  auto hold = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    Deadline(ctx, 10);
    ctx.set_wait_for_ready(true);
    ctx.AddMetadata("authorization", kKey);
    ProbeRequest req;
    req.set_text("ms:800");
    ProbeReply reply;
    return stub->Hold(&ctx, req, &reply);
  });
  ASSERT_TRUE(merrow::testing::Eventually([&] { return probe->entered > 0; }));
  std::thread stopping([raw] { raw->Stop(); });
  ASSERT_TRUE(merrow::testing::Eventually([&] { return cap.Contains("Trying to stop gRPC server gracefully"); }));

  server.reset();
  EXPECT_TRUE(cap.Contains("Successfully stopped gRPC server gracefully")) << "the stop under way was not awaited";
  stopping.join();
  serving.join();
  EXPECT_TRUE(hold.get().ok());
}

// The forced stop runs in a child process, because its handler never
// returns: the child shows that the stop returns anyway and that the process
// ends (through _exit, as the agent ends).
void ForcedStopScenario(GrpcServer& server, TcpListener& listener, ProbeService& probe, Probe::Stub& stub,
                        base::LogCapture& cap) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(1);
  };
  // A stop that hangs fails here instead of at the test runner's time limit.
  std::thread([fail] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    fail("timed out");
  }).detach();
  std::atomic<bool> serve_returned{false};
  std::thread serving([&] {
    (void)server.Serve(listener);
    serve_returned = true;
  });
  serving.detach();
  auto call = [&](const char* text) {
    return std::async(std::launch::async, [&stub, text] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      ctx.set_wait_for_ready(true);
      ctx.AddMetadata("authorization", kKey);
      ProbeRequest req;
      req.set_text(text);
      ProbeReply reply;
      return stub.Hold(&ctx, req, &reply);
    });
  };
  auto polite = call("until-cancelled");
  auto stuck = call("forever");
  ASSERT_TRUE(merrow::testing::Eventually([&] { return probe.entered >= 2; }));

  const auto start = Clock::now();
  server.Stop();
  const auto took = Clock::now() - start;
  if (took < std::chrono::milliseconds(3900) || took > std::chrono::milliseconds(6500)) {
    fail("stop took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
  }
  if (!cap.Contains("Forcefully stopped gRPC server due to timeout")) fail("no forced-stop log line");
  if (cap.Contains("Successfully stopped")) fail("logged a graceful stop");
  for (int i = 0; i < 200 && !serve_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!serve_returned) fail("Serve did not return after the stop");
  // Both calls are cut for their clients, the stuck one included.
  if (polite.wait_for(std::chrono::seconds(5)) != std::future_status::ready) fail("cancelled call still open");
  if (polite.get().ok()) fail("cancelled call succeeded");
  if (stuck.wait_for(std::chrono::seconds(5)) != std::future_status::ready) fail("stuck call still open");
  if (stuck.get().ok()) fail("stuck call succeeded");
  std::fprintf(stderr, "forced stop ok\n");
  std::fflush(stderr);
  _exit(0);
}

TEST_F(GrpcFixture, ForcedStopEndsAHandlerThatNeverReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stub = RawStub();
  EXPECT_EXIT(ForcedStopScenario(*server, *listener, *probe, *stub, cap), ::testing::ExitedWithCode(0),
              "forced stop ok");
}

TEST(StatusTest, ErrorsAndStatusesConvert) {
  base::Error e = ErrorFromStatus(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not leader"));
  EXPECT_EQ(e.Text(), "rpc error: code = FailedPrecondition desc = not leader");
  ASSERT_NE(StatusOf(e), nullptr);
  EXPECT_EQ(StatusOf(e)->code, grpc::StatusCode::FAILED_PRECONDITION);

  // Passed on unchanged, a failed call keeps its status; wrapped, it becomes Unknown with the whole text.
  EXPECT_EQ(StatusFromError(e).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(StatusFromError(e).error_message(), "not leader");
  base::Error wrapped = base::Errorf("failed to add voter; reason: %w", e);
  EXPECT_EQ(StatusFromError(wrapped).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(StatusFromError(wrapped).error_message(), wrapped.Text());
  EXPECT_EQ(StatusFromError(base::Error("disk full")).error_code(), grpc::StatusCode::UNKNOWN);

  grpc::Status unimpl = Unimplemented("AddVoter");
  EXPECT_EQ(unimpl.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unimpl.error_message(), "method AddVoter not implemented");
}

}  // namespace
}  // namespace merrow::grpctools
