#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace merrow::base {
namespace {

using merrow::testing::TempDir;

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(FsTest, MkdirPMakesTheMissingParentsAndRefusesAFileInTheWay) {
  TempDir tmp;
  ASSERT_TRUE(MkdirP(tmp / "a/b/c", 0750).ok());
  auto st = Stat(tmp / "a/b/c");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_TRUE(MkdirP(tmp / "a/b", 0750).ok());  // existing: success

  Write(tmp / "f", "x");
  Status in_the_way = MkdirP(tmp / "f/g", 0750);
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_NE(in_the_way.error().Text().find(tmp / "f"), std::string::npos) << in_the_way.error().Text();
  ASSERT_NE(in_the_way.error().As<OsErrno>(), nullptr);
  EXPECT_EQ(in_the_way.error().As<OsErrno>()->code, ENOTDIR);

  auto missing = Stat(tmp / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsExist(missing.error()));
}

TEST(FsTest, ReplaceFileAtomicallyFollowsALinkAndLeavesNoTemporaryFile) {
  TempDir tmp;
  Write(tmp / "target", "old");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomically(tmp / "link", "new", 0640, ::getuid(), ::getgid()).ok());

  auto data = ReadWholeFile(tmp / "target");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "new");
  auto target = Stat(tmp / "target");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->st_mode & 07777, 0640u);
  auto link = Lstat(tmp / "link");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto names = ReadDirNames(tmp.path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"link", "target"}));

  // A file in a missing directory is not made; the failure says which.
  Status nowhere = ReplaceFileAtomically(tmp / "none/file", "x", 0600, ::getuid(), ::getgid());
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(IsNotExist(nowhere.error()));
}

TEST(FsTest, WalkGoesInLexicalOrderWithoutFollowingLinksAndStopsAtTheFirstError) {
  TempDir tmp;
  ASSERT_TRUE(MkdirP(tmp / "root/b", 0755).ok());
  Write(tmp / "root/a", "");
  Write(tmp / "root/b/x", "");
  ASSERT_EQ(::symlink("b", (tmp / "root/c").c_str()), 0);

  std::vector<std::string> seen;
  Status all = Walk(tmp / "root", [&](const std::string& path, const struct stat&) {
    seen.push_back(path.substr(tmp.path().size()));
    return Ok();
  });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"/root", "/root/a", "/root/b", "/root/b/x", "/root/c"}));

  seen.clear();
  Status stopped = Walk(tmp / "root", [&](const std::string& path, const struct stat& st) -> Status {
    seen.push_back(path.substr(tmp.path().size()));
    if (S_ISDIR(st.st_mode) && path.ends_with("/b")) return Error("no entry into b");
    return Ok();
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "no entry into b");
  EXPECT_EQ(seen, (std::vector<std::string>{"/root", "/root/a", "/root/b"}));
}

// Whatever stands at the path, the open returns at once: a regular file is
// opened, anything else is refused by its kind, and a link is not followed.
TEST(FsTest, OpenRegularFileOpensOnlyRegularFilesAndNeverBlocks) {
  TempDir tmp;
  Write(tmp / "file", "x");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(MkdirP(tmp / "dir", 0755).ok());
  struct Case {
    std::string path;
    int flags;
    const char* refused;  // the kind named in the refusal; null: opened
  };
  const Case cases[] = {
      {tmp / "file", O_RDONLY, nullptr},
      {tmp / "file", O_WRONLY | O_TRUNC, nullptr},
      {tmp / "new", O_WRONLY | O_CREAT | O_TRUNC, nullptr},
      {tmp / "pipe", O_RDONLY, "named pipe"},
      {tmp / "pipe", O_WRONLY | O_CREAT | O_TRUNC, "named pipe"},  // no reader: the open itself fails
      {tmp / "link", O_RDONLY, "symbolic link"},
      {tmp / "link", O_WRONLY | O_CREAT | O_TRUNC, "symbolic link"},
      {tmp / "dir", O_RDONLY, "directory"},
      {tmp / "dir", O_WRONLY, "directory"},
      {"/dev/null", O_RDONLY, "character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    Result<UniqueFd> fd = OpenRegularFile(c.path, c.flags, 0600);
    if (c.refused == nullptr) {
      ASSERT_TRUE(fd.ok()) << fd.error().Text();
      EXPECT_TRUE(fd->valid());
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Text(), "open " + c.path + ": not a regular file (" + c.refused + ")");
    }
  }
  EXPECT_EQ(Lstat(tmp / "new")->st_mode & 0777, 0600u);
  Result<UniqueFd> missing = OpenRegularFile(tmp / "missing", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(FsTest, UniqueFdClosesWhatItHoldsAndHandsItOver) {
  auto open_fds = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from holder holds none
    EXPECT_EQ(b.get(), raw);
    a = std::move(b);
    EXPECT_EQ(a.get(), raw);
    EXPECT_TRUE(open_fds(raw));
  }
  EXPECT_FALSE(open_fds(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { UniqueFd c(kept); EXPECT_EQ(c.Release(), kept); }
  EXPECT_TRUE(open_fds(kept));
  ::close(kept);
}

}  // namespace
}  // namespace merrow::base
