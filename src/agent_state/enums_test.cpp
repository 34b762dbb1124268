/*
 * Pins how the enumerations of the agent state turn into text and back, and what keeps values
 * outside their tables from being stored. Writing is lenient: ToString and Encode give a text with
 * the number for a value they do not know. Reading is strict: Decode refuses that same text. A bad
 * value could therefore be written out and then never load again, which is why CheckEnumerations
 * is tested on whole states, and why encoding a snapshot and making a deep copy must fail on the
 * states it rejects.
 */
#include "agent_state/enums.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent_state/enum_check.h"
#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/json.h"

namespace merrow::agent_state::enums_test {
namespace {

TEST(EnumsTest, TextsAndUnknownValues) {
  EXPECT_EQ(ToString(ReconciliationState::WORKING_TOWARDS_DESIRED_STATE), "WORKING_TOWARDS_DESIRED_STATE");
  EXPECT_EQ(ToString(ReconciliationState::ERROR_STATE), "ERROR_STATE");
  EXPECT_EQ(ToString(VireloSlotStatus::NOT_CONNECTED), "NOT_CONNECTED");
  EXPECT_EQ(ToString(VireloSlotStatus::STARTING), "STARTING");
  EXPECT_EQ(ToString(ConsulStatus::DEREGISTERED), "DEREGISTERED");
  // The casts make values that have no enumerator. ToString must still return a text with the
  // number in decimal, so 255 appears as 255 and not as a negative number or a single character.
  EXPECT_EQ(ToString(static_cast<ReconciliationState>(0)), "unkown integer; itoa: 0");
  EXPECT_EQ(ToString(static_cast<VireloSlotStatus>(5)), "unkown integer; itoa: 5");
  EXPECT_EQ(ToString(static_cast<ConsulStatus>(255)), "unkown integer; itoa: 255");
}

TEST(EnumsTest, ReadingIgnoresCaseAndQuotesUnknownTextsAsReceived) {
  struct Case {
    std::string json;
    std::string error;  // "" when it reads
  };
  // Letter case is the one difference that is forgiven: hyphens in place of underscores make an
  // unknown name. The empty text and null both end as an empty name, hence the two spaces in their
  // messages. The bare number fails earlier, in the JSON layer, because the value is not a string.
  const Case reconciliation[] = {
      {R"("at_desired_state")", ""},
      {R"("Error_State")", ""},
      {R"("AT-DESIRED-STATE")", "reconciliationState AT-DESIRED-STATE does not exist"},
      {R"("")", "reconciliationState  does not exist"},
      {"null", "reconciliationState  does not exist"},
      {"2", "json: cannot unmarshal number 2"},
  };
  for (const auto& c : reconciliation) {
    auto r = base::json::Decode<ReconciliationState>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      // A substring is enough here, so the decoder may put more text around the message.
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
  // The loop checks only that a text reads; these lines check which value comes out.
  EXPECT_EQ(*base::json::Decode<ReconciliationState>(R"("at_desired_state")"), ReconciliationState::AT_DESIRED_STATE);
  EXPECT_EQ(*base::json::Decode<VireloSlotStatus>(R"("not_found")"), VireloSlotStatus::NOT_FOUND);
  EXPECT_EQ(*base::json::Decode<ConsulStatus>(R"("Registered")"), ConsulStatus::REGISTERED);
  // Each enumeration names itself in its own words, and the received text keeps its capitals even
  // though the lookup ignores case.
  EXPECT_EQ(base::json::Decode<VireloSlotStatus>(R"("Running")").error().Text(), "slot status Running does not exist");
  EXPECT_EQ(base::json::Decode<ConsulStatus>(R"("gone")").error().Text(), "consul status gone does not exist");
}

TEST(EnumsTest, ValueOutsideTableIsWrittenButNeverReadBack) {
  // Zero is no enumerator of the slot status, so this stands for a value that was never set.
  VireloSlotLiveInfo info{static_cast<VireloSlotStatus>(0), "8.0.35"};
  const std::string text = base::json::Encode(info);
  EXPECT_EQ(text, R"({"Status":"unkown integer; itoa: 0","RunningVireloVersion":"8.0.35"})");
  auto back = base::json::Decode<VireloSlotLiveInfo>(text);
  ASSERT_FALSE(back.ok());
  // The error quotes the complete text that Encode wrote, number included, so the bad value can
  // still be traced from the failed read.
  EXPECT_EQ(back.error().Text(), "slot status unkown integer; itoa: 0 does not exist");
}

TEST(EnumsTest, CheckEnumerationsFindsUnstorableValuesAnywhere) {
  using testing::ClusterFixture;
  // The unspoiled state has to pass first; otherwise the failures below could come from the
  // fixture and not from the spoiled field.
  auto running = ClusterFixture::Running();
  EXPECT_TRUE(CheckEnumerations(running.state()).ok());

  struct Case {
    const char* name;
    // Puts one invalid value into an otherwise valid state.
    std::function<void(PublicState&)> spoil;
    std::string error;
  };
  // The bad values sit at different depths: directly in the state, in containers of the internal
  // state keyed by node id or by IP, inside a managed host, and in the desired state's node list.
  // The last case needs no cast, since a value-initialized node has type 0, which is already
  // invalid.
  const Case cases[] = {
      {"reconciliation state", [](PublicState& s) { s.ReconciliationState = static_cast<ReconciliationState>(0); },
       "ReconciliationState holds no valid value (unkown integer; itoa: 0)"},
      {"slot status",
       [](PublicState& s) { (*s.InternalState->SlotLiveInfoPerNodeId)[67].Status = static_cast<VireloSlotStatus>(9); },
       "Status holds no valid value (unkown integer; itoa: 9)"},
      {"consul status",
       [](PublicState& s) { (*s.InternalState->MySQLdConsulStatusPerIp)["10.0.0.21"] = static_cast<ConsulStatus>(0); },
       "MySQLdConsulStatusPerIp holds no valid value (unkown integer; itoa: 0)"},
      {"managed host installation",
       [](PublicState& s) {
         (*s.InternalState->ManagedVms)[2].VireloInstallation = static_cast<cloud_resources::VireloInstallation>(6);
       },
       "VireloInstallation holds no valid value (unkown integer; itoa: 6)"},
      {"external node type",
       [](PublicState& s) { s.DesiredState->ExternallyManagedNodes->push_back(VireloNode{}); },
       "VireloType holds no valid value (unkown integer; itoa: 0)"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that the expected message can name the one field spoiled here.
    PublicState s = running.Build();
    c.spoil(s);
    auto st = CheckEnumerations(s);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    // Neither a snapshot text nor a copy is made of such a state.
    EXPECT_FALSE(EncodePublicState(s).ok()) << c.name;
    EXPECT_FALSE(s.DeepCopy().ok()) << c.name;
  }
  // A payload value on its own.
  EXPECT_FALSE(CheckEnumerations(static_cast<ConsulStatus>(3), "JoinStatus").ok());
  // The empty version text is no obstacle: the check looks at enumerations and not at whether
  // other fields are filled.
  EXPECT_TRUE(CheckEnumerations(VireloSlotLiveInfo{VireloSlotStatus::STARTING, ""}).ok());
}

}  // namespace
}  // namespace merrow::agent_state::enums_test
