/*
 * Keeps raft snapshots on disk, one directory each, holding the state bytes and a JSON description
 * with their size and checksum. A snapshot is built under a temporary name and renamed once both
 * files are synced, so a directory with a final name was fully written first. Creating the store
 * clears temporary leftovers, and each successful write ends by pruning old snapshots. Reading
 * goes from newest to oldest and passes over entries that can't be read or don't match their
 * description. Order comes from the numbers in the directory name: term, index, then milliseconds.
 */
#include "raft/snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/path.h"

namespace merrow::raft {

namespace fs = std::filesystem;

namespace {

// These names are part of the on-disk layout: with other values, snapshots already stored would no
// longer be found.
constexpr const char* kMetaFile = "meta.json";
constexpr const char* kStateFile = "state.bin";
constexpr const char* kTmpSuffix = ".tmp";

// meta.json. Roles travel as the library's numbers.
struct MetaServer {
  uint64_t ID = 0;
  std::string Address;
  int Role = 0;
  MERROW_FIELDS(MetaServer, ID, Address, Role)
};
struct MetaConfiguration {
  std::vector<MetaServer> Servers;
  MERROW_FIELDS(MetaConfiguration, Servers)
};
// Size and CRC describe the state file only; nothing here checksums the description itself.
struct MetaFile {
  std::string ID;
  uint64_t Index = 0;
  uint64_t Term = 0;
  MetaConfiguration Configuration;
  uint64_t ConfigurationIndex = 0;
  uint64_t Size = 0;
  uint32_t CRC = 0;
  MERROW_FIELDS(MetaFile, ID, Index, Term, Configuration, ConfigurationIndex, Size, CRC)
};

// Extends a running checksum, so data may arrive in pieces: "ab" and then "c" gives the same value
// as "abc". That is why Put can go part by part while OpenLatest checks the file in one go. zlib
// takes a 32-bit length, hence steps of at most 1 GiB; 2.5 GiB takes three.
uint32_t Crc32Of(uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

// Writes the parts back to back and succeeds only once the file is synced. On failure a partial
// file may remain; Put removes the directory around it.
base::Status WriteSynced(const std::string& path, std::span<const std::string_view> parts) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ssize_t n = ::write(fd.get(), part.data(), part.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", path, errno);
      }
      // A write may accept fewer bytes than asked, so only what was taken is dropped and the loop
      // sends the rest.
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  // Closed by hand rather than by the destructor, so that an error from close reaches the caller.
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

// Syncing a file does not make its directory entry durable; the directory itself must be synced
// after files are created or renamed in it.
base::Status SyncDirectory(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  return base::Ok();
}

base::Status MakePrivateDir(const std::string& path) {
  // An existing directory is fine, but a missing parent is an error, since mkdir creates one level
  // only.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  // Needed as well as the mkdir mode, which the umask can narrow and which does nothing for a
  // directory that already existed.
  if (::chmod(path.c_str(), 0700) != 0) return base::PathError("chmod", path, errno);
  return base::Ok();
}

// (term, index, milliseconds) from a snapshot directory name; nullopt for
// names that are not snapshots.
std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> ParseSnapshotName(const std::string& name) {
  unsigned long long term = 0, index = 0, ms = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "%llu-%llu-%llu%n", &term, &index, &ms, &used) != 3) return std::nullopt;
  // The whole name must be used up. "3-120-1700.tmp" yields three numbers but stops after 10 of 14
  // characters, so unfinished snapshots are not taken for finished ones.
  if (static_cast<size_t>(used) != name.size()) return std::nullopt;
  return std::tuple<uint64_t, uint64_t, uint64_t>{term, index, ms};
}

std::string EncodeMeta(const SnapshotMeta& m) {
  // Filled by position, so the order must follow the fields of MetaFile; the empty braces stand
  // for the servers, added below.
  MetaFile f{m.id, m.index, m.term, {}, m.configuration_index, m.size, m.crc};
  for (const ConfigServer& s : m.configuration) {
    f.Configuration.Servers.push_back(MetaServer{s.id, s.address, static_cast<int>(s.role)});
  }
  return base::json::Encode(f);
}

base::Result<SnapshotMeta> DecodeMeta(const std::string& text) {
  auto f = base::json::Decode<MetaFile>(text);
  if (!f.ok()) return f.error();
  // Every snapshot has a term and an index of at least 1.
  if (f->Index == 0 || f->Term == 0) return base::Error("no index or term");
  SnapshotMeta m{f->ID, f->Index, f->Term, {}, f->ConfigurationIndex, f->Size, f->CRC};
  for (const MetaServer& s : f->Configuration.Servers) {
    // Checked before the cast, so that a number outside 0 to 2 never becomes a Role.
    if (s.Role < 0 || s.Role > 2) return base::Errorf("unknown server role %d", s.Role);
    m.configuration.push_back(ConfigServer{s.ID, s.Address, static_cast<Role>(s.Role)});
  }
  return m;
}

}  // namespace

