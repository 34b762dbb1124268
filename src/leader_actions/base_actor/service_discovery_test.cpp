// MySQL server discovery with a scripted resolver: the input stays as it is,
// new addresses of the deployment's hosts follow once each, anything else
// from the answer is dropped.
#include <gtest/gtest.h>

#include <atomic>

#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"

namespace merrow::base_actor {
namespace {

using agent_state::testing::ClusterFixture;
using Ips = std::vector<std::string>;

class ServiceDiscoveryTest : public testing::ToolkitTest {
 protected:
  void SetUp() override {
    actorResolve_ = [this](const std::string& name) -> base::Result<Ips> {
      ++lookups_;
      asked_ = name;
      if (fails_) return base::Error("lookup quillet.mysql.service.consul: no such host");
      return answer_;
    };
    ToolkitTest::SetUp();
    // The deployment's hosts: 10.0.0.1 to 10.0.0.3, one of them unavailable.
    ClusterFixture f;
    f.Agent("10.0.0.1").Agent("10.0.0.2").Agent("10.0.0.3", agent_state::testing::AgentSpec().Unavailable());
    ASSERT_TRUE(manager_->SetInternalState(f.internal()).ok());
  }

  Ips Load(const Ips& in) {
    base::Result<Ips> out = actor_->LoadMySQLdWithServiceDiscovery(in);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : Ips{};
  }

  Ips answer_;
  bool fails_ = false;
  std::atomic<int> lookups_{0};
  std::string asked_;
};

TEST_F(ServiceDiscoveryTest, AddsNewDeploymentHostsOnceAfterTheInputAndDropsForeignOnes) {
  struct Case {
    const char* name;
    Ips in;
    Ips answer;
    Ips want;
  };
  const Case cases[] = {
      {"a third host follows the two", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.3"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"a repeated answer adds once", {"10.0.0.1"}, {"10.0.0.3", "10.0.0.2", "10.0.0.3"},
       {"10.0.0.1", "10.0.0.3", "10.0.0.2"}},
      {"repeats and empty entries of the input stay", {"10.0.0.1", "", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2"},
       {"10.0.0.1", "", "10.0.0.1", "10.0.0.2"}},
      {"a foreign address is dropped", {"10.0.0.1"}, {"203.0.113.7", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {"only foreign addresses leave the input", {}, {"203.0.113.7"}, {}},
      {"an empty answer leaves the input", {"10.0.0.2"}, {}, {"10.0.0.2"}},
  };
  for (const Case& c : cases) {
    answer_ = c.answer;
    EXPECT_EQ(Load(c.in), c.want) << c.name;
  }
  EXPECT_EQ(asked_, "quillet.mysql.service.consul");
  EXPECT_TRUE(capture_.Contains("Ignoring address 203.0.113.7 from service Discovery"));
  EXPECT_TRUE(capture_.Contains("Found additional mysqld node with ip: 10.0.0.3 from service Discovery"));
  EXPECT_TRUE(capture_.Contains("Did not find any MySQLd server registered with service discovery"));
}

TEST_F(ServiceDiscoveryTest, AFailedLookupOrTheSwitchOffLeavesTheInput) {
  fails_ = true;
  EXPECT_EQ(Load({"10.0.0.1"}), Ips{"10.0.0.1"});
  EXPECT_TRUE(capture_.Contains("Failed to discover any MySQLd registered with quillet.mysql.service.consul"));
  EXPECT_EQ(lookups_.load(), 1);

  fails_ = false;
  answer_ = {"10.0.0.2"};
  config_.Set(configuration::FALLBACK_SERVICE_DISCOVERY, false);
  EXPECT_EQ(Load({}), Ips{});
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_TRUE(capture_.Contains("Will load MySQLd only from config.ini, service discovery is disabled"));
}

}  // namespace
}  // namespace merrow::base_actor
