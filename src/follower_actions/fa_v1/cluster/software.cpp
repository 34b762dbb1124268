/*
 * Installs new versions of the Virelo database and of the merrow agent from tarballs, and reports
 * which Virelo version is installed. The active version is whatever a configured symbolic link
 * points to, and the version is read back from the directory name. An install holds its product's
 * mutex through two phases: Download unpacks into a staging directory beside the target and moves
 * the result into place, then Relink swaps the link and deletes the old installation. That order
 * matters, because the old directory stays in use until the link has moved. Both products share
 * this path, with their differences held in two Product constants.
 */
#include "follower_actions/fa_v1/cluster/software.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/scope_guard.h"
#include "configuration/configuration.h"
#include "grpctools/status.h"
#include "pkg/version.h"
#include "utils/command.h"
#include "utils/files.h"

namespace merrow::cluster {

namespace cfg = merrow::configuration;
namespace path = merrow::base::path;
using base::Errorf;
using base::Sprintf;
using grpc::StatusCode;
using grpctools::StatusError;

namespace {

// These limits apply to each attempt of the tar command, not to all retries together.
constexpr auto kListTimeout = std::chrono::seconds(180);
constexpr auto kUntarTimeout = std::chrono::seconds(300);
constexpr std::string_view kNoTopDirectory = "could not detect any directories within tar";

// Deletes `p` and everything below it; a missing path is success. Symbolic
// links are deleted, never followed.
base::Status RemoveAll(const std::string& p) {
  // With an error code the call reports file system failures as a value instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::PathError("unlinkat", p, ec.value());
  return base::Ok();
}

// Works only within one file system, which is why callers stage beside the destination. An
// existing file or link at `to` is replaced in one step, but a directory with content is not.
base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from + " " + to, errno);
  return base::Ok();
}

// Returns the link's text unchanged, so it may be relative or lead to nothing. On failure `err` is
// set and the returned string means nothing.
std::string ReadLinkText(const std::string& link, base::Status* err) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    *err = base::PathError("readlink", link, errno);
    return "";
  }
  // readlink does not end the text with a NUL, so the length has to come from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

std::string BrimServiceDir() { return cfg::GetString(cfg::BRIM_SERVICE_DIR); }

// The views point into `text`, which must outlive them. "a\nb\n" gives two lines with no empty one
// at the end, while "a\n\nb" keeps the empty line in the middle.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// ---- Paths and links ---------------------------------------------------------

std::string GetNewVireloInstallationFilepath(const std::string& vireloVersion) {
  // The "mysql-" prefix is read back by GetCurrentlyInstalledVersion and compared by Relink
  // through `dirPrefix`, so the three must change together.
  return path::Join(BrimServiceDir(), Sprintf("mysql-%s", vireloVersion));
}

std::string GetNewAgentInstallationFilepath(const std::string& merrowVersion) {
  // Agent installations sit one level deeper, in "merrow" below the base directory. Their
  // "merrow-" prefix is tied to the same two readers.
  return path::Join(BrimServiceDir(), "merrow", Sprintf("merrow-%s", merrowVersion));
}

std::string GetVireloDownloadTargetFilepath(const std::string& tempDir, const std::string& vireloVersion) {
  // DetachedDirName relies on the "tar.gz" ending, here and in the agent's name below.
  return path::Join(tempDir, Sprintf("virelo-%s-download.tar.gz", vireloVersion));
}

std::string GetAgentDownloadTargetFilepath(const std::string& tempDir, const std::string& agentVersion) {
  return path::Join(tempDir, Sprintf("merrow-download-%s.tar.gz", agentVersion));
}

