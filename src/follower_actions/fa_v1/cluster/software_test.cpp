/*
 * Runs database and agent installs end to end in a temporary directory: a test packs a tarball
 * with the system's tar, publishes it on a local HTTP server, asks SoftwareInstaller for a
 * version, then reads back links, directories, owners and status messages. The fixture redirects
 * the configured paths into that directory before a test body runs, and the installer picks them
 * up on its calls. The server's request counts show whether a download happened and when one has
 * begun, which the timing tests use to order their threads. Changing file owners and making device
 * nodes requires root rights.
 */
#include "follower_actions/fa_v1/cluster/software.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent_started/agent_started.h"
#include "base/fs.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/cluster/cluster_server.h"
#include "grpctools/status.h"
#include "pkg/version.h"
#include "utils/executor.h"
#include "utils/process.h"
#include "testing/eventually.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace merrow::cluster {
namespace {

namespace cfg = merrow::configuration;
using namespace std::chrono_literals;
using merrow::testing::Eventually;
using merrow::testing::TempDir;

// Serves tarballs on 127.0.0.1 and counts the requests per path. Paths under
// /slow/ send a byte every few milliseconds and never finish.
class TarballServer {
 public:
  // One handler answers all paths. It holds mu_ while it looks up the file, because requests
  // arrive on server threads while the test thread calls Put and Hits.
  TarballServer() {
    http_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the path is examined, so slow downloads and 404 answers count too. The
      // timing tests poll this number to learn that a download is under way.
      ++hits_[req.path];
      if (req.path.starts_with("/slow/")) {
        // The provider runs after the handler has returned and released mu_, so an endless
        // download does not block Hits or other requests. It therefore reads nothing but the
        // atomic stopping_ and its sink.
        res.set_chunked_content_provider("application/gzip", [this](size_t, httplib::DataSink& sink) {
          while (!stopping_ && sink.is_writable()) {
            // A failed write means the client has gone, for instance after its deadline; returning
            // false ends the response.
            if (!sink.write("x", 1)) return false;
            std::this_thread::sleep_for(20ms);
          }
          return false;
        });
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/gzip");
    });
    http_.Start();
  }
  ~TarballServer() {
    // Raised before Stop, because a slow response to a client that is still connected leaves its
    // loop only through this flag.
    stopping_ = true;
    http_.Stop();
  }
  std::string Url(const std::string& path) const { return http_.url() + path; }
  void Put(const std::string& path, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(data);
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // Indexing inserts a zero for a path that was never requested, so the answer is 0 rather than
    // an error; this is also why the method cannot be const.
    return hits_[path];
  }

 private:
  // Declared first, so it is destroyed after the members its handler uses. That is why the
  // destructor stops the server explicitly, and why Start is called in the constructor's body,
  // when all members exist.
  merrow::testing::LocalHttpServer http_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
};

// ASSERT_TRUE returns from this helper alone: on failure the test is marked failed, but the caller
// carries on.
void WriteFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::ReplaceFileAtomically(p, data, mode, ::getuid(), ::getgid()).ok()) << p;
}

std::string ReadFile(const std::string& p) { return base::ReadWholeFile(p).value(); }

std::vector<std::string> ListDir(const std::string& dir) { return base::ReadDirNames(dir).value(); }

// Does not follow links, so the owner of a symbolic link can be checked separately from the owner
// of its target.
struct stat LstatOf(const std::string& p) { return base::Lstat(p).value(); }

// Gives the stored target text without resolving it, and an empty string when the path is missing
// or is not a link.
std::string ReadLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Uses lstat, so a dangling link counts as existing. A check that nothing is left would otherwise
// miss such a link.
bool PathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

::fa_v1::InstallNewSoftwareParams Params(const std::string& version, const std::string& link) {
  ::fa_v1::InstallNewSoftwareParams p;
  p.set_softwareversion(version);
  p.set_downloadlink(link);
  return p;
}

// An error that carries no gRPC status yields OK, which makes a comparison with the expected
// failure code fail visibly.
grpc::StatusCode CodeOf(const base::Error& e) {
  const grpctools::GrpcStatus* s = grpctools::StatusOf(e);
  return s ? s->code : grpc::StatusCode::OK;
}

