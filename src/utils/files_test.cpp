/*
 * Tests copying and moving against real files in a temporary directory, checking bytes, owners,
 * modes, links and log lines. The fixture fixes the umask and captures the log, and the tests
 * build their sources with MakeFile before calling the function under test. Files are given to
 * other users and new ones are expected to belong to uid 0, so the tests need to run as root.
 */
#include "utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::utils {
namespace {

using testing::ListDir;
using testing::LstatOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns the link's text without following it. The length comes from readlink, which writes no
// terminating NUL.
std::string ReadLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

class FilesTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned here for predictable modes and put
  // back by the destructor.
  FilesTest() { old_umask_ = ::umask(022); }
  ~FilesTest() override { ::umask(old_umask_); }

  // Sets the mode again after the owner, because chown can clear special bits such as those in
  // 04750. A failed ASSERT leaves only this helper, not the calling test.
  void MakeFile(const std::string& p, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    WriteFile(p, data, mode);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  TempDir dir_;
  // Members are initialized in the order of declaration: the capture must come before the logger
  // taken from it, and the logger before the executor that receives it.
  base::LogCapture cap_;
  base::LoggerPtr log_ = cap_.logger();
  SystemExecutor owners_{log_};
  mode_t old_umask_;
};

TEST_F(FilesTest, CopyWithAndWithoutOwnership) {
  const std::string src = dir_ / "src", dst = dir_ / "dst";
  MakeFile(src, "payload", 04750, 27, 28);
  ASSERT_TRUE(Copy(log_, owners_, src, dst, true).ok());
  auto st = LstatOf(dst);
  EXPECT_EQ(ReadFile(dst), "payload");
  EXPECT_EQ(st.st_mode & 07777, 04750u);  // special bits survive the change of owner
  EXPECT_EQ(st.st_uid, 27u);
  EXPECT_EQ(st.st_gid, 28u);
  EXPECT_TRUE(cap_.Contains("Copying " + src + " to " + dst));
  EXPECT_TRUE(cap_.Contains("Successfully copied " + src + " to " + dst));

  // Without ownership: a new target gets 0666 less the umask and our owner ...
  const std::string fresh = dir_ / "fresh";
  ASSERT_TRUE(Copy(log_, owners_, src, fresh, false).ok());
  // 0666 without the bits of umask 022 is 0644; the source's 04750 plays no part when ownership is
  // not preserved.
  EXPECT_EQ(LstatOf(fresh).st_mode & 07777, 0644u);
  EXPECT_EQ(LstatOf(fresh).st_uid, 0u);
  // ... and an existing one keeps its own owner and mode.
  const std::string existing = dir_ / "existing";
  // The old contents are longer than the new on purpose. Writing over them without truncation
  // would leave "payloadtents that are longer".
  MakeFile(existing, "old contents that are longer", 0600, 5, 6);
  ASSERT_TRUE(Copy(log_, owners_, src, existing, false).ok());
  EXPECT_EQ(ReadFile(existing), "payload");
  EXPECT_EQ(LstatOf(existing).st_mode & 07777, 0600u);
  EXPECT_EQ(LstatOf(existing).st_uid, 5u);
  EXPECT_EQ(LstatOf(existing).st_gid, 6u);

  // No temporary file is left behind.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"dst", "existing", "fresh", "src"}));
}

// Covers the cases where a careless overwrite would lose data: a source that cannot be opened, and
// a target that is the source under another name.
TEST_F(FilesTest, CopyNeverDamagesTheTargetOrTheSource) {
  const std::string src = dir_ / "src", dst = dir_ / "dst";
  MakeFile(dst, "keep me", 0640, 0, 0);
  // A missing source leaves the target as it was.
  auto missing = Copy(log_, owners_, dir_ / "nope", dst, true);
  ASSERT_FALSE(missing.ok());
  // The / operator binds tighter than +, so the path is joined first and the text then put around
  // it.
  EXPECT_EQ(missing.error().Text(), "open " + dir_ / "nope" + ": no such file or directory");
  EXPECT_EQ(ReadFile(dst), "keep me");

  // A file copied onto itself, directly, through a path detour or through a
  // hard link, keeps its bytes.
  MakeFile(src, "only copy", 0600, 0, 0);
  ASSERT_EQ(::link(src.c_str(), (dir_ / "hard").c_str()), 0);
  // The three names lead to the same device and inode, so Copy returns before it creates a
  // temporary file. Opening the target with truncation would have emptied the source.
  for (const std::string& target : {src, dir_.path() + "/./src", dir_ / "hard"}) {
    ASSERT_TRUE(Copy(log_, owners_, src, target, true).ok()) << target;
    EXPECT_EQ(ReadFile(src), "only copy") << target;
  }

  // A target that is a directory fails and stays.
  ASSERT_EQ(::mkdir((dir_ / "adir").c_str(), 0755), 0);
  // A regular file cannot be renamed over a directory.
  EXPECT_FALSE(Copy(log_, owners_, src, dir_ / "adir", false).ok());
  EXPECT_TRUE(S_ISDIR(LstatOf(dir_ / "adir").st_mode));
}

// Each entry has its own owner and a mode that a default would not give, so a skipped or misplaced
// chown or chmod shows up. The directory's 0750, for example, differs from the 0755 it is created
// with.
TEST_F(FilesTest, CopyDirectoryKeepsModesOwnersAndLinks) {
  const std::string s = dir_ / "old", t = dir_ / "new";
  ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
  MakeFile(s + "/my.cnf", "conf", 0640, 27, 27);
  ASSERT_EQ(::mkdir((s + "/data").c_str(), 0750), 0);
  ASSERT_EQ(::chown((s + "/data").c_str(), 28, 29), 0);
  ASSERT_EQ(::chmod((s + "/data").c_str(), 0750), 0);
  MakeFile(s + "/data/deep", "deep", 0604, 30, 30);
  // The link's target is relative, so the copied link names the my.cnf beside it in the new tree.
  ASSERT_EQ(::symlink("my.cnf", (s + "/current").c_str()), 0);
  ASSERT_EQ(::lchown((s + "/current").c_str(), 31, 32), 0);

  ASSERT_TRUE(CopyDirectory(log_, owners_, s, t).ok());
  EXPECT_EQ(ReadFile(t + "/my.cnf"), "conf");
  EXPECT_EQ(LstatOf(t + "/my.cnf").st_mode & 07777, 0640u);
  EXPECT_EQ(LstatOf(t + "/my.cnf").st_uid, 27u);
  EXPECT_EQ(LstatOf(t + "/data").st_mode & 07777, 0750u);
  EXPECT_EQ(LstatOf(t + "/data").st_uid, 28u);
  EXPECT_EQ(LstatOf(t + "/data").st_gid, 29u);
  EXPECT_EQ(ReadFile(t + "/data/deep"), "deep");
  EXPECT_EQ(LstatOf(t + "/data/deep").st_uid, 30u);
  EXPECT_EQ(LstatOf(t + "/data/deep").st_mode & 07777, 0604u);
  // LstatOf looks at the entry itself; a followed link would have shown up here as a regular file.
  EXPECT_TRUE(S_ISLNK(LstatOf(t + "/current").st_mode));
  EXPECT_EQ(ReadLink(t + "/current"), "my.cnf");  // relative stays relative
  EXPECT_EQ(LstatOf(t + "/current").st_uid, 31u);
  EXPECT_EQ(LstatOf(t + "/current").st_gid, 32u);
  EXPECT_TRUE(cap_.Contains("filemode of sourcePath " + s + "/current is os.ModeSymlink"));
  EXPECT_TRUE(cap_.Contains("filemode of sourcePath " + s + "/data is os.ModeDir"));
  EXPECT_TRUE(cap_.Contains("filemode of sourcePath " + s + "/my.cnf is default"));
}

TEST_F(FilesTest, CopyDirectoryMergesIntoAnExistingTarget) {
  const std::string s = dir_ / "old", t = dir_ / "new";
  ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
  MakeFile(s + "/a", "new a", 0644, 0, 0);
  MakeFile(t + "/a", "old a", 0644, 0, 0);
  MakeFile(t + "/other", "stays", 0644, 0, 0);
  ASSERT_TRUE(CopyDirectory(log_, owners_, s, t).ok());
  // A name present on both sides is replaced, while one found only in the target is left alone.
  EXPECT_EQ(ReadFile(t + "/a"), "new a");
  EXPECT_EQ(ReadFile(t + "/other"), "stays");
  EXPECT_TRUE(cap_.Contains("dir '" + t + "' already exists"));

  // A link whose name is taken in the target fails the copy.
  ASSERT_EQ(::symlink("a", (s + "/link").c_str()), 0);
  MakeFile(t + "/link", "taken", 0644, 0, 0);
  auto res = CopyDirectory(log_, owners_, s, t);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "symlink a " + t + "/link: file exists");

