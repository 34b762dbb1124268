#include "http_client/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "agent_state/testing/cluster_fixture.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "management_double.h"
#include "testing/local_http_server.h"

namespace merrow::http_client {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using management_double::Answer;
using management_double::ManagementDouble;

constexpr const char* kKey = "k3y-that-must-stay-secret";

// A sleeper that returns at once and runs `on_sleep` with the number of the
// sleep (from 1).
class ScriptedSleeper : public base::Sleeper {
 public:
  std::function<void(int)> on_sleep;
  bool Sleep(base::Duration d, const base::Context* = nullptr) override {
    int n = ++calls;
    total += d;
    if (on_sleep) on_sleep(n);
    return true;
  }
  std::atomic<int> calls{0};
  base::Duration total{0};
};

class HttpClientTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.Set(configuration::API_KEY, kKey);
    ASSERT_TRUE(double_.Start().ok());
    UseBase(double_.BaseUrl());
  }
  void TearDown() override {
    // The key travels only as a header: never in a log line.
    for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  void UseBase(const std::string& base) {
    config_.Set(configuration::CLOUD_BASE_ENDPOINT, base);
    auto c = HttpClient::New(logs_.logger(), sleeper_);
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  std::string Url(const std::string& endpoint) { return double_.BaseUrl() + "/v2/" + endpoint; }
  int LinesContaining(std::string_view needle) {
    int n = 0;
    for (const auto& l : logs_.Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  ManagementDouble double_{kKey};
  base::LogCapture logs_;
  ScriptedSleeper sleeper_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, NewRefusesAnEmptyApiKey) {
  config_.Set(configuration::API_KEY, "");
  auto c = HttpClient::New(logs_.logger(), sleeper_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "missing API key in configuration");
}

TEST_F(HttpClientTest, EveryEndpointSendsKeyContentTypeAndItsBody) {
  agent_state::DesiredVms vms;
  agent_state::DesiredVm vm;
  vm.VmAlias = "mgmd-0";
  vm.VmType = "small";
  vm.VireloInstallation = agent_state::VireloInstallation::NDB_MGM;
  vms.push_back(vm);
  auto state = agent_state::testing::ClusterFixture::Running().state();
  auto state_json = agent_state::EncodePublicState(state);
  ASSERT_TRUE(state_json.ok());

  EXPECT_TRUE(client_->GetDesiredState().status.ok());
  EXPECT_TRUE(client_->AcceptDesiredState(7, nullptr).ok());
  EXPECT_TRUE(client_->DeclineDesiredState(7, "r", nullptr).ok());
  EXPECT_TRUE(client_->PostCurrentState([&] { return state; }).ok());
  EXPECT_TRUE(client_->PostDesiredVms(vms).ok());
  EXPECT_TRUE(client_->GetCurrentVms().ok());
  EXPECT_TRUE(client_->GetAllParticipatingHosts().ok());

  struct Want {
    const char* method;
    const char* endpoint;
    std::string body;
  };
  const Want want[] = {
      {"GET", "desired_state", ""},
      {"POST", "accept_desired_state", R"({"Id":7})"},
      {"POST", "decline_desired_state", R"({"Id":7,"Reason":"r"})"},
      {"POST", "current_state", *state_json},
      {"POST", "desired_vms", R"({"desiredVms":[)" + vms[0].String() + "]}"},
      {"GET", "current_vms", ""},
      {"GET", "all_participating_hosts", ""},
  };
  auto got = double_.Requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].endpoint);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].endpoint, want[i].endpoint);
    EXPECT_EQ(got[i].content_type, "application/json");
    EXPECT_TRUE(got[i].api_key_ok);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].answer_status, 200);
  }
  EXPECT_EQ(sleeper_.calls, 0);
}

