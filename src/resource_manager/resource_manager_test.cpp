#include "resource_manager/resource_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "configuration/configuration.h"
#include "http_client/http_client.h"
#include "management_double.h"

namespace merrow::resource_manager {
namespace {

using namespace std::chrono_literals;
using management_double::Answer;
using management_double::ManagementDouble;

constexpr const char* kKey = "resource-key";
constexpr const char* kWorking =
    R"({"CurrentState":{"CurrentVms":[]},"ReconciliationState":"WORKING_TOWARDS_DESIRED_STATE"})";

std::string Reply(const std::string& hosts, const std::string& state) {
  return R"({"CurrentState":{"CurrentVms":)" + hosts + R"(},"ReconciliationState":)" + state + "}";
}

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
  void SetUp() override {
    config_.Set(configuration::API_KEY, kKey);
    ASSERT_TRUE(double_.Start().ok());
    config_.Set(configuration::CLOUD_BASE_ENDPOINT, double_.BaseUrl());
    auto c = http_client::HttpClient::New(logs_.logger(), http_client::Options{&client_sleeper_});
    ASSERT_TRUE(c.ok());
    manager_ = std::make_unique<ResourceManager>(logs_.logger(), *c, &sleeper_);
  }

  ManagementDouble double_{kKey};
  base::LogCapture logs_;
  base::FakeSleeper client_sleeper_;
  CallbackSleeper sleeper_;
  std::unique_ptr<ResourceManager> manager_;
};

TEST_F(ResourceManagerTest, PollWaitsWhileTheServiceWorksTowardsTheWantedHosts) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    config_.Set(configuration::DETACHED_FROM_VIRELO, detached);
    sleeper_.calls = 0;
    sleeper_.total = {};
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
  EXPECT_EQ(sleeper_.calls, 0);
  EXPECT_TRUE(logs_.Contains("WARN\tresource_manager/resource_manager.cpp"));
  EXPECT_TRUE(logs_.Contains("Received reconciliation state: ERROR_STATE"));
}

TEST_F(ResourceManagerTest, AFailedQueryEndsThePollWrapped) {
  double_.SetFail(true);
  auto vms = manager_->PollCurrentVms(base::Context::Background());
  ASSERT_FALSE(vms.ok());
  EXPECT_EQ(vms.error().Text().rfind("failed getting current VMs from VM manager; reason: HTTP status code for url", 0), 0u);
  EXPECT_EQ(sleeper_.calls, 0);
}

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
  sleeper_.on_sleep = [&] {
    if (sleeper_.calls == 3) ctx->Cancel();
  };
  vms = manager_->PollCurrentVms(ctx);
  ASSERT_FALSE(vms.ok());
  EXPECT_TRUE(vms.error().Is<base::ContextCanceledError>());
  EXPECT_EQ(sleeper_.calls, 3);
  EXPECT_EQ(double_.Requests().size(), 3u);
}

TEST_F(ResourceManagerTest, PostDesiredVmsSendsNothingInStateTransformationMode) {
  agent_state::DesiredVms vms(1);
  vms[0].VmAlias = "data-0";
  vms[0].VireloInstallation = agent_state::VireloInstallation::NDB_NDBD;
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  EXPECT_TRUE(manager_->PostDesiredVms(vms).ok());
  EXPECT_TRUE(double_.Requests().empty());

  config_.Set(configuration::STATE_TRANSFORMATION_TEST, false);
  EXPECT_TRUE(manager_->PostDesiredVms(vms).ok());
  EXPECT_EQ(double_.BodiesTo("desired_vms"), std::vector<std::string>{R"({"desiredVms":[)" + vms[0].String() + "]}"});
}

}  // namespace
}  // namespace merrow::resource_manager
