/*
 * Keeps one process-wide table of settings in three layers, values set by code over values from
 * the YAML file over built-in defaults, and converts a value to the asked type only when it is
 * read. ReadConfig fills the file layer and then computes the defaults again, since many default
 * paths are built from base directories that the file may move. Reads and writes lower-case the
 * key and go through TheStore under its reader-writer lock; the program name has a mutex of its
 * own. ScopedOverride copies all of this state and puts it back at its end.
 */
#include "configuration/configuration.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strconv.h"

namespace merrow::configuration {

namespace {

// The size must grow with the list: a size too large leaves empty keys at the end, one too small
// does not compile. A key listed here need not have a default; API_KEY and AGENT_HOSTNAME, for
// example, read as empty until they are set.
constexpr std::array<std::string_view, 57> kAllKeys = {
    LOG_LEVEL,
    FALLBACK_SERVICE_DISCOVERY,
    BACKUP_STAGING_DIRECTORY,
    BRIM_SERVICE_DIR,
    MERROW_JOIN_SCRIPT_PATH,
    BENCHMARK_DB_USER,
    MAX_NUM_RECONCILIATION_ATTEMPTS,
    AGENT_RUNNING_SINCE_FILEPATH,
    AGENT_HOSTNAME,
    CONSUL_DOMAIN_NAME,
    CONSUL_MYSQLD_SERVICE_NAME,
    CONSUL_SERVICE_FILES_DIRECTORY,
    CONSUL_MYSQLD_SERVICE_FILENAME,
    CONSUL_MYSQL_EXPORTER_SERVICE_FILENAME,
    DOCKER_TEST,
    DETACHED_FROM_VIRELO,
    STATE_TRANSFORMATION_TEST,
    API_KEY,
    GRPC_LISTEN_PORT,
    IS_BOOTSTRAP_HOST,
    CLOUD_BASE_ENDPOINT,
    TEMPLATES_DIRECTORY,
    CONFIG_INI_TARGET,
    BENCHMARKS_TARGET_HOME,
    DB_HOSTNAME,
    DB_PORT,
    DB_USERNAME,
    DB_PASSWORD,
    MERROW_BASE_DIR,
    MERROW_RAFT_DIR,
    MERROW_BIN_DIR,
    AUTOBENCH_CONF,
    VIRELO_BIN_DIR,
    MYSQLDUMP_BIN,
    MYSQLPUMP_BIN,
    MYSQLD_BIN,
    VIRELO_DATA_DIR,
    MYSQL_CONF_FILE,
    VIRELO_DATA_DIR_MGMD,
    VIRELO_DATA_DIR_NDBD,
    VIRELO_DATA_DIR_MYSQLD,
    VIRELO_BACKUP_BASE_DIR,
    TOTAL_MEMORY_CONFIG_FACTOR,
    MYSQL_CLIENT_USER,
    MYSQL_CLIENT_PASSWORD,
    VIRELO_SCRIPTS_DIR,
    MYSQL_CLIENT,
    VIRELO_MGM_CLIENT,
    MYSQL_START,
    MGMD_ENV_VARIABLES_FILE,
    NDBD_ENV_VARIABLES_FILE,
    MYSQLD_ENV_VARIABLES_FILE,
    TIMEOUT_MYSQL_RESTORE_METADATA,
    TIMEOUT_MYSQL_RESTORE_USERS,
    TIMEOUT_VIRELO_RESTORE_META,
    TIMEOUT_VIRELO_REBUILD_INDEXES,
    TIMEOUT_VIRELO_NDBD_RESTORE_DATA,
};

using base::Lower;

// ---- Values and their conversions -------------------------------------------

// A mapping or sequence in the file: present, but no scalar of any type.
struct NonScalar {};
using Value = std::variant<NonScalar, std::string, bool, int64_t, double, base::Duration>;

// Only these exact spellings count: "yes", "on" and "tRUE" give no value, which GetBool then
// reports as false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// "8080.00" reads as "8080": a decimal part of zeros only is dropped.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end. "8080" stops at the 8 and stays whole, "1.50" stops at the 5 and stays
  // whole, and "8080." keeps its dot because no zero followed it, so ParseInt refuses the last
  // two.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (found_zero) return s.substr(0, i - 1);
        return s;
      case '0':
        found_zero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  s = TrimZeroDecimal(s);
  // std::from_chars takes a minus sign but no plus sign, so one plus is removed by hand. The check
  // after it keeps "+-5" from being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be used up: "80a" and "80 " fail, and so does a number outside int64_t.
  // GetInt reads all of these as 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view t = s;
  if (t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::nullopt;
  }
  if (t.empty() || t[0] == '+') return std::nullopt;
  // Infinity and NaN are matched by name in any letter case, with an optional sign; the sign of a
  // NaN is dropped.
  std::string lower = Lower(t);
  std::string_view l = lower;
  bool neg = false;
  if (!l.empty() && l[0] == '-') {
    neg = true;
    l.remove_prefix(1);
  }
  if (l == "inf" || l == "infinity") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (l == "nan") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  // The general format takes "0.85" and "1e3" but no hexadecimal: "0x10" stops after the 0 and
  // fails the end check below. A number too large for a double, such as 1e999, also gives no
  // value.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision writes the shortest text that reads back as the same
  // double, so 0.85 gives "0.85" and 1e21 gives a 1 with 21 zeros. The largest double needs 309
  // digits, which the buffer holds.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, ptr);
}

// The To... visitors need an overload for each alternative of Value, or std::visit does not
// compile. Their NonScalar overload gives the zero value of the type, and Read uses it for a
// missing key too.
struct ToText {
  std::string operator()(const NonScalar&) const { return ""; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(int64_t i) const { return std::to_string(i); }
  std::string operator()(double d) const { return FloatText(d); }
  std::string operator()(base::Duration d) const { return base::FormatDuration(d); }
};

struct ToBool {
  bool operator()(const NonScalar&) const { return false; }
  // Text and numbers differ here: the text "2" is false because ParseBool does not know it, while
  // the integer 2 is true. Values from the file are held as text and take this path.
  bool operator()(const std::string& s) const { return ParseBool(s).value_or(false); }
  bool operator()(bool b) const { return b; }
  bool operator()(int64_t i) const { return i != 0; }
  bool operator()(double d) const { return d != 0; }
  bool operator()(base::Duration d) const { return d.count() != 0; }
};

struct ToInt {
  int64_t operator()(const NonScalar&) const { return 0; }
  int64_t operator()(const std::string& s) const { return ParseInt(s).value_or(0); }
  int64_t operator()(bool b) const { return b ? 1 : 0; }
  int64_t operator()(int64_t i) const { return i; }
  int64_t operator()(double d) const {
    // The bound is 2^63, one above the largest int64_t, hence >= at the top; -2^63 itself still
    // fits, hence < at the bottom. Casting a double outside this range is undefined behaviour, so
    // such values, infinities and NaN become 0.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
    // The cast cuts toward zero: 0.85 gives 0 and -1.7 gives -1.
    return static_cast<int64_t>(d);
  }
  int64_t operator()(base::Duration d) const { return d.count(); }
};

struct ToFloat {
  double operator()(const NonScalar&) const { return 0; }
  double operator()(const std::string& s) const { return ParseFloat(s).value_or(0); }
  double operator()(bool b) const { return b ? 1 : 0; }
  double operator()(int64_t i) const { return static_cast<double>(i); }
  double operator()(double d) const { return d; }
  double operator()(base::Duration d) const { return static_cast<double>(d.count()); }
};

struct ToDuration {
  base::Duration operator()(const NonScalar&) const { return base::Duration(0); }
  base::Duration operator()(const std::string& s) const {
    // A text without a unit letter counts nanoseconds.
    bool has_unit = s.find_first_of("nsumh\xC2\xB5\xCE\xBC") != std::string::npos;
    // "1500" has no unit letter and is parsed as "1500ns", while "1h30m" is passed on as it is.
    // Text that does not parse gives a zero duration.
    return base::ParseDuration(has_unit ? s : s + "ns").value_or(base::Duration(0));
  }
  base::Duration operator()(bool) const { return base::Duration(0); }
  base::Duration operator()(int64_t i) const { return base::Duration(i); }
  base::Duration operator()(double d) const { return base::Duration(ToInt{}(d)); }
  base::Duration operator()(base::Duration d) const { return d; }
};

// ---- The store ----------------------------------------------------------------

using Layer = std::unordered_map<std::string, Value>;

// All three layers are keyed by lower-case names, so whoever writes to one must lower the key
// first. The layers and the pointers that Find returns may be used only while mu is held.
struct Store {
  base::SharedMutex mu;
  Layer overrides GUARDED_BY(mu);  // Set
  Layer file GUARDED_BY(mu);       // the configuration file
  Layer defaults GUARDED_BY(mu);

