/*
 * Exercises the executors against the real system: small shell scripts in a temporary directory
 * play the commands, real files and links play the host's, and a captured log shows what was
 * reported. The command tests check output, error text, retries, time limits and masking. The file
 * tests then check contents, mode and owner after an edit. Two tests call RunProcess directly for
 * outcomes that hinge on timing or signal handling. The last part covers the recording executor
 * under concurrent use and how GetExecutor chooses between the two kinds. Several file tests
 * change owners and expect uid 0 on what they create, so they have to run as root.
 */
#include "utils/executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "configuration/configuration.h"
#include "utils/testing/files.h"

namespace merrow::utils {
namespace {

using namespace std::chrono_literals;
using testing::ListDir;
using testing::LstatOf;
using testing::PathPrepend;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// The messages of captured lines of one level ("<time>\t<LEVEL>\t<caller>\t<message>").
std::vector<std::string> Messages(const base::LogCapture& cap, base::LogLevel level) {
  // The level is matched together with its surrounding tabs, so a level name inside a message does
  // not count. The search for the next tab starts after the tag and skips the caller, and the rest
  // of the line is the message. Lines of another level, or without a caller field, are left out.
  std::vector<std::string> out;
  const std::string tag = "\t" + std::string(base::LevelName(level)) + "\t";
  for (const std::string& line : cap.Lines()) {
    size_t p = line.find(tag);
    if (p == std::string::npos) continue;
    size_t msg = line.find('\t', p + tag.size());
    if (msg != std::string::npos) out.push_back(line.substr(msg + 1));
  }
  return out;
}

// Compares the whole message, not a part of it, so the expected text must include the trailing
// line break that captured program output brings along.
bool HasMessage(const base::LogCapture& cap, base::LogLevel level, const std::string& message) {
  for (const auto& m : Messages(cap, level)) {
    if (m == message) return true;
  }
  return false;
}

// Counts line breaks. The test scripts append one line per start to a counter file, so the result
// is the number of times the program really ran.
size_t CountLines(const std::string& path) {
  std::string s = ReadFile(path);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Signal 0 delivers nothing and only probes whether the process exists. A killed process still
// exists until its parent or init has collected it, hence the polling: 200 tries 10 ms apart,
// about 2 seconds. Only ESRCH counts as gone; any other failure of kill keeps the loop going.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The order of the fields matters, because members are initialised in the order they are declared:
// dir_ must exist before MakeBin creates a directory in it, bin_ before path_ uses it, and cap_
// before exec_ takes its logger.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : bin_(MakeBin(dir_)), path_(bin_) {}

  static std::string MakeBin(const TempDir& d) {
    std::string b = d / "bin";
    ::mkdir(b.c_str(), 0755);
    return b;
  }

  SystemCommand Command(std::vector<SystemCommandOptionsFunc> options) {
    auto cmd = CreateSystemCommand(options);
    EXPECT_TRUE(cmd.ok());
    return *cmd;
  }

  TempDir dir_;
  std::string bin_;
  PathPrepend path_;
  base::LogCapture cap_;
  SystemExecutor exec_{cap_.logger()};
};

TEST_F(ExecuteTest, CombinedOutputKeepsTheOrderOfWriting) {
  // The script alternates between the two streams. Capturing them separately and joining them
  // later would give out1, out2, err1, err2, so the exact string below holds only if both are
  // collected in the order of writing.
  WriteScript(bin_, "order", "echo out1\necho err1 >&2\necho out2\necho err2 >&2\n");
  CommandOutput res = exec_.Execute(Command({WithExecutable("order")}), true);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res.output, "out1\nerr1\nout2\nerr2\n");
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Debug, "Executing shell command: " + bin_ + "/order"));
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Debug, "Combined stderr/stdout: out1\nerr1\nout2\nerr2\n"));
}

TEST_F(ExecuteTest, ArgumentsReachTheProgramUnexpanded) {
  // The brackets make the borders of each argument visible: "a b" must arrive as one argument and
  // the empty string as an argument of its own, printed as []. If a shell had interpreted the
  // arguments, $HOME, * and the backquotes would have been replaced.
  WriteScript(bin_, "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  CommandOutput res = exec_.Execute(
      Command({WithExecutable("args"), WithArguments("$HOME; echo hi", "*", "a b", "`id`", "")}), false);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res.output, "[$HOME; echo hi]\n[*]\n[a b]\n[`id`]\n[]\n");
}

