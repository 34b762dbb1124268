// The factory, the path functions and the local-directory sink.
#include "sinks/testing/names_round_trip.h"
#include "sinks/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "configuration/configuration.h"
#include "sinks/common.h"
#include "sinks/docker_sink.h"
#include "sinks/s3_sink.h"
#include "sinks/sink_factory.h"
#include "testing/pipe_guard.h"
#include "utils/testing/files.h"

namespace merrow::sinks {
namespace {

namespace bp = agent_state::backup_parameters;
using utils::testing::ReadFile;
using merrow::testing::ReturnsPromptly;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

base::ContextPtr Bg() { return base::Context::Background(); }

// Fills only the three fields the factory and the path functions read; the others keep their
// defaults.
agent_state::Backup MakeBackup(uint32_t id, std::string type, bp::SinkParameters params) {
  agent_state::Backup b;
  b.Id = id;
  b.SinkType = std::move(type);
  b.SinkParameters = std::move(params);
  return b;
}

// The region is set here so that Init does not have to look for one in the environment.
bp::BackupS3SinkParameters S3Params(std::string bucket) {
  bp::BackupS3SinkParameters p;
  p.Region = "eu-west-1";
  p.BucketConfiguration.Name = std::move(bucket);
  return p;
}

// Test mode is on in test programs; this turns it off for one test.
struct NotTestMode {
  // The member is constructed before this body runs, so the change is made through a live override
  // and lasts as long as the struct does.
  NotTestMode() { config.SetIsUnitTest(false); }
  configuration::ScopedOverride config;
};

// Each row runs the whole of GetSink, so a row without an error also shows that Init succeeds for
// that kind. The rows mix upper and lower case to show that the match ignores case while the
// message keeps the backup's spelling.
TEST(FactoryTest, ChoosesTheKindOrExplainsWhy) {
  struct Case {
    std::string type;
    bp::SinkParameters params;
    bool test_mode;
    std::string want_error;  // "" when a sink is built
  };
  const std::vector<Case> cases = {
      {"s3", S3Params("bkt"), true, ""},
      {"S3", S3Params("bkt"), false, ""},
      {" S3", S3Params("bkt"), true, "unknown sink type ' S3'"},
      {"S3", bp::BackupGCSSinkParameters{}, true,
       "sink type is 'S3' but we cannot cast the parameters to BackupS3SinkParameters"},
      {"Azure", bp::BackupGCSSinkParameters{}, true,
       "sink type is 'Azure' but we cannot cast the parameters to BackupAzureSinkParameters"},
      {"gcs", S3Params("bkt"), true, "sink type is 'gcs' but we cannot cast the parameters to BackupGCSSinkParameters"},
      {"gcs", bp::BackupGCSSinkParameters{}, true, ""},
      // Outside test mode the Docker message comes first, whatever the record.
      {"docker", S3Params("bkt"), false, "sinkType is Docker, but not we're not running in test mode here"},
      {"docker", S3Params("bkt"), true,
       "sink type is 'docker' but we cannot cast the parameters to BackupDockerSinkParameters"},
      {"DOCKER", bp::BackupDockerSinkParameters{"x"}, true, ""},
      {"DOCKER", bp::BackupDockerSinkParameters{"x"}, false,
       "sinkType is Docker, but not we're not running in test mode here"},
      {"", bp::SinkParameters{}, true, "unknown sink type ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Filled only for rows outside test mode and destroyed at the end of each pass, so the next
    // row starts in test mode again.
    std::optional<NotTestMode> off;
    if (!c.test_mode) off.emplace();
    auto sink = GetSink(base::Logger::NewNop(), MakeBackup(7, c.type, c.params), base::RealClock(), base::RealSleeper());
    if (c.want_error.empty()) {
      ASSERT_TRUE(sink.ok()) << sink.error().Text();
    } else {
      ASSERT_FALSE(sink.ok());
      // The whole text is compared, which also shows that an error in choosing the kind carries no
      // prefix about initialisation.
      EXPECT_EQ(sink.error().Text(), c.want_error);
    }
  }
}

TEST(FactoryTest, FailedInitGivesOnlyTheWrappedError) {
  // No region anywhere: the S3 client cannot be created.
  TempDir home;
  // An empty home directory keeps the AWS configuration of the machine's user from supplying a
  // region. The variables below are the other places one could come from: directly, through
  // another file or through a named profile.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("AWS_REGION");
  unsetenv("AWS_DEFAULT_REGION");
  unsetenv("AWS_CONFIG_FILE");
  unsetenv("AWS_PROFILE");
  auto params = S3Params("bkt");
  // Clears the region S3Params filled in, which would otherwise be enough for Init to succeed.
  params.Region = "";
  auto sink = GetSink(base::Logger::NewNop(), MakeBackup(7, "S3", params), base::RealClock(), base::RealSleeper());
  ASSERT_FALSE(sink.ok());
  // The wrapped error's text follows the prefix directly. The result holds no sink, so the caller
  // has nothing to let go.
  EXPECT_EQ(sink.error().Text(), "failed to initialize backup sink; reason: an AWS region is required, but was not found");
}

TEST(PathTest, BaseTargetsJoinWithIdsAndNodes) {
  struct Case {
    std::string bucket_setting;
    std::string base, backup, node3;
  };
  const std::vector<Case> cases = {
      {"s3://b/p", "s3://b/p", "s3:/b/p/7", "s3:/b/p/7/virelo/3"},
      {"s3://bkt/backups/", "s3://bkt/backups/", "s3:/bkt/backups/7", "s3:/bkt/backups/7/virelo/3"},
      {"bkt", "bkt", "bkt/7", "bkt/7/virelo/3"},
      {"bkt/backups", "bkt/backups", "bkt/backups/7", "bkt/backups/7/virelo/3"},
      {"/bkt", "bkt", "bkt/7", "bkt/7/virelo/3"},
      {"S3://bkt", "S3://bkt", "S3:/bkt/7", "S3:/bkt/7/virelo/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket_setting);
    auto sink = GetSink(base::Logger::NewNop(), MakeBackup(7, "S3", S3Params(c.bucket_setting)), base::RealClock(),
                        base::RealSleeper());
    ASSERT_TRUE(sink.ok()) << sink.error().Text();
    EXPECT_EQ((*sink)->BaseTarget(), c.base);
    // The parameters stay empty because the path functions read only the id of the backup; the
    // bucket comes from the sink.
    auto b = MakeBackup(7, "S3", {});
    EXPECT_EQ(GetBackupSinkBaseTarget(**sink, b), c.backup);
    EXPECT_EQ(GetVireloBackupSinkBaseTarget(**sink, b, 3), c.node3);
  }
}

TEST(PathTest, EmptyBaseTargetGivesBareIds) {
  // Overrides just the base target. The sink is never initialised, which is enough here because
  // the path functions call nothing else on it.
  struct EmptyBase : DockerSink {
    using DockerSink::DockerSink;
    std::string BaseTarget() const override { return ""; }
  } sink(base::Logger::NewNop(), {});
  auto b = MakeBackup(7, "DOCKER", {});
  // An empty base must not leave a leading slash: "/7" would be a different name from "7".
  EXPECT_EQ(GetBackupSinkBaseTarget(sink, b), "7");
  EXPECT_EQ(GetVireloBackupSinkBaseTarget(sink, b, 3), "7/virelo/3");
}

TEST(PathTest, ParseS3PathSplitsSchemeBucketAndKey) {
  struct Case {
    std::string path, scheme, bucket, object;
  };
  const std::vector<Case> cases = {
      {"s3:/bkt/backups/7", "s3", "bkt", "backups/7"},
      {"s3://bkt/backups/7", "s3", "bkt", "backups/7"},
      {"S3://bkt", "S3", "bkt", ""},
      {"bkt/backups/7/", "", "bkt", "backups/7/"},
      {"/bkt", "", "bkt", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    S3URI u = ParseS3Path(c.path);
    EXPECT_EQ(u.Scheme, c.scheme);
    EXPECT_EQ(u.Bucket, c.bucket);
    EXPECT_EQ(u.Object, c.object);
  }
}

TEST(PathTest, NormalizeObjectPath) {
  struct Case {
    std::string object, prefix, want;
  };
  // The second row is the object that equals its prefix and so takes its base name. In the last
  // row the object cleans to "x", which shares nothing with p/sql, so one step up for each of the
  // two prefix elements gives "../../x". This function reports such a name as it is; refusing it
  // is left to LocalPathFor.
  const std::vector<Case> cases = {
      {"a/b/c.txt", "a/b", "c.txt"},
      {"a/b", "a/b", "b"},
      {"a/b/c/d", "a/b/", "c/d"},
      {"a/b/c", "", "a/b/c"},
      {"p/sql/../../x", "p/sql", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeObjectPath(c.object, c.prefix), c.want) << c.object;
}

// Compares whole path elements, with and without a trailing slash on the directory. A plain text
// prefix test would pass the first three checks but fail the two for b/70.
TEST(PathTest, DirectorySemanticsKeepSevenApartFromSeventy) {
  EXPECT_TRUE(internal::UnderPath("b/7", "b/7"));
  EXPECT_TRUE(internal::UnderPath("b/7/x", "b/7"));
  EXPECT_TRUE(internal::UnderPath("b/7/x", "b/7/"));
  EXPECT_FALSE(internal::UnderPath("b/70", "b/7"));
  EXPECT_FALSE(internal::UnderPath("b/70/x", "b/7"));
  EXPECT_TRUE(internal::UnderPath("anything", ""));
}

TEST(PathTest, LocalPathsStayInsideTheDestination) {
  auto ok = internal::LocalPathFor("/stage/sql", "p/sql/a/b.sql", "p/sql");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "/stage/sql/a/b.sql");
  // Three different ways out: the first lands at /x, the second at /stage/sql2/x, which shares its
  // opening text with the destination, and the third at the destination itself, where no file can
  // be written. The destination has a trailing slash here to show that it is cleaned before the
  // comparison.
  for (const std::string object : {"p/sql/../../x", "p/sql/../sql2/x", "p/sql/."}) {
    auto bad = internal::LocalPathFor("/stage/sql/", object, "p/sql");
    ASSERT_FALSE(bad.ok()) << object;
    // The error must quote the object as the store listed it, not its cleaned form.
    EXPECT_NE(bad.error().Text().find(object), std::string::npos) << bad.error().Text();
  }
}

// ---- local-directory sink ----

class DockerSinkTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // Gives each test its own sink directory below its own temporary root. Only the path is set; the
  // directory is not created here, and StateTransformationModeWritesNothing relies on its absence.
  void SetUp() override { SetDockerSinkBaseTargetForTesting(root.path() + "/sink"); }
  void TearDown() override {
    // The base target is set outside the fixture object, so it has to be cleared or it would still
    // apply to later tests.
    SetDockerSinkBaseTargetForTesting(std::nullopt);
  }
  // Goes through the real factory, so Init has run and the deleter will run Destroy. The id 1 does
  // not tie the sink to a backup: tests build the targets of other ids with the same sink.
  SinkPtr Sink() {
    auto s = GetSink(log.logger(), MakeBackup(1, "DOCKER", bp::BackupDockerSinkParameters{"x"}), base::RealClock(),
                     base::RealSleeper());
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // As fixture members, the root and the log outlive the sinks held in the test bodies, whose
  // Destroy may still log.
  TempDir root;
  base::LogCapture log;
};

TEST_F(DockerSinkTest, NamesThatNeedEncodingRoundTrip) {
  auto sink = Sink();
  TempDir scratch;
  testing::ExpectAwkwardNamesRoundTrip(*sink, scratch.path());
}

// Uses 1 and 10 both as backup ids and as node ids, so a text prefix match at either level would
// show up as a file too many or a file lost.
TEST_F(DockerSinkTest, BackupOneIsNotBackupTen) {
  auto sink = Sink();
  EXPECT_EQ(sink->BaseTarget(), root.path() + "/sink");
  const std::string src = root / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
  WriteFile(src + "/BACKUP-1.ctl", "ctl");
  WriteFile(src + "/d/data", "data");
  // Makes four uploads of the same tree: 1/virelo/1, 1/virelo/10, 10/virelo/1 and 10/virelo/10.
  for (uint32_t id : {1u, 10u}) {
    auto b = MakeBackup(id, "DOCKER", {});
    for (int node : {1, 10}) {
      ASSERT_TRUE(sink->CopyFilesToRemoteRecursive(Bg(), src, GetVireloBackupSinkBaseTarget(*sink, b, node)).ok());
    }
  }
  auto one = MakeBackup(1, "DOCKER", {});
  auto ten = MakeBackup(10, "DOCKER", {});
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), GetVireloBackupSinkBaseTarget(*sink, one, 1) + "/d/data"), "data");

  // Downloading node 1 fetches nothing of node 10.
  const std::string dst = root / "restore";
  // The destination does not exist yet, so the copy has to create it. Files land at their path
  // below the node's directory, hence dst/d/data without the backup or node id.
  ASSERT_TRUE(sink->CopyToLocal(Bg(), GetVireloBackupSinkBaseTarget(*sink, one, 1), dst).ok());
  EXPECT_EQ(ReadFile(dst + "/BACKUP-1.ctl"), "ctl");
  EXPECT_EQ(ReadFile(dst + "/d/data"), "data");
  EXPECT_NE(::access((dst + "/10").c_str(), F_OK), 0);

  // Deleting backup 1 leaves backup 10.
  ASSERT_TRUE(sink->DeleteRemote(Bg(), GetBackupSinkBaseTarget(*sink, one)).ok());
  // The directory of the backup must be gone too, not just the files in it.
  EXPECT_NE(::access(GetBackupSinkBaseTarget(*sink, one).c_str(), F_OK), 0);
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), GetVireloBackupSinkBaseTarget(*sink, ten, 10) + "/d/data"), "data");
  // Deleting what was never written succeeds.
  EXPECT_TRUE(sink->DeleteRemote(Bg(), GetBackupSinkBaseTarget(*sink, one)).ok());
}