  // Caller holds mu. Keys are lower case.
  const Value* Find(const std::string& key) const REQUIRES_SHARED(mu) {
    // The order of this list is the precedence. The first layer that has the key ends the search
    // even if it holds a NonScalar, so a file that puts a mapping or a list under a key hides that
    // key's default.
    for (const Layer* layer : {&overrides, &file, &defaults}) {
      auto it = layer->find(key);
      if (it != layer->end()) return &it->second;
    }
    return nullptr;
  }
  // For code that already holds mu, such as SetDefaultsLocked and ReadConfig; GetString would lock
  // mu a second time.
  std::string Text(std::string_view key) const REQUIRES_SHARED(mu) {
    const Value* v = Find(Lower(key));
    return v == nullptr ? std::string() : std::visit(ToText{}, *v);
  }
  void Default(std::string_view key, Value v) REQUIRES(mu) { defaults[Lower(key)] = std::move(v); }
};

void SetDefaultsLocked(Store& s) REQUIRES(s.mu);

// Holds the defaults from the first use on, so that reads before ReadConfig
// (tests of other packages) see them too.
Store& TheStore() {
  // The language runs this initializer once, even if several threads arrive together, and the
  // others wait until the defaults are in place.
  static Store* store = [] {
    auto* s = new Store();  // never destroyed: read until the process ends
    // No other thread can reach the new store yet; the lock meets the REQUIRES of
    // SetDefaultsLocked.
    base::WriterLock lock(s->mu);
    SetDefaultsLocked(*s);
    return s;
  }();
  return *store;
}

// Sets every default, base directories before the paths derived from them;
// each derived default follows the effective value of its base at that moment.
// Caller holds the store's lock for writing.
void SetDefaultsLocked(Store& s) {
  using base::path::Join;
  s.Default(LOG_LEVEL, std::string("debug"));
  s.Default(FALLBACK_SERVICE_DISCOVERY, true);
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both lead to "/tmp".
  s.Default(BACKUP_STAGING_DIRECTORY, std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp"));
  s.Default(BRIM_SERVICE_DIR, std::string("/srv/brim"));
  // Text returns the effective value, not the default just stored: with general.brim-service-dir
  // set to /data in the file, h is /data and the paths built from it below move there.
  const std::string h = s.Text(BRIM_SERVICE_DIR);

  s.Default(MERROW_BASE_DIR, Join(h, "merrow"));
  const std::string a = s.Text(MERROW_BASE_DIR);
  s.Default(MERROW_RAFT_DIR, Join(a, "raft"));
  s.Default(MERROW_BIN_DIR, Join(a, "merrow"));
  // Three levels deep with the built-in values: /srv/brim, then /srv/brim/merrow, then
  // /srv/brim/merrow/merrow, and so /srv/brim/merrow/merrow/bin. A file that sets only
  // merrow-installation.bin-dir moves just this last path.
  s.Default(MERROW_JOIN_SCRIPT_PATH, Join(s.Text(MERROW_BIN_DIR), "bin"));

  s.Default(BENCHMARK_DB_USER, std::string("mysql"));
  s.Default(MAX_NUM_RECONCILIATION_ATTEMPTS, int64_t{1});

  s.Default(CONSUL_DOMAIN_NAME, std::string("consul"));
  s.Default(CONSUL_MYSQLD_SERVICE_NAME, std::string("quillet.mysql"));
  s.Default(CONSUL_SERVICE_FILES_DIRECTORY, Join(h, "consul/consul.d"));
  s.Default(CONSUL_MYSQLD_SERVICE_FILENAME, std::string("mysql-consul.hcl"));
  s.Default(CONSUL_MYSQL_EXPORTER_SERVICE_FILENAME, std::string("mysql-exporter-consul.hcl"));

  s.Default(DOCKER_TEST, false);
  s.Default(DETACHED_FROM_VIRELO, false);
  s.Default(STATE_TRANSFORMATION_TEST, false);

  s.Default(GRPC_LISTEN_PORT, std::string("8080"));
  s.Default(IS_BOOTSTRAP_HOST, true);

  s.Default(DB_HOSTNAME, std::string("127.0.0.1"));
  s.Default(DB_PORT, int64_t{3306});
  s.Default(DB_USERNAME, std::string("root"));

  s.Default(AUTOBENCH_CONF, std::string("autobench.conf"));

  s.Default(VIRELO_BIN_DIR, Join(h, "mysql"));
  const std::string m = s.Text(VIRELO_BIN_DIR);
  s.Default(MYSQLDUMP_BIN, Join(m, "bin/mysqldump"));
  s.Default(MYSQLPUMP_BIN, Join(m, "bin/mysqlpump"));
  s.Default(MYSQLD_BIN, Join(m, "bin/mysqld"));

  s.Default(VIRELO_DATA_DIR, Join(h, "mysql-cluster"));
  // Must be read after the default for VIRELO_DATA_DIR is stored, or it would be empty on a fresh
  // store and the paths below would lose their base.
  const std::string d = s.Text(VIRELO_DATA_DIR);
  s.Default(CONFIG_INI_TARGET, Join(d, "config.ini"));
  s.Default(BENCHMARKS_TARGET_HOME, std::string("/home/mysql/benchmarks"));
  s.Default(MYSQL_CONF_FILE, Join(d, "my.cnf"));
  s.Default(VIRELO_DATA_DIR_MGMD, Join(d, "mgmd"));
  s.Default(VIRELO_DATA_DIR_NDBD, Join(d, "ndb_data"));
  s.Default(VIRELO_DATA_DIR_MYSQLD, Join(d, "mysql"));
  // The %d stays in the stored text as a placeholder. Since d is part of the pattern, a data
  // directory with a % in its name makes ReadConfig fail its check of this value.
  s.Default(VIRELO_BACKUP_BASE_DIR, Join(d, "ndb/backups/BACKUP/BACKUP-%d"));
  s.Default(TOTAL_MEMORY_CONFIG_FACTOR, 0.85);

  s.Default(VIRELO_SCRIPTS_DIR, Join(d, "ndb/scripts"));
  // The scripts directory depends on d, which depends on h, so one change of the top directory
  // reaches these files through both steps.
  const std::string sd = s.Text(VIRELO_SCRIPTS_DIR);
  s.Default(MYSQL_CLIENT, Join(sd, "mysql-client.sh"));
  s.Default(VIRELO_MGM_CLIENT, Join(sd, "mgm-client.sh"));
  s.Default(MYSQL_START, Join(sd, "mysql-server-start.sh"));
  s.Default(MGMD_ENV_VARIABLES_FILE, Join(sd, "mgmd_env_variables"));
  s.Default(NDBD_ENV_VARIABLES_FILE, Join(sd, "ndbd_env_variables"));
  s.Default(MYSQLD_ENV_VARIABLES_FILE, Join(sd, "mysqld_env_variables"));

  using std::chrono::hours;
  using std::chrono::minutes;
  // The timeouts are held as durations, so GetDuration returns them without parsing; a value from
  // the file is text such as "90m" and is parsed at each read.
  s.Default(TIMEOUT_MYSQL_RESTORE_METADATA, base::Duration(hours(1)));
  s.Default(TIMEOUT_MYSQL_RESTORE_USERS, base::Duration(hours(1)));
  s.Default(TIMEOUT_VIRELO_RESTORE_META, base::Duration(minutes(80)));
  s.Default(TIMEOUT_VIRELO_REBUILD_INDEXES, base::Duration(minutes(80)));
  s.Default(TIMEOUT_VIRELO_NDBD_RESTORE_DATA, base::Duration(hours(10)));
}

// Adds every member of `node` under `prefix`, lower case, nested mappings as
// dotted keys. A null member is left out (it counts as not set).
void Flatten(const YAML::Node& node, const std::string& prefix, Layer& out) {
  for (const auto& member : node) {
    if (!member.first.IsScalar()) continue;
    // A nested mapping and a dotted name give the same key: log-level inside general and a
    // top-level "general.log-level" both become general.log-level. If two members end up with one
    // key, the one visited later wins.
    std::string key = prefix + Lower(member.first.Scalar());
    const YAML::Node& value = member.second;
    if (!value.IsDefined() || value.IsNull()) continue;
    if (value.IsScalar()) {
      // Scalars are kept as text whatever they look like; the getter that reads the key decides
      // the type.
      out[key] = value.Scalar();
    } else {
      // The parent key is stored too, so "general" itself is present but reads as a zero value.
      // Mappings are descended into; a sequence ends here and its items are dropped.
      out[key] = NonScalar{};
      if (value.IsMap()) Flatten(value, key + ".", out);
    }
  }
}

// Reads and parses the YAML file into a flat layer.
base::Result<Layer> ReadFileLayer(const std::string& path) {
  auto data = base::ReadWholeFile(path);
  if (!data.ok()) return data.error();
  Layer layer;
  try {
    YAML::Node root = YAML::Load(*data);
    // An empty file, or one with comments only, is valid and leaves every setting to the other
    // layers.
    if (root.IsNull()) return layer;
    if (!root.IsMap()) return base::Error("while parsing config: the file is not a YAML mapping");
    Flatten(root, "", layer);
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports bad syntax by throwing; callers get it as an ordinary error result instead.
    return base::Error(std::string("while parsing config: ") + e.what());
  }
  return layer;
}

// The result type follows from the visitor, so both branches must return the same type. The
// conversion runs while the lock is held, because v points into the store; the caller gets its own
// value.
template <class Conv>
auto Read(std::string_view key, Conv conv) {
  Store& s = TheStore();
  base::ReaderLock lock(s.mu);
  const Value* v = s.Find(Lower(key));
  return v == nullptr ? conv(NonScalar{}) : std::visit(conv, *v);
}

// Writes to the top layer only, so the value hides those of the file and the defaults, and it
// outlives a later ReadConfig, which does not clear that layer.
void Write(std::string_view key, Value v) {
  Store& s = TheStore();
  base::WriterLock lock(s.mu);
  s.overrides[Lower(key)] = std::move(v);
}

// Program name and test switches.
base::Mutex g_program_mu;
// Empty until SetProgramName is called or IsUnitTest first needs the name.
std::optional<std::string> g_program_name GUARDED_BY(g_program_mu);
// While this holds a value, IsUnitTest returns it and does not look at the name.
std::optional<bool> g_is_unit_test_override GUARDED_BY(g_program_mu);

// The arguments in /proc/self/cmdline are separated by NUL bytes, so reading up to the first one
// gives argv[0]. If the file cannot be opened, the name is empty and IsUnitTest says false.
std::string ProgramNameFromProc() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return "";
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

}  // namespace

std::span<const std::string_view> AllKeys() { return kAllKeys; }

bool IsSecretKey(std::string_view key) {
  // The key constants are lower case, so the argument must be lowered before the comparison, or a
  // key in another letter case would not be recognized as secret.
  std::string k = Lower(key);
  return k == API_KEY || k == DB_PASSWORD || k == MYSQL_CLIENT_PASSWORD;
}

base::Status ReadConfig(const std::string& path) {
  if (path.empty()) return base::Error("no configuration file given");
  Store& s = TheStore();
  // Held for writing until the return, file reading included, so other threads wait and do not see
  // a store that is half filled.
  base::WriterLock lock(s.mu);
  s.file.clear();
  s.defaults.clear();
  // Puts the defaults back before the file is touched: if the file cannot be read or parsed, the
  // store is left with defaults and Set values, and nothing of an earlier file.
  SetDefaultsLocked(s);
  auto first = ReadFileLayer(path);
  if (!first.ok()) return first.error();
  s.file = std::move(*first);
  // Now that the file layer is in place, the derived defaults are computed from the base
  // directories it sets. Without this step they would still point below the built-in ones.
  SetDefaultsLocked(s);
  auto second = ReadFileLayer(path);
  if (!second.ok()) return second.error();
  s.file = std::move(*second);
  // Checks the effective pattern, whichever layer it comes from. When it is refused, the error is
  // returned but the loaded values stay in the store.
  return CheckBackupBaseDir(s.Text(VIRELO_BACKUP_BASE_DIR));
}

base::Status CheckBackupBaseDir(std::string_view pattern) {
  const size_t at = pattern.find('%');
  // "BACKUP-%d" passes. "BACKUP-%5d" fails because the two characters at the first % are "%5", and
  // "%d/%d" fails on its second %. The npos test must come first, since substr throws for a
  // position past the end.
  if (at == std::string_view::npos || pattern.substr(at, 2) != "%d" ||
      pattern.find('%', at + 1) != std::string_view::npos) {
    return base::Error(std::string(VIRELO_BACKUP_BASE_DIR) + " must hold exactly one %d, for the backup id, and no other %: '" +
                       std::string(pattern) + "'");
  }
  return base::Ok();
}

// The stored type need not match the getter: GetString(DB_PORT) gives "3306" from an integer
// default, and GetInt(GRPC_LISTEN_PORT) gives 8080 from a text one.
std::string GetString(std::string_view key) { return Read(key, ToText{}); }
bool GetBool(std::string_view key) { return Read(key, ToBool{}); }
int64_t GetInt(std::string_view key) { return Read(key, ToInt{}); }
double GetFloat(std::string_view key) { return Read(key, ToFloat{}); }
base::Duration GetDuration(std::string_view key) { return Read(key, ToDuration{}); }

// Stored as text and converted at each read, just like a value from the file.
void Set(std::string_view key, std::string_view value) { Write(key, std::string(value)); }
void Set(std::string_view key, bool value) { Write(key, value); }
void SetInt(std::string_view key, int64_t value) { Write(key, value); }
void Set(std::string_view key, double value) { Write(key, value); }
void Set(std::string_view key, base::Duration value) { Write(key, value); }

void ResetForTesting() {
  Store& s = TheStore();
  base::WriterLock lock(s.mu);
  // Overrides and file values must go before the defaults are computed: a base directory left in
  // either would find its way into the derived paths.
  s.overrides.clear();
  s.file.clear();
  s.defaults.clear();
  SetDefaultsLocked(s);
}

// ---- ScopedOverride -------------------------------------------------------------

// The noted values live in the closure that puts them back (their types are
// private to this file).
struct ScopedOverride::Saved {
  std::function<void()> restore;
};

// Copies the three layers and the program state under their own locks, one after the other. The
// two locks are not held together here or in the closure, so they need no fixed order.
ScopedOverride::ScopedOverride() : saved_(std::make_unique<Saved>()) {
  Store& s = TheStore();
  Layer overrides, file, defaults;
  {
    base::ReaderLock lock(s.mu);
    overrides = s.overrides;
    file = s.file;
    defaults = s.defaults;
  }
  std::optional<std::string> program_name;
  std::optional<bool> is_unit_test;
  {
    base::MutexLock lock(g_program_mu);
    program_name = g_program_name;
    is_unit_test = g_is_unit_test_override;
  }
  // The closure owns the copies. It is mutable so that it can move them back into the store, which
  // also means that it can run only once: a second run would install moved-from values.
  saved_->restore = [overrides = std::move(overrides), file = std::move(file), defaults = std::move(defaults),
                     program_name = std::move(program_name), is_unit_test]() mutable {
    Store& s = TheStore();
    {
      base::WriterLock lock(s.mu);
      // Whole layers are replaced, so keys added since the construction vanish as well, along with
      // changes made by other threads in the meantime.
      s.overrides = std::move(overrides);
      s.file = std::move(file);
      s.defaults = std::move(defaults);
    }
    {
      base::MutexLock lock(g_program_mu);
      g_program_name = std::move(program_name);
      g_is_unit_test_override = is_unit_test;
    }
  };
}

ScopedOverride::~ScopedOverride() { saved_->restore(); }

ScopedOverride& ScopedOverride::Set(std::string_view key, std::string_view value) {
  // The qualifier is needed: inside the class, plain Set finds the members, and this call would
  // recurse without end.
  configuration::Set(key, value);
  return *this;
}
ScopedOverride& ScopedOverride::Set(std::string_view key, bool value) {
  configuration::Set(key, value);
  return *this;
}
ScopedOverride& ScopedOverride::SetInt(std::string_view key, int64_t value) {
  configuration::SetInt(key, value);
  return *this;
}
ScopedOverride& ScopedOverride::Set(std::string_view key, double value) {
  configuration::Set(key, value);
  return *this;
}
ScopedOverride& ScopedOverride::Set(std::string_view key, base::Duration value) {
  configuration::Set(key, value);
  return *this;
}
ScopedOverride& ScopedOverride::ResetToDefaults() {
  ResetForTesting();
  return *this;
}
ScopedOverride& ScopedOverride::SetIsUnitTest(std::optional<bool> value) {
  SetIsUnitTestForTesting(value);
  return *this;
}
ScopedOverride& ScopedOverride::SetProgramName(std::string argv0) {
  configuration::SetProgramName(std::move(argv0));
  return *this;
}

// For "clusters" the result is the endpoint followed by "/v2/clusters". The endpoint has no
// default, so without a setting only "/v2/clusters" remains, and a relative_url that starts with a
// slash gives a doubled one.
std::string GenerateFullCloudUrl(std::string_view relative_url) {
  std::string url = GetString(CLOUD_BASE_ENDPOINT);
  url += "/v2/";
  url += relative_url;
  return url;
}

void SetProgramName(std::string argv0) {
  base::MutexLock lock(g_program_mu);
  g_program_name = std::move(argv0);
}

bool IsUnitTest() {
  std::string name;
  {
    base::MutexLock lock(g_program_mu);
    if (g_is_unit_test_override) return *g_is_unit_test_override;
    // The name is looked up once and kept, even when it is empty.
    if (!g_program_name) g_program_name = ProgramNameFromProc();
    name = *g_program_name;
  }
  // Only the end of the name counts, so a leading path does no harm: "/tmp/mysqld.test" is a unit
  // test, "mysqld_test" is not.
  return std::string_view(name).ends_with(".test");
}

void SetIsUnitTestForTesting(std::optional<bool> value) {
  base::MutexLock lock(g_program_mu);
  g_is_unit_test_override = value;
}

// The two settings come first, so the program name is examined only when both are false.
bool IsTest() { return GetBool(DOCKER_TEST) || GetBool(STATE_TRANSFORMATION_TEST) || IsUnitTest(); }

bool IsDetached() { return GetBool(DETACHED_FROM_VIRELO); }

bool IsStateTransformationTest() { return GetBool(STATE_TRANSFORMATION_TEST); }

base::Duration TimeDurationIfDetached(base::Duration if_detached, base::Duration if_not_detached) {
  return IsDetached() ? if_detached : if_not_detached;
}

void SleepIfNotDetached(base::Duration real_duration, base::Duration detached_duration, base::Sleeper& sleeper) {
  // Mind the order: this function takes the real duration first, while TimeDurationIfDetached
  // takes the detached one first, so the arguments change places here. Both have the same type,
  // and the compiler would not notice a mix-up.
  sleeper.Sleep(TimeDurationIfDetached(detached_duration, real_duration));
}

std::string GetMySQLdServiceDiscoveryDomain() {
  // Two separate reads, each with its own lock, so a Set between them can combine an old name with
  // a new domain.
  return GetString(CONSUL_MYSQLD_SERVICE_NAME) + ".service." + GetString(CONSUL_DOMAIN_NAME);
}

base::LogLevel ParseLogLevel(std::string_view level) {
  std::string l = Lower(level);
  if (l == "debug") return base::LogLevel::Debug;
  if (l == "info") return base::LogLevel::Info;
  if (l == "warn") return base::LogLevel::Warn;
  if (l == "error") return base::LogLevel::Error;
  if (l == "dpanic") return base::LogLevel::DPanic;
  if (l == "panic") return base::LogLevel::Panic;
  if (l == "fatal") return base::LogLevel::Fatal;
  // Reached for unknown or empty text only; the built-in value of LOG_LEVEL is "debug", not this
  // fallback.
  return base::LogLevel::Info;
}

std::string GetServerGRPCAddress(std::string_view address_host) {
  std::string out(address_host);
  out += ':';
  // Going through an integer tidies the text: "+8080" and "8080.00" both come out as 8080. A port
  // that is no number comes out as 0.
  out += std::to_string(GetInt(GRPC_LISTEN_PORT));
  return out;
}

}  // namespace merrow::configuration