TEST_F(ExecuteTest, SeparateOutputsAndTheirLogging) {
  // The first argument is the exit status, 0 when there is none. The same script thus gives a
  // success without arguments and a failure with "4", writing the same text to both streams each
  // time.
  WriteScript(bin_, "both", "echo to-stdout\necho to-stderr >&2\nexit ${1:-0}\n");
  struct Case {
    OutputOption option;
    bool stdout_logged, stderr_logged, failure_logged;
    std::string reason;  // of the line "encountered error while executing command ..."
  };
  // The log line names the command as it was given ("both 4"), while the error text inside it
  // carries the resolved path. With LogNoOutput the reason shrinks to the bare exit status,
  // because the full error text would bring standard error into the log.
  const std::string with_output = "failed exec command " + bin_ + "/both 4; output: to-stderr\n; exit error: exit status 4";
  for (const Case& c : {Case{OutputOption::LogAllOutput, true, true, true, with_output},
                        Case{OutputOption::LogStderrOnly, false, true, true, with_output},
                        Case{OutputOption::LogNoOutput, false, false, false, "exit status 4"}}) {
    SCOPED_TRACE(ToString(c.option));
    base::LogCapture cap;
    SystemExecutor exec(cap.logger());
    CommandOutput ok = exec.Execute(Command({WithExecutable("both"), WithOutputOption(c.option)}), false);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.output, "to-stdout\n");  // success: standard output
    CommandOutput bad = exec.Execute(
        Command({WithExecutable("both"), WithArguments("4"), WithOutputOption(c.option)}), false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.output, "to-stderr\n");  // failure: standard error
    // The returned error is the same for all three options: the output option governs what is
    // logged, not what the caller gets back.
    EXPECT_EQ(bad.error().Text(),
              "failed exec command " + bin_ + "/both 4; output: to-stderr\n; exit error: exit status 4");
    EXPECT_EQ(ExitStatusOf(bad.error()), 4);
    EXPECT_EQ(HasMessage(cap, base::LogLevel::Debug, "stdout: to-stdout\n"), c.stdout_logged);
    EXPECT_EQ(HasMessage(cap, base::LogLevel::Error, "stderr: to-stderr\n"), c.stderr_logged);
    EXPECT_EQ(HasMessage(cap, base::LogLevel::Error, "Received execution error: exit status 4"), c.failure_logged);
    EXPECT_EQ(HasMessage(cap, base::LogLevel::Error, "Exit status of execution error: 4"), c.failure_logged);
    EXPECT_TRUE(HasMessage(cap, base::LogLevel::Error,
                           "encountered error while executing command both 4; reason: " + c.reason));
    // Matters for LogNoOutput alone; for the other two options the second operand is false and the
    // check passes whatever was logged.
    EXPECT_FALSE(cap.Contains("to-stderr") && c.option == OutputOption::LogNoOutput);
  }
}

