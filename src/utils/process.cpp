#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/fs.h"
#include "utils/os_error.h"

extern char** environ;

namespace merrow::utils {

namespace {

// How long output is still collected after the group was killed.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);

using Fd = base::UniqueFd;

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// "exit status N" or "signal: NAME"; exit status -1 for a signal.
std::pair<base::Error, int> StatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return {base::Error::WithKind(base::Sprintf("exit status %d", code), ExitError{code}), code};
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::string text = "signal: " + base::SignalName(sig);
  if (WIFSIGNALED(status) && WCOREDUMP(status)) text += " (core dumped)";
  return {base::Error::WithKind(std::move(text), ExitError{-1}), -1};
}

// Reads what is there; returns false at end of file or on a read failure.
bool ReadSome(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// The output pipes of a run, read as they become readable; a pipe is closed
// at its end of file (or a read failure).
struct OutputPipes {
  Fd out;
  Fd err;  // invalid when the outputs are combined
  int out_i = -1;
  int err_i = -1;

  bool open() const { return out.valid() || err.valid(); }
  // Adds the open pipes to `fds` at `n`.
  void Watch(pollfd* fds, int& n) {
    out_i = err_i = -1;
    if (out.valid()) {
      out_i = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      err_i = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
  }
  // Reads the pipes that poll found ready.
  void Read(const pollfd* fds, ProcessRun& run) {
    if (out_i >= 0 && fds[out_i].revents != 0 && !ReadSome(out.get(), run.out)) out.Reset();
    if (err_i >= 0 && fds[err_i].revents != 0 && !ReadSome(err.get(), run.err)) err.Reset();
  }
};

// The child being waited for.
struct Child {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  // Set when waitpid failed (for instance because someone else reaped the
  // child): the exit status is then unknown, and the run is no success.
  int wait_errno = 0;

  void TryReap(int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        reaped = true;
        wait_errno = errno;
      }
      return;
    }
  }

  // The run's end as its outcome: nothing on a clean exit, else the failure.
  void Report(ProcessRun& run) const {
    if (wait_errno != 0) {
      run.exit_status = -1;
      run.failure = SyscallError("wait", wait_errno);
      return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      run.exit_status = 0;
      return;
    }
    auto [err, code] = StatusError(status);
    run.exit_status = code;
    run.failure = err;
  }
};

// Starts `path` in a process group of its own, its output going to the write
// ends of new pipes whose read ends are put into `pipes`. Fails with the
// start failure.
base::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>* env, bool combine, OutputPipes& pipes) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return SyscallError("pipe", errno);
  pipes.out.Reset(out_pipe[0]);
  Fd out_w(out_pipe[1]);
  Fd err_w;
  if (!combine) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return SyscallError("pipe", errno);
    pipes.err.Reset(err_pipe[0]);
    err_w.Reset(err_pipe[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, combine ? out_w.get() : err_w.get(), 2);
  // Only the three standard descriptors reach the program: a descriptor that
  // some library opened without close-on-exec must not live on in a daemon
  // the program starts.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PathError("fork/exec", path, rc);
  return pid;
}

// After the context ended the run: kills the group, reaps the child and
// collects what was written before the kill, for at most kDrainGrace (a
// process outside the group that still holds a pipe does not keep us here).
void EndByContext(Child& child, OutputPipes& pipes, const base::ContextPtr& ctx, ProcessRun& run) {
  const bool exited_before = child.reaped;
  ::kill(-child.pid, SIGKILL);
  if (!child.reaped) child.TryReap(0);
  auto until = std::chrono::steady_clock::now() + kDrainGrace;
  while (pipes.open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    int n = 0;
    pipes.Watch(fds, n);
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (pr < 0 && errno != EINTR) break;
    pipes.Read(fds, run);
  }
  child.Report(run);
  // When the program itself had ended, what the context stopped was the wait
  // for its output pipe, held open by a process it left behind. A clean exit
  // that the loop had not seen yet is no failure of the program either.
  const bool clean_exit = !run.failure.has_value();
  if ((exited_before && child.wait_errno == 0) || clean_exit) {
    run.failure = ctx->Err().value_or(base::Error(base::kDeadlineExceeded));
  }
}

}  // namespace

std::optional<int> ExitStatusOf(const base::Error& e) {
  if (const ExitError* x = e.As<ExitError>()) return x->exit_status;
  return std::nullopt;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // never the current directory
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Error(base::Sprintf("exec: %q: executable file not found in $PATH", name));
}

ProcessRun RunProcess(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>* env, bool combine, const base::ContextPtr& ctx_in) {
  ProcessRun run;
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  if (auto e = ctx->Err()) {
    run.failure = *e;
    return run;
  }
  OutputPipes pipes;
  base::Result<pid_t> pid = Spawn(path, args, env, combine, pipes);
  if (!pid.ok()) {
    run.failure = pid.error();
    return run;
  }
  Child child{*pid};

  // The context's end wakes the loop through an eventfd. The fd is shared with
  // the callback, which may still be running on another thread when we leave.
  auto wake = std::shared_ptr<int>(new int(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  uint64_t hook = ctx->OnDone([wake] {
    if (*wake >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(*wake, &one, sizeof one);
      (void)n;
    }
  });
  Fd pidfd(PidfdOpen(child.pid));

  bool ended_by_context = false;
  while (!(child.reaped && !pipes.open())) {
    pollfd fds[4];
    int n = 0;
    int wake_i = -1, pid_i = -1;
    if (*wake >= 0) {
      wake_i = n;
      fds[n++] = {*wake, POLLIN, 0};
    }
    if (!child.reaped && pidfd.valid()) {
      pid_i = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    pipes.Watch(fds, n);
    // Without a pidfd (or an eventfd) the loop polls the child now and then.
    int timeout = ((!child.reaped && !pidfd.valid()) || *wake < 0) ? 20 : -1;
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;
    if ((wake_i >= 0 && (fds[wake_i].revents & POLLIN)) || (*wake < 0 && ctx->Done())) {
      ended_by_context = true;
      break;
    }
    if (!child.reaped && (pid_i < 0 || fds[pid_i].revents != 0)) child.TryReap(WNOHANG);
    pipes.Read(fds, run);
  }
  ctx->RemoveOnDone(hook);

  if (ended_by_context) {
    EndByContext(child, pipes, ctx, run);
    return run;
  }
  if (!child.reaped) child.TryReap(0);
  child.Report(run);
  return run;
}

}  // namespace merrow::utils
