#include "follower_actions/fa_v1/mgmds/node_status.h"

#include <gtest/gtest.h>

#include <string>

namespace merrow::mgmds {
namespace {

using fa_v1::SlotStatus;

struct Want {
  SlotStatus status;
  std::string version;
};

TEST(ParseNodeStatuses, ShowOutput) {
  const std::string output =
      "Connected to Management Server at: 10.0.0.1:1186\n"
      "Cluster Configuration\n"
      "---------------------\n"
      "[ndbd(NDB)]\t2 node(s)\n"
      "id=2    @10.0.0.2  (Virelo-21.04.9, Nodegroup: 0, *)\n"
      "id=3 (not connected, accepting connect from 10.0.0.3)\n"
      "id=5\t@10.0.0.5  (Virelo-21.04.9, starting, Nodegroup: 0)\n"
      "id=6 @10.0.0.6 (Virelo-21.04.9, starting)\n"
      "\n"
      "[ndb_mgmd(MGM)]\t1 node(s)\n"
      "id=65   @10.0.0.1  (Virelo-21.04.9)\n"
      "[mysqld(API)]\t2 node(s)\n"
      "id=67   @10.0.0.4  (mysql-8.0.31 ndb-8.0.31)\n"
      "id=68 @10.0.0.5 (Virelo-21.04.10) id=69 (not connected, accepting connect from any host)\n"
      "id=4\n"
      "id=70\t@10.0.0.7  (Virelo-21.04.9)\n"
      "id=70 (not connected, accepting connect from 10.0.0.7)";
  auto r = ParseNodeStatuses(base::Logger::NewNop(), output);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::map<int32_t, Want> want = {
      {2, {SlotStatus::Started, "21.04.9"}},
      {3, {SlotStatus::NotConnected, ""}},
      // Data nodes still in their start phases: not started yet.
      {5, {SlotStatus::Starting, ""}},
      {6, {SlotStatus::Starting, ""}},
      {65, {SlotStatus::Started, "21.04.9"}},
      {67, {SlotStatus::Unknown, ""}},  // no "(Virelo-" after the address
      // The last id of a line wins; the line holds "(not connected," after it.
      {69, {SlotStatus::NotConnected, ""}},
      // A later line replaces an earlier one.
      {70, {SlotStatus::NotConnected, ""}},
  };
  ASSERT_EQ(r->size(), want.size());
  for (const auto& [id, w] : want) {
    SCOPED_TRACE(id);
    ASSERT_EQ(r->count(id), 1u);
    EXPECT_EQ(r->at(id).status(), w.status);
    EXPECT_EQ(r->at(id).runningvireloversion(), w.version);
  }
}

TEST(ParseNodeStatuses, StartedVersionReadFromTheWholeLine) {
  // The started pattern is searched in the whole line, so an address before
  // the id counts too.
  auto r = ParseNodeStatuses(base::Logger::NewNop(), "@10.0.0.9 (Virelo-1.2.3) id=5 whatever\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at(5).status(), SlotStatus::Started);
  EXPECT_EQ(r->at(5).runningvireloversion(), "1.2.3");
}

TEST(ParseNodeStatuses, IdThatDoesNotConvertFailsTheParse) {
  auto r = ParseNodeStatuses(base::Logger::NewNop(), "id=2 @10.0.0.2 (Virelo-1)\nid=99999999999 @10.0.0.3 (Virelo-1)\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("99999999999"), std::string::npos);
}

TEST(ParseNodeStatus, Rules) {
  struct Case {
    const char* output;
    int32_t node;
    SlotStatus status;
    const char* version;
  };
  const Case cases[] = {
      {"Node 7: started (Virelo-21.04.9)", 7, SlotStatus::Started, "21.04.9"},
      {"Connected to Management Server at: x\nNode 65: connected (Virelo Version 21.04.9)\n", 65, SlotStatus::Started,
       "21.04.9"},
      {"Node   7:   started   (Virelo-8.0_31)", 7, SlotStatus::Started, "8.0_31"},
      {"Node 17: started (Virelo-21.04.9)", 7, SlotStatus::Unknown, ""},  // another node
      {"Node 7: started (Virelo-)", 7, SlotStatus::Unknown, ""},
      {"7: Node not found", 7, SlotStatus::NotFound, ""},
      {"Node 7: not connected", 7, SlotStatus::NotConnected, ""},
      {"Node 7: starting (Last completed phase 3)", 7, SlotStatus::Starting, ""},
      {"Node 7: shutting down", 7, SlotStatus::Unknown, ""},
      {"", 7, SlotStatus::Unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fa_v1::SlotLiveInfo info = ParseNodeStatus(base::Logger::NewNop(), c.output, c.node);
    EXPECT_EQ(info.status(), c.status);
    EXPECT_EQ(info.runningvireloversion(), c.version);
  }
}

}  // namespace
}  // namespace merrow::mgmds
