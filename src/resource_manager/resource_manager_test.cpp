#include "resource_manager/resource_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent_state/link_probe.h"
#include "base/fs.h"
#include "configuration/configuration.h"
#include "http_client/http_client.h"
#include "management_double.h"
#include "testing/temp_dir.h"
#include "utils/download.h"

namespace merrow::resource_manager {
namespace {

using namespace std::chrono_literals;
using management_double::Answer;
using management_double::ManagementDouble;

constexpr const char* kKey = "resource-key";
constexpr const char* kWorking =
    R"({"CurrentState":{"CurrentVms":[]},"ReconciliationState":"WORKING_TOWARDS_DESIRED_STATE"})";

// Both arguments are pasted in as raw JSON, so a state name has to bring its own quotes:
// "\"ERROR_STATE\"" gives a string, while "null" gives a JSON null.
std::string Reply(const std::string& hosts, const std::string& state) {
  return R"({"CurrentState":{"CurrentVms":)" + hosts + R"(},"ReconciliationState":)" + state + "}";
}

// Returns at once and records the wait. The count goes up before the callback runs, so during the
// third wait on_sleep sees calls == 3.
class CallbackSleeper : public base::Sleeper {
 public:
  std::function<void()> on_sleep;
  bool Sleep(base::Duration d, const base::Context* = nullptr) override {
    ++calls;
    total += d;
    if (on_sleep) on_sleep();
    return true;
  }
  int calls = 0;
  base::Duration total{0};
};

class ResourceManagerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // The order matters: the double has to be started before its base URL goes into the
  // configuration, and the client is built last, with key and endpoint in place.
  void SetUp() override {
    config_.Set(configuration::API_KEY, kKey);
    ASSERT_TRUE(double_.Start().ok());
    config_.Set(configuration::CLOUD_BASE_ENDPOINT, double_.BaseUrl());
    auto c = http_client::HttpClient::New(logs_.logger(), client_sleeper_);
    ASSERT_TRUE(c.ok());
    manager_ = std::make_unique<ResourceManager>(logs_.logger(), *c, sleeper_);
  }

  ManagementDouble double_{kKey};
  base::LogCapture logs_;
  // The client has a sleeper of its own, so sleeper_ counts the manager's waits and nothing else.
  base::FakeSleeper client_sleeper_;
  CallbackSleeper sleeper_;
  // Declared after sleeper_, which the manager holds by reference, and therefore destroyed before
  // it.
  std::unique_ptr<ResourceManager> manager_;
};

// Two working answers and then a settled one make three queries with two waits between them: 2 x 5
// s = 10 s normally, 2 x 1 s = 2 s when detached.
TEST_F(ResourceManagerTest, PollWaitsWhileTheServiceWorksTowardsTheWantedHosts) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    config_.Set(configuration::DETACHED_FROM_VIRELO, detached);
    // Both rounds share one fixture, so the counters start again from zero.
    sleeper_.calls = 0;
    sleeper_.total = {};
    // Queued answers are used up first, one per query; after them the double falls back to the
    // document set below.
    double_.QueueAnswer("current_vms", Answer{200, kWorking});
    double_.QueueAnswer("current_vms", Answer{200, kWorking});
    double_.SetDocument("current_vms",
                        Reply(R"([{"VmAlias":"api-0","VireloInstallation":"ndb_api","Ip":"10.0.0.4"}])", R"("AT_DESIRED_STATE")"));
    auto vms = manager_->PollCurrentVms(base::Context::Background());
    ASSERT_TRUE(vms.ok()) << vms.error().Text();
    ASSERT_TRUE(*vms);
    ASSERT_EQ((*vms)->size(), 1u);
    EXPECT_EQ((**vms)[0].VmAlias, "api-0");
    EXPECT_EQ(sleeper_.calls, 2);
    EXPECT_EQ(sleeper_.total, detached ? 2s : 10s);
  }
  EXPECT_TRUE(logs_.Contains("INFO\tresource_manager/resource_manager.cpp"));
  EXPECT_TRUE(logs_.Contains("Received reconciliation state: WORKING_TOWARDS_DESIRED_STATE"));
}