// Must not run while another store is writing to the same directory, because the sweep below would
// delete that store's temporary directory.
base::Result<std::unique_ptr<FileSnapshotStore>> FileSnapshotStore::Create(const std::string& dir, int retain,
                                                                           base::LoggerPtr log) {
  if (retain < 1) return base::Errorf("must retain at least one snapshot, not %d", retain);
  std::string snapshots = base::path::Join(dir, "snapshots");
  MERROW_RETURN_IF_ERROR(MakePrivateDir(snapshots));
  // Check that the directory can be written to.
  std::string probe = base::path::Join(snapshots, "permTest");
  base::UniqueFd probe_fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!probe_fd.valid()) return base::PathError("open", probe, errno);
  probe_fd.Reset();
  ::unlink(probe.c_str());
  if (!log) log = base::Logger::NewNop();
  std::unique_ptr<FileSnapshotStore> store(new FileSnapshotStore(snapshots, retain, log));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(snapshots, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > std::strlen(kTmpSuffix) && name.ends_with(kTmpSuffix)) {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
      // A leftover that can't be removed is only logged; List and Reap ignore it because its name
      // does not parse.
      if (rm) log->Warnf("RAFT: failed removing the unfinished snapshot %q: %s", name, rm.message());
    }
  }
  if (ec) return base::Errorf("failed listing %q: %s", snapshots, ec.message());
  return store;
}

// Returns the description of the new snapshot, with its id, size and checksum filled in. The parts
// are stored joined, without separators or lengths, so the reader must know how to split them.
base::Result<SnapshotMeta> FileSnapshotStore::Put(uint64_t index, uint64_t term,
                                                  const std::vector<ConfigServer>& configuration,
                                                  uint64_t configuration_index,
                                                  std::span<const std::string_view> parts) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  SnapshotMeta meta;
  // Term comes first, as ParseSnapshotName expects: term 3, index 120 at 1700 ms becomes
  // "3-120-1700".
  meta.id = base::Sprintf("%d-%d-%d", term, index, ms);
  meta.index = index;
  meta.term = term;
  meta.configuration = configuration;
  meta.configuration_index = configuration_index;
  uint32_t crc = Crc32Of(0, {});
  for (std::string_view p : parts) {
    meta.size += p.size();
    crc = Crc32Of(crc, p);
  }
  meta.crc = crc;

  std::string final_dir = base::path::Join(dir_, meta.id);
  std::string tmp_dir = final_dir + kTmpSuffix;
  auto put = [&]() -> base::Status {
    if (::mkdir(tmp_dir.c_str(), 0700) != 0) return base::PathError("mkdir", tmp_dir, errno);
    MERROW_RETURN_IF_ERROR(WriteSynced(base::path::Join(tmp_dir, kStateFile), parts));
    std::string meta_text = EncodeMeta(meta);
    std::string_view meta_parts[] = {meta_text};
    MERROW_RETURN_IF_ERROR(WriteSynced(base::path::Join(tmp_dir, kMetaFile), meta_parts));
    // The order matters: both files and their entries reach the disk before the rename gives the
    // directory its final name, and the parent is synced last to make the rename itself durable.
    MERROW_RETURN_IF_ERROR(SyncDirectory(tmp_dir));
    if (::rename(tmp_dir.c_str(), final_dir.c_str()) != 0) return base::PathError("rename", tmp_dir, errno);
    return SyncDirectory(dir_);
  };
  base::Status st = put();
  if (!st.ok()) {
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
    return base::Errorf("failed writing snapshot %s; reason: %w", meta.id, st.error());
  }
  Reap();
  return meta;
}