// The retry number counts runs in all, not extra runs after the first. The script appends to a
// counter file on every start, and the callback counts the failures it is told about.
TEST_F(ExecuteTest, RetriesMeanRunsInAll) {
  const std::string counter = dir_ / "runs";
  WriteScript(bin_, "fail", "echo run >> " + counter + "\necho failing >&2\nexit 3\n");
  struct Case {
    int retries;  // -1: not set
    size_t runs;
    std::vector<std::string> debug;  // expected debug lines about retrying
    std::string last;               // expected last line of the retry logic
  };
  // With 3, runs one and two each log a retry line (1/3, 2/3), and the third failure logs
  // "Exhausted maximum retries 3/3". The values 1 and 0 both give a single run, and so does
  // leaving the option out; these differ only in the closing log line.
  const std::vector<Case> cases = {
      {3, 3, {"Encountered error retry 1/3", "Encountered error retry 2/3"}, "Exhausted maximum retries 3/3"},
      {1, 1, {}, "Exhausted maximum retries 1/1"},
      {0, 1, {}, "Exhausted maximum retries 1/0"},
      {-1, 1, {}, "Encountered error while executing system command and no retries is set, returning error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    ::unlink(counter.c_str());
    base::LogCapture cap;
    SystemExecutor exec(cap.logger());
    int callbacks = 0;
    // The callback itself fails on purpose. Its error is logged but neither stops the retries nor
    // replaces the command's error, so with 3 retries it is still called three times, once per
    // failed run, the last one included.
    std::vector<SystemCommandOptionsFunc> opts = {WithExecutable("fail"),
                                                  WithOnCommandErrorFunc([&](const base::ContextPtr& ctx) {
                                                    EXPECT_NE(ctx, nullptr);
                                                    ++callbacks;
                                                    return base::Status(base::Error("cleanup failed"));
                                                  })};
    // A negative number leaves the option out altogether, which takes a different path from
    // setting it to 0, as the last expected log line shows.
    if (c.retries >= 0) opts.push_back(WithMaxRetries(static_cast<int8_t>(c.retries)));
    CommandOutput res = exec.Execute(Command(opts), false);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(CountLines(counter), c.runs);
    EXPECT_EQ(callbacks, static_cast<int>(c.runs));
    std::vector<std::string> retry_lines;
    for (const auto& m : Messages(cap, base::LogLevel::Debug)) {
      if (m.rfind("Encountered error retry", 0) == 0) retry_lines.push_back(m);
    }
    EXPECT_EQ(retry_lines, c.debug);
    auto all = cap.Lines();
    ASSERT_FALSE(all.empty());
    // Looks at the very last captured line, so the test also fails if something is logged after
    // the retry logic has given up.
    EXPECT_NE(all.back().find(c.last), std::string::npos) << all.back();
    EXPECT_TRUE(HasMessage(cap, base::LogLevel::Error, "Error while executing post-error function; reason: cleanup failed"));
    EXPECT_TRUE(HasMessage(cap, base::LogLevel::Error,
                           "encountered error while executing command fail; reason: failed exec command " + bin_ +
                               "/fail; output: failing\n; exit error: exit status 3"));
  }
}

TEST_F(ExecuteTest, FirstErrorAndFirstNonEmptyOutputAreReturned) {
  const std::string marker = dir_ / "marker";
  // The marker file makes the two runs differ. Run one creates it and exits 1 without output; run
  // two finds it, prints "second" and exits 2. The result mixes both: the error is that of run one
  // (exit status 1, empty output), the output is that of run two, the first that was not empty.
  WriteScript(bin_, "flaky", "if [ -e " + marker + " ]; then echo second; exit 2; fi\ntouch " + marker + "\nexit 1\n");
  CommandOutput res = exec_.Execute(Command({WithExecutable("flaky"), WithMaxRetries(2)}), true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.output, "second\n");
  EXPECT_EQ(res.error().Text(), "failed exec command " + bin_ + "/flaky; output: ; exit error: exit status 1");
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Debug, "No onCommandError function defined"));

  // A later success returns only its own output.
  ::unlink(marker.c_str());
  // Here the failed first run does print something. Once a later run succeeds, "broken" must not
  // show up in the result, neither in place of "fine" nor in front of it.
  WriteScript(bin_, "recovers", "if [ -e " + marker + " ]; then echo fine; exit 0; fi\ntouch " + marker +
                                    "\necho broken\nexit 1\n");
  CommandOutput ok = exec_.Execute(Command({WithExecutable("recovers"), WithMaxRetries(2)}), true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "fine\n");
}

TEST_F(ExecuteTest, LimitPerRunIsWeighedAgainstTheCommandDeadline) {
  const std::string counter = dir_ / "runs";
  WriteScript(bin_, "hang", "echo run >> " + counter + "\nsleep 30\n");

  // Plenty of time left: each run is cut at the per-run limit and retried.
  auto long_ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // The per-run limit of 300 ms is far shorter than the 60 s deadline, so it decides when a run is
  // cut. The command as a whole still has time left, and the second run is started.
  CommandOutput res = exec_.Execute(Command({WithExecutable("hang"), WithContext(long_ctx),
                                             WithTimeoutPerRetry(300ms), WithMaxRetries(2)}),
                                    true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CountLines(counter), 2u);
  EXPECT_NE(res.error().Text().find("exit error: signal: killed"), std::string::npos) << res.error().Text();
  // A process ended by a signal has no exit code, so the status reads -1. That differs from a
  // program that never started, which has no status at all.
  EXPECT_EQ(ExitStatusOf(res.error()), -1);
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Error, "Exit status of execution error: -1"));
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Error, "Exhausted maximum retries 2/2"));

  // The command's deadline comes first: one run, no retry once it has passed.
  ::unlink(counter.c_str());
  auto short_ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  // The limits are now the other way round: the command's deadline of 300 ms ends the first run
  // long before its 60 s limit. The four runs still allowed are dropped, since a new one would
  // start with its time already used up.
  res = exec_.Execute(Command({WithExecutable("hang"), WithContext(short_ctx), WithTimeoutPerRetry(60s),
                               WithMaxRetries(5)}),
                      true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CountLines(counter), 1u);
  bool timed_out = false;
  for (const auto& m : Messages(cap_, base::LogLevel::Error)) {
    timed_out = timed_out || m.rfind("Encountered error while executing system command and context has timed out. Error: ", 0) == 0;
  }
  EXPECT_TRUE(timed_out);
}

