// Settings of the agent: the names of all keys, their defaults, one
// process-wide store filled from a YAML file at start, typed reads, and a few
// small operations that many packages share.
//
// Keys are dotted ("section.key", "virelo-internal.data.mgmd-dir") and are
// matched without regard to letter case, both in the file and in reads.
// Every key is spelled once, as a constant below; code reads settings through
// those constants only.
//
// Threads: the store is filled by ReadConfig (and the one Set of
// AGENT_HOSTNAME) on the start-up thread before any other thread starts;
// afterwards it is read-only and every thread may read. Tests change it only
// through a ScopedOverride (below), which puts the previous values back when
// it ends. Reads and writes are guarded by a reader-writer lock, so a test may
// set values while other threads read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/result.h"

namespace merrow::base {
enum class LogLevel;  // base/logger.h
}  // namespace merrow::base

namespace merrow::configuration {

// general
inline constexpr std::string_view LOG_LEVEL = "general.log-level";
inline constexpr std::string_view FALLBACK_SERVICE_DISCOVERY = "general.fallback-service-discovery";
inline constexpr std::string_view BACKUP_STAGING_DIRECTORY = "general.backup-staging-directory";
inline constexpr std::string_view BRIM_SERVICE_DIR = "general.brim-service-dir";
// Names a directory: the join script is rendered into it.
inline constexpr std::string_view MERROW_JOIN_SCRIPT_PATH = "general.join-brimlake-script-path";
inline constexpr std::string_view BENCHMARK_DB_USER = "general.benchmark-db-user";
inline constexpr std::string_view MAX_NUM_RECONCILIATION_ATTEMPTS = "general.num-reconciliation-attempts";
inline constexpr std::string_view AGENT_RUNNING_SINCE_FILEPATH = "general.agent-running-since-filepath";
inline constexpr std::string_view AGENT_HOSTNAME = "general.agent-hostname";

// consul
inline constexpr std::string_view CONSUL_DOMAIN_NAME = "consul.domain-name";
inline constexpr std::string_view CONSUL_MYSQLD_SERVICE_NAME = "consul.mysqld-service-name";
inline constexpr std::string_view CONSUL_SERVICE_FILES_DIRECTORY = "consul.service-files-directory";
inline constexpr std::string_view CONSUL_MYSQLD_SERVICE_FILENAME = "consul.mysqld-service-filename";
inline constexpr std::string_view CONSUL_MYSQL_EXPORTER_SERVICE_FILENAME = "consul.mysql-exporter-service-filename";

// test
inline constexpr std::string_view DOCKER_TEST = "test.docker-test";
inline constexpr std::string_view DETACHED_FROM_VIRELO = "test.detached-from-virelo";
inline constexpr std::string_view STATE_TRANSFORMATION_TEST = "test.state-transformation-test";

// http
inline constexpr std::string_view API_KEY = "http.api-key";  // secret

// grpc
// Text default "8080"; read as an integer. The file may give a number or a text.
inline constexpr std::string_view GRPC_LISTEN_PORT = "grpc.listen-port";

// leader
inline constexpr std::string_view IS_BOOTSTRAP_HOST = "leader.is-leader";
inline constexpr std::string_view CLOUD_BASE_ENDPOINT = "leader.cloud-base-endpoint";

// templates
inline constexpr std::string_view TEMPLATES_DIRECTORY = "templates.source-dir";
inline constexpr std::string_view CONFIG_INI_TARGET = "templates.ndb-config-target";
inline constexpr std::string_view BENCHMARKS_TARGET_HOME = "templates.benchmarks-target-home";

// database
inline constexpr std::string_view DB_HOSTNAME = "database.hostname";
inline constexpr std::string_view DB_PORT = "database.port";
inline constexpr std::string_view DB_USERNAME = "database.username";
inline constexpr std::string_view DB_PASSWORD = "database.password";  // secret

// merrow-installation
inline constexpr std::string_view MERROW_BASE_DIR = "merrow-installation.base-dir";
inline constexpr std::string_view MERROW_RAFT_DIR = "merrow-installation.raft-dir";
inline constexpr std::string_view MERROW_BIN_DIR = "merrow-installation.bin-dir";

// virelo-internal
inline constexpr std::string_view AUTOBENCH_CONF = "virelo-internal.autobench-filename";
// virelo-internal.base
inline constexpr std::string_view VIRELO_BIN_DIR = "virelo-internal.base.base-dir";
inline constexpr std::string_view MYSQLDUMP_BIN = "virelo-internal.base.mysql-dump-binary";
inline constexpr std::string_view MYSQLPUMP_BIN = "virelo-internal.base.mysql-pump-binary";
inline constexpr std::string_view MYSQLD_BIN = "virelo-internal.base.mysqld-binary";
// virelo-internal.data
inline constexpr std::string_view VIRELO_DATA_DIR = "virelo-internal.data.base-dir";
inline constexpr std::string_view MYSQL_CONF_FILE = "virelo-internal.data.mysql-config-file";
inline constexpr std::string_view VIRELO_DATA_DIR_MGMD = "virelo-internal.data.mgmd-dir";
inline constexpr std::string_view VIRELO_DATA_DIR_NDBD = "virelo-internal.data.ndbd-dir";
inline constexpr std::string_view VIRELO_DATA_DIR_MYSQLD = "virelo-internal.data.mysqld-dir";
// A path pattern with one "%d" for the backup id.
inline constexpr std::string_view VIRELO_BACKUP_BASE_DIR = "virelo-internal.data.backup-base-dir";
inline constexpr std::string_view TOTAL_MEMORY_CONFIG_FACTOR = "virelo-internal.data.total-memory-config-factor";
// The account of the [client] section of my.cnf.
inline constexpr std::string_view MYSQL_CLIENT_USER = "virelo-internal.data.mysql-client-user";
inline constexpr std::string_view MYSQL_CLIENT_PASSWORD = "virelo-internal.data.mysql-client-password";  // secret
// virelo-internal.scripts
inline constexpr std::string_view VIRELO_SCRIPTS_DIR = "virelo-internal.scripts.base-dir";
inline constexpr std::string_view MYSQL_CLIENT = "virelo-internal.scripts.mysql-client-script";
inline constexpr std::string_view VIRELO_MGM_CLIENT = "virelo-internal.scripts.mgm-client-script";
inline constexpr std::string_view MYSQL_START = "virelo-internal.scripts.mysql-server-start-script";
inline constexpr std::string_view MGMD_ENV_VARIABLES_FILE = "virelo-internal.scripts.mgmd-env-variables";
inline constexpr std::string_view NDBD_ENV_VARIABLES_FILE = "virelo-internal.scripts.ndbd-env-variables";
inline constexpr std::string_view MYSQLD_ENV_VARIABLES_FILE = "virelo-internal.scripts.mysqld-env-variables";

// timeouts
inline constexpr std::string_view TIMEOUT_MYSQL_RESTORE_METADATA = "timeouts.mysql-restore-metadata";
inline constexpr std::string_view TIMEOUT_MYSQL_RESTORE_USERS = "timeouts.mysql-restore-users";
inline constexpr std::string_view TIMEOUT_VIRELO_RESTORE_META = "timeouts.virelo-restore-meta";
inline constexpr std::string_view TIMEOUT_VIRELO_REBUILD_INDEXES = "timeouts.virelo-rebuild-indexes";
inline constexpr std::string_view TIMEOUT_VIRELO_NDBD_RESTORE_DATA = "timeouts.virelo-restore-data";

// Every key above, in the order of their sections.
std::span<const std::string_view> AllKeys();

// True for keys whose values must never be logged or shown: the API key and
// the two database passwords. Case is ignored.
bool IsSecretKey(std::string_view key);

// ---- The store -------------------------------------------------------------

// Fills the store from the YAML file at `path` (whatever its extension) and
// the defaults. Derived path defaults follow the base directories that the
// file sets (a file setting only general.brim-service-dir moves every path
// below it). Members that name no key are ignored; a member without value
// (null) counts as not set. Returns the reader's error when the file cannot
// be opened or parsed; an empty path fails.
base::Status ReadConfig(const std::string& path);

// ReadConfig refuses a VIRELO_BACKUP_BASE_DIR that does not hold exactly one
// "%d" (the backup id's place) and no other "%", since the backup directory
// is formed by replacing that one "%d".
base::Status CheckBackupBaseDir(std::string_view pattern);

// Typed reads. A key that is not set and has no default, or whose value cannot
// be converted to the asked type, reads as the zero value (empty text, false,
// 0, 0.0, zero duration). Text values convert: switches as Go's ParseBool
// ("1", "t", "true", "TRUE", "True", "0", "f", ...), integers and decimal
// numbers as decimal text, durations as Go duration text ("1h30m", "80m",
// "1.5s", "300ms", "2us", "10ns"; a bare number counts nanoseconds).
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
int64_t GetInt(std::string_view key);
double GetFloat(std::string_view key);
base::Duration GetDuration(std::string_view key);

// Sets a value above both the file and the defaults. Start-up uses it once,
// for AGENT_HOSTNAME (a program's own start, such as a test's child program,
// may do likewise); tests set values through ScopedOverride::Set. Derived
// defaults are not recomputed: setting a base directory does not move the
// paths below it.
void Set(std::string_view key, std::string_view value);
inline void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
inline void Set(std::string_view key, const std::string& value) { Set(key, std::string_view(value)); }
void Set(std::string_view key, bool value);
void SetInt(std::string_view key, int64_t value);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void Set(std::string_view key, T value) {
  SetInt(key, static_cast<int64_t>(value));
}
void Set(std::string_view key, double value);
void Set(std::string_view key, base::Duration value);

// Drops every file value and Set value and restores the built-in defaults
// (TMPDIR read again). For tests; prefer ScopedOverride::ResetToDefaults,
// which puts the previous values back at its end.
void ResetForTesting();

// ---- Settings in tests -------------------------------------------------------

// A test's change of the settings, undone when the object ends. Construction
// notes the whole store (file values, Set values, defaults) and the test
// switches (program name, unit-test mode, the process's sleeper); every
// change made while the object lives, through its members or through
// ReadConfig, is replaced by those noted values at its destruction. Use one as
// a member of a fixture or a local of a test body:
//
//   class MysqldTest : public ::testing::Test {
//    protected:
//     MysqldTest() { config_.Set(configuration::MYSQLD_BIN, dir_ + "/mysqld"); }
//     configuration::ScopedOverride config_;  // before members that read it
//   };
//   TEST_F(MysqldTest, Detached) {
//     config_.Set(configuration::DETACHED_FROM_VIRELO, true);  // undone at the end
//     ...
//   }
//
// Overrides nest, and must end in the reverse order of their start (as scopes
// and members do). Settings are process-wide: threads that the test started
// and that still run at the end see the restored values. Not for production
// code, which reads the store only.
class ScopedOverride {
 public:
  ScopedOverride();
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // As the free Set functions, for the life of this object.
  ScopedOverride& Set(std::string_view key, std::string_view value);
  ScopedOverride& Set(std::string_view key, const char* value) { return Set(key, std::string_view(value)); }
  ScopedOverride& Set(std::string_view key, const std::string& value) { return Set(key, std::string_view(value)); }
  ScopedOverride& Set(std::string_view key, bool value);
  ScopedOverride& SetInt(std::string_view key, int64_t value);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ScopedOverride& Set(std::string_view key, T value) {
    return SetInt(key, static_cast<int64_t>(value));
  }
  ScopedOverride& Set(std::string_view key, double value);
  ScopedOverride& Set(std::string_view key, base::Duration value);