// Newest first. An entry with an unreadable or malformed description is logged and left out,
// without hiding the others. The state files are not opened here.
std::vector<SnapshotMeta> FileSnapshotStore::List() const {
  struct Found {
    std::tuple<uint64_t, uint64_t, uint64_t> key;
    SnapshotMeta meta;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    auto key = ParseSnapshotName(name);
    if (!key || !e.is_directory()) continue;
    auto text = base::ReadWholeFile(base::path::Join(dir_, name, kMetaFile));
    if (!text.ok()) {
      log_->Warnf("RAFT: skipping snapshot %q: %v", name, text.error());
      continue;
    }
    auto meta = DecodeMeta(*text);
    if (!meta.ok()) {
      log_->Warnf("RAFT: skipping snapshot %q: malformed meta: %v", name, meta.error());
      continue;
    }
    // OpenLatest builds its path from the id, so the real directory name wins over whatever the
    // description says.
    meta->id = name;
    found.push_back(Found{*key, std::move(*meta)});
  }
  if (ec) log_->Warnf("RAFT: failed listing %q: %s", dir_, ec.message());
  // Compares numbers, not text: term 10 comes before term 9, though "10" sorts below "9" as a
  // string.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key > b.key; });
  std::vector<SnapshotMeta> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.meta));
  return out;
}

// Falls back to the next older snapshot when the newest is unreadable or damaged. Finding none
// usable is not an error but an empty optional. The whole state is loaded into memory.
base::Result<std::optional<StoredSnapshot>> FileSnapshotStore::OpenLatest() const {
  for (SnapshotMeta& meta : List()) {
    auto data = base::ReadWholeFile(base::path::Join(dir_, meta.id, kStateFile));
    if (!data.ok()) {
      log_->Warnf("RAFT: skipping snapshot %q: %v", meta.id, data.error());
      continue;
    }
    if (data->size() != meta.size || Crc32Of(Crc32Of(0, {}), *data) != meta.crc) {
      log_->Warnf("RAFT: skipping snapshot %q: its data does not match its size and checksum", meta.id);
      continue;
    }
    return std::optional<StoredSnapshot>(StoredSnapshot{std::move(meta), std::move(*data)});
  }
  return std::optional<StoredSnapshot>();
}

// Goes by directory names alone. Names are gathered first and removed afterwards, so the listing
// is not changed while it is being walked.
void FileSnapshotStore::Reap() const {
  std::vector<std::pair<std::tuple<uint64_t, uint64_t, uint64_t>, std::string>> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (auto key = ParseSnapshotName(name)) names.emplace_back(*key, name);
  }
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With 3 to retain and 5 found, positions 3 and 4, the two oldest, go. Create's check for at
  // least 1 means the newest always stays.
  for (size_t i = static_cast<size_t>(retain_); i < names.size(); ++i) {
    std::error_code rm;
    fs::remove_all(base::path::Join(dir_, names[i].second), rm);
    if (rm) log_->Warnf("RAFT: failed removing snapshot %q: %s", names[i].second, rm.message());
  }
}

}  // namespace merrow::raft
