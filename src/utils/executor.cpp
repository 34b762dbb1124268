/*
 * Runs commands and edits files on the host, or only pretends to. In SystemExecutor, Execute is
 * the retry loop around RunOnce, which resolves the program, runs it under a time limit, logs it
 * masked and builds the error. The editing calls read a whole file, work out the new text in
 * memory and then replace the file, keeping its mode and owner. EmptySystemExecutor touches
 * nothing: it notes commands and Sed calls in a list guarded by a mutex and reports success.
 * GetExecutor picks one of the two by the detached setting.
 */
#include "utils/executor.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <sstream>

#include "base/format.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "configuration/configuration.h"
#include "utils/fs_util.h"

namespace merrow::utils {

// A null logger becomes one that discards, so the methods use Log without a check.
SystemExecutor::SystemExecutor(base::LoggerPtr log) : Log(log ? std::move(log) : base::Logger::NewNop()) {}

// ---- Commands --------------------------------------------------------------

CommandOutput SystemExecutor::Execute(const SystemCommand& cmd, bool combineOutput) {
  // Returns the first successful run as it is. If none succeeds, the caller gets the error of the
  // first failure, not the last.
  int failed = 0;
  std::optional<base::Error> first_error;
  std::string first_output;
  for (;;) {
    CommandOutput run = RunOnce(cmd, combineOutput);
    if (run.ok()) return run;
    // Under LogNoOutput the output stays out of the log: the reason is the
    // process's own error.
    const base::Error* cause = run.error().Cause();
    const std::string reason = cmd.Mask(cmd.GetOutputOption() == OutputOption::LogNoOutput && cause != nullptr
                                            ? cause->Text()
                                            : run.error().Text());
    Log->Errorf("encountered error while executing command %s; reason: %s", cmd.String(), reason);

    // Runs before the deadline and retry checks, so the last failed run gets it too. Its own
    // failure is logged and does not change the result.
    if (const OnCommandErrorFunc& f = cmd.GetOnCommandErrorFunc()) {
      Log->Infof("Executing onCommandError function");
      base::Status st = f(cmd.GetContext());
      if (!st.ok()) Log->Errorf("Error while executing post-error function; reason: %s", cmd.Mask(st.error().Text()));
    } else {
      Log->Debugf("No onCommandError function defined");
    }

    if (!first_error) first_error = run.error();
    // Keeps the first output that is not empty, which may come from a later run than first_error.
    if (first_output.empty()) first_output = run.output;

    // Tests the command's own context, not the shorter one made for a single run, so a run ended
    // by its per-run timeout can still be retried.
    if (HasContextExpired(cmd.GetContext())) {
      Log->Errorf("Encountered error while executing system command and context has timed out. Error: %s", reason);
      return {first_output, *first_error};
    }
    // Unset retries mean a single run, as do 0 and 1, but without the "Exhausted" error line.
    if (cmd.GetRetries() == -1) {
      Log->Debugf("Encountered error while executing system command and no retries is set, returning error");
      return {first_output, *first_error};
    }
    ++failed;
    // The limit counts runs, the first included. With 3, failures one and two go round again (1 <
    // 3, 2 < 3) and the third ends the loop; with 0 or 1 the first failure does.
    if (failed < cmd.GetRetries()) {
      Log->Debugf("Encountered error retry %d/%d", failed, cmd.GetRetries());
      continue;
    }
    Log->Errorf("Exhausted maximum retries %d/%d", failed, cmd.GetRetries());
    return {first_output, *first_error};
  }
}

CommandOutput SystemExecutor::RunOnce(const SystemCommand& cmd, bool combineOutput) {
  auto executable = cmd.GetExecutable();
  if (!executable.ok()) return {"", executable.error()};

  // The limit per run applies only when it ends before the command's own deadline.
  base::ContextPtr ctx = cmd.GetContext();
  base::ContextPtr run_ctx = ctx;
  const base::Duration per_run = cmd.GetTimeoutPerRetry();
  if (per_run != base::Duration::zero()) {
    std::optional<base::Duration> left = ctx->Remaining();
    // With 5 minutes per run and 2 left, the command's context is kept. With 10 left, or with no
    // deadline at all, a child limited to 5 minutes is made.
    if (!left || per_run < *left) run_ctx = base::Context::WithTimeout(ctx, per_run);
  }
  // Cancels the derived context on every way out. When none was derived it holds null, because
  // cancelling the command's own context would also end later retries.
  base::ScopeGuard release([derived = run_ctx != ctx ? run_ctx : nullptr] {
    if (derived) derived->Cancel();
  });

  auto resolved = LookPath(*executable);
  // A failed lookup does not return here: the plain name stands in for the path, so the failure is
  // logged and reported in the same form as a failed run.
  const std::string path = resolved.ok() ? *resolved : *executable;
  std::vector<std::string> env;
  for (const auto& [k, v] : cmd.GetEnvVariables()) env.push_back(base::Sprintf("%s=%s", k, v));

  // Shows the resolved path, unlike String(), which shows the executable as it was given.
  std::string line = path;
  for (const auto& a : cmd.GetArguments()) line.append(" ").append(a);
  line = cmd.Mask(line);
  Log->Debugf("Executing shell command: %s", line);

  ProcessRun pr;
  if (!resolved.ok()) {
    pr.failure = resolved.error();
  } else {
    // An empty map is passed as null, which stands for the inherited environment, and not as an
    // empty list of variables.
    pr = RunProcess(path, cmd.GetArguments(), env.empty() ? nullptr : &env, combineOutput, run_ctx);
  }

  const OutputOption opt = cmd.GetOutputOption();
  std::string output;
  if (combineOutput) {
    if (opt != OutputOption::LogNoOutput) Log->Debugf("Combined stderr/stdout: %s", cmd.Mask(pr.out));
    output = std::move(pr.out);
  } else {
    if (opt != OutputOption::LogNoOutput && !pr.err.empty()) Log->Errorf("stderr: %s", cmd.Mask(pr.err));
    if (opt == OutputOption::LogAllOutput) Log->Debugf("stdout: %s", cmd.Mask(pr.out));
    // With separate streams the caller gets stderr from a failed run and stdout from a successful
    // one. The logging above must come first, since this moves the text away.
    output = pr.failure ? std::move(pr.err) : std::move(pr.out);
  }
  if (!pr.failure) return {std::move(output), base::Ok()};

  if (opt != OutputOption::LogNoOutput) {
    Log->Errorf("Received execution error: %s", cmd.Mask(pr.failure->Text()));
    if (pr.exit_status) Log->Errorf("Exit status of execution error: %d", *pr.exit_status);
  }
  // Only the copy inside the error is masked; the output returned beside it stays raw. %w keeps
  // the process's failure as the cause, which Execute reads to leave the output out of the log
  // under LogNoOutput.
  base::Error err = base::Errorf("failed exec command %s; output: %s; exit error: %w", line, cmd.Mask(output),
                                 *pr.failure);
  return {std::move(output), err};
}

// ---- Text replacement ------------------------------------------------------

base::Result<std::string> SystemExecutor::ReplaceContent(std::istream& input, const base::Regex& match,
                                                         const std::string& replacement) const {
  // istreambuf_iterator takes the bytes as they are; istream_iterator would skip blanks and
  // newlines.
  std::string data{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  if (input.bad()) return base::Error("read failed");
  return Replace(match, data, replacement);
}

std::string SystemExecutor::Replace(const base::Regex& match, const std::string& input,
                                    const std::string& replacement) const {
  return match.ReplaceAll(input, replacement);
}

base::Status SystemExecutor::Sed(const std::string& file, const std::string& replacementString,
                                 const base::Regex& match) {
  // Mode and owner are read before the edit, so that the replacement can be given the same ones.
  auto st = Stat(file);
  if (!st.ok()) return st.error();
  auto data = ReadWholeFile(file);
  if (!data.ok()) return data.error();
  std::istringstream in(*data);
  auto replaced = ReplaceContent(in, match, replacementString);
  if (!replaced.ok()) return replaced.error();
  // Runs without asking whether anything matched, so a file without a match is no error here,
  // unlike in InsertStringAfterRegInFile.
  return ReplaceFileAtomically(file, *replaced, st->st_mode, st->st_uid, st->st_gid);
}

// Hands everything that is not a directory to Sed. Nothing is rolled back: files edited before a
// failure stay edited.
base::Status SystemExecutor::SeekAndSed(const std::string& root, const std::string& replacementString,
                                        const base::Regex& match) {
  return Walk(root, [&](const std::string& path, const struct stat& st) -> base::Status {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return Sed(path, replacementString, match);
  });
}

base::Status SystemExecutor::InsertStringAfterRegInFile(const std::string& filepath, const std::string& insertedString,
                                                        const base::Regex& reg) {
  auto st = Stat(filepath);
  if (!st.ok()) return st.error();
  auto data = ReadWholeFile(filepath);
  if (!data.ok()) return data.error();
  // This pass only counts the matches, to tell none from several; the position comes from the RE2
  // search below.
  const size_t matches = reg.FindAllSubmatch(*data).size();
  if (matches == 0) return base::Errorf("no matches for %s in file %s", reg.pattern(), filepath);
  if (matches > 1) Log->Warnf("multiple matches for %s in file %s; taking first one", reg.pattern(), filepath);

  RE2::Options opts;
  // Keeps RE2 from logging a pattern it cannot parse; that case is reported as "no matches" below.
  opts.set_log_errors(false);
  RE2 re(reg.pattern(), opts);
  re2::StringPiece whole;
  if (!re.ok() || !re.Match(*data, 0, data->size(), RE2::UNANCHORED, &whole, 1)) {
    return base::Errorf("no matches for %s in file %s", reg.pattern(), filepath);
  }
  // whole points into *data, so the difference of the pointers is the offset of the match. For
  // "[mysqld]" at the start of a file this is 0 + 8 = 8: the text goes right after the bracket and
  // before the newline, so insertedString must bring its own line break.
  const size_t end = static_cast<size_t>(whole.data() - data->data()) + whole.size();
  std::string out = *data;
  out.insert(end, insertedString);
  return ReplaceFileAtomically(filepath, out, st->st_mode, st->st_uid, st->st_gid);
}

// ---- Files and owners ------------------------------------------------------

base::Status SystemExecutor::MkdirAll(const std::string& path, int uid, int gid, mode_t perm) {
  auto exists = Exists(path);
  if (!exists.ok()) return exists.error();
  // An existing path is an error, unlike with mkdir -p, so the mode and owner of something already
  // there are not changed.
  if (*exists) return PathError("mkdir", path, EEXIST);

  MERROW_RETURN_IF_ERROR(MkdirP(path, perm));
  // A -1 for either id skips the change of owner altogether. Otherwise only path itself is handed
  // over, not the parents created on the way.
  if (uid != -1 && gid != -1) {
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return PathError("chown", path, errno);
    }
  }
  return base::Ok();
}

base::Result<Owner> SystemExecutor::GetOwner(const std::string& path) {
  auto st = Stat(path);
  if (!st.ok()) return st.error();
  return Owner{static_cast<int>(st->st_uid), static_cast<int>(st->st_gid)};
}

// Each entry is checked just before its own change, so entries visited before a failure already
// have the new owner.
base::Status SystemExecutor::ChownRecursive(const std::string& path, int uid, int gid) {
  // lchown throughout: the trees come from downloaded archives, and a link in
  // them must never hand a file outside the tree to another owner.
  return Walk(path, [&](const std::string& p, const struct stat& st) -> base::Status {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      return base::Errorf("%s is a device node, FIFO or socket; an installation holds none", p);
    }
    if (::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return PathError("lchown", p, errno);
    }
    return base::Ok();
  });
}

