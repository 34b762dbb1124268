#include "raft/new_raft.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "raft/grpc_transport.h"
#include "raft/identity.h"
#include "raft/settings.h"

namespace merrow::raft {

namespace {

// Creates `dir` with its missing parents; the store directory itself is
// made private (0700) even when it already existed.
base::Status CreateStoreDirectory(const std::string& dir) {
  std::string clean = base::path::Clean(dir);
  MERROW_RETURN_IF_ERROR(base::MkdirP(base::path::Dir(clean), 0755));
  if (::mkdir(clean.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", clean, errno);
  auto st = base::Stat(clean);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return base::PathError("mkdir", clean, ENOTDIR);
  if ((st->st_mode & 07777) != 0700 && ::chmod(clean.c_str(), 0700) != 0) {
    return base::PathError("chmod", clean, errno);
  }
  return base::Ok();
}

// Marks the store of a server that was removed from the group, so that its
// next start begins from an empty store. Written durably: the file, then the
// directory entry.
void MarkStoreRemoved(const std::string& dir, const base::LoggerPtr& log) {
  std::string path = base::path::Join(dir, kRemovedMarker);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    log->Errorf("Failed marking the Raft store %q of a removed server; reason: %v", dir,
                base::PathError(fd.valid() ? "sync" : "open", path, errno));
    return;
  }
  fd.Reset();
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) (void)::fsync(dfd.get());
}

// Empties the store of a server that was removed from the group; the marker
// goes last, so that an interrupted clean-up is done again.
base::Status ClearRemovedStore(const std::string& dir, const base::LoggerPtr& log) {
  std::string marker = base::path::Join(dir, kRemovedMarker);
  if (::access(marker.c_str(), F_OK) != 0) return base::Ok();
  log->Warnf("This server was removed from the Raft cluster; starting from an empty Raft store in '%s'", dir);
  std::error_code ec;
  for (const char* name : {"logs.dat", "logs.dat-lock", "stable.dat", "stable.dat-lock", "snapshots"}) {
    std::filesystem::remove_all(base::path::Join(dir, name), ec);
    if (ec) return base::Errorf("failed clearing the Raft store of a removed server: %s", ec.message());
  }
  if (::unlink(marker.c_str()) != 0) {
    return base::Errorf("failed clearing the Raft store of a removed server: %w",
                        base::PathError("unlink", marker, errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<NewRaftResult> NewRaft(const base::LoggerPtr& log, bool bootstrap, const std::string& hostname,
                                    StateMachine* state_machine, base::Clock& clock, base::Sleeper& sleeper,
                                    std::shared_ptr<Transport> transport) {
  log->Infof("Instantiating Raft using node id '%s'; Bootstrap cluster: %v", hostname, bootstrap);

  NodeOptions options;
  options.server_id = hostname;
  options.timings = CurrentTimings();
  options.logger = log;
  options.clock = &clock;

  std::string dir = base::path::Join(configuration::GetString(configuration::MERROW_RAFT_DIR), hostname);
  MERROW_RETURN_IF_ERROR(CreateStoreDirectory(dir));
  MERROW_RETURN_IF_ERROR(ClearRemovedStore(dir, log));

  NodeStores stores;
  LogStoreOptions logOptions;
  logOptions.on_checkpoint_failure = [log](const std::string& what) { log->Errorf("RAFT: %s", what); };
  auto logs = LogStore::Open(base::path::Join(dir, "logs.dat"), logOptions);
  if (!logs.ok()) return logs.error();
  stores.log = std::move(*logs);
  auto stable = StableStore::Open(base::path::Join(dir, "stable.dat"));
  if (!stable.ok()) return stable.error();
  stores.stable = std::move(*stable);
  auto snapshots = FileSnapshotStore::Create(dir, kRetainSnapshots, log);
  if (!snapshots.ok()) {
    return base::Errorf("failed creating file snapshot store in %q; reason: %w", dir, snapshots.error());
  }
  stores.snapshots = std::move(*snapshots);

  options.address = ServerAddressOf(hostname);
  log->Infof("Using server address '%s' for Raft", options.address);
  options.on_removed = [dir, log] { MarkStoreRemoved(dir, log); };

  if (!transport) transport = GrpcTransport::Create(log);

  auto created = RaftNode::Create(options, state_machine, std::move(stores), transport);
  if (!created.ok()) return base::Errorf("failed creating new Raft object; reason: %w", created.error());
  std::unique_ptr<RaftNode> node = std::move(*created);

  // A store that already holds a group is resumed instead: the agent can
  // stop between bootstrapping its store and recording that it has run on
  // this host, and then bootstraps again at its next start.
  bool bootstrapped = false;
  if (bootstrap) {
    base::Status st = node->Bootstrap({Server{ServerSuffrage::Voter, hostname, options.address}});
    const RaftError* kind = st.ok() ? nullptr : st.error().As<RaftError>();
    if (kind != nullptr && kind->kind == RaftErrorKind::CantBootstrap) {
      log->Warnf("The Raft store in '%s' already holds a cluster; resuming it instead of bootstrapping", dir);
    } else if (!st.ok()) {
      return base::Errorf("failed bootstrapping the Raft cluster: %w", st.error());
    } else {
      bootstrapped = true;
    }
  }
  base::Status started = node->Start();
  if (!started.ok()) return base::Errorf("failed creating new Raft object; reason: %w", started.error());
  if (bootstrapped) sleeper.Sleep(options.timings.BootstrapWait());

  log->Infof("Successfully instantiated Raft cluster; Last Raft index: %d; Applied Raft index: %d",
             node->LastIndex(), node->AppliedIndex());
  return NewRaftResult{std::move(node), hostname, std::move(transport), bootstrapped};
}

base::Result<bool> IsNodeVoter(RaftNode& node, std::string_view id) {
  auto conf = node.GetConfiguration();
  if (!conf.ok()) return conf.error();
  for (const Server& s : *conf) {
    if (s.ID == id) return s.Suffrage == ServerSuffrage::Voter;
  }
  return base::Errorf("host '%s' is not in cluster's server configuration anymore; servers configured: %+v", id,
                      *conf);
}

base::Result<bool> isNodeInCluster(RaftNode& node, std::string_view id) {
  auto conf = node.GetConfiguration();
  if (!conf.ok()) return conf.error();
  for (const Server& s : *conf) {
    if (s.ID == id) return true;
  }
  return false;
}

base::Status WaitToLeaveCluster(const base::ContextPtr& ctx, RaftNode& node, std::string_view id,
                                bool left_entirely) {
  for (;;) {
    if (ctx->WaitFor(std::chrono::milliseconds(300))) {
      return base::Error("timed out waiting to leave the Raft cluster or be demoted to non-voter");
    }
    if (left_entirely) {
      auto in = isNodeInCluster(node, id);
      if (!in.ok()) return in.error();
      if (!*in) return base::Ok();
    } else {
      auto voter = IsNodeVoter(node, id);
      if (!voter.ok()) return voter.error();
      if (!*voter) return base::Ok();
    }
  }
}

}  // namespace merrow::raft