  // A missing source fails when its names are read.
  EXPECT_FALSE(CopyDirectory(log_, owners_, dir_ / "none", dir_ / "out").ok());
}

TEST_F(FilesTest, MoveCopiesOwnerAndModeThenDeletesAndIsRepeatable) {
  const std::string p = dir_ / "p", q = dir_ / "q";
  MakeFile(p, "data", 0640, 27, 27);
  ASSERT_TRUE(Move(log_, owners_, p, q).ok());
  EXPECT_EQ(ReadFile(q), "data");
  EXPECT_EQ(LstatOf(q).st_uid, 27u);
  EXPECT_EQ(LstatOf(q).st_mode & 07777, 0640u);
  EXPECT_EQ(::access(p.c_str(), F_OK), -1);
  EXPECT_TRUE(cap_.Contains("Deleting file '" + p + "'"));
  // Repeated after it succeeded: nothing to do.
  ASSERT_TRUE(Move(log_, owners_, p, q).ok());
  EXPECT_EQ(ReadFile(q), "data");

  auto neither = Move(log_, owners_, dir_ / "x", dir_ / "y");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().Text(),
            "neither source file '" + dir_ / "x" + "' nor target file '" + dir_ / "y" + "' exist");
}

TEST_F(FilesTest, MoveNeverDeletesTheOnlyCopy) {
  const std::string p = dir_ / "p";
  MakeFile(p, "precious", 0600, 0, 0);
  // Onto itself, also through another spelling of the same path.
  ASSERT_TRUE(Move(log_, owners_, p, p).ok());
  // The strings differ, but both resolve to the same directory plus "p", so Move returns before
  // the unlink.
  ASSERT_TRUE(Move(log_, owners_, p, dir_.path() + "//./p").ok());
  EXPECT_EQ(ReadFile(p), "precious");
  // Onto a link that names it.
  ASSERT_EQ(::symlink("p", (dir_ / "alias").c_str()), 0);
  // The entry "alias" differs from "p"; it is the fully resolved target that equals the source
  // entry and stops the move. Deleting p here would leave the link dangling.
  ASSERT_TRUE(Move(log_, owners_, p, dir_ / "alias").ok());
  EXPECT_EQ(ReadFile(p), "precious");
  EXPECT_EQ(ReadFile(dir_ / "alias"), "precious");
  // Onto a hard link: the other name keeps the file.
  ASSERT_EQ(::link(p.c_str(), (dir_ / "hard").c_str()), 0);
  // Here the entries differ and neither is a link, so Move goes on: Copy finds one inode and
  // writes nothing, then the unlink drops the name p.
  ASSERT_TRUE(Move(log_, owners_, p, dir_ / "hard").ok());
  EXPECT_EQ(::access(p.c_str(), F_OK), -1);
  EXPECT_EQ(ReadFile(dir_ / "hard"), "precious");
}

}  // namespace
}  // namespace merrow::utils
