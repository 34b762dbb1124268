// Software installation on this host: new database (Virelo) and agent
// versions from tarballs, the symbolic links that select the active version,
// and the installed database version.
//
// Layout, with B = general.brim-service-dir and V the version:
//   database  B/mysql-V, selected by the link virelo-internal.base.base-dir
//   agent     B/merrow/merrow-V/bin/merrow, selected by the link
//             merrow-installation.bin-dir
// Everything unpacked from a tarball gets the owner of the database data
// directory (virelo-internal.data.base-dir), and so does the link itself
// (outside the detached test mode).
//
// An install runs in two phases under the product's mutex:
//   download  fetch the tarball into a private staging directory (mode 0700,
//             beside the installation directory, so that the final rename
//             stays on one file system), check its listing, unpack it, give
//             it its owner and move it to its versioned directory; the agent
//             takes only its executable from the tarball and copies the other
//             entries of its current installation (configuration, folders
//             beside bin) into the new one;
//   relink    point the product's link at the new directory (a new link is
//             made beside it and renamed over the old one, so the link never
//             goes missing) and delete the previous installation directory.
// A repeated install of the active version finds the work done and succeeds
// without downloading. The staging directory is removed on every way out.
//
// The Cluster service (fa_v1.Cluster) owns one SoftwareInstaller and hands
// its InstallNewVirelo, InstallNewAgent and GetVireloVersionInstalled calls to
// it unchanged (the methods take and return the protocol's messages);
// GetAgentInfo takes AgentSoftwareMutex() for as long as it reads the agent
// link.
//
// Results are gRPC-status shaped: a failed call returns an Error made by
// grpctools::StatusError (InvalidArgument for a missing or unusable request,
// Internal for host-side failures, with the message the caller sees), which
// grpctools::StatusFromError turns into the answer.
//
// Settings are read from the configuration on every call.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "follower_actions/fa_v1/types.h"
#include "utils/executor.h"

namespace merrow::cluster {

// ---- Paths and links ---------------------------------------------------------

// B/mysql-<version> and B/merrow/merrow-<version>.
std::string GetNewVireloInstallationFilepath(const std::string& vireloVersion);
std::string GetNewAgentInstallationFilepath(const std::string& merrowVersion);
// <tempDir>/virelo-<version>-download.tar.gz and
// <tempDir>/merrow-download-<version>.tar.gz.
std::string GetVireloDownloadTargetFilepath(const std::string& tempDir, const std::string& vireloVersion);
std::string GetAgentDownloadTargetFilepath(const std::string& tempDir, const std::string& agentVersion);

// Whether a path can hold a file: an existing path (links followed) is fine;
// a missing one is probed by creating and deleting an empty file there. A
// dangling link is thereby deleted, and the empty probe stays at its target.
base::Status IsFilepathValid(const base::LoggerPtr& log, const std::string& filepath);

// The directory the product's link points to (a relative target is taken
// relative to the link's directory), or "failed to resolve symlink; reason:
// ...".
base::Result<std::string> GetCurrentInstallationFilepath(bool isVirelo);

// The version of the current installation: the text after the last "mysql-"
// (database) or "merrow-" (agent) of its path.
base::Result<std::string> GetCurrentlyInstalledVersion(const base::LoggerPtr& log, bool isVirelo);

// Whether `version` can name an installation: one path component of
// [A-Za-z0-9][A-Za-z0-9._+-]*. Installs refuse other versions, since the
// version becomes part of paths that are later deleted recursively.
bool IsValidSoftwareVersion(const std::string& version);

// Installation archives are bounded before they are unpacked: the
// decompressed archive may hold at most kMaxUnpackRatio times the archive's
// size (kAlwaysUnpackedBytes always) and never more than kMaxUnpackedBytes,
// so that a small archive cannot fill the disk. Database tarballs unpack to
// three or four times their size. A file that cannot be opened passes (tar
// reports it).
inline constexpr int64_t kMaxUnpackRatio = 20;
inline constexpr int64_t kAlwaysUnpackedBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxUnpackedBytes = int64_t{16} << 30;
base::Status CheckUnpackedSize(const base::ContextPtr& ctx, const std::string& tarball);

// The top directory of an archive from its listing (one entry a line, as
// `tar -tzf` prints it): the first path component of the first entry ("." and
// empty components skipped, so "./" entries are fine). Every entry must lie
// under it, at least one entry must show it is a directory, and no entry may
// have an absolute name or a ".." component; else an error ("could not detect
// any directories within tar" when there is no top directory at all).
base::Result<std::string> TopDirectoryOfListing(const std::string& listing);

// Points `symlink` at `realDir`: a new link is created beside it, given the
// owner uid:gid (not in the detached test mode) and renamed over `symlink`.
// On failure `symlink` is as it was and no new link is left.
base::Status CreateAndChownSymlink(const base::LoggerPtr& log, const std::string& symlink,
                                   const std::string& realDir, int uid, int gid);

// ---- The installer -------------------------------------------------------------

namespace internal {
struct Product;  // what differs between the database and the agent
}  // namespace internal

// Serves the software calls of one host's Cluster service. One object for the
// life of the process; every method may be called from concurrent threads.
// The executors and the logger must stay usable for the object's lifetime.
class SoftwareInstaller {
 public:
  // `realExecutor` acts on the host even in the detached test mode (agent
  // installs); `detachedOrRealExecutor` is the one of utils::GetExecutor
  // (database installs: in the detached test mode nothing is downloaded or
  // unpacked, a placeholder directory is installed instead).
  SoftwareInstaller(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                    utils::SysExecutorPtr detachedOrRealExecutor);