TEST_F(ExecuteTest, TheWholeProcessGroupIsKilledAtTheLimit) {
  // A wrapper whose child inherits the output pipe: killing only the wrapper
  // would leave the pipe open and the run hanging. The limit leaves a loaded
  // machine time to start the scripts; they would run for 30 s.
  const std::string pidfile = dir_ / "child.pid";
  // The wrapper stores the process id of its background child and then waits, so both are alive
  // when the limit strikes. "started" is written before that and must survive in the output of the
  // killed run.
  WriteScript(bin_, "wrapper", "sleep 30 &\necho $! > " + pidfile + "\necho started\nwait\n");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  CommandOutput res =
      exec_.Execute(Command({WithExecutable("wrapper"), WithContext(ctx), WithTimeoutPerRetry(2s)}), true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.output, "started\n");
  pid_t child = std::stoi(ReadFile(pidfile));
  EXPECT_TRUE(ProcessGone(child));

  // A process that left the group keeps the pipe open: the run still ends.
  const std::string escaped_pid = dir_ / "escaped.pid";
  // setsid moves the sleep into a session, and so a process group, of its own, where a kill of the
  // script's group does not reach it. The script itself exits at once with status 0, yet the run
  // is a failure, because the output pipe was still held open when the 2 s limit ran out.
  WriteScript(bin_, "escaper", "setsid sleep 30 &\necho $! > " + escaped_pid + "\necho bye\n");
  res = exec_.Execute(Command({WithExecutable("escaper"), WithTimeoutPerRetry(2s)}), true);
  // The leftover process is killed before the first assertion that can end the test, because
  // otherwise it would live on for the rest of its 30 seconds.
  pid_t escaped = std::stoi(ReadFile(escaped_pid));
  ::kill(escaped, SIGKILL);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.output, "bye\n");
  EXPECT_NE(res.error().Text().find("context deadline exceeded"), std::string::npos) << res.error().Text();
}