  // Drops every file value and Set value and computes the built-in defaults
  // again (TMPDIR read again).
  ScopedOverride& ResetToDefaults();

  // Forces IsUnitTest with a value, or restores the program-name rule with
  // std::nullopt.
  ScopedOverride& SetIsUnitTest(std::optional<bool> value);
  // Replaces the program's own name that IsUnitTest looks at.
  ScopedOverride& SetProgramName(std::string argv0);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// ---- Shared operations -----------------------------------------------------

// CLOUD_BASE_ENDPOINT, "v2" and `relative_url` joined by slashes; the base is
// taken unchanged (a base ending in "/" gives a doubled slash).
std::string GenerateFullCloudUrl(std::string_view relative_url);

// Records the program's own name (argv[0]); main() calls it first thing.
// Without it, the first word of /proc/self/cmdline is used.
void SetProgramName(std::string argv0);
// True when the program's own name ends with ".test"; false when it has none.
bool IsUnitTest();
// The shared test main() forces IsUnitTest with a value, or restores the
// program-name rule with std::nullopt; tests use ScopedOverride::SetIsUnitTest.
void SetIsUnitTestForTesting(std::optional<bool> value);

// DOCKER_TEST or STATE_TRANSFORMATION_TEST, or IsUnitTest().
bool IsTest();
// The value of DETACHED_FROM_VIRELO.
bool IsDetached();
// The value of STATE_TRANSFORMATION_TEST: actors record the outcome of their
// calls without calling any host.
bool IsStateTransformationTest();
// `if_detached` in detached test mode, else `if_not_detached`.
base::Duration TimeDurationIfDetached(base::Duration if_detached, base::Duration if_not_detached);
// Blocks the calling thread for `detached_duration` in detached test mode and
// for `real_duration` otherwise, through `sleeper`.
void SleepIfNotDetached(base::Duration real_duration, base::Duration detached_duration, base::Sleeper& sleeper);

// CONSUL_MYSQLD_SERVICE_NAME + ".service." + CONSUL_DOMAIN_NAME
// ("quillet.mysql.service.consul" by default).
std::string GetMySQLdServiceDiscoveryDomain();

// The level named by `level` (case ignored): debug, info, warn, error,
// dpanic, panic, fatal; any other text, the empty one included, is info.
base::LogLevel ParseLogLevel(std::string_view level);

// `address_host`, ":" and GRPC_LISTEN_PORT read as an integer. An empty host
// (":8080") means every interface of this machine.
std::string GetServerGRPCAddress(std::string_view address_host);

}  // namespace merrow::configuration