// ---- The recording executor ------------------------------------------------

void EmptySystemExecutor::Record(SystemCommand cmd) {
  base::MutexLock lock(mu_);
  executed_.push_back(std::move(cmd));
}

std::vector<SystemCommand> EmptySystemExecutor::Executed() const {
  base::MutexLock lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  return executed_;
}

CommandOutput EmptySystemExecutor::Execute(const SystemCommand& cmd, bool) {
  Record(cmd);
  // Reports success with a fixed text, so callers carry on as if the program had run.
  return {std::string(kDetachedOutput), base::Ok()};
}

base::Status EmptySystemExecutor::Sed(const std::string&, const std::string& replacementString,
                                      const base::Regex& match) {
  // Noted as a command under a name of its own, so edits appear in Executed() in order with the
  // real commands. The file is left out; only the replacement and the pattern are kept.
  SystemCommandOptions o;
  o.executable = "a_sed";
  o.arguments = {replacementString, match.pattern()};
  Record(SystemCommand(std::move(o)));
  return base::Ok();
}

base::Status EmptySystemExecutor::SeekAndSed(const std::string&, const std::string& replacementString,
                                             const base::Regex& match) {
  SystemCommandOptions o;
  // A different name from the one in Sed, so that the two kinds of edit can be told apart in the
  // list.
  o.executable = "a_s_sed";
  o.arguments = {replacementString, match.pattern()};
  Record(SystemCommand(std::move(o)));
  return base::Ok();
}