TEST_F(ExecuteTest, SecretsAreMaskedInEveryLogLineAndErrorText) {
  const std::string secret = "Pa55-w0rd!";
  // A failing client that echoes the statement it was given, on both outputs.
  WriteScript(bin_, "mysqlfake", "echo \"ERROR 1064 near '$2'\" >&2\necho \"stdout $2\"\nexit 1\n");
  const std::string statement = "CREATE USER 'bench'@'%' IDENTIFIED BY '" + secret + "'";
  for (bool combine : {false, true}) {
    SCOPED_TRACE(combine);
    base::LogCapture cap;
    SystemExecutor exec(cap.logger());
    // The secret can reach the log by several ways here: the command line, standard output,
    // standard error, the error text and the error of the callback. Two runs add the lines about
    // retrying to these.
    CommandOutput res = exec.Execute(
        Command({WithExecutable("mysqlfake"), WithArguments("-e", statement), WithSecretValues(secret),
                 WithMaxRetries(2), WithOnCommandErrorFunc([&](const base::ContextPtr&) {
                   return base::Status(base::Error("retrying " + statement));
                 })}),
        combine);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text().find(secret), std::string::npos) << res.error().Text();
    EXPECT_NE(res.error().Text().find("IDENTIFIED BY '******'"), std::string::npos) << res.error().Text();
    EXPECT_NE(res.output.find(secret), std::string::npos);  // the caller's data stays intact
    auto lines = cap.Lines();
    // Guards the loop below, which would pass without checking anything if the log were empty or
    // nearly so.
    ASSERT_GT(lines.size(), 8u);
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(ExecuteTest, EnvironmentAndStartFailures) {
  // Only the given variables reach the program.
  SystemCommandOptionsFunc env = [](SystemCommandOptions& o) -> base::Status {
    o.envVariables = {{"FOO", "bar"}, {"EMPTY", ""}};
    return base::Ok();
  };
  CommandOutput res = exec_.Execute(Command({WithExecutable("env"), env}), true);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_TRUE(res.output == "EMPTY=\nFOO=bar\n" || res.output == "FOO=bar\nEMPTY=\n") << res.output;

  // A bare name is looked up first, and the failed lookup leaves the name unresolved in the error
  // text. No process was started, so there is no exit status to report, not even -1.
  res = exec_.Execute(Command({WithExecutable("no-such-program-here"), WithArguments("x")}), false);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(),
            "failed exec command no-such-program-here x; output: ; exit error: exec: \"no-such-program-here\": "
            "executable file not found in $PATH");
  EXPECT_FALSE(ExitStatusOf(res.error()).has_value());

  // A name with a slash is used as a path without any lookup, so the failure comes from starting
  // the program and reads differently.
  res = exec_.Execute(Command({WithExecutable(dir_ / "missing/prog")}), false);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Text().find("fork/exec " + dir_ / "missing/prog" + ": no such file or directory"),
            std::string::npos)
      << res.error().Text();

  // Building a command without an executable succeeds; it is Execute that refuses it, with a plain
  // message instead of the usual "failed exec command" text.
  res = exec_.Execute(Command({WithArguments("x")}), true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "command executable cannot be empty");
}

TEST_F(ExecuteTest, OnlyTheStandardDescriptorsReachTheProgram) {
  // A descriptor opened without close-on-exec, as some libraries do.
  const std::string held = dir_ / "agent.lock";
  WriteFile(held, "");
  const int fd = ::open(held.c_str(), O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the program does receive; the check below means
  // something only for a higher number.
  ASSERT_GE(fd, 3);
  // The shell looks for the given number among its own open descriptors under /proc. If the
  // descriptor had been inherited, the path of agent.lock would be printed instead of "none".
  WriteScript(bin_, "fds", "readlink /proc/$$/fd/$1 || echo none\n");
  CommandOutput res = exec_.Execute(Command({WithExecutable("fds"), WithArguments(std::to_string(fd))}), false);
  ::close(fd);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res.output, "none\n");
}

TEST(RunProcessTest, AContextEndingAroundACleanExitIsNeverAnExitStatus) {
  // The context ends at about the moment the program exits: the run either
  // succeeds or fails with the context or the kill, never with "exit status 0".
  std::map<std::string, int> seen;
  for (int i = 0; i < 400; ++i) {
    // The timeouts sweep from 200 to 2150 microseconds in 40 steps of 50, and 400 rounds repeat
    // each step ten times. That spreads the end of the context over the moments before, during and
    // after the short life of the program.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::microseconds(200 + (i % 40) * 50));
    ProcessRun run = RunProcess("/bin/true", {}, nullptr, true, ctx);
    const std::string what = run.failure ? run.failure->Text() : "ok";
    // The outcomes are tallied, not expected in fixed numbers, since how often each occurs depends
    // on the machine. The loop at the end accepts three texts and reports others with their count.
    ++seen[what];
    if (run.failure && ExitStatusOf(*run.failure) == 0) ADD_FAILURE() << what;
  }
  for (const auto& [what, n] : seen) {
    EXPECT_TRUE(what == "ok" || what == "signal: killed" || what == "context deadline exceeded") << what << " x" << n;
  }
}

TEST(RunProcessTest, AnExitThatCannotBeCollectedIsNoSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself, so waitpid fails:
  // the run's outcome is unknown and must not read as a clean exit.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  // The old signal handling is put back right after the run and before the assertions: a failed
  // ASSERT leaves the test at once, and later tests in the same process could then not collect
  // their children either.
  ProcessRun run = RunProcess("/bin/sh", {"-c", "exit 3"}, nullptr, true, nullptr);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(run.failure->Text(), "wait: no child processes");
  // The status may be absent or hold some other value; what it must not be is 0, since the shell
  // really exited with 3.
  EXPECT_NE(run.exit_status, std::optional<int>(0));
}