// User and group differ from each other, so a mix-up of the two would show in the ownership
// checks.
constexpr uid_t kDataUid = 27;
constexpr gid_t kDataGid = 28;

class SoftwareTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // Creates the base, link and data directories but no product link, so a test starts with nothing
  // installed unless it makes a link itself. The data directory's owner is what unpacked files are
  // expected to receive.
  void SetUp() override {
    brim_ = dir_ / "brim";
    ASSERT_EQ(::mkdir(brim_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "links").c_str(), 0755), 0);
    const std::string data = dir_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0750), 0);
    ASSERT_EQ(::chown(data.c_str(), kDataUid, kDataGid), 0);
    virelo_link_ = dir_ / "links/mysql";
    agent_link_ = dir_ / "links/merrow";
    config_.Set(cfg::BRIM_SERVICE_DIR, brim_);
    config_.Set(cfg::VIRELO_BIN_DIR, virelo_link_);
    config_.Set(cfg::MERROW_BIN_DIR, agent_link_);
    config_.Set(cfg::VIRELO_DATA_DIR, data);
    // With detached mode off, database installs download and unpack for real and the new link gets
    // its owner. The detached test turns it on for itself.
    config_.Set(cfg::DETACHED_FROM_VIRELO, false);
  }

  // A gzip tarball of the files below a fresh source directory; `tarArgs`
  // name what to pack (relative to it) and how.
  std::string Tarball(const std::map<std::string, std::string>& files, std::vector<std::string> tarArgs) {
    // A new numbered directory for each call (src-1, src-2, ...) keeps files of an earlier tarball
    // out of the next one.
    const std::string src = dir_ / ("src-" + std::to_string(++tarballs_));
    const std::string out = src + ".tar.gz";
    for (const auto& [name, content] : files) {
      const std::string p = base::path::Join(src, name);
      EXPECT_TRUE(base::MkdirP(base::path::Dir(p), 0755).ok());
      WriteFile(p, content, 0755);
    }
    // The -C option comes before the caller's arguments, so names are stored relative to the
    // source directory: src-1/virelo-1/bin/mysqld is packed as virelo-1/bin/mysqld.
    std::vector<std::string> args{"czf", out, "-C", src};
    args.insert(args.end(), tarArgs.begin(), tarArgs.end());
    utils::ProcessRun run = utils::RunProcess("/usr/bin/tar", args, nullptr, true, nullptr);
    EXPECT_FALSE(run.failure.has_value()) << run.out;
    return ReadFile(out);
  }
  // The usual database tarball: one top directory with bin/mysqld.
  std::string VireloTarball(const std::string& top, const std::string& content) {
    // Naming just the top directory lets tar recurse, so the listing begins with the directory
    // entry itself, such as "virelo-1/".
    return Tarball({{top + "/bin/mysqld", content}, {top + "/share/errmsg.sys", "messages"}}, {top});
  }

  // Reduces the reply to its message and passes errors through unchanged. The default context sets
  // no deadline; the slow-download test supplies its own.
  base::Result<std::string> InstallVirelo(const std::string& version, const std::string& urlPath,
                                          base::ContextPtr ctx = base::Context::Background()) {
    auto params = Params(version, server_.Url(urlPath));
    auto r = installer_.InstallNewVirelo(ctx, &params);
    if (!r.ok()) return r.error();
    return r->message();
  }

  TempDir dir_;
  std::string brim_, virelo_link_, agent_link_;
  int tarballs_ = 0;
  TarballServer server_;
  merrow::testing::LogCapture cap_;
  // Members are initialised in declaration order, so the logger and this executor must stay above
  // installer_. The same executor fills both of the installer's roles, which makes database
  // installs act on the real file system.
  utils::SysExecutorPtr real_ = std::make_shared<utils::SystemExecutor>(cap_.logger());
  SoftwareInstaller installer_{cap_.logger(), real_, real_};
};

