// config.ini creation and distribution against scripted management-server
// hosts on loopback addresses.
#include <gtest/gtest.h>

#include "base/json.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"

namespace merrow::base_actor {
namespace {

using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::VireloInstallation;

class ConfigIniTest : public testing::ToolkitTest {
 public:
  // The stored configuration with a changed memory setting.
  agent_state::IniFile Changed() {
    agent_state::IniFile ini = *Internal().ConfigIni;
    ini.NdbdSlotsDefault.TotalMemoryConfig = "7G";
    return ini;
  }
};

// With a stored configuration the file goes to the hosts of its active
// management-server slots whose agent answers, started ones first; inactive
// slots' hosts and unavailable agents get nothing.
TEST_F(ConfigIniTest, StoredConfigurationGoesToTheUsableManagementServers) {
  struct Case {
    const char* name;
    bool firstStarted, secondActive, firstAvailable, secondAvailable;
    std::vector<std::string> want;  // hosts in the order of the success message
  };
  const Case cases[] = {
      {"both usable, the started one first", false, true, true, true, {Host(3), Host(2)}},
      {"one agent unavailable", true, true, true, false, {Host(2)}},
      {"inactive slot's host left out", true, false, true, true, {Host(2)}},
      {"none usable", true, true, false, false, {}},
  };
  Follower(2);
  Follower(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mgmd(2).savedConfigs.clear();
    Mgmd(3).savedConfigs.clear();
    ClusterFixture f;
    agent_state::testing::SlotSpec first = At(Host(2));
    if (c.firstStarted) first.Started();
    agent_state::testing::SlotSpec second = At(Host(3));
    if (!c.firstStarted) second.Started();
    if (!c.secondActive) second.Inactive();
    f.Mgmd(65, first).Mgmd(66, second);
    f.Agent(Host(2), c.firstAvailable ? AgentSpec() : AgentSpec().Unavailable());
    f.Agent(Host(3), c.secondAvailable ? AgentSpec() : AgentSpec().Unavailable());
    Store(f);
    const agent_state::IniFile before = *Internal().ConfigIni;
    const agent_state::IniFile changed = Changed();

    base::Status st = actor_->SaveConfigIni(changed);
    if (c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), "no available mgmds hosts available to save config.ini to");
      EXPECT_EQ(*Internal().ConfigIni, before);
      EXPECT_TRUE(Mgmd(2).savedConfigs.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(*Internal().ConfigIni, changed);
    for (int n : {2, 3}) {
      const bool target = std::find(c.want.begin(), c.want.end(), Host(n)) != c.want.end();
      ASSERT_EQ(Mgmd(n).savedConfigs.size(), target ? 1u : 0u) << Host(n);
      if (target) {
        EXPECT_EQ(Mgmd(n).savedConfigs[0], base::json::Encode(changed));
      }
    }
    EXPECT_EQ(State().CurrentUserLog,
              actor_->UserLogText(base::Sprintf("Successfully saved Virelo's config.ini on IPs %v", c.want)));
  }
}

// Without a stored configuration: the managed hosts made for management
// servers that have an IP, then the external management nodes.
TEST_F(ConfigIniTest, FirstConfigurationGoesToManagementHostsAndExternalNodes) {
  Follower(2);
  Follower(4);
  ClusterFixture f;
  f.Host("mgmd-0", Host(2), VireloInstallation::NDB_MGM, agent_state::testing::kZoneA)
      .ManagedVm("mgmd-1", std::nullopt, VireloInstallation::NDB_MGM, agent_state::testing::kZoneA)
      .Host("ndbd-0", Host(3), VireloInstallation::NDB_NDBD, agent_state::testing::kZoneA);
  agent_state::VireloNode external;
  external.Ip = Host(4);
  external.Port = 1186;
  external.VireloType = config_virelo::VireloNodeType::NDB_MGM;
  f.desired().ExternallyManagedNodes = agent_state::VireloNodes{external};
  Store(f);
  ClusterFixture built;
  built.Mgmd(65, At(Host(2)));
  const agent_state::IniFile ini = built.ini();

  base::Status st = actor_->SaveConfigIni(ini);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Mgmd(2).savedConfigs.size(), 1u);
  EXPECT_EQ(Mgmd(4).savedConfigs.size(), 1u);
  EXPECT_EQ(*Internal().ConfigIni, ini);
  EXPECT_TRUE(capture_.Contains(base::Sprintf("Saving config on IPs: %v", std::vector<std::string>{Host(2), Host(4)})));
}

TEST_F(ConfigIniTest, RejectedFileKeepsTheStoredConfiguration) {
  Follower(2);
  Follower(3);
  Mgmd(3).saveFails = true;
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started()).Mgmd(66, At(Host(3))).Agent(Host(2)).Agent(Host(3));
  Store(f);
  const agent_state::IniFile before = *Internal().ConfigIni;

  base::Status st = actor_->SaveConfigIni(Changed());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to save config.ini on all hosts; reason: error executing parallel func on ip 127.0.0.3; reason: "
            "rpc error: code = Unknown desc = config.ini not writable");
  EXPECT_EQ(*Internal().ConfigIni, before);
}

TEST_F(ConfigIniTest, StateTransformationTestRecordsWithoutCalling) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  ClusterFixture f;  // nothing listens on 127.0.0.2
  f.Mgmd(65, At(Host(2)).Started()).Agent(Host(2));
  Store(f);
  const agent_state::IniFile changed = Changed();

  base::Status st = actor_->SaveConfigIni(changed);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(*Internal().ConfigIni, changed);
  EXPECT_EQ(State().CurrentUserLog, actor_->UserLogText("Successfully saved Virelo's config.ini on IPs [127.0.0.2]"));
  EXPECT_TRUE(followers_.Calls().empty());
}

TEST_F(ConfigIniTest, InitialFileCarriesTheDesiredMemorySetting) {
  for (std::optional<std::string> memory : {std::optional<std::string>(), std::optional<std::string>("12G")}) {
    ClusterFixture f = ClusterFixture::Running();
    f.internal().ConfigIni.reset();
    f.desired().TotalMemoryConfig = memory;
    Store(f);
    base::Result<agent_state::IniFile> ini = actor_->CreateInitialIniFile();
    ASSERT_TRUE(ini.ok()) << ini.error().Text();
    EXPECT_EQ(ini->NdbdSlotsDefault.TotalMemoryConfig, memory);
    EXPECT_FALSE(ini->MgmdSlots.empty());
    EXPECT_FALSE(Internal().ConfigIni.has_value()) << "nothing is recorded";
  }
}

}  // namespace
}  // namespace merrow::base_actor
