#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "utils/process.h"

namespace merrow::e2e {
namespace {

// Interface names hold at most 15 characters: "mrwe" + pid (up to 7 digits)
// + "v" + one digit for a host's end of its veth pair.
constexpr const char* kLinkPrefix = "mrwe";
constexpr const char* kNamespacePrefix = "merrow-e2e-";
constexpr int kMaxHosts = 9;

struct IpRun {
  bool ok = false;
  std::string out;  // combined output
};

IpRun Ip(const std::vector<std::string>& args) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  utils::ProcessRun r = utils::RunProcess("/usr/sbin/ip", args, nullptr, true, ctx);
  if (r.failure && r.out.empty()) r.out = r.failure->Text();
  return {!r.failure.has_value(), r.out};
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s = "ip";
  for (const auto& a : args) s += " " + a;
  return s;
}

base::Status MustIp(const std::vector<std::string>& args) {
  IpRun r = Ip(args);
  if (!r.ok) return base::Error(Joined(args) + ": " + r.out);
  return base::Ok();
}

void TryIp(const std::vector<std::string>& args) {
  IpRun r = Ip(args);
  if (!r.ok) std::cerr << "e2e cleanup: " << Joined(args) << ": " << r.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Kills every process in namespace `ns` and deletes it.
void DeleteNamespace(const std::string& ns) {
  IpRun pids = Ip({"netns", "pids", ns});
  if (pids.ok) {
    for (const auto& p : Lines(pids.out)) {
      pid_t pid = static_cast<pid_t>(std::atol(p.c_str()));
      if (pid > 1) kill(pid, SIGKILL);
    }
  }
  TryIp({"netns", "del", ns});
}

// Gone, or a zombie that nobody has reaped yet.
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = base::ReadWholeFile(base::Sprintf("/proc/%d/stat", pid));
  if (!stat.ok()) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// The pid in a name "<prefix><pid>..." or 0.
pid_t PidIn(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t i = prefix.size(), j = i;
  while (j < name.size() && isdigit(static_cast<unsigned char>(name[j]))) ++j;
  if (j == i) return 0;
  return static_cast<pid_t>(std::atol(name.substr(i, j - i).c_str()));
}

}  // namespace

std::string CannotMakeNetworks() {
  if (geteuid() != 0) {
    return "the end-to-end tests need root: each agent runs in a network namespace of its own, joined to a "
           "bridge that the test makes and removes";
  }
  if (access("/usr/sbin/ip", X_OK) != 0) return "the end-to-end tests need the ip program (iproute2)";
  std::string probe = base::Sprintf("%s%dp", kLinkPrefix, getpid());
  IpRun r = Ip({"link", "add", "name", probe, "type", "bridge"});
  if (!r.ok) return "this root may not make a bridge (no CAP_NET_ADMIN?): " + r.out;
  TryIp({"link", "del", probe});
  std::string probe_ns = base::Sprintf("%s%d-probe", kNamespacePrefix, getpid());
  r = Ip({"netns", "add", probe_ns});
  if (!r.ok) return "this root may not make a network namespace (no CAP_SYS_ADMIN?): " + r.out;
  TryIp({"netns", "del", probe_ns});
  return "";
}

void RemoveStale() {
  IpRun ns = Ip({"netns", "list"});
  if (ns.ok) {
    for (const auto& line : Lines(ns.out)) {
      std::string name = line.substr(0, line.find(' '));
      pid_t owner = PidIn(name, kNamespacePrefix);
      if (owner > 0 && owner != getpid() && ProcessGone(owner)) DeleteNamespace(name);
    }
  }
  IpRun links = Ip({"-o", "link", "show", "type", "bridge"});
  if (links.ok) {
    for (const auto& line : Lines(links.out)) {
      // "12: mrwe4711: <BROADCAST,...> ..."
      size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
      pid_t owner = PidIn(name, kLinkPrefix);
      if (owner > 0 && owner != getpid() && ProcessGone(owner)) TryIp({"link", "del", name});
    }
  }
}

base::Result<std::unique_ptr<TestNetwork>> TestNetwork::Make(int hosts, const std::string& prefix) {
  if (hosts < 1 || hosts > kMaxHosts) return base::Error(base::Sprintf("between 1 and %d hosts, not %d", kMaxHosts, hosts));
  std::unique_ptr<TestNetwork> net(new TestNetwork());
  const pid_t self = getpid();

  // A /24 in 10.200.0.0-10.249.255.0 that no interface here uses yet,
  // starting from one that this process's id picks.
  IpRun addrs = Ip({"-o", "-4", "addr", "show"});
  if (!addrs.ok) return base::Error("ip -o -4 addr show: " + addrs.out);
  const int span = 50 * 256;
  if (!prefix.empty()) {
    if (addrs.out.find(" " + prefix + ".") != std::string::npos) {
      return base::Error("the network " + prefix + ".0/24 is in use here already");
    }
    net->prefix_ = prefix;
  }
  for (int k = 0; k < span && net->prefix_.empty(); ++k) {
    int idx = (static_cast<int>(self) + k) % span;
    std::string candidate = base::Sprintf("10.%d.%d", 200 + idx / 256, idx % 256);
    if (addrs.out.find(" " + candidate + ".") == std::string::npos) net->prefix_ = candidate;
  }
  if (net->prefix_.empty()) return base::Error("no free 10.x.y.0/24 for the test network");

  net->bridge_ = base::Sprintf("%s%d", kLinkPrefix, self);
  if (auto st = MustIp({"link", "add", "name", net->bridge_, "type", "bridge"}); !st.ok()) {
    net->bridge_.clear();
    return st.error();
  }
  if (auto st = MustIp({"addr", "add", net->BridgeAddress() + "/24", "dev", net->bridge_}); !st.ok()) return st.error();
  if (auto st = MustIp({"link", "set", net->bridge_, "up"}); !st.ok()) return st.error();

  for (int i = 0; i < hosts; ++i) {
    std::string ns = base::Sprintf("%s%d-%d", kNamespacePrefix, self, i);
    if (auto st = MustIp({"netns", "add", ns}); !st.ok()) return st.error();
    net->namespaces_.push_back(ns);
    std::string veth = base::Sprintf("%s%dv%d", kLinkPrefix, self, i);
    net->veths_.push_back(veth);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns},
             {"link", "set", veth, "master", net->bridge_, "up"},
             {"-n", ns, "addr", "add", net->Address(i) + "/24", "dev", "eth0"},
             {"-n", ns, "link", "set", "eth0", "up"},
             {"-n", ns, "link", "set", "lo", "up"},
         }) {
      if (auto st = MustIp(args); !st.ok()) return st.error();
    }
  }
  return net;
}