TEST_F(SoftwareTest, DatabaseUpgradeSwitchesLinkRemovesOldVersionAndRepeatsWithoutDownload) {
  // The tarball's own directory name differs from the installation's.
  server_.Put("/v1.tar.gz", VireloTarball("virelo-21.04.8", "mysqld one"));
  server_.Put("/v2.tar.gz", VireloTarball("virelo-21.04.9", "mysqld two"));

  auto first = InstallVirelo("21.04.8", "/v1.tar.gz");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, "Successfully installed new Virelo binaries");
  EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-21.04.8");
  EXPECT_EQ(ReadFile(virelo_link_ + "/bin/mysqld"), "mysqld one");

  auto second = InstallVirelo("21.04.9", "/v2.tar.gz");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-21.04.9");
  EXPECT_EQ(ReadFile(virelo_link_ + "/bin/mysqld"), "mysqld two");
  // Old version gone, no staging directory or tarball left behind.
  EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-21.04.9"});
  // The exact listing also shows that the temporary link made beside the real one was renamed into
  // place and not left over.
  EXPECT_EQ(ListDir(dir_ / "links"), std::vector<std::string>{"mysql"});
  // Everything unpacked, and the link itself, belong to the data directory's owner.
  for (const std::string& p : {brim_ + "/mysql-21.04.9", brim_ + "/mysql-21.04.9/bin/mysqld", virelo_link_}) {
    EXPECT_EQ(LstatOf(p).st_uid, kDataUid) << p;
    EXPECT_EQ(LstatOf(p).st_gid, kDataGid) << p;
  }

  // Asking for the active version makes the old and new paths equal. The count for v2 stays at 1,
  // and the directory must survive: deleting the "previous" installation here would delete the
  // active one.
  auto again = InstallVirelo("21.04.9", "/v2.tar.gz");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, "Successfully installed new Virelo binaries");
  EXPECT_TRUE(cap_.Contains("Old installation path equals new installation path: " + brim_ + "/mysql-21.04.9"));
  EXPECT_EQ(server_.Hits("/v1.tar.gz"), 1);
  EXPECT_EQ(server_.Hits("/v2.tar.gz"), 1);
  EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-21.04.9"});

  auto version = installer_.GetVireloVersionInstalled();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->message().message(), "Successfully fetched current Virelo version");
  EXPECT_EQ(version->softwareversion(), "21.04.9");
}

TEST_F(SoftwareTest, ArchiveShapesInstallTheirTopDirectory) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> tarArgs;
  };
  const std::vector<Case> cases = {
      // Listing starts with "./", then "./virelo-1/", ...
      {"dot", {{"virelo-1/bin/mysqld", "dot"}}, {"."}},
      // No directory entries at all: the first entry is a file.
      {"files-only", {{"virelo-1/bin/mysqld", "files-only"}, {"virelo-1/lib/x.so", "so"}},
       {"--no-recursion", "virelo-1/bin/mysqld", "virelo-1/lib/x.so"}},
  };
  // The name serves as version, URL path and expected file content. Each case installs over the
  // one before, so the single directory entry expected at the end also proves that the earlier
  // version was removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("/" + c.name, Tarball(c.files, c.tarArgs));
    auto r = InstallVirelo(c.name, "/" + c.name);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-" + c.name);
    EXPECT_EQ(ReadFile(brim_ + "/mysql-" + c.name + "/bin/mysqld"), c.name);
    EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-" + c.name});
  }
}