// A source that does not exist is an error, while an existing one with nothing in it is a success
// that copies nothing.
TEST_F(DockerSinkTest, CopyToLocalOfMissingAndEmptyDirectories) {
  auto sink = Sink();
  const std::string missing = root / "nope";
  auto st = sink->CopyToLocal(Bg(), missing, root / "out");
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own wording after the path is left open.
  EXPECT_EQ(st.error().Text().rfind("failed to copy all files from " + missing + " to " + root.path() +
                                        "/out; Reason: lstat " + missing,
                                    0),
            0u)
      << st.error().Text();
  ASSERT_EQ(::mkdir((root / "empty").c_str(), 0755), 0);
  EXPECT_TRUE(sink->CopyToLocal(Bg(), root / "empty", root / "out").ok());
}

TEST_F(DockerSinkTest, EntriesThatCannotBeOpenedAreLeftOut) {
  auto sink = Sink();
  const std::string src = root / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  WriteFile(src + "/a", "a");
  // A link to nothing cannot be opened, for root too; so can't a file
  // without read permission for anyone else.
  ASSERT_EQ(::symlink((root / "gone").c_str(), (src + "/dangling").c_str()), 0);
  WriteFile(src + "/secret", "s", 0000);
  // Entries that cannot be opened do not fail the copy: the readable file next to them must still
  // arrive.
  ASSERT_TRUE(sink->CopyToLocal(Bg(), src, root / "out").ok());
  EXPECT_EQ(ReadFile(root / "out/a"), "a");
  EXPECT_NE(::access((root / "out/dangling").c_str(), F_OK), 0);
  // Root may read a file whatever its mode, so the unreadable file would be copied in that case
  // and the check applies only to other users.
  if (::geteuid() != 0) {
    EXPECT_NE(::access((root / "out/secret").c_str(), F_OK), 0);
  }
}

