#include "agent_started/agent_started.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"
#include "utils/testing/files.h"

namespace merrow::agent_started {
namespace {

using utils::testing::ListDir;
using utils::testing::ReadFile;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

class AgentStartedTest : public ::testing::Test {
 protected:
  AgentStartedTest() { old_umask_ = ::umask(022); }
  ~AgentStartedTest() override { ::umask(old_umask_); }

  TempDir dir_;
  std::string path_ = dir_ / "running_since";
  base::LogCapture cap_;
  base::LoggerPtr log_ = cap_.logger();
  mode_t old_umask_;
};

TEST_F(AgentStartedTest, FirstStartCreatesTheFileWithOne) {
  AgentStarted clock(path_);
  auto v = clock.GetOrInitialiseAgentStarted(log_);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(ReadFile(path_), "1");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask
  EXPECT_EQ(*clock.HasAgentStartedBefore(log_), false);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"running_since"});  // no temporary file left
}

TEST_F(AgentStartedTest, LaterStartReadsTheFileAndRewritesItsDigits) {
  WriteFile(path_, "42\n");
  AgentStarted clock(path_);
  // HasAgentStartedBefore first initialises the clock.
  EXPECT_EQ(*clock.HasAgentStartedBefore(log_), true);
  EXPECT_EQ(*clock.GetAgentStarted(), 42u);
  EXPECT_EQ(ReadFile(path_), "42");

  // A second call answers from memory and leaves the file alone.
  WriteFile(path_, "99");
  EXPECT_EQ(*clock.GetOrInitialiseAgentStarted(log_), 42u);
  EXPECT_EQ(ReadFile(path_), "99");
}

TEST_F(AgentStartedTest, FileContents) {
  struct Case {
    std::string contents;
    LogicalClock want;
    bool readable;
  };
  const Case cases[] = {
      {" \t\n7 and some words", 7, true},
      {"4294967295", 4294967295u, true},
      {"0012x", 12, true},
      {"", 0, false},
      {"\n", 0, false},
      {"abc", 0, false},
      {"-5", 0, false},
      {"+5", 0, false},
      {"4294967296", 0, false},
      {"99999999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    WriteFile(path_, c.contents);
    base::LogCapture cap;
    AgentStarted clock(path_);
    auto v = clock.GetOrInitialiseAgentStarted(cap.logger());
    ASSERT_TRUE(v.ok()) << v.error().Text();
    // What is logged, kept in memory, written to the file and returned agree.
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(*clock.GetAgentStarted(), c.want);
    EXPECT_EQ(ReadFile(path_), std::to_string(c.want));
    EXPECT_EQ(*clock.HasAgentStartedBefore(cap.logger()), true);
    EXPECT_EQ(cap.Contains("Could not read agent_started from filepath '" + path_ +
                           "'; simply overwriting it with 0 now; reason: "),
              !c.readable);
  }
}

TEST_F(AgentStartedTest, EmptyPath) {
  AgentStarted clock("");
  const std::string want = "filepath to agent_running_since cannot be empty in configurations";
  auto set = clock.SetAgentStarted(5);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Text(), want);
  auto get = clock.GetAgentStarted();
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().Text(), "agent_started value has not been set yet");
  auto init = clock.GetOrInitialiseAgentStarted(log_);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().Text(), want);
  auto before = clock.HasAgentStartedBefore(log_);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Text(), want);
}

TEST_F(AgentStartedTest, PathThatCannotBeExamined) {
  WriteFile(dir_ / "plain", "x");
  const std::string path = dir_ / "plain/running_since";  // a file as a directory
  AgentStarted clock(path);
  auto v = clock.GetOrInitialiseAgentStarted(log_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "unexpected error checking filepath '" + path + "'; reason: stat " + path +
                                  ": not a directory");
}

TEST_F(AgentStartedTest, FailedWriteKeepsTheValueInMemory) {
  AgentStarted clock(path_);
  ASSERT_TRUE(clock.SetAgentStarted(5).ok());
  EXPECT_EQ(ReadFile(path_), "5");
  // A directory where the file was: the new file cannot take its place.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  auto set = clock.SetAgentStarted(6);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Text(), "failed writing agent_started value '6' to file '" + path_ + "'");
  EXPECT_NE(set.error().Cause(), nullptr);
  EXPECT_EQ(*clock.GetAgentStarted(), 5u);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"running_since"});

  // The same directory at start: it exists, cannot be read, and 0 cannot be
  // stored either, so initialisation fails.
  AgentStarted fresh(path_);
  auto init = fresh.GetOrInitialiseAgentStarted(log_);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().Text(), "failed writing agent_started value '0' to file '" + path_ + "'");
  EXPECT_FALSE(fresh.GetAgentStarted().ok());
}

TEST_F(AgentStartedTest, StoredValueIsWhatTheNextStartReads) {
  AgentStarted first(path_);
  ASSERT_TRUE(first.GetOrInitialiseAgentStarted(log_).ok());
  ASSERT_TRUE(first.SetAgentStarted(4000000000u).ok());
  EXPECT_EQ(*first.GetAgentStarted(), 4000000000u);
  AgentStarted next(path_);
  EXPECT_EQ(*next.GetOrInitialiseAgentStarted(log_), 4000000000u);
  EXPECT_EQ(*next.HasAgentStartedBefore(log_), true);
}

// A start that fails before the Raft node exists must leave no file, so
// that the next start is still the first one on this host.
TEST_F(AgentStartedTest, StartUpCreatesTheFileOnlyWhenAskedTo) {
  {
    AgentStarted failedStart(path_);
    EXPECT_EQ(*failedStart.InitialiseAgentStartedWithoutCreating(log_), 1u);
    EXPECT_EQ(*failedStart.HasAgentStartedBefore(log_), false);
    EXPECT_EQ(*failedStart.GetAgentStarted(), 1u);
  }
  EXPECT_TRUE(ListDir(dir_.path()).empty());

  AgentStarted start(path_);
  EXPECT_EQ(*start.InitialiseAgentStartedWithoutCreating(log_), 1u);
  EXPECT_EQ(*start.HasAgentStartedBefore(log_), false);
  ASSERT_TRUE(start.CreatePendingFile().ok());
  EXPECT_EQ(ReadFile(path_), "1");

  // Once written, the file is not written again by CreatePendingFile.
  WriteFile(path_, "7");
  ASSERT_TRUE(start.CreatePendingFile().ok());
  EXPECT_EQ(ReadFile(path_), "7");

  AgentStarted restart(path_);
  EXPECT_EQ(*restart.InitialiseAgentStartedWithoutCreating(log_), 7u);
  EXPECT_EQ(*restart.HasAgentStartedBefore(log_), true);
}

TEST_F(AgentStartedTest, PendingFileThatCannotBeWrittenIsAnError) {
  AgentStarted start(dir_ / "no/such/dir/running_since");
  EXPECT_EQ(*start.InitialiseAgentStartedWithoutCreating(log_), 1u);
  base::Status st = start.CreatePendingFile();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("failed writing agent_started value '1' to file"), std::string::npos);
}

}  // namespace
}  // namespace merrow::agent_started