TEST_F(SoftwareTest, RefusedArchivesAndDownloadsLeaveEverythingAsItWas) {
  server_.Put("/good", VireloTarball("virelo-1", "good"));
  ASSERT_TRUE(InstallVirelo("1", "/good").ok());
  const std::string evil = dir_ / "evil";

  struct Case {
    std::string name;
    std::string tarball;  // empty: nothing served (404)
    std::string error;
  };
  // Members renamed on the way in, so that unpacking them would write `evil`.
  auto hostile = [&](const std::string& name) {
    // The -P option keeps leading slashes and ".." parts that tar would strip when packing. The
    // expression renames just the member "evil", with commas as delimiters because the new names
    // contain slashes. "virelo-2/../../../evil" goes one level down and three up, so it would land
    // two levels above the unpacking directory.
    return Tarball({{"virelo-2/bin/mysqld", "x"}, {"evil", "evil"}},
                   {"-P", "--transform", "s,^evil," + name + ",", "virelo-2", "evil"});
  };
  const std::vector<Case> cases = {
      {"dotdot", hostile("virelo-2/../../../evil"),
       "failed retrieving dir name of untarred tar; reason: tar entry \"virelo-2/../../../evil\" has a \"..\" "
       "component"},
      {"absolute", hostile(evil),
       "failed retrieving dir name of untarred tar; reason: tar entry \"" + evil + "\" has an absolute name"},
      {"two-tops", Tarball({{"virelo-2/bin/mysqld", "x"}, {"other/f", "y"}}, {"virelo-2", "other"}),
       "failed retrieving dir name of untarred tar; reason: tar entry \"other/\" lies outside the top directory "
       "\"virelo-2\""},
      {"single-file", Tarball({{"mysqld", "x"}}, {"mysqld"}),
       "failed retrieving dir name of untarred tar; reason: could not detect any directories within tar"},
      {"not-gzip", "plain bytes", "failed retrieving dir name of untarred tar; reason: failed exec command "},
      {"missing", "", "failed to download new Virelo binaries; reason: bad status: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "missing" case has no tarball, so nothing is published and the server answers 404.
    if (!c.tarball.empty()) server_.Put("/" + c.name, c.tarball);
    auto r = InstallVirelo("2", "/" + c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), grpc::StatusCode::INTERNAL);
    // Compares as many characters as the expected text has, since the not-gzip message goes on
    // with details of the command that failed.
    EXPECT_EQ(grpctools::StatusOf(r.error())->message.substr(0, c.error.size()), c.error);
    EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-1");
    EXPECT_EQ(ReadFile(brim_ + "/mysql-1/bin/mysqld"), "good");
    // Besides the kept version 1, this shows that neither a partial version 2 nor a staging
    // directory remains after the refusal.
    EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-1"});
    EXPECT_FALSE(PathExists(evil));
  }
}