TEST_F(DockerSinkTest, StateTransformationModeWritesNothing) {
  // Set before the sink is built, so the mode is on for its whole life. The override belongs to
  // the fixture and ends with it.
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  auto sink = Sink();
  StringReader r("abc");
  ASSERT_TRUE(sink->CopyToRemote(Bg(), r, sink->BaseTarget() + "/1/metadata.json").ok());
  WriteFile(root / "f", "x");
  // The source is a real, readable file, so success here does not hide a failed open.
  ASSERT_TRUE(sink->CopyFileToRemote(Bg(), root / "f", sink->BaseTarget() + "/1/f").ok());
  // Checks the base directory itself: neither upload may create even the parent directories of its
  // target.
  EXPECT_NE(::access(sink->BaseTarget().c_str(), F_OK), 0);
}

TEST_F(DockerSinkTest, UploadStreamsAndReportsAMissingFile) {
  auto sink = Sink();
  std::string big(10000, 'z');
  // Marks the last byte, so the stream must arrive right to its end and not just at the correct
  // length.
  big[9999] = 'e';
  StringReader r(big);
  const std::string target = sink->BaseTarget() + "/2/metadata.json";
  ASSERT_TRUE(sink->CopyToRemote(Bg(), r, target).ok());
  EXPECT_EQ(*sink->CatRemoteFile(Bg(), target), big);
  // The target already exists from the upload above, so the failure can come only from the missing
  // local file.
  auto st = sink->CopyFileToRemote(Bg(), root / "missing", target);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to upload file " + root.path() + "/missing to " + target +
                                   " Reason: open " + root.path() + "/missing: no such file or directory");
}