TestNetwork::~TestNetwork() {
  for (const auto& ns : namespaces_) DeleteNamespace(ns);
  if (!bridge_.empty()) TryIp({"link", "del", bridge_});
}

base::Status TestNetwork::SetConnected(int i, bool connected) {
  return MustIp({"link", "set", veths_.at(i), connected ? "up" : "down"});
}

std::string TestNetwork::Address(int i) const { return base::Sprintf("%s.%d", prefix_, i + 2); }

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& netns,
                                                                const std::vector<std::string>& argv,
                                                                const std::string& output_file) {
  if (argv.empty()) return base::Error("no program to start");
  int nsfd = -1;
  if (!netns.empty()) {
    std::string path = "/run/netns/" + netns;
    nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return base::Error(base::Sprintf("open %s: %s", path, strerror(errno)));
  }
  int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    if (nsfd >= 0) close(nsfd);
    return base::Error(base::Sprintf("open %s: %s", output_file, strerror(errno)));
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  int fork_errno = errno;
  if (nsfd >= 0) close(nsfd);
  close(out);
  if (devnull >= 0) close(devnull);
  if (pid < 0) return base::Error(base::Sprintf("fork: %s", strerror(fork_errno)));
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = pid;
  return p;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more; nothing to wait for
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill() {
  if (status_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

}  // namespace merrow::e2e