TEST_F(HttpClientTest, AnswersOtherThan200AreResentWithTheSameBodyUpTo50Times) {
  struct Case {
    int busy;
    bool ok;
    int waits;
  };
  for (Case c : {Case{0, true, 0}, Case{1, true, 1}, Case{49, true, 49}, Case{50, false, 49}}) {
    SCOPED_TRACE(c.busy);
    ManagementDouble d(kKey);
    ASSERT_TRUE(d.Start().ok());
    UseBase(d.BaseUrl());
    sleeper_.calls = 0;
    sleeper_.total = {};
    for (int i = 0; i < c.busy; ++i) d.QueueAnswer("decline_desired_state", Answer{500, "busy"});

    auto st = client_->DeclineDesiredState(7, "r <&> \"quoted\"", nullptr);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "HTTP status code for url '" + d.BaseUrl() +
                                       "/v2/decline_desired_state' with httpMethod POST is not 200 (500); "
                                       "content of response body: 'busy'");
    }
    EXPECT_EQ(sleeper_.calls, c.waits);
    EXPECT_EQ(sleeper_.total, c.waits * kRetryPause);
    auto bodies = d.BodiesTo("decline_desired_state");
    ASSERT_EQ(bodies.size(), static_cast<size_t>(std::min(c.busy + 1, 50)));
    for (const auto& b : bodies) EXPECT_EQ(b, R"({"Id":7,"Reason":"r \u003c\u0026\u003e \"quoted\""})");
  }
  EXPECT_EQ(LinesContaining("Failed on attempt 50/50: HTTP status code for url"), 1);
  EXPECT_EQ(LinesContaining("Failed on attempt 1/50: HTTP status code"), 3);
  EXPECT_EQ(LinesContaining("Waiting 5 seconds before retrying a request"), 1 + 49 + 49);
}