// ---- File edits -------------------------------------------------------------

class FileEditTest : public ::testing::Test {
 protected:
  TempDir dir_;
  base::LogCapture cap_;
  SystemExecutor exec_{cap_.logger()};
};

TEST_F(FileEditTest, SedReplacesEveryMatchAndKeepsModeAndOwner) {
  const std::string env = dir_ / "mgmd_env";
  WriteFile(env, "SERVICE_NAME=old\nINITIAL_START=false\nMGM_CONN_STRING=a:1\n", 0640);
  // An owner other than the creator's and a mode of 0640 make a loss visible: a replacement file
  // created with defaults would belong to root.
  ASSERT_EQ(::chown(env.c_str(), 123, 456), 0);
  const ino_t before = LstatOf(env).st_ino;
  ASSERT_TRUE(exec_.Sed(env, "INITIAL_START=true", base::Regex::MustCompile("INITIAL_START=.*")).ok());
  // Replaced by rename, never truncated in place. Only the first edit is
  // compared: later temporary files may reuse the freed inode number.
  EXPECT_NE(LstatOf(env).st_ino, before);
  // Submatches can be named by group. "SERVICE_NAME=old" gives key = SERVICE_NAME and v = old, so
  // the line becomes "SERVICE_NAME=new-old". The next edit does the same with numbered groups.
  ASSERT_TRUE(exec_.Sed(env, "${key}=new-$v", base::Regex::MustCompile("(?P<key>SERVICE_NAME)=(?P<v>\\w+)")).ok());
  EXPECT_EQ(ReadFile(env), "SERVICE_NAME=new-old\nINITIAL_START=true\nMGM_CONN_STRING=a:1\n");
  ASSERT_TRUE(exec_.Sed(env, "$1=[$2]", base::Regex::MustCompile("(MGM_CONN_STRING)=(.*)")).ok());
  EXPECT_EQ(ReadFile(env), "SERVICE_NAME=new-old\nINITIAL_START=true\nMGM_CONN_STRING=[a:1]\n");
  auto st = LstatOf(env);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 456u);
  // The file is alone in its directory again, so the three edits left no temporary file behind.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"mgmd_env"});

  // Through a symbolic link: the link stays and the file it names changes.
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("mgmd_env", link.c_str()), 0);
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // mgmd_env unchanged, so the link has to be resolved before the rewrite.
  ASSERT_TRUE(exec_.Sed(link, "SERVICE_NAME=linked", base::Regex::MustCompile("SERVICE_NAME=.*")).ok());
  EXPECT_TRUE(S_ISLNK(LstatOf(link).st_mode));
  EXPECT_EQ(ReadFile(env), "SERVICE_NAME=linked\nINITIAL_START=true\nMGM_CONN_STRING=[a:1]\n");

  auto missing = exec_.Sed(dir_ / "nope", "x", base::Regex::MustCompile("y"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "stat " + dir_ / "nope" + ": no such file or directory");
}

TEST_F(FileEditTest, SeekAndSedEditsEveryFileOfTheTree) {
  ASSERT_EQ(::mkdir((dir_ / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "a/b").c_str(), 0755), 0);
  WriteFile(dir_ / "a/one.cnf", "port=1\n");
  // This file lies one level deeper, has two matches and a mode of its own, so one call shows the
  // descent, the replacement of repeated matches and the mode being kept per file.
  WriteFile(dir_ / "a/b/two.cnf", "port=2\nport=3\n", 0600);
  ASSERT_TRUE(exec_.SeekAndSed(dir_ / "a", "port=9", base::Regex::MustCompile("port=\\d")).ok());
  EXPECT_EQ(ReadFile(dir_ / "a/one.cnf"), "port=9\n");
  EXPECT_EQ(ReadFile(dir_ / "a/b/two.cnf"), "port=9\nport=9\n");
  EXPECT_EQ(LstatOf(dir_ / "a/b/two.cnf").st_mode & 07777, 0600u);
  EXPECT_FALSE(exec_.SeekAndSed(dir_ / "none", "x", base::Regex::MustCompile("y")).ok());
}