  // Downloads, unpacks and activates a database version. `ctx` is the call's
  // context: its deadline bounds the download and the tar commands (which
  // have their own limits of 180 s for listing and 300 s for unpacking).
  // `params` (SoftwareVersion, DownloadLink) null: InvalidArgument "the input
  // to install Virelo cannot be nil"; a version that cannot name a directory
  // (IsValidSoftwareVersion): InvalidArgument. Waits for any other database
  // install or version query to finish first. On success the reply's message
  // is "Successfully installed new Virelo binaries".
  base::Result<::fa_v1::GenericReply> InstallNewVirelo(const base::ContextPtr& ctx,
                                                       const ::fa_v1::InstallNewSoftwareParams* params);

  // The same for the agent. The agent's own build version installs nothing.
  // On success the message is "Successfully installed new merrow binaries".
  base::Result<::fa_v1::GenericReply> InstallNewAgent(const base::ContextPtr& ctx,
                                                      const ::fa_v1::InstallNewSoftwareParams* params);

  // The installed database version (SoftwareVersion empty when the link does
  // not lead to a versioned directory). Waits for a running database install
  // to finish; that wait is bounded by the install's own deadline.
  base::Result<::fa_v1::GetSoftwareVersionReply> GetVireloVersionInstalled();

  // Held by agent installs; the Cluster service's GetAgentInfo holds it too.
  base::Mutex& AgentSoftwareMutex() RETURN_CAPABILITY(agent_software_mutex_) { return agent_software_mutex_; }

 private:
  using Product = internal::Product;
  base::Result<::fa_v1::GenericReply> Install(const base::ContextPtr& ctx,
                                              const ::fa_v1::InstallNewSoftwareParams* params, const Product& product);
  base::Result<std::string> Download(const base::ContextPtr& ctx, const std::string& version,
                                     const std::string& link, const Product& product);
  base::Result<std::string> Relink(const std::string& version, const Product& product);
  base::Result<std::string> GetUntarredDirName(const base::ContextPtr& ctx, const std::string& tarFilePath,
                                               const Product& product);
  base::Status Untar(const base::ContextPtr& ctx, const std::string& tarFilePath, const std::string& outputDir,
                     const Product& product);
  base::Status CopyAgentFiles(const std::string& link, const std::string& installDir);
  base::Status CopyDirectoryWithItsOwner(const std::string& from, const std::string& to, const struct stat& st);
  utils::SysExecutor& ExecutorFor(const Product& product) const;

  base::LoggerPtr log_;
  utils::SysExecutorPtr real_executor_;
  utils::SysExecutorPtr detached_or_real_executor_;
  // Each serialises the installs of its product; they guard no field.
  base::Mutex virelo_software_mutex_;
  base::Mutex agent_software_mutex_;
};

}  // namespace merrow::cluster