TEST_F(HttpClientTest, TransportFailuresAreRetried50TimesThenFail) {
  int port = double_.port();
  double_.Stop();  // nothing listens there any more
  auto st = client_->AcceptDesiredState(3, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("Post \"http://127.0.0.1:" + std::to_string(port) + "/v2/accept_desired_state\": ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(sleeper_.calls, 49);
  EXPECT_EQ(LinesContaining("Failed on attempt 50/50: Failed running HTTP request; reason: Post \""), 1);
}

// Each non-200 answer starts a fresh count of transport attempts: 49
// refused connections, a busy answer, 49 refused connections again and then
// success make one successful call.
TEST_F(HttpClientTest, TheTwoRetryLoopsNestWithFreshCounts) {
  int port = double_.port();
  double_.Stop();
  std::unique_ptr<ManagementDouble> server;
  auto start = [&](bool busy) {
    server = std::make_unique<ManagementDouble>(kKey);
    if (busy) server->QueueAnswer("all_participating_hosts", Answer{503, "busy"});
    server->SetDocument("all_participating_hosts", R"(["h1"])");
    ASSERT_TRUE(server->Start("127.0.0.1", port).ok());
  };
  sleeper_.on_sleep = [&](int n) {
    if (n == 49) start(true);       // the 50th attempt of the first send gets the busy answer
    if (n == 50) server->Stop();    // the pause after it; the next send starts refused again
    if (n == 99) start(false);      // the 50th attempt of the second send gets through
  };
  auto hosts = client_->GetAllParticipatingHosts();
  ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
  EXPECT_EQ(*hosts, std::vector<std::string>{"h1"});
  EXPECT_EQ(sleeper_.calls, 99);
}

// Before every attempt of an acceptance, a decline or a heartbeat, the
// retries of either loop included, the caller's check is asked; the first
// refusal ends the request with its error, and nothing more is sent.
TEST_F(HttpClientTest, EveryAttemptOfAPostAsksItsCheckFirstAndARefusalEndsIt) {
  auto state = agent_state::testing::ClusterFixture::Running().state();
  struct Case {
    const char* endpoint;
    bool refused_connection;  // else the service answers 500
  };
  for (Case c : {Case{"accept_desired_state", false}, Case{"decline_desired_state", false},
                 Case{"current_state", false}, Case{"accept_desired_state", true}, Case{"current_state", true}}) {
    SCOPED_TRACE(std::string(c.endpoint) + (c.refused_connection ? " refused" : " 500"));
    ManagementDouble d(kKey);
    ASSERT_TRUE(d.Start().ok());
    UseBase(d.BaseUrl());
    if (c.refused_connection) d.Stop();
    for (int i = 0; i < 5; ++i) d.QueueAnswer(c.endpoint, Answer{500, "busy"});
    sleeper_.calls = 0;
    // Allowed for three attempts, refused at the fourth.
    int asked = 0;
    auto check = [&]() -> base::Status {
      if (++asked <= 3) return base::Ok();
      return base::Error("no longer the leader");
    };
    base::Status st;
    if (std::string(c.endpoint) == "accept_desired_state") {
      st = client_->AcceptDesiredState(7, check);
    } else if (std::string(c.endpoint) == "decline_desired_state") {
      st = client_->DeclineDesiredState(7, "r", check);
    } else {
      st = client_->PostCurrentState([&]() -> base::Result<agent_state::PublicState> {
        MERROW_RETURN_IF_ERROR(check());
        return state;
      });
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no longer the leader");
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(sleeper_.calls, 3);
    EXPECT_EQ(d.BodiesTo(c.endpoint).size(), c.refused_connection ? 0u : 3u);
  }
  // A check that refuses at once sends nothing.
  UseBase(double_.BaseUrl());
  const size_t before = double_.Requests().size();
  auto st = client_->AcceptDesiredState(7, [] { return base::Status(base::Error("not the leader")); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "not the leader");
  EXPECT_EQ(double_.Requests().size(), before);
}

// A heartbeat's retry posts the state as it is at that attempt, not the
// state of the first one.
TEST_F(HttpClientTest, AHeartbeatRetryPostsTheStateReadForIt) {
  double_.QueueAnswer("current_state", Answer{503, "busy"});
  double_.QueueAnswer("current_state", Answer{500, "down"});
  std::vector<std::string> bodies;
  int reads = 0;
  auto st = client_->PostCurrentState([&]() -> base::Result<agent_state::PublicState> {
    auto state = agent_state::testing::ClusterFixture::Running().state();
    state.ReconciliationState = ++reads == 3 ? ReconciliationState::ERROR_STATE : ReconciliationState::AT_DESIRED_STATE;
    auto json = agent_state::EncodePublicState(state);
    if (json.ok()) bodies.push_back(*json);
    return state;
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(reads, 3);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2], bodies[0]);
  EXPECT_EQ(double_.BodiesTo("current_state"), bodies);
}

TEST_F(HttpClientTest, AnExchangeThatGetsNoReplyEndsAtTheTimeLimit) {
  // A listening socket that never accepts: connections complete, replies never come.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  config_.Set(configuration::CLOUD_BASE_ENDPOINT, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto c = HttpClient::New(logs_.logger(), sleeper_, Options{20ms});
  ASSERT_TRUE(c.ok());
  auto hosts = (*c)->GetAllParticipatingHosts();
  ::close(fd);
  ASSERT_FALSE(hosts.ok());
  EXPECT_NE(hosts.error().Text().find("timed out"), std::string::npos) << hosts.error().Text();
  EXPECT_EQ(sleeper_.calls, 49);
}

TEST_F(HttpClientTest, GetDesiredStateReadsTheIdFirst) {
  auto valid = agent_state::testing::ValidDesiredState();
  valid.Id = 7;
  base::json::Writer w;
  valid.WriteJson(w);
  const std::string valid_json = w.Take();
  // An external node without its node type could never be stored.
  std::string missing_enum = valid_json;
  missing_enum.replace(missing_enum.find(R"("ExternallyManagedNodes":[])"), 27,
                       R"("ExternallyManagedNodes":[{"Ip":"10.0.0.9","Port":3306}])");

  struct Case {
    const char* name;
    std::string body;
    bool has_state;
    agent_state::LogicalClock id;
    bool ok;
  };
  const Case cases[] = {
      {"null", "null", false, 0, true},
      {"valid", valid_json, true, 7, true},
      {"bad member", R"({"Id":7,"VireloRunning":"yes"})", false, 7, false},
      {"left-out enumeration", missing_enum, false, 7, false},
      {"bad Id", R"({"Id":"seven"})", false, 0, false},
      {"negative Id", R"({"Id":-1})", false, 0, false},
      {"not an object", "[1]", false, 0, false},
      {"not JSON", "{", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.SetDocument("desired_state", c.body);
    auto r = client_->GetDesiredState();
    EXPECT_EQ(r.status.ok(), c.ok);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.desired_state.has_value(), c.has_state);
    if (c.has_state) {
      EXPECT_EQ(r.desired_state->Id, 7u);
    }
  }

  double_.SetFail(true);
  auto failed = client_->GetDesiredState();
  EXPECT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.id, 0u);
  EXPECT_FALSE(failed.desired_state);
}

TEST_F(HttpClientTest, GetAllParticipatingHostsDecodesTheList) {
  struct Case {
    const char* body;
    bool ok;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"[]", true, {}},
      {"null", true, {}},
      {R"(["a","b"])", true, {"a", "b"}},
      {R"({"hosts":["a"]})", false, {}},
      {R"([1])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    double_.SetDocument("all_participating_hosts", c.body);
    auto hosts = client_->GetAllParticipatingHosts();
    ASSERT_EQ(hosts.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*hosts, c.hosts);
    }
  }
}

TEST_F(HttpClientTest, GetCurrentVmsReadsHostsAndStateAndRefusesHostsThatCannotBeStored) {
  double_.SetDocument("current_vms",
                      R"({"CurrentState":{"CurrentVms":[{"VmAlias":"mgmd-0","VireloInstallation":"ndb_mgm","Ip":"10.0.0.1"}]},)"
                      R"("ReconciliationState":"WORKING_TOWARDS_DESIRED_STATE","Other":1})");
  auto r = client_->GetCurrentVms();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->current_vms);
  ASSERT_EQ(r->current_vms->size(), 1u);
  EXPECT_EQ((*r->current_vms)[0].Ip, "10.0.0.1");
  EXPECT_EQ(r->reconciliation_state, ReconciliationState::WORKING_TOWARDS_DESIRED_STATE);

  double_.SetDocument("current_vms", R"({"CurrentState":{"CurrentVms":null},"ReconciliationState":null})");
  r = client_->GetCurrentVms();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->current_vms);
  EXPECT_FALSE(r->reconciliation_state);

  double_.SetDocument("current_vms", R"({"CurrentState":{"CurrentVms":[{"VmAlias":"mgmd-0","VireloInstallation":"ndb_mgm"},)"
                                     R"({"VmAlias":"data-1","Ip":"10.0.0.2"}]},"ReconciliationState":"AT_DESIRED_STATE"})");
  r = client_->GetCurrentVms();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "managed host \"data-1\" in the reply of the management service cannot be stored; reason: "
            "VireloInstallation holds no valid value (unkown integer; itoa: 0)");

  double_.SetDocument("current_vms", R"({"CurrentState":{"CurrentVms":[]},"ReconciliationState":"SOMEWHERE"})");
  EXPECT_FALSE(client_->GetCurrentVms().ok());
}