TEST_F(FileEditTest, InsertStringAfterFirstMatch) {
  const std::string cnf = dir_ / "my.cnf";
  WriteFile(cnf, "[mysqld]\nport=1\n[mysqld]\n", 0604);
  // The text goes in directly behind the match, with nothing added. Its leading line break is what
  // puts "ndbcluster" on a line of its own, and the break that already followed "[mysqld]" then
  // ends that line.
  ASSERT_TRUE(exec_.InsertStringAfterRegInFile(cnf, "\nndbcluster", base::Regex::MustCompile("\\[mysqld\\]")).ok());
  EXPECT_EQ(ReadFile(cnf), "[mysqld]\nndbcluster\nport=1\n[mysqld]\n");
  EXPECT_EQ(LstatOf(cnf).st_mode & 07777, 0604u);
  EXPECT_TRUE(HasMessage(cap_, base::LogLevel::Warn,
                         "multiple matches for \\[mysqld\\] in file " + cnf + "; taking first one"));

  // Several matches bring only a warning, but no match at all is an error, and the file keeps its
  // contents.
  auto none = exec_.InsertStringAfterRegInFile(cnf, "x", base::Regex::MustCompile("\\[client\\]"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no matches for \\[client\\] in file " + cnf);
  EXPECT_EQ(ReadFile(cnf), "[mysqld]\nndbcluster\nport=1\n[mysqld]\n");
}

TEST_F(FileEditTest, MkdirAllOwnsOnlyTheLastDirectory) {
  const std::string deep = dir_ / "x/y/z";
  // None of x, x/y and x/y/z exists yet. All three are created, but only z gets 27:28; the parents
  // stay with the user running the test.
  ASSERT_TRUE(exec_.MkdirAll(deep, 27, 28, 0750).ok());
  EXPECT_EQ(LstatOf(deep).st_uid, 27u);
  EXPECT_EQ(LstatOf(deep).st_gid, 28u);
  EXPECT_EQ(LstatOf(dir_ / "x/y").st_uid, 0u);
  EXPECT_TRUE(S_ISDIR(LstatOf(dir_ / "x/y").st_mode));

  // The call on an existing directory asks for another owner, 5:5. It fails, and the uid is still
  // 27 afterwards, so a refused call does not change the owner on its way.
  auto again = exec_.MkdirAll(deep, 5, 5, 0750);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(again.error().Text(), "mkdir " + deep + ": file exists");
  EXPECT_EQ(LstatOf(deep).st_uid, 27u);

  // One -1 is enough to skip the change of owner as a whole: the gid of 9 is not applied either,
  // and the group stays 0.
  ASSERT_TRUE(exec_.MkdirAll(dir_ / "unowned", -1, 9, 0755).ok());
  EXPECT_EQ(LstatOf(dir_ / "unowned").st_gid, 0u);
}

TEST_F(FileEditTest, OwnersAndTheRecursiveChangeOfOwner) {
  // A tree as unpacked from a downloaded archive, with links pointing out of it.
  const std::string outside = dir_ / "outside";
  WriteFile(outside, "system file");
  ASSERT_EQ(::mkdir((dir_ / "outdir").c_str(), 0755), 0);
  WriteFile(dir_ / "outdir/inner", "x");
  const std::string root = dir_ / "mysql-8";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
  WriteFile(root + "/bin/mysqld", "elf");
  // Both links lead out of the tree, one to a file and one to a directory. Following the first
  // would change a foreign file; descending into the second would also reach outdir/inner.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/evil-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "outdir").c_str(), (root + "/evil-dir").c_str()), 0);

  ASSERT_TRUE(exec_.ChownRecursive(root, 27, 27).ok());
  // LstatOf reads the entry itself, so for the two links this checks the owner of the link and not
  // that of its target.
  for (const std::string& p : {root, root + "/bin", root + "/bin/mysqld", root + "/evil-file", root + "/evil-dir"}) {
    EXPECT_EQ(LstatOf(p).st_uid, 27u) << p;
    EXPECT_EQ(LstatOf(p).st_gid, 27u) << p;
  }
  EXPECT_EQ(LstatOf(outside).st_uid, 0u);
  EXPECT_EQ(LstatOf(dir_ / "outdir").st_uid, 0u);
  EXPECT_EQ(LstatOf(dir_ / "outdir/inner").st_uid, 0u);

  // GetOwner follows links.
  auto owner = exec_.GetOwner(root + "/evil-file");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->uid, 0);
  owner = exec_.GetOwner(root + "/bin/mysqld");
  EXPECT_EQ(owner->uid, 27);
  EXPECT_FALSE(exec_.GetOwner(dir_ / "none").ok());
  EXPECT_FALSE(exec_.ChownRecursive(dir_ / "none", 1, 1).ok());
}

TEST(ReplaceTest, ReplaceContentReadsEverything) {
  SystemExecutor exec(base::Logger::NewNop());
  std::istringstream in("a=1\nb=2\n");
  auto out = exec.ReplaceContent(in, base::Regex::MustCompile("(\\w)=(\\d)"), "$2=$1");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "1=a\n2=b\n");
  // A doubled dollar sign in the replacement stands for one literal dollar, so each x in "axbx"
  // becomes "$".
  EXPECT_EQ(exec.Replace(base::Regex::MustCompile("x"), "axbx", "$$"), "a$b$");
}

