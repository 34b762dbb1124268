/*
 * Points end-to-end tests at an S3 endpoint and a MySQL server named by environment variables, and
 * works out which files a backup should leave. TestServersMissing has to pass first, since the
 * other helpers read the variables without checking them. ReachTestServers returns a callback that
 * opens routes from the simulated hosts to both servers and turns the resulting addresses into
 * environment entries and settings. FilesBelow and BackupLayout both give sets of relative paths,
 * so a found tree and an expected one compare directly.
 */
#include "test_servers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "sinks/s3_client.h"

namespace merrow::e2e {

// An unset variable reads the same as an empty one; a std::string must not be built from a null
// pointer.
std::string TestEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Returns the reason for the first variable that is absent, or "" when the checked ones are set.
std::string TestServersMissing() {
  for (const char* name : {"MERROW_TEST_S3_ENDPOINT", "MERROW_TEST_MYSQL_ADDR", "MERROW_TEST_MYSQL_HOST"}) {
    if (TestEnv(name).empty()) return std::string(name) + " is not set (scripts/test starts the test servers)";
  }
  return "";
}

// Returns the client's rows without column names. Stderr is merged into the output, so a failure
// carries the client's own message.
base::Result<std::string> TestSql(const std::string& statement) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time from sharing a file.
  const std::string defaults = fs::temp_directory_path() / base::Sprintf("e2e-sql-%d.cnf", getpid());
  {
    // The inner block closes the stream, so the options are on disk before mysql reads them.
    std::ofstream out(defaults);
    out << "[client]\nhost=" << TestEnv("MERROW_TEST_MYSQL_HOST") << "\nport=" << TestEnv("MERROW_TEST_MYSQL_PORT")
        << "\nprotocol=tcp\nuser=" << TestEnv("MERROW_TEST_MYSQL_USER")
        << "\npassword=" << TestEnv("MERROW_TEST_MYSQL_PASSWORD") << "\n";
  }
  const std::string cmd = "mysql --defaults-extra-file=" + defaults + " -N -B -e \"" + statement + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return base::Error("cannot run mysql");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  std::error_code ec;
  // Removed before the status check, so a failed statement leaves no file either; the error code
  // keeps a failed removal from throwing.
  fs::remove(defaults, ec);
  if (status != 0) return base::Error(statement + ": " + out);
  return out;
}

base::Result<std::shared_ptr<sinks::s3::Client>> TestS3Client() {
  sinks::s3::ClientOptions o{.credentials = {.clock = base::RealClock()}, .http = {.sleeper = base::RealSleeper()}};
  o.region = "us-east-1";
  o.endpoint = TestEnv("MERROW_TEST_S3_ENDPOINT");
  // The fixed key pair matches the one ReachTestServers hands out.
  o.credentials.getenv = [](const std::string& k) -> std::optional<std::string> {
    if (k == "AWS_ACCESS_KEY_ID") return "e2e";
    if (k == "AWS_SECRET_ACCESS_KEY") return "e2e-secret";
    return std::nullopt;
  };
  return sinks::s3::Client::New(std::move(o));
}

std::function<base::Result<RoadOptions::Prepared>(SimulatedHosts&, const std::string&)> ReachTestServers() {
  return [](SimulatedHosts& hosts, const std::string& bridge) -> base::Result<RoadOptions::Prepared> {
    auto moto = hosts.Reachable(bridge, TestEnv("MERROW_TEST_S3_ENDPOINT").substr(std::string("http://").size()));
    if (!moto.ok()) return moto.error();
    auto sql = hosts.Reachable(bridge, TestEnv("MERROW_TEST_MYSQL_ADDR"));
    if (!sql.ok()) return sql.error();
    std::string first;
    for (int i = 0; i < hosts.size(); ++i) {
      auto local = hosts.ReachableIn(i, *sql);
      if (!local.ok()) return local.error();
      if (auto st =
              hosts.UseSqlServer(i, *local, TestEnv("MERROW_TEST_MYSQL_USER"), TestEnv("MERROW_TEST_MYSQL_PASSWORD"));
          !st.ok()) {
        return st.error();
      }
      if (i == 0) first = *local;
    }
    RoadOptions::Prepared p;
    p.environment = {"AWS_ENDPOINT_URL_S3=http://" + *moto, "AWS_ACCESS_KEY_ID=e2e", "AWS_SECRET_ACCESS_KEY=e2e-secret",
                     "AWS_REGION=us-east-1"};
    // Only the port of host 0's local address is used: "host:3306" gives "3306".
    p.settings = {{"database.port", first.substr(first.rfind(':') + 1)},
                  {"database.username", TestEnv("MERROW_TEST_MYSQL_USER")},
                  {"database.password", TestEnv("MERROW_TEST_MYSQL_PASSWORD")}};
    return p;
  };
}

std::set<std::string> FilesBelow(const std::string& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  // An error ends the walk instead of throwing, so a missing directory gives an empty set.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// An unreadable file gives the same "" as an empty one.
std::string ReadText(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  return text.ok() ? *text : "";
}

// The trailing slash lets the result be pasted before a file name: id 7, part 2 of 4 gives
// "BACKUP-7-PART-2-OF-4/".
std::string BackupPartDir(uint32_t id, int part, int parts) {
  return parts <= 1 ? "" : base::Sprintf("BACKUP-%d-PART-%d-OF-%d/", id, part, parts);
}

std::set<std::string> BackupLayout(uint32_t id, const std::vector<int64_t>& nodes, int parts) {
  std::set<std::string> out = {"metadata.json", "sql/schemata.sql", "sql/users.sql"};
  for (int64_t n : nodes) {
    const int node = static_cast<int>(n);
    // Zero parts still makes one pass. Two distinct nodes with two parts give 3 + 2 * 2 * 3 = 15
    // paths.
    for (int part = 1; part <= std::max(parts, 1); ++part) {
      const std::string dir = base::Sprintf("virelo/%d/%s", node, BackupPartDir(id, part, parts));
      out.insert(base::Sprintf("%sBACKUP-%d-0.%d.Data", dir, id, node));
      out.insert(base::Sprintf("%sBACKUP-%d.%d.ctl", dir, id, node));
      out.insert(base::Sprintf("%sBACKUP-%d.%d.log", dir, id, node));
    }
  }
  return out;
}

}  // namespace merrow::e2e
