#include "cmd/agent/phase.h"

#include <gtest/gtest.h>

#include "base/logger.h"

namespace merrow::agent {
namespace {

using raft::Server;
using raft::ServerSuffrage;

Server S(const std::string& id, ServerSuffrage s = ServerSuffrage::Voter) { return Server{s, id, id + ":9000"}; }

TEST(CheckOurRaftState, DecidesThePhaseFromTheConfiguration) {
  const auto V = ServerSuffrage::Voter;
  const auto N = ServerSuffrage::Nonvoter;
  struct Case {
    const char* name;
    std::vector<Server> servers;
    bool bootstrap;
    nodeStartupPhase want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"fresh bootstrap host", {}, true, nodeStartupPhase::IS_NEXT_LEADER, false},
      {"bootstrap wins over a listing among others", {S("a", V), S("b", V)}, true, nodeStartupPhase::IS_NEXT_LEADER,
       false},
      {"fresh host", {}, false, nodeStartupPhase::IS_EXCLUDED_PEER, false},
      {"removed host", {S("b", V), S("c", V)}, false, nodeStartupPhase::IS_EXCLUDED_PEER, false},
      {"demoted host", {S("a", N), S("b", V)}, false, nodeStartupPhase::IS_DEMOTED_PEER, false},
      {"only voter", {S("a", V), S("b", N)}, false, nodeStartupPhase::IS_NEXT_LEADER, false},
      {"voter among several restarts demoted", {S("b", V), S("a", V), S("c", V)}, false,
       nodeStartupPhase::IS_DEMOTED_PEER, true},
      {"the first listing of the id decides", {S("a", N), S("a", V), S("b", V)}, false,
       nodeStartupPhase::IS_DEMOTED_PEER, false},
      {"id match is exact", {S("ab", V), S("A", V)}, false, nodeStartupPhase::IS_EXCLUDED_PEER, false},
  };
  for (const Case& c : cases) {
    base::LogCapture cap;
    auto got = CheckOurRaftState(c.servers, "a", c.bootstrap, cap.logger());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(cap.Contains("we're registered as voter, but have multiple voters in the cluster"), c.warns) << c.name;
  }
}

TEST(CheckOurRaftState, ReturnsTheConfigurationError) {
  base::Result<std::vector<Server>> failed = base::Error("server is shutting down");
  for (bool bootstrap : {false, true}) {
    auto got = CheckOurRaftState(failed, "a", bootstrap, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "server is shutting down");
  }
}

TEST(NodeStartupPhase, TextsOfKnownAndUnknownValues) {
  EXPECT_EQ(String(nodeStartupPhase::IS_DEMOTED_PEER), "IS_DEMOTED_PEER");
  EXPECT_EQ(String(nodeStartupPhase::IS_NEXT_LEADER), "IS_NEXT_LEADER");
  EXPECT_EQ(String(nodeStartupPhase::IS_EXCLUDED_PEER), "IS_EXCLUDED_PEER");
  EXPECT_EQ(Explanation(nodeStartupPhase::IS_NEXT_LEADER),
            "This Raft server is either bootstrap or the last leader in a previous cluster");
  for (unsigned v : {0u, 4u, 255u}) {
    const auto p = static_cast<nodeStartupPhase>(v);
    EXPECT_EQ(String(p), "unkown integer; itoa: " + std::to_string(v));
    EXPECT_EQ(Explanation(p), "unkown integer; itoa: " + std::to_string(v));
  }
}

}  // namespace
}  // namespace merrow::agent