// An existing path passes whatever its kind. For a missing one the check creates a file there and
// deletes it again, so success means that something could be created, and the path is still
// missing afterwards. Callers must therefore handle a missing link themselves.
base::Status IsFilepathValid(const base::LoggerPtr& log, const std::string& filepath) {
  log->Debugf("Checking if filepath '%s' is valid (!= exists)", filepath);
  if (filepath.empty()) return base::Error("filepath is invalid because empty string");
  auto exists = base::Exists(filepath);
  if (!exists.ok()) return Errorf("unexpected error checking filepath '%s'; reason: %w", filepath, exists.error());
  if (*exists) {
    log->Debugf("filepath '%s' exists", filepath);
    return base::Ok();
  }
  log->Warnf("Filepath '%s' does not exist", filepath);
  base::UniqueFd fd(::open(filepath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return Errorf("cannot create a file at filepath '%s', so probably invalid; reason: %w", filepath,
                  base::PathError("open", filepath, errno));
  }
  fd.Reset();
  log->Debugf("Created temporary file at filepath '%s' to check if valid", filepath);
  if (::unlink(filepath.c_str()) != 0) {
    return Errorf("failed removing test file '%s' in process of checking validity; reason: %w", filepath,
                  base::PathError("remove", filepath, errno));
  }
  log->Debugf("Removed file at filepath '%s' again", filepath);
  return base::Ok();
}

// Reads one level of the link and does not check that the target exists. A relative text counts
// from the link's own directory: /a/links/merrow with the text "merrow-1" gives /a/links/merrow-1.
base::Result<std::string> GetCurrentInstallationFilepath(bool isVirelo) {
  const std::string link = cfg::GetString(isVirelo ? cfg::VIRELO_BIN_DIR : cfg::MERROW_BIN_DIR);
  base::Status err;
  std::string target = ReadLinkText(link, &err);
  if (!err.ok()) return Errorf("failed to resolve symlink; reason: %w", err.error());
  if (path::IsAbs(target)) return target;
  return path::Join(path::Dir(link), target);
}

// Takes the version from the link target's name, not from the binaries. The first group is greedy,
// so the last occurrence of the prefix counts: /brim/merrow/merrow-2.4.1 gives "2.4.1".
base::Result<std::string> GetCurrentlyInstalledVersion(const base::LoggerPtr& log, bool isVirelo) {
  static const base::Regex kVirelo = base::Regex::MustCompile("(.*)(mysql-)(.*)");
  static const base::Regex kAgent = base::Regex::MustCompile("(.*)(merrow-)(.*)");
  auto current = GetCurrentInstallationFilepath(isVirelo);
  if (!current.ok()) return current.error();
  std::vector<std::string> matches = (isVirelo ? kVirelo : kAgent).FindSubmatch(*current).value_or(
      std::vector<std::string>{});
  log->Debugf("Current installation path: %v", *current);
  log->Debugf("Regex matches: %v", matches);
  // A match yields the whole text plus three groups, hence four entries. No match leaves the list
  // empty and ends here.
  if (matches.size() != 4) return Errorf("not sufficient Regex matches: %v; (4 expected)", matches);
  return matches[3];
}

// The version becomes part of directory and file names, so it must stay a single path component.
// "8.0.36-28" passes, "../x" fails on its first character and "8/0" fails on the slash.
bool IsValidSoftwareVersion(const std::string& version) {
  if (version.empty()) return false;
  // Plain range comparisons keep the answer independent of the locale and reject bytes outside
  // ASCII.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(version[0])) return false;  // also keeps out "." and ".."
  for (char c : version) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

// Decompresses the whole stream once and throws the data away, only to count it, so that a tiny
// file cannot fill the disk when tar unpacks it. The price is a second decompression for archives
// that pass.
base::Status CheckUnpackedSize(const base::ContextPtr& ctx, const std::string& tarball) {
  struct stat st {};
  if (::stat(tarball.c_str(), &st) != 0) return base::Ok();  // nothing to unpack; tar reports it
  // With the figures from the error text below, a 1 MiB tarball may unpack to 64 MiB (the floor),
  // 10 MiB to 200 MiB (20 times), and 1 GiB to 16 GiB (the ceiling, not 20).
  const int64_t allowed =
      std::min<int64_t>(kMaxUnpackedBytes, std::max<int64_t>(kAlwaysUnpackedBytes, st.st_size * kMaxUnpackRatio));
  // zlib hands data that is not in gzip format through unchanged, so such a file is counted at its
  // plain size.
  gzFile in = ::gzopen(tarball.c_str(), "rb");
  if (in == nullptr) return base::Ok();
  // A fixed buffer of 1 MiB keeps memory use the same for archives of any size.
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  base::Status out = base::Ok();
  for (;;) {
    // Checked before every chunk, since a large archive can take long. A null context means that
    // nothing can cancel the count.
    if (ctx && ctx->Done()) {
      out = ctx->Err().value_or(base::Error(base::kContextCanceled));
      break;
    }
    const int n = ::gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n <= 0) break;  // the end, or a broken stream that tar will report
    total += n;
    // Stops in the first chunk that crosses the limit, so at most one buffer beyond it is
    // decompressed.
    if (total > allowed) {
      out = Errorf("the archive %s (%d bytes) unpacks to more than %d bytes; an installation archive may unpack to "
                   "at most 20 times its size (64 MiB always) and never more than 16 GiB",
                   path::Base(tarball), static_cast<int64_t>(st.st_size), allowed);
      break;
    }
  }
  ::gzclose(in);
  return out;
}

// Finds the one directory that holds the whole archive, and fails if an entry would land outside
// it. "./pkg/" followed by "pkg/bin/x" gives "pkg", while a further "other/y" is an error.
base::Result<std::string> TopDirectoryOfListing(const std::string& listing) {
  std::string top;
  bool isDirectory = false;
  for (std::string_view entry : SplitLines(listing)) {
    if (entry.empty()) continue;
    if (entry.front() == '/') return Errorf("tar entry %q has an absolute name", entry);
    std::vector<std::string_view> parts;
    size_t start = 0;
    // With `<=` a trailing slash causes one more round with an empty part, which is skipped below.
    // "a/" thus yields just "a".
    while (start <= entry.size()) {
      size_t end = entry.find('/', start);
      if (end == std::string_view::npos) end = entry.size();
      std::string_view part = entry.substr(start, end - start);
      // Compares the whole component, so a name such as "a..b" is accepted.
      if (part == "..") return Errorf("tar entry %q has a \"..\" component", entry);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    if (parts.empty()) continue;  // the archive's root, "./"
    if (top.empty()) {
      top = std::string(parts.front());
    } else if (parts.front() != top) {
      return Errorf("tar entry %q lies outside the top directory %q", entry, top);
    }
    // A name on its own could be a plain file. Only a trailing slash or an entry below it shows
    // that the top is a directory.
    if (parts.size() > 1 || entry.back() == '/') isDirectory = true;
  }
  // Reached for an empty listing, for one with nothing but "./", and for an archive that holds a
  // single plain file.
  if (top.empty() || !isDirectory) return base::Error(std::string(kNoTopDirectory));
  return top;
}

base::Status CreateAndChownSymlink(const base::LoggerPtr& log, const std::string& symlink,
                                   const std::string& realDir, int uid, int gid) {
  // Process id and counter together keep temporary names apart, between processes and between
  // calls in this one. The link "merrow" could get ".merrow.new-812-0" in its own directory, where
  // the rename can work.
  static std::atomic<uint64_t> counter{0};
  const std::string fresh = path::Join(
      path::Dir(symlink), Sprintf(".%s.new-%d-%d", path::Base(symlink), ::getpid(), counter.fetch_add(1)));
  ::unlink(fresh.c_str());
  if (::symlink(realDir.c_str(), fresh.c_str()) != 0) {
    return Errorf("failed creating symlink; reason: %w", base::PathError("symlink", realDir + " " + fresh, errno));
  }
  // Removes the temporary link if a step between here and the rename fails.
  base::ScopeGuard dropFresh([&] { ::unlink(fresh.c_str()); });
  const bool chown = !cfg::IsDetached();
  // lchown changes the link itself, where chown would follow it. It comes before the rename, so
  // the link never appears under its real name with the wrong owner.
  if (chown && ::lchown(fresh.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return Errorf("failed to change ownership to uid: %d and gid: %d of symlink; reason: %w", uid, gid,
                  base::PathError("lchown", fresh, errno));
  }
  // The rename replaces the old link in one step: a reader sees the old target or the new one, and
  // no moment without a link.
  MERROW_RETURN_IF_ERROR(Rename(fresh, symlink));
  // The temporary name no longer exists, so the guard has nothing left to remove.
  dropFresh.Dismiss();
  log->Infof("created new symlink from %s to %s", symlink, realDir);
  if (chown) log->Infof("changed ownership of symlink %s using uid: %d and gid: %d", symlink, uid, gid);
  return base::Ok();
}

// ---- The installer -------------------------------------------------------------

// ---- The installer -------------------------------------------------------------

namespace internal {

// What differs between the database and the agent: settings, names and the
// texts of replies, errors and log lines.
struct Product {
  // Besides the texts, this selects the mutex, the executor, the target path and the steps that
  // only the agent needs.
  bool virelo;
  std::string_view linkKey;   // configuration key of the link
  std::string_view linkName;  // the link in error texts
  // Relink deletes an old installation only if its name begins with this.
  std::string_view dirPrefix; // of installation directory names
  std::string_view nilRequest;
  std::string_view installedOk;
  // Relink's own result. Install drops it on success and replies with `installedOk`.
  std::string_view relinkedOk;
  std::string_view alreadyInstalled;  // the download phase's text for an active version
  std::string_view downloadingLog;
  std::string_view listFailed;
  std::string_view untarFailed;
  std::string_view untarredLog;
  std::string_view chownLog;
  std::string_view removedPreviousLog;
  std::string_view resolveFailedLog;
  std::string_view linkFailed;
};

}  // namespace internal

namespace {

using internal::Product;

// Several of these texts are format strings whose arguments are fixed at the shared call sites in
// Download and Relink. A changed text must keep the number and order of its placeholders, and so
// must its counterpart in kAgent.
const Product kVirelo{
    .virelo = true,
    .linkKey = cfg::VIRELO_BIN_DIR,
    .linkName = "vireloSymlink",
    .dirPrefix = "mysql-",
    .nilRequest = "the input to install Virelo cannot be nil",
    .installedOk = "Successfully installed new Virelo binaries",
    .relinkedOk = "Successfully relinked symlinks to new Virelo binaries",
    .alreadyInstalled =
        "Old installation path equals new installation path: %s; this call may have been triggered multiple times "
        "on this host; assuming everything is already correctly installed and returning successfully",
    .downloadingLog = "Downloading new Virelo into %s, retrieve from %s",
    .listFailed = "failed retrieving dir name of untarred tar; reason: %v",
    .untarFailed = "failed to untar new Virelo binaries; reason: %v",
    .untarredLog = "Successfully untarred '%s' into '%s'",
    .chownLog = "Changing ownership of '%s' to mysql",
    .removedPreviousLog = "Removed previous installations at: '%s'",
    .resolveFailedLog = "Failed to resolve symlink; reason: %v",
    .linkFailed = "failed to create and chown symlink to new Virelo version; reason: %v",
};

const Product kAgent{
    .virelo = false,
    .linkKey = cfg::MERROW_BIN_DIR,
    .linkName = "merrowSymlink",
    .dirPrefix = "merrow-",
    .nilRequest = "the input to install merrow cannot be nil",
    .installedOk = "Successfully installed new merrow binaries",
    .relinkedOk = "Successfully relinked symlinks to new merrow binaries",
    .alreadyInstalled =
        "Old installation path equals new installation path: %s; this function may have been called multiple times "
        "on this host; assuming everything is already correctly installed and returning successfully",
    .downloadingLog = "Downloading new agent into %s, retrieve from %s",
    .listFailed = "failed retrieving dir name of untarred Tar; reason: %v",
    .untarFailed = "failed to untar new agent binaries; reason: %v",
    .untarredLog = "Successfully untarred %s into %s",
    .chownLog = "Changing ownership of %s to mysql",
    .removedPreviousLog = "Removed previous installations at: %s",
    .resolveFailedLog = "Failed to resolve symlink: %v",
    .linkFailed = "failed to create and chown symlink to new Merrow version; reason: %v",
};

// Used for both products, unlike the download phase, where each product has its own
// `alreadyInstalled` text.
constexpr std::string_view kSameRelink =
    "Old installation path equals new installation path: %s; this function may have been called multiple times "
    "on this VM; assuming everything is already correctly installed and returning successfully";

base::Error Internal(std::string message) { return StatusError(StatusCode::INTERNAL, std::move(message)); }

std::string NewInstallationFilepath(const Product& product, const std::string& version) {
  return product.virelo ? GetNewVireloInstallationFilepath(version) : GetNewAgentInstallationFilepath(version);
}

// The placeholder name that the detached test mode uses for the unpacked
// directory: the tarball's name without its trailing "tar.gz".
std::string DetachedDirName(const std::string& tarFilePath) {
  // Six characters are cut, so the dot before them stays: "virelo-8.0-download.tar.gz" becomes
  // "virelo-8.0-download.". GetUntarredDirName and Untar both call this and must arrive at the
  // same name.
  std::string name = path::Base(tarFilePath);
  if (name.ends_with("tar.gz")) name.resize(name.size() - 6);
  return name;
}

}  // namespace

SoftwareInstaller::SoftwareInstaller(base::LoggerPtr log, utils::SysExecutorPtr realExecutor,
                                     utils::SysExecutorPtr detachedOrRealExecutor)
    : log_(std::move(log)),
      real_executor_(std::move(realExecutor)),
      detached_or_real_executor_(std::move(detachedOrRealExecutor)) {}

utils::SysExecutor& SoftwareInstaller::ExecutorFor(const Product& product) const {
  return product.virelo ? *detached_or_real_executor_ : *real_executor_;
}

base::Result<::fa_v1::GenericReply> SoftwareInstaller::InstallNewVirelo(
    const base::ContextPtr& ctx, const ::fa_v1::InstallNewSoftwareParams* params) {
  return Install(ctx, params, kVirelo);
}

base::Result<::fa_v1::GenericReply> SoftwareInstaller::InstallNewAgent(
    const base::ContextPtr& ctx, const ::fa_v1::InstallNewSoftwareParams* params) {
  return Install(ctx, params, kAgent);
}

// Runs both phases under one lock. Their success texts are dropped, since the caller receives the
// product's fixed reply, and an error from either phase is passed on as it is.
base::Result<::fa_v1::GenericReply> SoftwareInstaller::Install(const base::ContextPtr& ctx,
                                                               const ::fa_v1::InstallNewSoftwareParams* params,
                                                               const Product& product) {
  if (params == nullptr) return StatusError(StatusCode::INVALID_ARGUMENT, std::string(product.nilRequest));
  const std::string& version = params->softwareversion();
  // Checked before the lock is taken and before a path is built from the version. The message
  // quotes a clipped form, because the value may be very long.
  if (!IsValidSoftwareVersion(version)) {
    return StatusError(StatusCode::INVALID_ARGUMENT,
                       Sprintf("software version %s cannot name an installation; it must be one path component of "
                               "letters, digits, '.', '_', '+' and '-' that starts with a letter or digit",
                               base::QuoteClipped(version)));
  }
  // One mutex per product, so an agent install does not wait for a Virelo install.
  base::Mutex& mu = product.virelo ? virelo_software_mutex_ : agent_software_mutex_;
  if (product.virelo) {
    log_->Infof("Waiting for Virelo software mutex to lock");
  } else {
    log_->Debugf("Waiting for merrow software mutex to lock");
  }
  // Held until the reply is built. A second request for the same version therefore waits and then
  // finds the link already pointing at its target.
  base::MutexLock lock(mu);
  // Success may also mean that there was nothing to download. Relink still runs in that case and
  // makes the same checks for itself.
  auto downloaded = Download(ctx, version, params->downloadlink(), product);
  if (!downloaded.ok()) return downloaded.error();
  auto relinked = Relink(version, product);
  if (!relinked.ok()) return relinked.error();
  ::fa_v1::GenericReply reply;
  reply.set_message(std::string(product.installedOk));
  return reply;
}

// On success the new installation is in place but not yet active, because the link still points at
// the old one. The returned text only says which way it went.
base::Result<std::string> SoftwareInstaller::Download(const base::ContextPtr& ctx, const std::string& version,
                                                      const std::string& downloadLink, const Product& product) {
  if (product.virelo) {
    log_->Infof("Received call to download Virelo version '%s' from '%s' on this host", version, downloadLink);
  } else {
    log_->Infof("Received call to download a new merrow version");
    log_->Infof("Requested agent version: '%s'; currently installed: '%s'", version, pkg::BuildVersion);
    // Compares with the version built into this process, not with the link. Relink has the same
    // shortcut, and the two must agree, or the link could be moved to a directory that was not
    // created.
    if (version == pkg::BuildVersion) {
      return std::string(
          "the requested agent version is equal to the one currently installed; no need to download new version");
    }
    log_->Infof("it is necessary to download the requested merrow version %s", version);
  }

  const std::string link = cfg::GetString(product.linkKey);
  if (auto st = IsFilepathValid(log_, link); !st.ok()) {
    return Internal(Sprintf("%s '%s' is not a valid path; reason: %v", product.linkName, link, st.error()));
  }
  const std::string target = NewInstallationFilepath(product, version);
  std::string current;
  // An unreadable link is logged and not fatal here. `current` then stays empty, cannot equal the
  // target, and the install goes on.
  if (auto c = GetCurrentInstallationFilepath(product.virelo); !c.ok()) {
    log_->Errorf(
        "Failed to get current installation filepath; continuing in case installation has accidentally been deleted "
        "previously; reason: %v",
        c.error());
  } else {
    current = *c;
    log_->Infof("Symlink %s pointing to %s", link, current);
  }
  // Ends before anything is deleted: the removal of `target` further down would otherwise destroy
  // the active installation.
  if (current == target) {
    std::string msg = Sprintf(product.alreadyInstalled, target);
    log_->Infof("%s", msg);
    return msg;
  }

  // A private staging directory beside the installation directory: nothing
  // lands in a shared temporary directory, and the final rename stays on one
  // file system.
  const std::string parent = path::Dir(target);
  // The trailing X's are a template that mkdtemp overwrites in place, so `staging` holds the real
  // name only after that call.
  std::string staging = path::Join(parent, Sprintf(".install-%s-XXXXXX", path::Base(target)));
  // mkdtemp does not create parents, and on a new host the base directory may not exist yet.
  if (auto st = base::MkdirP(parent, 0755); !st.ok()) {
    return Internal(Sprintf("failed to create staging directory beside '%s'; reason: %v", target, st.error()));
  }
  if (::mkdtemp(staging.data()) == nullptr) {
    return Internal(Sprintf("failed to create staging directory beside '%s'; reason: %v", target,
                            base::PathError("mkdtemp", staging, errno)));
  }
  const std::string tarball = product.virelo ? GetVireloDownloadTargetFilepath(staging, version)
                                             : GetAgentDownloadTargetFilepath(staging, version);
  std::string untarred;
  // These flags let the cleanup delete and report only what was begun. They are raised before the
  // step starts, so that a half-finished download or unpacking is covered too.
  bool downloadStarted = false;
  bool untarStarted = false;
  // Runs on every return below, success included. It captures by reference and so sees the later
  // value of `untarred`. After a successful Virelo install that directory has been renamed away,
  // and RemoveAll accepts a missing path. The staging directory goes last and takes any leftovers
  // with it.
  base::ScopeGuard cleanup([&] {
    if (untarStarted) {
      if (auto st = RemoveAll(untarred); st.ok()) {
        log_->Infof("Removed untarred temporary directory '%s'", untarred);
      } else {
        log_->Errorf("failed to remove untarred directory '%s'; reason: %v", untarred, st.error());
      }
    }
    if (downloadStarted) {
      if (auto st = RemoveAll(tarball); st.ok()) {
        log_->Infof("Removed tarball '%s'", tarball);
      } else {
        log_->Errorf("failed to remove tarball '%s'; reason: %v", tarball, st.error());
      }
    }
    if (auto st = RemoveAll(staging); !st.ok()) {
      log_->Errorf("failed to remove staging directory '%s'; reason: %v", staging, st.error());
    }
  });

  log_->Infof(product.downloadingLog, tarball, downloadLink);
  downloadStarted = true;
  if (auto st = ExecutorFor(product).DownloadFile(ctx, tarball, downloadLink); !st.ok()) {
    if (product.virelo) return Internal(Sprintf("failed to download new Virelo binaries; reason: %v", st.error()));
    return Internal(Sprintf("failed to download new agent binaries from %s; reason: %v", downloadLink, st.error()));
  }
  log_->Infof("Downloaded %s into %s", downloadLink, tarball);

  // Lists the archive before unpacking it, so absolute names and ".." components are refused while
  // nothing has been written yet.
  auto dirName = GetUntarredDirName(ctx, tarball, product);
  if (!dirName.ok()) return Internal(Sprintf(product.listFailed, dirName.error()));
  untarred = path::Join(staging, *dirName);
  log_->Infof("Temporary directory path of untarred directory: %s", untarred);

  // Has to precede Untar, as its purpose is to keep an oversized archive off the disk.
  if (auto st = CheckUnpackedSize(ctx, tarball); !st.ok()) return Internal(Sprintf(product.untarFailed, st.error()));
  untarStarted = true;
  if (auto st = Untar(ctx, tarball, staging, product); !st.ok()) {
    return Internal(Sprintf(product.untarFailed, st.error()));
  }
  // The listing shows names, not types. Lstat does not follow links, so a top entry that was
  // unpacked as a symbolic link is refused here.
  if (auto st = base::Lstat(untarred); !st.ok() || !S_ISDIR(st->st_mode)) {
    return Internal(Sprintf(product.untarFailed, Errorf("top entry %q of the tarball is not a directory", *dirName)));
  }
  log_->Infof(product.untarredLog, tarball, staging);

  log_->Infof(product.chownLog, untarred);
  // Owner and group are taken over from the data directory. Relink asks the same directory, so the
  // link and its target get the same owner.
  const std::string dataDir = cfg::GetString(cfg::VIRELO_DATA_DIR);
  auto owner = ExecutorFor(product).GetOwner(dataDir);
  if (!owner.ok()) return Internal(Sprintf("failed to get ownership of data dir; reason: %v", owner.error()));
  log_->Infof("Using uid: %d and gid: %d", owner->uid, owner->gid);
  // Done in staging, so the files already have their final owner when they reach the target path.
  if (auto st = ExecutorFor(product).ChownRecursive(untarred, owner->uid, owner->gid); !st.ok()) {
    return Internal(Sprintf("failed to change ownership of installation dir; reason: %v", st.error()));
  }

  // Clears what an earlier, interrupted attempt may have left at this path, for a rename cannot
  // replace a directory that has content.
  if (auto st = RemoveAll(target); !st.ok()) {
    return Internal(Sprintf("failed to remove old, identical installation; reason: %v", st.error()));
  }
  log_->Infof(product.removedPreviousLog, target);

  if (product.virelo) {
    // Staging lies in the target's parent, so one rename moves the complete tree and no
    // half-filled installation shows under the final name.
    if (auto st = Rename(untarred, target); !st.ok()) {
      return Internal(Sprintf("failed to move new Virelo binaries; reason: %v", st.error()));
    }
    log_->Infof("Renamed '%s' to '%s'", untarred, target);
    return std::string("Successfully downloaded new Virelo binaries");
  }

  // The agent takes only its executable from the tarball.
  const std::string executable = path::Join(untarred, "merrow");
  // Follows links, so an executable that is a link to a regular file also passes. A directory of
  // that name is refused two lines down.
  auto st = base::Stat(executable);
  if (!st.ok()) return Internal(Sprintf("error checking filepath '%s'; reason: %v", executable, st.error()));
  log_->Infof("filepath '%s' exists", executable);
  if (S_ISDIR(st->st_mode)) return Internal(Sprintf("filepath '%s' is a directory; it should be a binary", executable));
  // The archive has the executable at its top, but an installation keeps it in "bin": <top>/merrow
  // becomes <target>/bin/merrow.
  const std::string binDir = path::Join(target, "bin");
  if (auto made = base::MkdirP(binDir, 0777); !made.ok()) return Internal(made.error().Text());
  log_->Infof("Created parent target directory for main binary '%s'", binDir);
  const std::string installed = path::Join(binDir, "merrow");
  if (auto moved = Rename(executable, installed); !moved.ok()) {
    return Internal(Sprintf("failed to move agent binary; reason: %v", moved.error()));
  }
  log_->Infof("Renamed %s to %s", executable, installed);
  // Needs the link to lead to the old installation still, because it reads the files to keep
  // through it. That holds because Relink runs only after Download.
  MERROW_RETURN_IF_ERROR(CopyAgentFiles(link, target));
  return std::string("Successfully downloaded new agent binaries");
}

// Copies every entry of the current agent installation but "bin" into the new
// one, with owners and modes. The sources stay until the relink deletes the
// old installation.
// CopyDirectory keeps the owners and modes of what lies below the directory;
// the directory itself gets them here.
base::Status SoftwareInstaller::CopyDirectoryWithItsOwner(const std::string& from, const std::string& to,
                                                          const struct stat& st) {
  // The owner and mode applied afterwards come from the caller's Lstat of the source. The mask
  // 07777 carries the setgid and sticky bits along with the permissions.
  MERROW_RETURN_IF_ERROR(utils::CopyDirectory(log_, *detached_or_real_executor_, from, to));
  if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) return base::PathError("lchown", to, errno);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return base::PathError("chmod", to, errno);
  return base::Ok();
}

// The owners of the copied files are read through the detached-or-real
// executor (0:0 in the detached test mode).
base::Status SoftwareInstaller::CopyAgentFiles(const std::string& link, const std::string& installDir) {
  // Lists through the link, so these are the entries of the installation that is active now.
  auto names = base::ReadDirNames(link);
  if (!names.ok()) return Internal(names.error().Text());
  log_->Infof("Moving all non-bin files from old symlink to new installation path %s", installDir);
  for (const std::string& name : *names) {
    // The new "bin" already holds the new executable, and copying the old one over it would undo
    // the update.
    if (name == "bin") continue;
    const std::string from = path::Join(link, name);
    const std::string to = path::Join(installDir, name);
    log_->Infof("Moving the file/dir %s to %s", from, to);
    // Does not follow links, so a link to a directory takes the utils::Copy branch and is not
    // walked as a directory.
    auto st = base::Lstat(from);
    base::Status copied = !st.ok()                ? base::Status(st.error())
                          : S_ISDIR(st->st_mode) ? CopyDirectoryWithItsOwner(from, to, *st)
                                                 : utils::Copy(log_, *detached_or_real_executor_, from, to, true);
    // The first failure ends the loop and leaves a partly filled target behind. The link has not
    // moved, and the next attempt that gets as far as the move clears the target before filling
    // it.
    if (!copied.ok()) return Internal(Sprintf("failed to move agent file/directory; reason: %v", copied.error()));
  }
  return base::Ok();
}

// Points the link at the version's directory and then deletes the previous installation. It
// expects Download to have succeeded under the same lock, and does not itself check that the
// target exists.
base::Result<std::string> SoftwareInstaller::Relink(const std::string& version, const Product& product) {
  log_->Infof(product.virelo ? "Received call to relink symlinks of Virelo binaries"
                             : "Received call to relink symlinks of merrow binaries");
  // Must match the shortcut in Download, which has created no directory for this version.
  if (!product.virelo && version == pkg::BuildVersion) {
    return std::string(
        "The requested agent version is equal to the one currently installed; no need to download new version");
  }
  const std::string link = cfg::GetString(product.linkKey);
  if (auto st = IsFilepathValid(log_, link); !st.ok()) {
    return Internal(Sprintf("%s '%s' is not a valid path; reason: %v", product.linkName, link, st.error()));
  }
  const std::string target = NewInstallationFilepath(product, version);
  std::string current;
  if (auto c = GetCurrentInstallationFilepath(product.virelo); !c.ok()) {
    log_->Errorf(product.resolveFailedLog, c.error());
  } else {
    current = *c;
    log_->Infof("Symlink %s pointing to %s", link, current);
  }
  // Without this return the code below would relink to the same place and then delete the
  // installation in use.
  if (current == target) return Sprintf(kSameRelink, target);

  const std::string dataDir = cfg::GetString(cfg::VIRELO_DATA_DIR);
  auto owner = ExecutorFor(product).GetOwner(dataDir);
  if (!owner.ok()) return Internal(Sprintf("failed to get ownership of data dir; reason: %v", owner.error()));
  log_->Infof("Queried ownership of a related dir %s; uid: %d and gid: %d", dataDir, owner->uid, owner->gid);

  // The switch comes before the deletion. If it fails, the old installation is untouched and still
  // active.
  if (auto st = CreateAndChownSymlink(log_, link, target, owner->uid, owner->gid); !st.ok()) {
    return Internal(Sprintf(product.linkFailed, st.error()));
  }

  // Only a versioned directory of this product under the installation base is
  // ours to delete; a link that led elsewhere keeps its target.
  if (!current.empty()) {
    const std::string base = path::Dir(target);
    // With the target /brim/mysql-8.4, an old /brim/mysql-8.0 is deleted, while
    // /usr/local/mysql-8.0 (another parent) and /brim/custom (another prefix) are kept.
    if (path::Dir(current) == base && path::Base(current).starts_with(product.dirPrefix)) {
      // A failure here is reported as an error although the link already points to the new
      // version. A repeated call then finds the target active and succeeds without trying the
      // deletion again.
      if (auto st = RemoveAll(current); !st.ok()) {
        return Internal(Sprintf("failed to remove old installation; reason: %v", st.error()));
      }
      log_->Infof("Removed old installation at %s", current);
    } else {
      log_->Warnf("Keeping old installation at %s; it does not lie directly under %s with the name prefix %q",
                  current, base, product.dirPrefix);
    }
  }
  return std::string(product.relinkedOk);
}

// Learns the name of the unpacked directory from tar's listing, before anything is unpacked.
base::Result<std::string> SoftwareInstaller::GetUntarredDirName(const base::ContextPtr& ctx,
                                                                const std::string& tarFilePath,
                                                                const Product& product) {
  // The listing is read from the command's output and can be very long, so only standard error
  // goes to the log.
  auto cmd = utils::CreateSystemCommand(utils::WithExecutable("tar"), utils::WithArguments("-tzf", tarFilePath),
                                        utils::WithContext(ctx), utils::WithTimeoutPerRetry(kListTimeout),
                                        utils::WithOutputOption(utils::OutputOption::LogStderrOnly));
  if (!cmd.ok()) return cmd.error();
  utils::CommandOutput out = ExecutorFor(product).Execute(*cmd, false);
  if (!out.ok()) return out.error();
  // In detached mode the name is derived from the tarball's file name and the listing is ignored.
  // The agent does not take this branch, as its commands run for real.
  if (product.virelo && cfg::IsDetached()) {
    std::string name = DetachedDirName(tarFilePath);
    log_->Infof("In detached mode; returning dummyUntarredDirname: %s", name);
    return name;
  }
  return TopDirectoryOfListing(out.output);
}

base::Status SoftwareInstaller::Untar(const base::ContextPtr& ctx, const std::string& tarFilePath,
                                      const std::string& outputDir, const Product& product) {
  // -C makes tar unpack below `outputDir`, whatever the working directory of this process is.
  auto cmd = utils::CreateSystemCommand(utils::WithExecutable("tar"),
                                        utils::WithArguments("xfz", tarFilePath, "-C", outputDir),
                                        utils::WithContext(ctx), utils::WithTimeoutPerRetry(kUntarTimeout));
  if (!cmd.ok()) return cmd.error();
  utils::CommandOutput out = ExecutorFor(product).Execute(*cmd, true);
  if (!out.ok()) return out.error();
  // Makes the directory whose name GetUntarredDirName gave in this mode, so that the directory
  // check and the rename in Download find something to work on.
  if (product.virelo && cfg::IsDetached()) {
    const std::string dir = path::Join(outputDir, DetachedDirName(tarFilePath));
    log_->Infof("In detached mode; creating dummy untarred folder: %s", dir);
    if (::mkdir(dir.c_str(), 0777) != 0) return base::PathError("mkdir", dir, errno);
  }
  return base::Ok();
}

// Waits for a running Virelo install to finish, so it does not report a version while the link is
// being changed. With a long download the wait can be long as well.
base::Result<::fa_v1::GetSoftwareVersionReply> SoftwareInstaller::GetVireloVersionInstalled() {
  log_->Debugf("Received call to query the installed Virelo version");
  log_->Debugf("Waiting for Virelo software mutex to lock");
  base::MutexLock lock(virelo_software_mutex_);
  const std::string link = cfg::GetString(cfg::VIRELO_BIN_DIR);
  if (auto st = IsFilepathValid(log_, link); !st.ok()) {
    return Internal(Sprintf("vireloSymlink '%s' is not a valid path; reason: %v", link, st.error()));
  }
  ::fa_v1::GetSoftwareVersionReply reply;
  reply.mutable_message()->set_message("Successfully fetched current Virelo version");
  // A missing link or a target without the expected name is not an error for the caller: the reply
  // succeeds and its version stays empty, which stands for "nothing installed".
  if (auto v = GetCurrentlyInstalledVersion(log_, true); !v.ok()) {
    log_->Warnf("Failed to get currently installed version using symlink '%s'; assuming nothing is installed; "
                "reason: %v",
                link, v.error());
  } else {
    reply.set_softwareversion(*v);
    log_->Debugf("Symlink '%s' is pointing to version '%s'", link, *v);
  }
  return reply;
}

}  // namespace merrow::cluster
