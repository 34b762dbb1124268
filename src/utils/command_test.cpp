/*
 * Checks how commands are built, printed and masked, and when a context counts as expired. No
 * program is started: the tests look only at the values a SystemCommand returns and at the error
 * texts of the options. The expected texts are compared in full, so a change of wording in the
 * options shows up here.
 */
#include "utils/command.h"

#include <gtest/gtest.h>

#include <chrono>

namespace merrow::utils {
namespace {

using namespace std::chrono_literals;

TEST(CreateSystemCommandTest, FirstFailingOptionEndsConstruction) {
  struct Case {
    std::vector<SystemCommandOptionsFunc> options;
    std::string error;
  };
  bool later_applied = false;
  // Stands last in each case, so it runs only if construction went on after the failing option.
  SystemCommandOptionsFunc spy = [&](SystemCommandOptions&) -> base::Status {
    later_applied = true;
    return base::Ok();
  };
  const std::vector<Case> cases = {
      {{WithExecutable(""), WithArguments("a"), spy}, "command executable cannot be empty"},
      {{WithExecutable("ls"), WithTimeoutPerRetry(0s), spy}, "cannot have a timeout of 0"},
      {{WithExecutable("ls"), WithMaxRetries(-1), spy}, "cannot have negative number for maximum command retries"},
  };
  for (const auto& c : cases) {
    // The spy holds this flag by reference and all cases share it, so it is reset before each one.
    later_applied = false;
    auto cmd = CreateSystemCommand(c.options);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().Text(), c.error);
    EXPECT_FALSE(later_applied) << c.error;
  }
}

TEST(CreateSystemCommandTest, DefaultsAndAccessors) {
  auto cmd = CreateSystemCommand();
  ASSERT_TRUE(cmd.ok());
  // No option was given, so the count reads -1; the explicit 0 further down must read 0.
  EXPECT_EQ(cmd->GetRetries(), -1);
  EXPECT_EQ(cmd->GetOutputOption(), OutputOption::LogAllOutput);
  EXPECT_FALSE(cmd->GetContext()->Deadline().has_value());
  EXPECT_FALSE(cmd->GetContext()->Done());
  // Building without an executable succeeds; the lack of one shows only when it is asked for.
  ASSERT_FALSE(cmd->GetExecutable().ok());
  EXPECT_EQ(cmd->GetExecutable().error().Text(), "command executable cannot be empty");

  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1h);
  auto set = CreateSystemCommand(WithExecutable("tar"), WithContext(ctx), WithMaxRetries(0),
                                 WithTimeoutPerRetry(5s), WithOutputOption(OutputOption::LogNoOutput));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->GetRetries(), 0);
  EXPECT_EQ(set->GetContext(), ctx);
  EXPECT_EQ(set->GetTimeoutPerRetry(), base::Duration(5s));
  EXPECT_EQ(set->GetOutputOption(), OutputOption::LogNoOutput);
}

TEST(SystemCommandTest, StringJoinsWordsAndMasksSecrets) {
  auto tar = CreateSystemCommand(WithExecutable("tar"), WithArguments("xfz", "/tmp/a.tar.gz", "-C", "/tmp"));
  ASSERT_TRUE(tar.ok());
  EXPECT_EQ(tar->String(), "tar xfz /tmp/a.tar.gz -C /tmp");

  auto bare = CreateSystemCommand(WithExecutable("hostname"));
  EXPECT_EQ(bare->String(), "hostname");

  // The second secret lies within the first and the third is empty: masking must take the longer
  // one first and drop the empty one.
  auto mysql = CreateSystemCommand(WithExecutable("mysql"),
                                   WithArguments("-e", "CREATE USER 'bench' IDENTIFIED BY 'pw-s3cr3t'"),
                                   WithSecretValues("pw-s3cr3t", "s3cr3t", ""));
  ASSERT_TRUE(mysql.ok());
  EXPECT_EQ(mysql->String(), "mysql -e CREATE USER 'bench' IDENTIFIED BY '******'");
  // Masking affects only the printed form; the program still gets the real password.
  EXPECT_EQ(mysql->GetArguments()[1], "CREATE USER 'bench' IDENTIFIED BY 'pw-s3cr3t'");
  // "pw-s3cr3t" is replaced first, then the "s3cr3t" that stands alone, which gives two masks and
  // no leftover "pw-".
  EXPECT_EQ(mysql->Mask("echo s3cr3t and pw-s3cr3t"), "echo ****** and ******");
}

TEST(HasContextExpiredTest, OnlyAPassedDeadlineCounts) {
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled but without a deadline, which must not count as expired.
  cancelled->Cancel();
  EXPECT_FALSE(HasContextExpired(cancelled));
  EXPECT_FALSE(HasContextExpired(base::Context::Background()));
  EXPECT_FALSE(HasContextExpired(base::Context::WithTimeout(base::Context::Background(), 1h)));
  // A deadline one second in the past is expired at once, so the test need not sleep.
  auto passed = base::Context::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(HasContextExpired(passed));
}

}  // namespace
}  // namespace merrow::utils
