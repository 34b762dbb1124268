/*
 * Exercises the process-wide configuration store through its public readers. Tests typically write
 * YAML text to a temporary file, have ReadConfig load it, then read keys back with the typed
 * getters or with helpers built on them. Values set through a ScopedOverride lie over the file's
 * values, which in turn lie over defaults, some of them computed from other keys. Since the store
 * and the TMPDIR variable are shared by the whole process, the fixture saves both and puts them
 * back, so tests don't depend on the order they run in.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "pkg/version.h"
#include "testing/temp_dir.h"

namespace merrow::configuration {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace fs = std::filesystem;

// Members are built in declaration order and destroyed in reverse: the store is saved first and
// put back last, after the temporary directory is gone.
class ConfigurationTest : public ::testing::Test {
 protected:
  // An unset TMPDIR leaves saved_tmpdir_ without a value, while an empty one is saved as an empty
  // string, so TearDown can tell the two apart.
  void SetUp() override {
    const char* t = getenv("TMPDIR");
    if (t != nullptr) saved_tmpdir_ = t;
    config_.ResetToDefaults();
  }
  // An unset variable has to be removed again, as setenv could only leave it behind as an empty
  // string.
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Writes `yaml` to a file and reads it into the store.
  base::Status Load(const std::string& yaml, const std::string& name = "merrow.yaml") {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before ReadConfig opens it. Opening also truncates, so a second Load under the same name
    // replaces the first text.
    std::ofstream(path) << yaml;
    return ReadConfig(path);
  }

  // Its constructor records the store and its destructor restores it, which covers files read by
  // Load as well as values given to Set.
  ScopedOverride config_;
  merrow::testing::TempDir tmp_;
  // Must stay below tmp_, because this initializer calls tmp_.path().
  fs::path dir_ = tmp_.path();
  std::optional<std::string> saved_tmpdir_;
};

// Marks a key that has no default. It is the one alternative ExpectValue does not test for, so it
// lands in the final else.
struct NoDefault {};
using Want = std::variant<std::string, bool, int64_t, double, base::Duration, NoDefault>;

// The alternative held by `want` picks the getter. That is why the table spells out
// std::string(...) and int64_t{...}: the type of the entry is part of what is checked.
void ExpectValue(std::string_view key, const Want& want) {
  // The assertions below serve every row, so the trace is what tells which key failed.
  SCOPED_TRACE(std::string(key));
  if (auto* s = std::get_if<std::string>(&want)) {
    EXPECT_EQ(GetString(key), *s);
  } else if (auto* b = std::get_if<bool>(&want)) {
    EXPECT_EQ(GetBool(key), *b);
  } else if (auto* i = std::get_if<int64_t>(&want)) {
    EXPECT_EQ(GetInt(key), *i);
  } else if (auto* f = std::get_if<double>(&want)) {
    EXPECT_DOUBLE_EQ(GetFloat(key), *f);
  } else if (auto* d = std::get_if<base::Duration>(&want)) {
    EXPECT_EQ(GetDuration(key), *d);
  } else {
    // A missing value is no error for the getters: each type reads as its own zero.
    EXPECT_EQ(GetString(key), "");
    EXPECT_EQ(GetInt(key), 0);
    EXPECT_FALSE(GetBool(key));
  }
}

TEST_F(ConfigurationTest, FileWithoutKeysGivesEveryDefault) {
  // The default of the staging directory follows TMPDIR, and the table expects /tmp, so the
  // variable must be gone before the file is loaded.
  unsetenv("TMPDIR");
  // Only members that name no key: they are ignored.
  ASSERT_TRUE(Load("unknown:\n  member: 1\ngeneral:\n  not-a-key: x\n").ok());

  // One row per key, with the full path written out even where the default is computed from
  // another key. For example, the mysqld binary is the binary directory /srv/brim/mysql plus
  // /bin/mysqld. A changed base default therefore shows up in all rows below it.
  const std::vector<std::pair<std::string_view, Want>> table = {
      {LOG_LEVEL, std::string("debug")},
      {FALLBACK_SERVICE_DISCOVERY, true},
      {BACKUP_STAGING_DIRECTORY, std::string("/tmp")},
      {BRIM_SERVICE_DIR, std::string("/srv/brim")},
      {MERROW_JOIN_SCRIPT_PATH, std::string("/srv/brim/merrow/merrow/bin")},
      {BENCHMARK_DB_USER, std::string("mysql")},
      {MAX_NUM_RECONCILIATION_ATTEMPTS, int64_t{1}},
      {AGENT_RUNNING_SINCE_FILEPATH, NoDefault{}},
      {AGENT_HOSTNAME, NoDefault{}},
      {CONSUL_DOMAIN_NAME, std::string("consul")},
      {CONSUL_MYSQLD_SERVICE_NAME, std::string("quillet.mysql")},
      {CONSUL_SERVICE_FILES_DIRECTORY, std::string("/srv/brim/consul/consul.d")},
      {CONSUL_MYSQLD_SERVICE_FILENAME, std::string("mysql-consul.hcl")},
      {CONSUL_MYSQL_EXPORTER_SERVICE_FILENAME, std::string("mysql-exporter-consul.hcl")},
      {DOCKER_TEST, false},
      {DETACHED_FROM_VIRELO, false},
      {STATE_TRANSFORMATION_TEST, false},
      {API_KEY, NoDefault{}},
      {GRPC_LISTEN_PORT, int64_t{8080}},
      {IS_BOOTSTRAP_HOST, true},
      {CLOUD_BASE_ENDPOINT, NoDefault{}},
      {TEMPLATES_DIRECTORY, NoDefault{}},
      {CONFIG_INI_TARGET, std::string("/srv/brim/mysql-cluster/config.ini")},
      {BENCHMARKS_TARGET_HOME, std::string("/home/mysql/benchmarks")},
      {DB_HOSTNAME, std::string("127.0.0.1")},
      {DB_PORT, int64_t{3306}},
      {DB_USERNAME, std::string("root")},
      {DB_PASSWORD, NoDefault{}},
      {MERROW_BASE_DIR, std::string("/srv/brim/merrow")},
      {MERROW_RAFT_DIR, std::string("/srv/brim/merrow/raft")},
      {MERROW_BIN_DIR, std::string("/srv/brim/merrow/merrow")},
      {AUTOBENCH_CONF, std::string("autobench.conf")},
      {VIRELO_BIN_DIR, std::string("/srv/brim/mysql")},
      {MYSQLDUMP_BIN, std::string("/srv/brim/mysql/bin/mysqldump")},
      {MYSQLPUMP_BIN, std::string("/srv/brim/mysql/bin/mysqlpump")},
      {MYSQLD_BIN, std::string("/srv/brim/mysql/bin/mysqld")},
      {VIRELO_DATA_DIR, std::string("/srv/brim/mysql-cluster")},
      {MYSQL_CONF_FILE, std::string("/srv/brim/mysql-cluster/my.cnf")},
      {VIRELO_DATA_DIR_MGMD, std::string("/srv/brim/mysql-cluster/mgmd")},
      {VIRELO_DATA_DIR_NDBD, std::string("/srv/brim/mysql-cluster/ndb_data")},
      {VIRELO_DATA_DIR_MYSQLD, std::string("/srv/brim/mysql-cluster/mysql")},
      {VIRELO_BACKUP_BASE_DIR, std::string("/srv/brim/mysql-cluster/ndb/backups/BACKUP/BACKUP-%d")},
      {TOTAL_MEMORY_CONFIG_FACTOR, 0.85},
      {MYSQL_CLIENT_USER, NoDefault{}},
      {MYSQL_CLIENT_PASSWORD, NoDefault{}},
      {VIRELO_SCRIPTS_DIR, std::string("/srv/brim/mysql-cluster/ndb/scripts")},
      {MYSQL_CLIENT, std::string("/srv/brim/mysql-cluster/ndb/scripts/mysql-client.sh")},
      {VIRELO_MGM_CLIENT, std::string("/srv/brim/mysql-cluster/ndb/scripts/mgm-client.sh")},
      {MYSQL_START, std::string("/srv/brim/mysql-cluster/ndb/scripts/mysql-server-start.sh")},
      {MGMD_ENV_VARIABLES_FILE, std::string("/srv/brim/mysql-cluster/ndb/scripts/mgmd_env_variables")},
      {NDBD_ENV_VARIABLES_FILE, std::string("/srv/brim/mysql-cluster/ndb/scripts/ndbd_env_variables")},
      {MYSQLD_ENV_VARIABLES_FILE, std::string("/srv/brim/mysql-cluster/ndb/scripts/mysqld_env_variables")},
      {TIMEOUT_MYSQL_RESTORE_METADATA, base::Duration(hours(1))},
      {TIMEOUT_MYSQL_RESTORE_USERS, base::Duration(hours(1))},
      {TIMEOUT_VIRELO_RESTORE_META, base::Duration(minutes(80))},
      {TIMEOUT_VIRELO_REBUILD_INDEXES, base::Duration(minutes(80))},
      {TIMEOUT_VIRELO_NDBD_RESTORE_DATA, base::Duration(hours(10))},
  };

  // The table covers every key exactly once.
  std::set<std::string_view> tabled;
  // The set would silently swallow a key listed twice; the flag returned by insert turns that into
  // a failure.
  for (const auto& [key, want] : table) EXPECT_TRUE(tabled.insert(key).second) << key;
  // The two iterators come from separate calls, so AllKeys() has to hand out the same lasting
  // sequence each time.
  std::set<std::string_view> all(AllKeys().begin(), AllKeys().end());
  // A new key needs both a row in the table and a higher count here. Counting the set also proves
  // that the 57 names are distinct.
  EXPECT_EQ(all.size(), 57u);
  EXPECT_EQ(tabled, all);

  for (const auto& [key, want] : table) ExpectValue(key, want);
  // The port's default is a text; typed defaults read as text too.
  EXPECT_EQ(GetString(GRPC_LISTEN_PORT), "8080");
  // The number is printed in its shortest form, not padded as 0.850000.
  EXPECT_EQ(GetString(TOTAL_MEMORY_CONFIG_FACTOR), "0.85");
}

TEST_F(ConfigurationTest, DerivedPathsFollowTheBaseDirectoriesOfTheFile) {
  // `want` lists only the keys worth checking for the case, including some that must not move.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::pair<std::string_view, std::string>> want;
  };
  // Computed paths are cleaned, values taken from the file are not. With base-dir /a/./b/../c the
  // key itself reads back unchanged, while the raft directory below it becomes /a/c/raft. A
  // computed default starts from the nearest key the file sets: bin-dir /bin-here gives
  // /bin-here/bin for the join script, although base-dir is set too. The ndbd directory has no
  // closer value and goes back to the service directory /opt/x.
  const std::vector<Case> cases = {
      {"service dir moves everything below it",
       "general:\n  brim-service-dir: /opt/x\n",
       {{MERROW_BASE_DIR, "/opt/x/merrow"},
        {MERROW_RAFT_DIR, "/opt/x/merrow/raft"},
        {MERROW_BIN_DIR, "/opt/x/merrow/merrow"},
        {MERROW_JOIN_SCRIPT_PATH, "/opt/x/merrow/merrow/bin"},
        {CONSUL_SERVICE_FILES_DIRECTORY, "/opt/x/consul/consul.d"},
        {MYSQLD_BIN, "/opt/x/mysql/bin/mysqld"},
        {VIRELO_DATA_DIR_MGMD, "/opt/x/mysql-cluster/mgmd"},
        {CONFIG_INI_TARGET, "/opt/x/mysql-cluster/config.ini"},
        {MYSQL_CLIENT, "/opt/x/mysql-cluster/ndb/scripts/mysql-client.sh"},
        {BENCHMARKS_TARGET_HOME, "/home/mysql/benchmarks"}}},
      {"data dir with a trailing slash is cleaned",
       "virelo-internal:\n  data:\n    base-dir: /data/\n",
       {{VIRELO_DATA_DIR, "/data/"},
        {CONFIG_INI_TARGET, "/data/config.ini"},
        {VIRELO_BACKUP_BASE_DIR, "/data/ndb/backups/BACKUP/BACKUP-%d"},
        {MGMD_ENV_VARIABLES_FILE, "/data/ndb/scripts/mgmd_env_variables"},
        {MERROW_RAFT_DIR, "/srv/brim/merrow/raft"}}},
      {"every link of a chain keeps the file's value",
       "general:\n  brim-service-dir: /opt/x\n"
       "merrow-installation:\n  base-dir: /a/./b/../c\n  bin-dir: /bin-here\n"
       "virelo-internal:\n  base:\n    base-dir: /m\n  scripts:\n    base-dir: /s\n"
       "  data:\n    mgmd-dir: /own/mgmd\n",
       {{MERROW_BASE_DIR, "/a/./b/../c"},
        {MERROW_RAFT_DIR, "/a/c/raft"},
        {MERROW_JOIN_SCRIPT_PATH, "/bin-here/bin"},
        {MYSQLPUMP_BIN, "/m/bin/mysqlpump"},
        {NDBD_ENV_VARIABLES_FILE, "/s/ndbd_env_variables"},
        {VIRELO_DATA_DIR_MGMD, "/own/mgmd"},
        {VIRELO_DATA_DIR_NDBD, "/opt/x/mysql-cluster/ndb_data"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A load replaces the previous file's values instead of merging with them. The second case
    // shows it: the raft directory is back under /srv/brim after the first case had moved it to
    // /opt/x.
    ASSERT_TRUE(Load(c.yaml).ok());
    for (const auto& [key, want] : c.want) EXPECT_EQ(GetString(key), want) << key;
  }
}

TEST_F(ConfigurationTest, KeysMatchWithoutRegardToCase) {
  // Section names and nested members are written in mixed case at every level, so folding only the
  // last part of a key would not be enough.
  ASSERT_TRUE(Load("GENERAL:\n  Log-Level: WARN\n  agent-HOSTNAME: h1\n"
                   "Virelo-Internal:\n  DATA:\n    MGMD-Dir: /m\n    Base-Dir: /d\n"
                   "  Scripts:\n    MYSQL-CLIENT-SCRIPT: /c.sh\n"
                   "Test:\n  Docker-Test: true\n")
                  .ok());
  // Only keys are folded. The value keeps its spelling, so code that compares values has to handle
  // case itself, as ParseLogLevel does.
  EXPECT_EQ(GetString(LOG_LEVEL), "WARN");
  EXPECT_EQ(GetString("General.Log-Level"), "WARN");
  EXPECT_EQ(GetString(AGENT_HOSTNAME), "h1");
  EXPECT_EQ(GetString(VIRELO_DATA_DIR_MGMD), "/m");
  EXPECT_EQ(GetString(CONFIG_INI_TARGET), "/d/config.ini");
  EXPECT_EQ(GetString(MYSQL_CLIENT), "/c.sh");
  EXPECT_TRUE(GetBool(DOCKER_TEST));

  // A write goes over the file's value, whatever the key's case.
  config_.Set("GENERAL.AGENT-HOSTNAME", "h2");
  // The write used an upper-case name and the read uses the constant. If the two did not meet in
  // one entry, the file's h1 would come back.
  EXPECT_EQ(GetString(AGENT_HOSTNAME), "h2");
}

TEST_F(ConfigurationTest, ValuesOfTheFile) {
  // `port` is the number expected from GetInt, which the server address must also show.
  struct Case {
    std::string yaml;
    int64_t port;
  };
  // The port as a number, as a text, and null (the default stays).
  for (const auto& c : std::vector<Case>{{"grpc:\n  listen-port: 9090\n", 9090},
                                         {"grpc:\n  listen-port: \"9191\"\n", 9191},
                                         {"grpc:\n  listen-port:\n", 8080},
                                         {"grpc:\n  listen-port: 9292.0\n", 9292}}) {
    SCOPED_TRACE(c.yaml);
    ASSERT_TRUE(Load(c.yaml).ok());
    EXPECT_EQ(GetInt(GRPC_LISTEN_PORT), c.port);
    // The address is built from the whole number, so 9292.0 in the file gives host-1:9292 without
    // the fraction.
    EXPECT_EQ(GetServerGRPCAddress("host-1"), "host-1:" + std::to_string(c.port));
  }

  ASSERT_TRUE(Load("timeouts:\n  virelo-restore-data: 2h30m\n  mysql-restore-users: 90\n"
                   "database:\n  port: '3307'\n  password: ''\n"
                   "virelo-internal:\n  data:\n    total-memory-config-factor: 0.5\n"
                   "    mysql-client-user: client\n    mysql-client-password: pw\n"
                   "test:\n  detached-from-virelo: True\n")
                  .ok());
  EXPECT_EQ(GetDuration(TIMEOUT_VIRELO_NDBD_RESTORE_DATA), hours(2) + minutes(30));
  // A number without a unit counts nanoseconds, so 90 in the file is 90ns and not a minute and a
  // half.
  EXPECT_EQ(GetDuration(TIMEOUT_MYSQL_RESTORE_USERS), nanoseconds(90));
  // Quotes make the port a text in YAML; the integer reader parses it all the same.
  EXPECT_EQ(GetInt(DB_PORT), 3307);
  EXPECT_EQ(GetString(DB_PASSWORD), "");
  EXPECT_DOUBLE_EQ(GetFloat(TOTAL_MEMORY_CONFIG_FACTOR), 0.5);
  EXPECT_EQ(GetString(MYSQL_CLIENT_USER), "client");
  EXPECT_EQ(GetString(MYSQL_CLIENT_PASSWORD), "pw");
  EXPECT_TRUE(IsDetached());
}

TEST_F(ConfigurationTest, ValuesOfTheWrongTypeReadAsZero) {
  // The load succeeds although none of these values fits its key. Types are settled when a value
  // is read, so ReadConfig does not report them.
  ASSERT_TRUE(Load("grpc:\n  listen-port: [1, 2]\n"
                   "database:\n  port: abc\n  hostname:\n    nested: x\n"
                   "test:\n  docker-test: yes\n"
                   "timeouts:\n  virelo-restore-meta: soon\n"
                   "virelo-internal:\n  data:\n    total-memory-config-factor: lots\n"
                   "leader:\n  is-leader: 2x\n")
                  .ok());
  // A value that can't be converted reads as zero and does not bring back the default, which would
  // be 8080 here. A null value differs: it leaves the default in place.
  EXPECT_EQ(GetInt(GRPC_LISTEN_PORT), 0);
  EXPECT_EQ(GetString(GRPC_LISTEN_PORT), "");
  EXPECT_EQ(GetInt(DB_PORT), 0);
  EXPECT_EQ(GetString(DB_HOSTNAME), "");
  // Unquoted yes stays a text and is not among the accepted spellings of true.
  EXPECT_FALSE(GetBool(DOCKER_TEST));
  EXPECT_EQ(GetDuration(TIMEOUT_VIRELO_RESTORE_META), nanoseconds(0));
  EXPECT_EQ(GetFloat(TOTAL_MEMORY_CONFIG_FACTOR), 0.0);
  // The default of this key is true, so false proves that 2x was looked at and rejected as a
  // whole, without using its leading 2.
  EXPECT_FALSE(GetBool(IS_BOOTSTRAP_HOST));
  // Typed values read as other types convert where Go's reader would.
  EXPECT_EQ(GetString(DB_USERNAME), "root");
  EXPECT_EQ(GetInt(DB_USERNAME), 0);
  EXPECT_EQ(GetString(MAX_NUM_RECONCILIATION_ATTEMPTS), "1");
  EXPECT_EQ(GetString(FALLBACK_SERVICE_DISCOVERY), "true");
  // An unknown key gives the same result as a known one without a value.
  EXPECT_EQ(GetString("no-such.key"), "");
}

TEST_F(ConfigurationTest, DurationTexts) {
  // A duration is an optional sign followed by number and unit pairs that are added up: 1h0.5m is
  // one hour plus half a minute, or 1h0m30s. Every number needs a unit once one has been used, so
  // 1h5 is rejected. A bare 1.5 loses its fraction and gives 1ns. The longest text accepted here
  // equals INT64_MAX nanoseconds; 2562048h lies beyond it and reads as zero instead of wrapping
  // round.
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"1h30m", hours(1) + minutes(30)},
      {"80m", minutes(80)},
      {"1.5s", milliseconds(1500)},
      {"300ms", milliseconds(300)},
      {"2us", microseconds(2)},
      {"2\xC2\xB5s", microseconds(2)},  // micro sign
      {"2\xCE\xBCs", microseconds(2)},  // Greek mu
      {"10ns", nanoseconds(10)},
      {"-1m", minutes(-1)},
      {"+5s", seconds(5)},
      {".5h", minutes(30)},
      {"1h0.5m", hours(1) + seconds(30)},
      {"1500", nanoseconds(1500)},  // a bare number counts nanoseconds
      {"1.5", nanoseconds(1)},
      {"0", nanoseconds(0)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      // Not durations.
      {"", nanoseconds(0)},
      {"abc", nanoseconds(0)},
      {"1d", nanoseconds(0)},
      {"1h5", nanoseconds(0)},
      {"h", nanoseconds(0)},
      {".s", nanoseconds(0)},
      {"1 h", nanoseconds(0)},
      {"2562048h", nanoseconds(0)},
      {"99999999999999999999ns", nanoseconds(0)},
  };
  for (const auto& [text, want] : cases) {
    config_.Set(TIMEOUT_VIRELO_RESTORE_META, text);
    // The quotes make the empty text and the one with a space visible in a failure message.
    EXPECT_EQ(GetDuration(TIMEOUT_VIRELO_RESTORE_META), want) << '"' << text << '"';
  }
}

TEST_F(ConfigurationTest, ScalarTexts) {
  // Holds the expected reading of one text as each type; the text itself must come back unchanged.
  struct Case {
    std::string text;
    bool b;
    int64_t i;
    double f;
  };
  // Integers accept a fraction only if it is zero: 7.00 gives 7, but 7.5 gives 0 rather than being
  // cut to 7. An exponent works for floats alone, so 1e3 is 1000 there and 0 as an integer. Twenty
  // nines overflow int64_t and read as 0, while the float becomes 1e20. Surrounding spaces are not
  // trimmed and make the text unreadable as a number.
  const std::vector<Case> cases = {
      {"true", true, 0, 0},   {"TRUE", true, 0, 0},     {"t", true, 0, 0},       {"1", true, 1, 1},
      {"false", false, 0, 0}, {"on", false, 0, 0},      {"-42", false, -42, -42}, {"+7", false, 7, 7},
      {"7.00", false, 7, 7},  {"7.5", false, 0, 7.5},   {"1e3", false, 0, 1000},  {" 7", false, 0, 0},
      {"7 ", false, 0, 0},    {"+-7", false, 0, 0},   {"", false, 0, 0},
      {"99999999999999999999", false, 0, 1e20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    // One key serves all four getters, since conversion depends on the getter called and not on
    // the key.
    config_.Set(DB_PORT, c.text);
    EXPECT_EQ(GetBool(DB_PORT), c.b);
    EXPECT_EQ(GetInt(DB_PORT), c.i);
    EXPECT_DOUBLE_EQ(GetFloat(DB_PORT), c.f);
    EXPECT_EQ(GetString(DB_PORT), c.text);
  }
}

TEST_F(ConfigurationTest, BackupStagingDirectoryFollowsTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // An empty TMPDIR counts as unset. A set one is taken as it stands, trailing slash included,
  // unlike the computed paths, which are cleaned.
  for (const auto& c : std::vector<Case>{{std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/tmp/", "/var/tmp/"}}) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Loading after the variable has changed makes the check hold whether the default is taken at
    // load or at read time.
    ASSERT_TRUE(Load("general:\n  log-level: info\n").ok());
    EXPECT_EQ(GetString(BACKUP_STAGING_DIRECTORY), c.want);
  }
  // A value in the file wins.
  ASSERT_TRUE(Load("general:\n  backup-staging-directory: /stage/\n").ok());
  // TMPDIR is still /var/tmp/ from the last case, so the file is seen to beat a variable that is
  // really set.
  EXPECT_EQ(GetString(BACKUP_STAGING_DIRECTORY), "/stage/");
}

TEST_F(ConfigurationTest, ReadConfigFailures) {
  ASSERT_TRUE(Load("general:\n  log-level: error\n").ok());

  auto missing = ReadConfig((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing.ok());
  // The whole text is compared, so the path and the lower-case reason are both fixed.
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "absent.yaml").string() + ": no such file or directory");

  EXPECT_FALSE(ReadConfig("").ok());
  EXPECT_FALSE(ReadConfig(dir_.string()).ok());  // a directory
  EXPECT_FALSE(Load("general: [unclosed\n", "bad.yaml").ok());
  // Well-formed YAML is not enough: the top level has to be a mapping, and this is a list.
  EXPECT_FALSE(Load("- a\n- b\n", "list.yaml").ok());
  // Any extension, and an empty file, read as YAML.
  EXPECT_TRUE(Load("general:\n  log-level: warn\n", "conf.txt").ok());
  EXPECT_EQ(GetString(LOG_LEVEL), "warn");
  EXPECT_TRUE(Load("", "empty").ok());
  // The empty file also cleared the warn read just before, which brings the default back.
  EXPECT_EQ(GetString(LOG_LEVEL), "debug");
}

TEST_F(ConfigurationTest, BackupBaseDirNeedsExactlyOnePlaceholder) {
  struct Case {
    const char* pattern;
    bool ok;
  };
  // Only the exact two characters %d count. A width as in %05d, an escaped %% and a lone % at the
  // end are all refused, even when a valid %d is present as well.
  const Case cases[] = {
      {"/data/BACKUP-%d", true},   {"/data/%d/x", true},      {"/data/BACKUP", false}, {"/data/%d/%d", false},
      {"/data/%s", false},         {"/data/%d-%s", false},     {"/data/100%%/%d", false}, {"/data/%", false},
      {"/data/%05d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The check runs while the file is read, so a bad pattern fails the load itself and not some
    // later backup.
    base::Status st = Load(std::string("virelo-internal:\n  data:\n    backup-base-dir: \"") + c.pattern + "\"\n");
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), std::string("virelo-internal.data.backup-base-dir must hold exactly one %d, for the "
                                               "backup id, and no other %: '") + c.pattern + "'");
    }
  }
  // The default below a data directory set in the file passes.
  EXPECT_TRUE(Load("virelo-internal:\n  data:\n    base-dir: /d\n").ok());
  EXPECT_EQ(GetString(VIRELO_BACKUP_BASE_DIR), "/d/ndb/backups/BACKUP/BACKUP-%d");
}

TEST_F(ConfigurationTest, ParseLogLevel) {
  // Case is ignored, and an unknown name falls back to Info without an error. That includes
  // warning, which is not taken as a form of warn.
  const std::vector<std::pair<std::string, base::LogLevel>> cases = {
      {"debug", base::LogLevel::Debug}, {"Debug", base::LogLevel::Debug},   {"info", base::LogLevel::Info},
      {"WARN", base::LogLevel::Warn},   {"error", base::LogLevel::Error},   {"DPanic", base::LogLevel::DPanic},
      {"panic", base::LogLevel::Panic}, {"fatal", base::LogLevel::Fatal},   {"verbose", base::LogLevel::Info},
      {"", base::LogLevel::Info},       {"warning", base::LogLevel::Info},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLogLevel(name), level) << '"' << name << '"';
}

TEST_F(ConfigurationTest, TestModes) {
  // `unit` is expected from IsUnitTest and `test` from the wider IsTest.
  struct Case {
    std::string program;
    std::string yaml;
    bool unit;
    bool test;
  };
  // The name has to end in .test, so agent.testing does not count. Unit test mode implies test
  // mode, and the docker and state transformation flags switch on test mode alone. Being detached
  // switches on neither.
  const std::vector<Case> cases = {
      {"/tmp/go-build/agent.test", "", true, true},
      {"agent.test", "", true, true},
      {"agent", "", false, false},
      {"", "", false, false},
      {"agent.testing", "", false, false},
      {"agent", "test:\n  docker-test: true\n", false, true},
      {"agent", "test:\n  state-transformation-test: true\n", false, true},
      {"agent", "test:\n  detached-from-virelo: true\n", false, false},
  };
  config_.SetIsUnitTest(std::nullopt);  // the program-name rule, not the test main's forced mode
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " / " + c.yaml);
    config_.SetProgramName(c.program);
    // Each case loads a file, even one without settings, so that a flag from the case before does
    // not linger.
    ASSERT_TRUE(Load(c.yaml.empty() ? "general: {}\n" : c.yaml).ok());
    EXPECT_EQ(IsUnitTest(), c.unit);
    EXPECT_EQ(IsTest(), c.test);
  }
  config_.SetProgramName("agent");
  // A forced mode beats the program name, which is agent here and would give false. Passing
  // nullopt hands the decision back to the name.
  config_.SetIsUnitTest(true);
  EXPECT_TRUE(IsUnitTest());
  EXPECT_TRUE(IsTest());
  config_.SetIsUnitTest(std::nullopt);
  EXPECT_FALSE(IsUnitTest());
}

TEST_F(ConfigurationTest, SharedOperations) {
  // An empty host leaves only the port, with the colon kept in front.
  EXPECT_EQ(GetServerGRPCAddress(""), ":8080");
  EXPECT_EQ(GetServerGRPCAddress("host-1"), "host-1:8080");
  // The name is the service name, the fixed word service and the domain name, joined by dots.
  EXPECT_EQ(GetMySQLdServiceDiscoveryDomain(), "quillet.mysql.service.consul");
  EXPECT_EQ(GenerateFullCloudUrl("desired_state"), "/v2/desired_state");

  ASSERT_TRUE(Load("consul:\n  mysqld-service-name: db\n  domain-name: dc1\n"
                   "leader:\n  cloud-base-endpoint: https://cloud.example/api\n")
                  .ok());
  EXPECT_EQ(GetMySQLdServiceDiscoveryDomain(), "db.service.dc1");
  EXPECT_EQ(GenerateFullCloudUrl("desired_state"), "https://cloud.example/api/v2/desired_state");
  config_.Set(CLOUD_BASE_ENDPOINT, "https://cloud.example/api/");
  // The base and the path are joined as plain text, so a base that ends in a slash yields two in a
  // row.
  EXPECT_EQ(GenerateFullCloudUrl("current_vms"), "https://cloud.example/api//v2/current_vms");
}

TEST_F(ConfigurationTest, SleepIfNotDetached) {
  base::FakeSleeper sleeper;
  SleepIfNotDetached(seconds(5), seconds(1), sleeper);
  EXPECT_EQ(sleeper.total(), seconds(5));
  // The arguments are in the opposite order to SleepIfNotDetached: here the detached duration
  // comes first, there it comes second. Swapping them would compile without complaint, as both are
  // durations.
  EXPECT_EQ(TimeDurationIfDetached(seconds(1), seconds(5)), seconds(5));

  config_.Set(DETACHED_FROM_VIRELO, true);
  // A second sleeper starts from zero, so its total covers the detached call alone.
  base::FakeSleeper detached;
  SleepIfNotDetached(seconds(5), seconds(1), detached);
  EXPECT_EQ(detached.total(), seconds(1));
  EXPECT_EQ(detached.calls(), 1);
  EXPECT_EQ(TimeDurationIfDetached(seconds(1), seconds(5)), seconds(1));
}

// Uses no fixture, because the fixture's own override would wrap the ones under test. The readings
// taken first are whatever the process held before.
TEST(ScopedOverride, PutsBackWhatWasThereAtItsStart) {
  const std::string port = GetString(GRPC_LISTEN_PORT);
  const std::string mgmd = GetString(VIRELO_DATA_DIR_MGMD);
  const bool unit = IsUnitTest();
  base::FakeSleeper sleeper;
  merrow::testing::TempDir tmp;
  {
    ScopedOverride outer;
    outer.Set(GRPC_LISTEN_PORT, 9001).Set(DETACHED_FROM_VIRELO, true);
    {
      ScopedOverride inner;
      // The mode is negated instead of set to a fixed value, so it differs from the outer one
      // however the tests are run.
      inner.Set(GRPC_LISTEN_PORT, "9002").SetIsUnitTest(!unit);
      const std::string file = tmp.path() + "/c.yaml";
      std::ofstream(file) << "general:\n  brim-service-dir: /elsewhere\n";
      // Reading a file inside the scope replaces file values only. The port stays 9002 and the
      // detached flag set by the outer scope still applies, which is why the sleep below lasts one
      // second and not five.
      ASSERT_TRUE(ReadConfig(file).ok());
      EXPECT_EQ(GetString(GRPC_LISTEN_PORT), "9002");
      EXPECT_EQ(GetString(VIRELO_DATA_DIR_MGMD), "/elsewhere/mysql-cluster/mgmd");
      EXPECT_EQ(IsUnitTest(), !unit);
      SleepIfNotDetached(seconds(5), seconds(1), sleeper);
      EXPECT_EQ(sleeper.total(), seconds(1));
    }
    // Ending the inner scope returns to the outer override's state, not to the defaults, and
    // undoes the file read as well.
    EXPECT_EQ(GetInt(GRPC_LISTEN_PORT), 9001);
    EXPECT_EQ(GetString(VIRELO_DATA_DIR_MGMD), mgmd);
    EXPECT_EQ(IsUnitTest(), unit);
    EXPECT_TRUE(IsDetached());
  }
  EXPECT_EQ(GetString(GRPC_LISTEN_PORT), port);
  // Expects false outright, so the process must not be detached before this test starts.
  EXPECT_FALSE(IsDetached());
}

TEST_F(ConfigurationTest, SecretKeys) {
  for (auto key : AllKeys()) {
    // The expected list is written out here, so a key newly marked as secret fails until it is
    // added.
    bool secret = key == API_KEY || key == DB_PASSWORD || key == MYSQL_CLIENT_PASSWORD;
    EXPECT_EQ(IsSecretKey(key), secret) << key;
  }
  EXPECT_TRUE(IsSecretKey("HTTP.API-KEY"));
}

TEST(BuildValues, AreFixedAtBuildTime) {
  EXPECT_EQ(pkg::BuildVersion, "1.0");
  // regex_match needs the whole text to fit: the prefix dirty- and then exactly forty lower-case
  // hex digits, with nothing after them.
  EXPECT_TRUE(std::regex_match(std::string(pkg::BuildCommitId), std::regex("dirty-[0-9a-f]{40}")))
      << pkg::BuildCommitId;
  // The day may be padded with a space, and the pattern leaves room for a leap second of 60.
  EXPECT_TRUE(std::regex_match(std::string(pkg::BuildTime),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-3][0-9] "
                                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC [0-9]{4}")))
      << pkg::BuildTime;
}

}  // namespace
}  // namespace merrow::configuration
