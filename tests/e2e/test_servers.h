// The test servers that scripts/test starts on loopback (the MariaDB server
// and moto for S3), as the database roads use them: their environment, a
// statement on the MariaDB server, an S3 client of moto, and the `prepare`
// of a road whose agents reach them from the namespaces.
//
// Threads: the test's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "road.h"

namespace merrow::sinks::s3 {
class Client;
}

namespace merrow::e2e {

// The environment variable `name`, "" when unset.
std::string TestEnv(const char* name);
// Empty when the test servers' addresses are known here; otherwise which is
// missing, for a GTEST_SKIP.
std::string TestServersMissing();
// Runs a statement on the test MariaDB server: its output, or why not.
base::Result<std::string> TestSql(const std::string& statement);
// A client of the moto server with the keys the roads' agents use.
base::Result<std::shared_ptr<sinks::s3::Client>> TestS3Client();
// A road's `prepare`: the agents reach moto (through the AWS environment)
// and every host's MySQL client passes its SQL to the MariaDB server, which
// each host also reaches on its own 127.0.0.1, where the dump tools and the
// table check after a restore connect (database.port is host 0's).
std::function<base::Result<RoadOptions::Prepared>(SimulatedHosts&, const std::string&)> ReachTestServers();

// What the backup roads check a backup against.
// The regular files below `dir`, relative to it.
std::set<std::string> FilesBelow(const std::string& dir);
// The text of the file at `path`, "" when it cannot be read.
std::string ReadText(const std::string& path);
// The part directory ("BACKUP-<id>-PART-<part>-OF-<parts>/") in which a data
// node with `parts` LDM threads writes part `part` of backup `id`; "" for one
// thread, which writes its files directly into the backup's directory.
std::string BackupPartDir(uint32_t id, int part, int parts);
// The objects of backup `id` of data nodes `nodes` with `parts` LDM threads
// each, relative to its directory.
std::set<std::string> BackupLayout(uint32_t id, const std::vector<int64_t>& nodes, int parts);

}  // namespace merrow::e2e
