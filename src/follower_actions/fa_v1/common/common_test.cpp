/*
 * Checks the path builders, the decoding of request parameters and the environment file patterns.
 * Path tests set a configuration value through the fixture and then call the function, relying on
 * it reading the configuration anew for each table row. Decoding tests build protobuf messages
 * with Params and compare either the exact error text or the typed sink record. The last test
 * applies the patterns to real files in a temporary directory through the executor's Sed.
 */
#include "follower_actions/fa_v1/common/common.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "proto/fa_v1.pb.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::fa_v1::common {
namespace {

namespace bp = agent_state::backup_parameters;

// Tests change configuration through config_ rather than through configuration::Set, which keeps
// the override tied to the fixture's lifetime.
class CommonTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
};

TEST_F(CommonTest, StagingPaths) {
  struct Case {
    const char* staging;
    uint32_t backup;
    int32_t node;
    const char* dir;
    const char* virelo;
    const char* sql;
  };
  // The rows cover a trailing slash, a path needing cleaning, a relative path and extreme ids. In
  // "//var//./stage/x/.." the doubled slashes collapse, "." disappears and "x/.." cancels out,
  // leaving "/var/stage". The id 4294967295 is the largest uint32_t and would print as -1 if it
  // passed through a signed 32-bit type, whereas the node id is signed and does keep its minus
  // sign.
  const Case cases[] = {
      {"/tmp", 12, 3, "/tmp/backup-12", "/tmp/backup-12/virelo/3", "/tmp/backup-12/sql"},
      {"/var/stage/", 12, 3, "/var/stage/backup-12", "/var/stage/backup-12/virelo/3", "/var/stage/backup-12/sql"},
      {"//var//./stage/x/..", 7, 10, "/var/stage/backup-7", "/var/stage/backup-7/virelo/10", "/var/stage/backup-7/sql"},
      {"stage", 1, 1, "stage/backup-1", "stage/backup-1/virelo/1", "stage/backup-1/sql"},
      {"/s", 4294967295u, -1, "/s/backup-4294967295", "/s/backup-4294967295/virelo/-1", "/s/backup-4294967295/sql"},
      {"/s", 0, 0, "/s/backup-0", "/s/backup-0/virelo/0", "/s/backup-0/sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staging);
    config_.Set(configuration::BACKUP_STAGING_DIRECTORY, c.staging);
    EXPECT_EQ(BackupStagingDirPath(c.backup), c.dir);
    EXPECT_EQ(VireloBackupStagingDirectory(c.backup, c.node), c.virelo);
    EXPECT_EQ(MySQLBackupStagingDirectory(c.backup), c.sql);
  }
}

TEST_F(CommonTest, BackupLocalDirectoryReplacesThePlaceholderAsText) {
  // The default: BACKUP-<id> below the data directory's ndb/backups/BACKUP.
  const std::string data = configuration::GetString(configuration::VIRELO_DATA_DIR);
  // This has to run before the loop below, which overrides the pattern and would hide the default.
  EXPECT_EQ(GetBackupLocalDirectory(7), data + "/ndb/backups/BACKUP/BACKUP-7");
  struct Case {
    const char* pattern;
    uint32_t id;
    const char* want;
  };
  // The placeholder may sit in the middle of the path, and the two characters may grow to ten
  // digits. In "/b/%s-%d" a printf-style call would hand the id to "%s"; the text search skips it
  // and gives "/b/%s-3".
  const Case cases[] = {
      {"/data/ndb/backups/BACKUP/BACKUP-%d", 7, "/data/ndb/backups/BACKUP/BACKUP-7"},
      {"/b/%d/files", 4294967295u, "/b/4294967295/files"},
      // Only reachable by setting the value directly; never read as a format.
      {"/b/%s-%d", 3, "/b/%s-3"},
      {"/b/none", 3, "/b/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    config_.Set(configuration::VIRELO_BACKUP_BASE_DIR, c.pattern);
    EXPECT_EQ(GetBackupLocalDirectory(c.id), c.want);
  }
}

::fa_v1::BackupParams Params(uint32_t id, std::string type, std::string json) {
  ::fa_v1::BackupParams p;
  p.set_backupid(id);
  p.set_sinktype(std::move(type));
  p.set_sinkparameters(std::move(json));
  return p;
}

// The JSON decoder's own error for `text` read as a T.
template <class T>
std::string DecodeError(std::string_view text) {
  auto r = base::json::Decode<T>(text);
  // The marker "(decodes)" stands for input that unexpectedly parses, so a table row built from it
  // can be recognised.
  return r.ok() ? "(decodes)" : r.error().Text();
}

TEST_F(CommonTest, UnmarshallBackupParamsFailures) {
  // Null is tested apart from the table, whose rows hold messages by value and so cannot express
  // it.
  EXPECT_EQ(UnmarshallBackupParams(nullptr).error().Text(), "backup paramaters are nil");
  struct Case {
    const char* name;
    ::fa_v1::BackupParams params;
    std::string error;
  };
  // The order of checks matters here: the row with id 0 and type "bogus" breaks two rules and must
  // report the id. Types are compared exactly, so "s3" and "S3 " are both unknown. The last row
  // parses correctly and fails only in the record's Validate().
  const Case cases[] = {
      {"id 0 with valid sink fields", Params(0, "DOCKER", R"({"TestParameter":"x"})"), "backup id cannot be empty"},
      {"id 0 before an unknown type", Params(0, "bogus", ""), "backup id cannot be empty"},
      {"lower-case type", Params(1, "s3", "{}"), "sink type 's3' is unknown"},
      {"empty type", Params(1, "", "{}"), "sink type '' is unknown"},
      {"type with a blank", Params(1, "S3 ", "{}"), "sink type 'S3 ' is unknown"},
      // Decoding errors pass through unchanged.
      {"S3, empty parameters", Params(1, "S3", ""), DecodeError<bp::BackupS3SinkParameters>("")},
      {"DOCKER, empty parameters", Params(1, "DOCKER", ""), DecodeError<bp::BackupDockerSinkParameters>("")},
      {"GCS, not JSON", Params(1, "GCS", "{"), DecodeError<bp::BackupGCSSinkParameters>("{")},
      {"AZURE, wrong member type", Params(1, "AZURE", R"({"backupPrefix":5})"),
       DecodeError<bp::BackupAzureSinkParameters>(R"({"backupPrefix":5})")},
      {"DOCKER fails its own check", Params(1, "DOCKER", R"({"TestParameter":""})"), "TestParameter cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this guard a row whose JSON decodes would compare against the marker and fail with a
    // misleading message.
    ASSERT_NE(c.error, "(decodes)");
    auto got = UnmarshallBackupParams(&c.params);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Each sink type is checked through As<T>() with its own record type, which shows that the type
// string selected the right decoder.
TEST_F(CommonTest, UnmarshallBackupParamsDecodesEachKind) {
  // The member "other" has no counterpart in the checks: it shows that an unknown key does not
  // make decoding fail.
  auto s3 = Params(12, "S3", R"({"region":"eu-north-1","bucketConfiguration":{"name":"s3://b/p"},"other":1})");
  auto got = UnmarshallBackupParams(&s3);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Id, 12u);
  EXPECT_EQ(got->SinkType, "S3");
  EXPECT_EQ(got->DatabasesWithMySQLMetadata, "");
  // A fatal assertion is needed because the next lines dereference this pointer.
  ASSERT_NE(got->SinkParameters.As<bp::BackupS3SinkParameters>(), nullptr);
  EXPECT_EQ(got->SinkParameters.As<bp::BackupS3SinkParameters>()->Region, "eu-north-1");
  EXPECT_EQ(got->SinkParameters.As<bp::BackupS3SinkParameters>()->BucketConfiguration.Name, "s3://b/p");

  auto gcs = Params(1, "GCS", R"({"projectId":"p","backupPrefix":"x/y"})");
  // The same result variable is reused, so its earlier S3 content is replaced and the type check
  // below cannot pass on old data.
  got = UnmarshallBackupParams(&gcs);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_NE(got->SinkParameters.As<bp::BackupGCSSinkParameters>(), nullptr);
  EXPECT_EQ(got->SinkParameters.As<bp::BackupGCSSinkParameters>()->BackupPrefix, "x/y");

  auto azure = Params(2, "AZURE", R"({"BACKUPPREFIX":"pre","containerConfiguration":{"name":"c"}})");
  got = UnmarshallBackupParams(&azure);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_NE(got->SinkParameters.As<bp::BackupAzureSinkParameters>(), nullptr);
  EXPECT_EQ(got->SinkParameters.As<bp::BackupAzureSinkParameters>()->BackupPrefix, "pre");  // keys ignore case
  EXPECT_EQ(got->SinkParameters.As<bp::BackupAzureSinkParameters>()->ContainerConfiguration.Name, "c");

  auto docker = Params(3, "DOCKER", R"({"TestParameter":"/home/sink"})");
  got = UnmarshallBackupParams(&docker);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_NE(got->SinkParameters.As<bp::BackupDockerSinkParameters>(), nullptr);
  EXPECT_EQ(got->SinkParameters.As<bp::BackupDockerSinkParameters>()->TestParameter, "/home/sink");
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The patterns as the node managers use them: the executor's whole-file
// replacement of an environment file.
TEST_F(CommonTest, EnvironmentFilePatternsRewriteWholeLines) {
  utils::testing::TempDir dir;
  const std::string env = dir / "env";
  // The content holds SERVICE_NAME twice and INITIAL_START once inside another key's value, to
  // show how far a replacement reaches.
  utils::testing::WriteFile(env,
                            "SERVICE_NAME=old\nINITIAL_START=1\nMGM_CONN_STRING=a:1,b:1\nOTHER=INITIAL_START=x\n"
                            "SERVICE_NAME=second\n");
  base::LogCapture cap;
  utils::SystemExecutor exec(cap.logger());
  ASSERT_TRUE(exec.Sed(env, "SERVICE_NAME=ndb_mgmd", RegexServiceName()).ok());
  // The pattern is not anchored to the start of a line, so "OTHER=INITIAL_START=x" is changed as
  // well and becomes "OTHER=INITIAL_START=". The order of the three calls does not matter, since
  // no replacement text contains another pattern's key.
  ASSERT_TRUE(exec.Sed(env, "INITIAL_START=", RegexInitialStart()).ok());
  ASSERT_TRUE(exec.Sed(env, "MGM_CONN_STRING=h1:1186", RegexMgmConnString()).ok());
  EXPECT_EQ(ReadAll(env),
            "SERVICE_NAME=ndb_mgmd\nINITIAL_START=\nMGM_CONN_STRING=h1:1186\nOTHER=INITIAL_START=\n"
            "SERVICE_NAME=ndb_mgmd\n");

  // A file without the line stays without it.
  const std::string bare = dir / "bare";
  utils::testing::WriteFile(bare, "NDB_MGMD_NODE_ID=1\n");
  // Finding no match still counts as success and nothing is appended, so a caller cannot use this
  // to add a missing key.
  ASSERT_TRUE(exec.Sed(bare, "INITIAL_START=1", RegexInitialStart()).ok());
  EXPECT_EQ(ReadAll(bare), "NDB_MGMD_NODE_ID=1\n");
}

}  // namespace
}  // namespace merrow::fa_v1::common