// Replies that end the poll on the first query, with hosts, without hosts or with an error. A null
// host list is still a success, but the optional comes back empty. A null state and an absent
// state give the same error.
TEST_F(ResourceManagerTest, SettledAnswersEndThePollAtOnce) {
  struct Case {
    std::string reply;
    bool ok;
    bool has_hosts;
    std::string error;
  };
  const std::string one_host = R"([{"VmAlias":"mgmd-0","VireloInstallation":"ndb_mgm"}])";
  const Case cases[] = {
      {Reply(one_host, R"("ERROR_STATE")"), true, true, ""},
      {Reply("null", R"("AT_DESIRED_STATE")"), true, false, ""},
      {Reply("null", R"("ERROR_STATE")"), true, false, ""},
      {Reply(one_host, "null"), false, false, "reconciliationState cannot be nil"},
      {R"({"CurrentState":{"CurrentVms":[]}})", false, false, "reconciliationState cannot be nil"},
      // A host that could not be stored is refused before anything is written.
      {Reply(R"([{"VmAlias":"mgmd-0"}])", R"("AT_DESIRED_STATE")"), false, false,
       "failed getting current VMs from VM manager; reason: managed host \"mgmd-0\" in the reply of the management "
       "service cannot be stored; reason: VireloInstallation holds no valid value (unkown integer; itoa: 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    double_.SetDocument("current_vms", c.reply);
    auto vms = manager_->PollCurrentVms(base::Context::Background());
    ASSERT_EQ(vms.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(vms->has_value(), c.has_hosts);
    } else {
      EXPECT_EQ(vms.error().Text(), c.error);
    }
  }
  // Holds for all the cases together, since the counter is not reset between them.
  EXPECT_EQ(sleeper_.calls, 0);
  EXPECT_TRUE(logs_.Contains("WARN\tresource_manager/resource_manager.cpp"));
  EXPECT_TRUE(logs_.Contains("Received reconciliation state: ERROR_STATE"));
}

TEST_F(ResourceManagerTest, AFailedQueryEndsThePollWrapped) {
  double_.SetFail(true);
  auto vms = manager_->PollCurrentVms(base::Context::Background());
  ASSERT_FALSE(vms.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the URL, which is
  // not fixed here.
  EXPECT_EQ(vms.error().Text().rfind("failed getting current VMs from VM manager; reason: HTTP status code for url", 0), 0u);
  EXPECT_EQ(sleeper_.calls, 0);
}

// Covers both moments at which a context can end: before the first query, where no request goes
// out, and during a wait.
TEST_F(ResourceManagerTest, AnEndedContextStopsThePollBeforeTheNextQuery) {
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  auto vms = manager_->PollCurrentVms(ended);
  ASSERT_FALSE(vms.ok());
  EXPECT_EQ(vms.error().Text(), "context canceled");
  EXPECT_TRUE(double_.Requests().empty());

  // Ended during a wait: the wait runs out, no further query is sent.
  double_.SetDocument("current_vms", kWorking);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The document always says working, so this cancel is what ends the loop. Query and wait
  // alternate three times, the third wait cancels, and the check before a fourth query returns the
  // error: 3 waits, 3 requests.
  sleeper_.on_sleep = [&] {
    if (sleeper_.calls == 3) ctx->Cancel();
  };
  vms = manager_->PollCurrentVms(ctx);
  ASSERT_FALSE(vms.ok());
  EXPECT_TRUE(vms.error().Is<base::ContextCanceledError>());
  EXPECT_EQ(sleeper_.calls, 3);
  EXPECT_EQ(double_.Requests().size(), 3u);
}

// One manager serves both halves: the mode is looked up at every call, so clearing it is enough to
// make the next post go out.
TEST_F(ResourceManagerTest, PostDesiredVmsSendsNothingInStateTransformationMode) {
  agent_state::DesiredVms vms(1);
  vms[0].VmAlias = "data-0";
  vms[0].VireloInstallation = agent_state::VireloInstallation::NDB_NDBD;
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  EXPECT_TRUE(manager_->PostDesiredVms(vms).ok());
  EXPECT_TRUE(double_.Requests().empty());

  config_.Set(configuration::STATE_TRANSFORMATION_TEST, false);
  EXPECT_TRUE(manager_->PostDesiredVms(vms).ok());
  // Exactly one body is expected, which also shows that the first call left nothing behind to be
  // sent later. The host's own JSON comes from String(), so this pins the wrapper around it.
  EXPECT_EQ(double_.BodiesTo("desired_vms"), std::vector<std::string>{R"({"desiredVms":[)" + vms[0].String() + "]}"});
}

// The test double answers posted hosts as the service would: the tests and
// scripts/run rely on it handing out spare addresses, keeping those of hosts
// that stay, and reporting what it could not make.
TEST_F(ResourceManagerTest, TheDoubleMakesThePostedHostsWithSpareAddresses) {
  // Two addresses limit the double to two hosts at a time; the 1 goes with the single wait every
  // step expects below.
  double_.SetSpareHosts({"10.0.0.5", "10.0.0.6"}, 1);
  // The ports come in three forms, absent, empty and filled, so that the comparison of fields
  // below covers each of them.
  auto host = [](const std::string& alias, std::optional<std::vector<uint16_t>> ports) {
    agent_state::DesiredVm vm;
    vm.VmAlias = alias;
    vm.VmType = "c6i.xlarge";
    vm.Region = "eu-north-1";
    vm.AvailabilityZone = "eu-north-1a";
    vm.BlockStorageGiB = 50;
    vm.OpenPorts = std::move(ports);
    vm.InitialVireloVersion = "21.04.9";
    vm.VireloInstallation = agent_state::VireloInstallation::MYSQLD;
    return vm;
  };
  struct Step {
    agent_state::DesiredVms posted;
    std::vector<std::string> aliases, addresses;  // reported, in posted order
  };
  const Step steps[] = {
      {{host("a", std::vector<uint16_t>{3306}), host("b", std::nullopt)}, {"a", "b"}, {"10.0.0.5", "10.0.0.6"}},
      // a goes and frees its address for c; b keeps its own.
      {{host("b", std::nullopt), host("c", std::vector<uint16_t>{})}, {"b", "c"}, {"10.0.0.6", "10.0.0.5"}},
      // No address is left for d: it is not made, and the service says so.
      {{host("b", std::nullopt), host("c", std::vector<uint16_t>{}), host("d", std::nullopt)}, {"b", "c"},
       {"10.0.0.6", "10.0.0.5"}},
      {{}, {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.posted.size());
    sleeper_.calls = 0;
    ASSERT_TRUE(manager_->PostDesiredVms(step.posted).ok());
    auto vms = manager_->PollCurrentVms(base::Context::Background());
    ASSERT_TRUE(vms.ok()) << vms.error().Text();
    // Also holds for the last step: with no hosts posted the list is present but empty, unlike the
    // null list in the settled cases.
    ASSERT_TRUE(*vms);
    EXPECT_EQ(sleeper_.calls, 1);  // one answer while it works
    std::vector<std::string> aliases, addresses;
    for (const agent_state::VM& vm : **vms) {
      aliases.push_back(vm.VmAlias);
      // A host without an address shows up as "none" in the comparison instead of making value()
      // throw.
      addresses.push_back(vm.Ip.value_or("none"));
      // Every field as posted.
      for (const agent_state::DesiredVm& p : step.posted) {
        if (p.VmAlias == vm.VmAlias) {
          // The cast views the reported host as the DesiredVm it extends, so that it can be
          // compared with the posted one.
          EXPECT_EQ(p.String(), static_cast<const agent_state::DesiredVm&>(vm).String());
        }
      }
    }
    EXPECT_EQ(aliases, step.aliases);
    EXPECT_EQ(addresses, step.addresses);
  }
  // Stems from the third step, where three hosts meet two addresses; the poll there still succeeds
  // and returns the two that were made.
  EXPECT_TRUE(logs_.Contains("Received reconciliation state: ERROR_STATE"));
}

TEST_F(ResourceManagerTest, TheDoubleServesDownloadsToHeadAndGet) {
  merrow::testing::TempDir dir;
  const std::string tarball = dir / "virelo.tar.gz";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // double is asked for them.
  std::ofstream(tarball) << "tarball bytes";
  double_.ServeFile("/downloads/virelo-21.04.9.tar.gz", tarball);

  agent_state::HttpHeadProbe probe;
  // The probe sends HEAD and the download sends GET, as the request list at the end confirms.
  EXPECT_TRUE(probe.Check(double_.FileUrl("/downloads/virelo-21.04.9.tar.gz")).ok());
  const std::string got = dir / "got.tar.gz";
  ASSERT_TRUE(utils::DownloadToFile(base::Context::Background(), got, double_.FileUrl("/downloads/virelo-21.04.9.tar.gz"))
                  .ok());
  auto content = base::ReadWholeFile(got);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "tarball bytes");
  // A file it does not serve is a 404, which still is a response.
  EXPECT_TRUE(probe.Check(double_.FileUrl("/downloads/other.tar.gz")).ok());
  // Reuses the target path; its content has been checked already, so whatever this failed download
  // does to it has no effect on the test.
  EXPECT_FALSE(utils::DownloadToFile(base::Context::Background(), got, double_.FileUrl("/downloads/other.tar.gz")).ok());

  std::vector<std::string> seen;
  for (const auto& r : double_.Requests()) seen.push_back(r.method + " " + r.endpoint + " " + std::to_string(r.answer_status));
  // The exact list shows one request per call, in call order, with no second try after a 404.
  EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /downloads/virelo-21.04.9.tar.gz 200",
                                            "GET /downloads/virelo-21.04.9.tar.gz 200",
                                            "HEAD /downloads/other.tar.gz 404", "GET /downloads/other.tar.gz 404"}));
}

}  // namespace
}  // namespace merrow::resource_manager