// A reply that ends before its announced body: a 200 is no success, any other
// status is resent with the reading error in its text.
TEST_F(HttpClientTest, AReplyBodyCutShortIsAnError) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<int> served{0};
    std::thread server([&] {
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\n[\"a\"]";
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
        ++served;
      }
    });
    UseBase("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    sleeper_.calls = 0;
    auto hosts = client_->GetAllParticipatingHosts();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
    ASSERT_FALSE(hosts.ok());
    if (status == 200) {
      EXPECT_EQ(hosts.error().Text().rfind("error reading response body; reason: ", 0), 0u) << hosts.error().Text();
      EXPECT_EQ(served, 1);
      EXPECT_EQ(sleeper_.calls, 0);
    } else {
      EXPECT_NE(hosts.error().Text().find("is not 200 (500); error reading response body; reason: "), std::string::npos)
          << hosts.error().Text();
      EXPECT_EQ(served, 50);
      EXPECT_EQ(sleeper_.calls, 49);
    }
  }
}

TEST_F(HttpClientTest, ARequestThatCannotBeBuiltNamesItself) {
  UseBase("http://[::1");
  auto d = client_->GetDesiredState();
  ASSERT_FALSE(d.status.ok());
  EXPECT_EQ(d.status.error().Text().rfind("cannot create request to get desired state; reason: ", 0), 0u);
  auto v = client_->GetCurrentVms();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text().rfind("cannot create request to get current state of resources; reason: ", 0), 0u);
  auto h = client_->GetAllParticipatingHosts();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text().rfind("cannot create request to get all participating hosts in cluster; reason: ", 0), 0u);
  auto a = client_->DeclineDesiredState(1, "r", nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text().rfind("cannot create request to decline desired state; reason: ", 0), 0u);
  EXPECT_EQ(sleeper_.calls, 0);
}