// ---- The recording executor --------------------------------------------------

TEST(EmptySystemExecutorTest, RecordsFromManyThreads) {
  EmptySystemExecutor exec;
  EXPECT_EQ(EmptySystemExecutor::kDetachedOutput.size(), 45u);
  // Every round records two commands, one from Execute and one from Sed, so 8 threads with 200
  // rounds each must leave 3200 entries. A lost update under concurrent calls would show as a
  // smaller number.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&exec, t] {
      for (int i = 0; i < kEach; ++i) {
        auto cmd = CreateSystemCommand(WithExecutable("systemctl"), WithArguments("start", std::to_string(t)));
        CommandOutput out = exec.Execute(*cmd, i % 2 == 0);
        EXPECT_TRUE(out.ok());
        EXPECT_EQ(out.output, "skipping this command because we are detached");
        // The path does not exist and the call still succeeds, since nothing is opened.
        EXPECT_TRUE(exec.Sed("/no/such/file", "x", base::Regex::MustCompile("y")).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto executed = exec.Executed();
  ASSERT_EQ(executed.size(), static_cast<size_t>(2 * kThreads * kEach));
  // The order of entries between threads is not fixed, so the entries are counted by the thread
  // number that each systemctl command carries as its second argument.
  std::map<std::string, int> per_thread;
  int seds = 0;
  for (const auto& c : executed) {
    if (c.GetExecutable().value() == "a_sed") {
      ++seds;
      EXPECT_EQ(c.GetArguments(), (std::vector<std::string>{"x", "y"}));
    } else {
      ++per_thread[c.GetArguments()[1]];
    }
  }
  EXPECT_EQ(seds, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[std::to_string(t)], kEach);

  auto last = CreateSystemCommand(WithExecutable("ndb_mgm"), WithArguments("-e", "show"));
  exec.Execute(*last, false);
  // With the threads joined, this one is the only caller left, so the last entry is certain to be
  // the command just given.
  EXPECT_EQ(exec.Executed().back().String(), "ndb_mgm -e show");
  ASSERT_TRUE(exec.SeekAndSed("/nowhere", "r", base::Regex::MustCompile("p+")).ok());
  // The record holds the replacement and the text of the pattern, but not the path of the tree.
  EXPECT_EQ(exec.Executed().back().String(), "a_s_sed r p+");
  auto owner = exec.GetOwner("/nowhere");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->uid, 0);
  EXPECT_EQ(owner->gid, 0);
}

TEST(GetExecutorTest, FollowsTheDetachedSwitchOnEveryCall) {
  configuration::ScopedOverride config;
  config.Set(configuration::DETACHED_FROM_VIRELO, true);
  auto detached = GetExecutor(base::Logger::NewNop());
  config.Set(configuration::DETACHED_FROM_VIRELO, false);
  auto real = GetExecutor(base::Logger::NewNop());
  // Checked after the setting was switched back: an executor keeps the kind it was created with,
  // and a change affects later calls of GetExecutor only.
  EXPECT_NE(dynamic_cast<EmptySystemExecutor*>(detached.get()), nullptr);
  EXPECT_NE(dynamic_cast<SystemExecutor*>(real.get()), nullptr);
}

}  // namespace
}  // namespace merrow::utils