// A database tarball may carry device nodes and FIFOs, which root's tar would
// create and hand to the data directory's owner, and may unpack to far more
// than it weighs. Both are refused and nothing is installed.
TEST_F(SoftwareTest, DevicesFifosAndArchiveBombsAreRefused) {
  server_.Put("/good", VireloTarball("virelo-1", "good"));
  ASSERT_TRUE(InstallVirelo("1", "/good").ok());
  struct Case {
    std::string name;
    std::function<void(const std::string&)> add;  // given the top directory to pack
    std::string error;
  };
  const std::vector<Case> cases = {
      {"char-device", [](const std::string& top) { ASSERT_EQ(::mknod((top + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       "is a device node, FIFO or socket"},
      {"block-device", [](const std::string& top) { ASSERT_EQ(::mknod((top + "/disk").c_str(), S_IFBLK | 0666, makedev(7, 0)), 0); },
       "is a device node, FIFO or socket"},
      {"fifo", [](const std::string& top) { ASSERT_EQ(::mkfifo((top + "/pipe").c_str(), 0666), 0); },
       "is a device node, FIFO or socket"},
      // 200 MiB of zeros weigh about 200 KB packed.
      {"bomb",
       [](const std::string& top) {
         const int fd = ::open((top + "/zeros").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         // Extending the empty file gives 200 MiB of zeros without writing them. Packed to about
         // 200 KB, twenty times its size is only some 4 MB, so the 64 MiB that are always allowed
         // set the limit, and 200 MiB exceeds it.
         ASSERT_EQ(::ftruncate(fd, off_t{200} << 20), 0);
         ::close(fd);
       },
       "unpacks to more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is built by hand because Tarball can write regular files only, while these cases
    // add special nodes.
    const std::string src = dir_ / ("special-" + c.name);
    const std::string top = src + "/virelo-3";
    ASSERT_TRUE(base::MkdirP(top + "/bin", 0755).ok());
    WriteFile(top + "/bin/mysqld", "x", 0755);
    c.add(top);
    const std::string out = src + ".tar.gz";
    utils::ProcessRun run =
        utils::RunProcess("/usr/bin/tar", {"czf", out, "-C", src, "virelo-3"}, nullptr, true, nullptr);
    ASSERT_FALSE(run.failure.has_value()) << run.out;
    server_.Put("/" + c.name, ReadFile(out));
    auto r = InstallVirelo("3", "/" + c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), grpc::StatusCode::INTERNAL);
    EXPECT_NE(grpctools::StatusOf(r.error())->message.find(c.error), std::string::npos)
        << grpctools::StatusOf(r.error())->message;
    EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-1");
    EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-1"});
  }
}

TEST_F(SoftwareTest, UnusableRequestsAreRefusedBeforeAnythingIsTouched) {
  server_.Put("/t", VireloTarball("virelo-1", "x"));
  // Covers an empty name, the two dot components, separators, a first character that is not a
  // letter or digit, and a blank or newline inside. Both products must refuse each of them.
  for (const char* version : {"", ".", "..", "../x", "a/b", "-rf", ".hidden", "1 0", "1\n0"}) {
    SCOPED_TRACE(version);
    auto params = Params(version, server_.Url("/t"));
    for (bool virelo : {true, false}) {
      auto r = virelo ? installer_.InstallNewVirelo(base::Context::Background(), &params)
                      : installer_.InstallNewAgent(base::Context::Background(), &params);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(CodeOf(r.error()), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
  for (const char* version : {"8.0.35", "21.04.9-rc1", "1.0+build_2"}) EXPECT_TRUE(IsValidSoftwareVersion(version));
  // A huge version is cut in the refusal's text.
  auto huge = Params(std::string(1 << 20, 'v') + "/", server_.Url("/t"));
  auto r = installer_.InstallNewVirelo(base::Context::Background(), &huge);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(grpctools::StatusOf(r.error())->message.rfind("software version \"" + std::string(256, 'v') +
                                                              "\"... (1048577 bytes) cannot name an installation",
                                                          0),
            0u);

  auto nilVirelo = installer_.InstallNewVirelo(base::Context::Background(), nullptr);
  auto nilAgent = installer_.InstallNewAgent(base::Context::Background(), nullptr);
  ASSERT_FALSE(nilVirelo.ok());
  ASSERT_FALSE(nilAgent.ok());
  EXPECT_EQ(grpctools::StatusOf(nilVirelo.error())->message, "the input to install Virelo cannot be nil");
  EXPECT_EQ(grpctools::StatusOf(nilAgent.error())->message, "the input to install merrow cannot be nil");
  EXPECT_EQ(CodeOf(nilAgent.error()), grpc::StatusCode::INVALID_ARGUMENT);

  // Checked after all refusals together: no request reached the server, and neither directory
  // gained an entry.
  EXPECT_EQ(server_.Hits("/t"), 0);
  EXPECT_TRUE(ListDir(brim_).empty());
  EXPECT_TRUE(ListDir(dir_ / "links").empty());
}

TEST_F(SoftwareTest, AgentInstallTakesExecutableAndCopiesFilesBesideBin) {
  // The current installation: executable, configuration file, a folder.
  const std::string old = brim_ + "/merrow/merrow-0.9";
  ASSERT_TRUE(base::MkdirP(old + "/bin", 0755).ok());
  ASSERT_TRUE(base::MkdirP(old + "/conf", 0755).ok());
  WriteFile(old + "/bin/merrow", "old agent", 0755);
  WriteFile(old + "/merrow.yml", "config", 0640);
  WriteFile(old + "/conf/extra.yml", "extra", 0600);
  // Owners 5:6 and 7:8 differ from the data directory's 27:28, so the later checks can tell a
  // copied owner from one assigned during unpacking.
  ASSERT_EQ(::chown((old + "/merrow.yml").c_str(), 5, 6), 0);
  ASSERT_EQ(::chmod((old + "/conf").c_str(), 0750), 0);
  ASSERT_EQ(::chown((old + "/conf").c_str(), 7, 8), 0);
  ASSERT_EQ(::symlink(old.c_str(), agent_link_.c_str()), 0);

  // Its own running version: nothing is fetched or changed.
  auto same = Params(std::string(pkg::BuildVersion), server_.Url("/agent"));
  auto r = installer_.InstallNewAgent(base::Context::Background(), &same);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully installed new merrow binaries");
  EXPECT_EQ(server_.Hits("/agent"), 0);
  EXPECT_EQ(ReadLink(agent_link_), old);

  // The executable sits directly in the archive's top directory, but must end up under bin in the
  // installation.
  server_.Put("/agent", Tarball({{"merrow-2.0/merrow", "new agent"}, {"merrow-2.0/README", "r"}}, {"merrow-2.0"}));
  auto params = Params("2.0", server_.Url("/agent"));
  r = installer_.InstallNewAgent(base::Context::Background(), &params);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string now = brim_ + "/merrow/merrow-2.0";
  EXPECT_EQ(ReadLink(agent_link_), now);
  EXPECT_EQ(ReadFile(now + "/bin/merrow"), "new agent");
  EXPECT_EQ(LstatOf(now + "/bin/merrow").st_uid, kDataUid);  // only the executable takes the data owner
  EXPECT_EQ(LstatOf(now + "/bin/merrow").st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(now + "/merrow.yml"), "config");
  EXPECT_EQ(LstatOf(now + "/merrow.yml").st_mode & 0777, 0640u);
  EXPECT_EQ(LstatOf(now + "/merrow.yml").st_uid, 5u);
  EXPECT_EQ(LstatOf(now + "/merrow.yml").st_gid, 6u);
  EXPECT_EQ(LstatOf(now + "/conf").st_mode & 0777, 0750u);
  EXPECT_EQ(LstatOf(now + "/conf").st_uid, 7u);
  EXPECT_EQ(ReadFile(now + "/conf/extra.yml"), "extra");
  EXPECT_EQ(ListDir(now), (std::vector<std::string>{"bin", "conf", "merrow.yml"}));  // no README
  EXPECT_EQ(ListDir(brim_ + "/merrow"), std::vector<std::string>{"merrow-2.0"});

  // A tarball without the executable fails and keeps the active version.
  server_.Put("/broken", Tarball({{"merrow-3.0/README", "r"}}, {"merrow-3.0"}));
  auto broken = Params("3.0", server_.Url("/broken"));
  r = installer_.InstallNewAgent(base::Context::Background(), &broken);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(grpctools::StatusOf(r.error())->message.starts_with("error checking filepath '")) << r.error().Text();
  EXPECT_EQ(ReadLink(agent_link_), now);
  EXPECT_EQ(ListDir(brim_ + "/merrow"), std::vector<std::string>{"merrow-2.0"});
}

TEST_F(SoftwareTest, InstallationOutsideTheBaseIsKept) {
  // The version is the text after the last "mysql-" in the path, so "custom-mysql-8" reads as
  // version 8 although it lies outside the base directory.
  const std::string custom = dir_ / "custom-mysql-8";
  ASSERT_TRUE(base::MkdirP(custom + "/bin", 0755).ok());
  ASSERT_EQ(::symlink(custom.c_str(), virelo_link_.c_str()), 0);
  auto before = installer_.GetVireloVersionInstalled();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->softwareversion(), "8");

  server_.Put("/t", VireloTarball("virelo-9", "nine"));
  auto r = InstallVirelo("9", "/t");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-9");
  // The link has moved to version 9, but the old directory stays because it is not below the
  // service directory.
  EXPECT_TRUE(PathExists(custom + "/bin"));
  EXPECT_TRUE(cap_.Contains("Keeping old installation at " + custom));
}

TEST_F(SoftwareTest, VersionQueryWithoutVersionedLink) {
  // No link: nothing installed; the probe leaves nothing behind.
  auto none = installer_.GetVireloVersionInstalled();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->softwareversion(), "");
  EXPECT_FALSE(PathExists(virelo_link_));

  ASSERT_EQ(::mkdir((dir_ / "plain").c_str(), 0755), 0);
  // The link resolves, but its target has no "mysql-" in its path. The query still succeeds with
  // an empty version, and the failure appears in the log alone.
  ASSERT_EQ(::symlink((dir_ / "plain").c_str(), virelo_link_.c_str()), 0);
  auto plain = installer_.GetVireloVersionInstalled();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->softwareversion(), "");
  EXPECT_TRUE(cap_.Contains("Failed to get currently installed version using symlink '" + virelo_link_ + "'"));
}

TEST_F(SoftwareTest, DetachedDatabaseInstallRecordsCommandsAndInstallsPlaceholder) {
  config_.Set(cfg::DETACHED_FROM_VIRELO, true);
  auto recording = std::make_shared<utils::EmptySystemExecutor>();
  // The recording executor takes the database role, so the tar commands are noted instead of run;
  // the real one remains for agent installs.
  SoftwareInstaller detached(cap_.logger(), real_, recording);
  auto params = Params("21.04.9", server_.Url("/never"));
  auto r = detached.InstallNewVirelo(base::Context::Background(), &params);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(server_.Hits("/never"), 0);
  EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-21.04.9");
  EXPECT_TRUE(ListDir(brim_ + "/mysql-21.04.9").empty());
  EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-21.04.9"});
  auto executed = recording->Executed();
  // Exactly two commands are expected, in this order: the archive is listed before it is unpacked.
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[0].GetArguments().at(0), "-tzf");
  EXPECT_EQ(executed[1].GetArguments().at(0), "xfz");
}

TEST_F(SoftwareTest, SlowDownloadHoldsTheProductUntilItsDeadline) {
  server_.Put("/v2", VireloTarball("virelo-2", "two"));
  const auto deadline = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    return InstallVirelo("1", "/slow/v1", base::Context::WithTimeout(base::Context::Background(), deadline));
  });
  // Once the request is counted, the first install is downloading and holds the database mutex.
  // Starting the other two calls earlier could let one of them get in first.
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/slow/v1") == 1; }, 10s));

  auto queued = std::async(std::launch::async, [&] { return InstallVirelo("2", "/v2"); });
  std::atomic<bool> queryDone{false};
  auto query = std::async(std::launch::async, [&] {
    auto v = installer_.GetVireloVersionInstalled();
    queryDone = true;
    // The time is taken in the query's own thread, so waiting for the other futures does not
    // inflate it.
    return std::make_pair(v, std::chrono::steady_clock::now());
  });
  // 300 ms is well inside the 1500 ms deadline, so both waiting calls should still be blocked when
  // they are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.Hits("/v2"), 0);  // the second install waits for the first
  EXPECT_FALSE(queryDone);

  auto slowResult = slow.get();
  ASSERT_FALSE(slowResult.ok());
  EXPECT_TRUE(grpctools::StatusOf(slowResult.error())->message.starts_with("failed to download new Virelo binaries"));
  auto [version, answered] = query.get();
  // The version itself is not compared: the query may get the mutex before or after the queued
  // install, so it can be empty or 2.
  ASSERT_TRUE(version.ok());
  EXPECT_GE(answered - start, deadline);
  EXPECT_LT(answered - start, deadline + 5s);  // the queued install is quick
  auto queuedResult = queued.get();
  ASSERT_TRUE(queuedResult.ok()) << queuedResult.error().Text();
  EXPECT_EQ(server_.Hits("/v2"), 1);
  EXPECT_EQ(ReadLink(virelo_link_), brim_ + "/mysql-2");
  EXPECT_EQ(ListDir(brim_), std::vector<std::string>{"mysql-2"});
}

TEST_F(SoftwareTest, AgentInfoWaitsBehindAnAgentDownloadNoLongerThanItsDeadline) {
  const std::string old = brim_ + "/merrow/merrow-0.9";
  ASSERT_TRUE(base::MkdirP(old + "/bin", 0755).ok());
  WriteFile(old + "/bin/merrow", "old agent", 0755);
  ASSERT_EQ(::symlink(old.c_str(), agent_link_.c_str()), 0);
  // This server has its own installer and mutexes, separate from the fixture's, so both the
  // install and the information call must go through it.
  ClusterServer cluster(cap_.logger(), real_, real_, nullptr,
                        std::make_shared<agent_started::AgentStarted>(dir_ / "running_since"));

  const auto deadline = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    return cluster.InstallNewAgent(base::Context::WithTimeout(base::Context::Background(), deadline),
                                   Params("9.9.9-other", server_.Url("/slow/agent")));
  });
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/slow/agent") == 1; }));
  auto info = std::async(std::launch::async, [&] {
    auto r = cluster.GetAgentInfo(base::Context::Background(), {});
    return std::make_pair(r, std::chrono::steady_clock::now());
  });
  std::this_thread::sleep_for(300ms);
  // A zero wait just asks for the state; a timeout means that the call is still running.
  EXPECT_EQ(info.wait_for(0s), std::future_status::timeout);  // behind the install

  EXPECT_FALSE(slow.get().ok());
  auto [reply, answered] = info.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  // The cancelled install never reached the relink phase, so the version is still read from the
  // original link.
  EXPECT_EQ(reply->softwareversioninstalled(), "0.9");
  EXPECT_GE(answered - start, deadline);
  EXPECT_LT(answered - start, deadline + 3s);
}

}  // namespace
}  // namespace merrow::cluster
