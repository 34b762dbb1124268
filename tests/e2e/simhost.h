// Simulated database hosts (tests/simhost) for tests that drive the node
// services for real: per host a brim service directory with the installed
// database version, the unit environment files, the management and MySQL
// client wrappers, and a supervisord of its own that runs the stand-in
// management server, data node and MySQL server; the hosts of one object form
// one simulated cluster and share its state directory. See
// tests/simhost/README.md for what is simulated.
//
// A host's agent (or an in-process node service) gets Settings(i) as its
// configuration and BinDir(i) at the front of its PATH, so that
// `supervisorctl` without a configuration option reaches that host's
// supervisord.
//
// Threads: one object belongs to the test's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "netns.h"

namespace merrow::e2e {

// One line of the cluster's record of which processes ran when.
struct SimEvent {
  int64_t t_ms = 0;   // wall clock, ms since the epoch
  std::string host;   // the host's address
  std::string node;   // node id, "-" for host-wide events
  std::string type;   // mgm, ndbd, api, mysqld-server, config, backup, tool
  std::string event;  // start, stop, killed, initialize, change, backup, or the tool's name
  std::string Field(const std::string& key) const;  // any other key=value of the line ("" when absent)
  std::vector<std::pair<std::string, std::string>> fields;
};

// The timings and sizes of the simulated database's rules (see
// tests/simhost/README.md, "Rules"). The simulation's own defaults are the
// database's; a SimulatedHosts starts with these short ones.
struct SimRules {
  double start_phases_s = 1;           // how long a data node's start phases run
  double start_partial_timeout_s = 3;  // StartPartialTimeout (30 s by default)
  int connect_retries = 3;             // the management client's --connect-retries (its default)
  double connect_retry_delay_s = 0.5;  // its --connect-retry-delay (5 s by default)
  int ldm_threads = 2;                 // per data node: the part directories of a native backup
};

class SimulatedHosts {
 public:
  // Lays out one host per namespace of `net` (addresses net.Address(i)) below
  // `dir`, each with `version` installed, gives the cluster the rules of
  // SimRules{} and starts their supervisords.
  static base::Result<std::unique_ptr<SimulatedHosts>> Make(TestNetwork& net, const std::string& dir,
                                                            const std::string& version);
  // The same with explicit addresses and namespaces ("" for this one), for
  // tests without network namespaces (e.g. one host at 127.0.0.1).
  static base::Result<std::unique_ptr<SimulatedHosts>> Make(const std::vector<std::string>& addresses,
                                                            const std::vector<std::string>& namespaces,
                                                            const std::string& dir, const std::string& version);
  // Hosts laid out before below `dir` (by Make, or copied there from a stored
  // road) on the namespaces of `net`, whose addresses they were made for:
  // starts their supervisords; no node process runs until started. The
  // cluster keeps its stored rules.
  static base::Result<std::unique_ptr<SimulatedHosts>> Resume(TestNetwork& net, const std::string& dir);
  // Stops every supervisord (and with it the node processes) and the forwarders.
  ~SimulatedHosts();
  SimulatedHosts(const SimulatedHosts&) = delete;
  SimulatedHosts& operator=(const SimulatedHosts&) = delete;

  int size() const { return static_cast<int>(hosts_.size()); }
  const std::string& Address(int i) const { return hosts_.at(i).address; }
  // general.brim-service-dir of host i; every other path derives from it.
  std::string BrimDir(int i) const { return hosts_.at(i).dir + "/brim"; }
  // The directory with host i's `supervisorctl`: the front of its agent's PATH.
  std::string BinDir(int i) const { return hosts_.at(i).dir + "/sim/bin"; }
  // "PATH=<BinDir(i)>:<this process's PATH>".
  std::string PathEntry(int i) const;
  std::string ClusterDir() const { return dir_ + "/cluster"; }
  // Host i's home directory for its agent's user (HOME), where the service
  // files of the MySQL server's Consul registration are provisioned.
  std::string HomeDir(int i) const { return hosts_.at(i).dir + "/home"; }
  // Consul's service-definition directory on host i.
  std::string ConsulDir(int i) const { return BrimDir(i) + "/consul/consul.d"; }
  // Host i's benchmarks home (templates.benchmarks-target-home).
  std::string BenchDir(int i) const { return BrimDir(i) + "/benchmarks"; }
  // Host i's config.ini (written by its agent's management-server service).
  std::string ConfigIniPath(int i) const { return BrimDir(i) + "/mysql-cluster/config.ini"; }