// Uses lstat so that a link counts as present even when it leads nowhere; a check that follows
// links would overlook a dangling one.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A named pipe in the tree would block a copy that opens it, and a link would
// lead the copy out of the tree: in both directions only the regular files
// below the walk's root are copied, and what is skipped is named in a warning.
TEST_F(DockerSinkTest, WalksCopyOnlyTheRegularFilesBelowTheirRoot) {
  auto sink = Sink();
  const std::string src = root / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "elsewhere").c_str(), 0755), 0);
  WriteFile(src + "/a", "a");
  WriteFile(src + "/d/b", "b");
  WriteFile(root / "elsewhere/secret", "secret");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root / "elsewhere/secret").c_str(), (src + "/file-link").c_str()), 0);
  // One link leads to a file and sits at the root, the other leads to a directory and sits one
  // level down, so both kinds are met and the check is shown to hold below the root as well.
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (src + "/d/dir-link").c_str()), 0);

  struct Direction {
    const char* name;
    std::string target;
    std::function<base::Status()> copy;
  };
  // The two targets lie outside the source tree, so neither copy can meet its own output. The
  // lambdas below capture these locals by reference and are called only while they exist.
  const std::string down = root / "down";
  const std::string up = sink->BaseTarget() + "/1/virelo/1";
  const Direction directions[] = {
      {"CopyToLocal", down, [&] { return sink->CopyToLocal(Bg(), src, down); }},
      {"CopyFilesToRemoteRecursive", up, [&] { return sink->CopyFilesToRemoteRecursive(Bg(), src, up); }},
  };
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    base::Status st = base::Ok();
    // Must be asserted before the status is looked at: if the copy were still stuck on the pipe,
    // `st` would hold just its initial value.
    ASSERT_TRUE(ReturnsPromptly([&] { st = d.copy(); }, {src + "/pipe"})) << "the copy blocked on the pipe";
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(ReadFile(d.target + "/a"), "a");
    EXPECT_EQ(ReadFile(d.target + "/d/b"), "b");
    // lstat follows links in all but the last element of a path, so the last name here would be
    // found whether the directory link was copied as a link or as a directory with its content.
    for (const char* skipped : {"/pipe", "/file-link", "/d/dir-link", "/d/dir-link/secret"}) {
      EXPECT_FALSE(Exists(d.target + skipped)) << skipped;
    }
  }
  // A warning names the full source path and what the entry is, so an operator can tell what a
  // backup left out.
  EXPECT_TRUE(log.Contains("Skipping " + src + "/pipe: it is a named pipe, not a regular file"));
  EXPECT_TRUE(log.Contains("Skipping " + src + "/file-link: it is a symbolic link, not a regular file"));
  EXPECT_TRUE(log.Contains("Skipping " + src + "/d/dir-link: it is a symbolic link, not a regular file"));

  // A root that is a link leads elsewhere: there is nothing below it.
  const std::string linkedRoot = root / "linked-root";
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), linkedRoot.c_str()), 0);
  // Succeeds and copies nothing, with a warning as the only sign. This differs from a missing
  // source, which is an error.
  ASSERT_TRUE(sink->CopyToLocal(Bg(), linkedRoot, root / "down2").ok());
  EXPECT_FALSE(Exists(root / "down2/secret"));
  EXPECT_TRUE(log.Contains("Not copying from " + linkedRoot + ": it is a symbolic link, not a directory"));
}