// One exchange at a time holds the wire until its reply's headers are in; the
// reply body is read after that, while others may send.
TEST_F(HttpClientTest, OneRequestOnTheWireUntilItsReplyHeadersArrive) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_body = false, release_headers = false, body_started = false;
  int headers_waiting = 0, quick_requests = 0;
  auto wait_for = [&](auto pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  };

  merrow::testing::LocalHttpServer http;
  httplib::Server& server = http.server();
  server.Get("/v2/all_participating_hosts", [&](const httplib::Request&, httplib::Response& res) {
    // Headers go out at once; the body waits.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      {
        std::unique_lock l(mu);
        body_started = true;
        cv.notify_all();
        cv.wait_for(l, 20s, [&] { return release_body; });
      }
      sink.write("[\"slow\"]", 8);
      sink.done();
      return true;
    });
  });
  server.Get("/v2/current_vms", [&](const httplib::Request&, httplib::Response& res) {
    // No headers until released.
    std::unique_lock l(mu);
    ++headers_waiting;
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return release_headers; });
    res.set_content(R"({"CurrentState":{"CurrentVms":[]},"ReconciliationState":"AT_DESIRED_STATE"})", "application/json");
  });
  server.Get("/v2/desired_state", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu);
    ++quick_requests;
    cv.notify_all();
    res.set_content("null", "application/json");
  });
  http.Start();
  UseBase(http.url());

  // A reply whose body is still on its way does not hold up another request.
  auto slow = std::async(std::launch::async, [&] { return client_->GetAllParticipatingHosts(); });
  ASSERT_TRUE(wait_for([&] { return body_started; }));
  auto quick = std::async(std::launch::async, [&] { return client_->GetDesiredState(); });
  EXPECT_EQ(quick.wait_for(20s), std::future_status::ready);
  {
    std::lock_guard l(mu);
    release_body = true;
    cv.notify_all();
  }
  auto hosts = slow.get();
  ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
  EXPECT_EQ(*hosts, std::vector<std::string>{"slow"});

  // A request waiting for its reply's headers keeps the others off the wire.
  auto waiting = std::async(std::launch::async, [&] { return client_->GetCurrentVms(); });
  ASSERT_TRUE(wait_for([&] { return headers_waiting == 1; }));
  auto blocked = std::async(std::launch::async, [&] { return client_->GetDesiredState(); });
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(quick_requests, 1);
    release_headers = true;
    cv.notify_all();
  }
  EXPECT_TRUE(waiting.get().ok());
  EXPECT_TRUE(blocked.get().status.ok());
  EXPECT_EQ(quick_requests, 2);
  http.Stop();
}

}  // namespace
}  // namespace merrow::http_client