  // The configuration of host i's node services, as dotted keys and YAML
  // scalars: the brim service directory, every path below it spelled out,
  // the container test mode (units through supervisorctl) and the client
  // account of my.cnf. Enough for configuration::Set in-process and for an
  // agent's configuration file.
  std::vector<std::pair<std::string, std::string>> Settings(int i) const;

  // The cluster's rules, and new ones: processes read them as they go.
  const SimRules& Rules() const { return rules_; }
  base::Status SetRules(const SimRules& rules);

  // Runs host i's management client with "-e" `command`: its output, or why
  // it failed (the output included).
  base::Result<std::string> MgmClient(int i, const std::string& command) const;
  // Runs host i's supervisorctl with `args`: its output, or why it failed.
  base::Result<std::string> Supervisorctl(int i, const std::vector<std::string>& args) const;
  // Kills the process of `unit` (ndb_mgmd, ndbmtd or mysqld) on host i with
  // SIGKILL, as a crash would, and records it as killed.
  base::Status Kill(int i, const std::string& unit);
  // Installs `version` on host i beside the others and makes it the current
  // one; processes started afterwards report it.
  base::Status Install(int i, const std::string& version);

  // Makes a server on this machine's loopback ("127.0.0.1:<port>") reachable
  // from the namespaces: the address ("<bridge>:<port>") of a forwarder on
  // `listen_address` (the bridge's), running until this object goes.
  base::Result<std::string> Reachable(const std::string& listen_address, const std::string& target);
  // Makes a server that host i's namespace reaches at `target` ("host:port")
  // reachable on that namespace's own 127.0.0.1, for programs that connect
  // there: the address ("127.0.0.1:<port>") of a forwarder running in the
  // namespace until this object goes.
  base::Result<std::string> ReachableIn(int i, const std::string& target);
  // Passes the SQL that host i's MySQL client gets (other than the
  // readiness query the simulation answers itself) to the server at
  // `address` ("host:port") with the account given.
  base::Status UseSqlServer(int i, const std::string& address, const std::string& user, const std::string& password);
  // The accounts of that server which are the simulated MySQL servers' own,
  // on every host: a LIKE pattern of user names ("e2e\\_%" unless set). The
  // users dump (mysqlpump) sees these and the accounts every MySQL server
  // has (root, mysql.sys, ...), so that a test's dump of the shared server
  // takes in no other test's accounts.
  base::Status LimitSqlAccounts(const std::string& like);

  // From now on host i's MySQL client records every statement it gets
  // (other than the readiness query) and succeeds, unless UseSqlServer
  // names a server to pass them to as well.
  base::Status RecordSql(int i);
  // The statements host i's MySQL client has recorded, in order.
  std::vector<std::string> SqlStatements(int i) const;
  // Writes a database tarball of `version` to `path` that installs on any
  // simulated host (see simhost.py tarball).
  base::Status MakeTarball(const std::string& version, const std::string& path) const;

  // The cluster's record, in order.
  std::vector<SimEvent> History() const;
  // The last `lines` lines of every host's supervisord and node logs and of
  // the record, for the message of a failed test.
  std::string Tails(int lines = 40) const;

 private:
  struct Host {
    std::string address, netns, dir;
    std::unique_ptr<ChildProcess> supervisord;
  };
  SimulatedHosts() = default;
  // Lays out the hosts when `version` is not empty, then starts their supervisords.
  static base::Result<std::unique_ptr<SimulatedHosts>> Open(const std::vector<std::string>& addresses,
                                                            const std::vector<std::string>& namespaces,
                                                            const std::string& dir, const std::string& version);
  base::Result<std::string> Run(int i, const std::string& program, const std::vector<std::string>& args) const;
  base::Result<std::string> Forward(const std::string& netns, const std::string& listen_address,
                                    const std::string& target);
  std::string RulesPath() const { return ClusterDir() + "/rules.json"; }
  // Takes the rules a stored cluster holds (SimRules{} when it holds none).
  base::Status ReadRules();

  std::string dir_;
  SimRules rules_;
  std::vector<Host> hosts_;
  std::vector<std::unique_ptr<ChildProcess>> forwarders_;
};

// The simulation's program (tests/simhost/simhost.py).
std::string SimhostProgram();

}  // namespace merrow::e2e