// Where a downloaded file is to be written, a named pipe is refused at once
// (opening it for writing would wait for a reader) and a link is not written
// through.
TEST_F(DockerSinkTest, ADownloadRefusesAPipeOrALinkInPlaceOfAFile) {
  auto sink = Sink();
  const std::string src = root / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  WriteFile(src + "/users.sql", "CREATE USER u;\n");
  // Serves as the target of the planted link: a download that wrote through the link would replace
  // this text.
  WriteFile(root / "victim", "precious");
  struct Case {
    const char* kind;
    // Creates the obstacle at the given path and returns 0 on success, as the system calls do.
    std::function<int(const std::string&)> plant;
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"symbolic link", [&](const std::string& p) { return ::symlink((root / "victim").c_str(), p.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The first letter of the kind gives dst-n and dst-s, so each case gets a directory of its
    // own.
    const std::string dst = root / (std::string("dst-") + c.kind[0]);
    ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
    ASSERT_EQ(c.plant(dst + "/users.sql"), 0);
    base::Status st = base::Ok();
    // Only the result file's name is taken beforehand; the destination directory itself is
    // ordinary, so the refusal comes from opening that file.
    ASSERT_TRUE(ReturnsPromptly([&] { st = sink->CopyToLocal(Bg(), src, dst); }, {dst + "/users.sql"}))
        << "the download blocked on the pipe";
    // An obstacle at the destination fails the whole download, unlike an odd entry in the source,
    // which is skipped: leaving out a file that was asked for must not look like success.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "failed to copy all files from " + src + " to " + dst + "; Reason: open " + dst +
                                     "/users.sql: not a regular file (" + c.kind + ")");
  }
  // Checked after both cases, since opening through the link with truncation would have emptied
  // the file even if the copy then failed.
  EXPECT_EQ(ReadFile(root / "victim"), "precious");
}

}  // namespace
}  // namespace merrow::sinks