// This and the calls below succeed without leaving an entry in Executed(). The owner is given as
// 0:0, which is root.
base::Result<Owner> EmptySystemExecutor::GetOwner(const std::string&) { return Owner{0, 0}; }
base::Status EmptySystemExecutor::MkdirAll(const std::string&, int, int, mode_t) { return base::Ok(); }
base::Status EmptySystemExecutor::ChownRecursive(const std::string&, int, int) { return base::Ok(); }
base::Status EmptySystemExecutor::DownloadFile(const base::ContextPtr&, const std::string&, const std::string&) {
  return base::Ok();
}
base::Status EmptySystemExecutor::InsertStringAfterRegInFile(const std::string&, const std::string&,
                                                             const base::Regex&) {
  return base::Ok();
}

SysExecutorPtr GetExecutor(base::LoggerPtr log) {
  // The logger is not used in this case, as the recording executor writes no log.
  if (configuration::IsDetached()) return std::make_shared<EmptySystemExecutor>();
  return std::make_shared<SystemExecutor>(std::move(log));
}

HostExecutors ChooseExecutors(const base::LoggerPtr& log) {
  // The first executor is a real one even when detached; only the second follows the setting.
  // Otherwise they are two separate objects that share one logger.
  return HostExecutors{std::make_shared<SystemExecutor>(log), GetExecutor(log)};
}

}  // namespace merrow::utils
