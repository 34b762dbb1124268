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
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <tuple>

#include "base/format.h"
#include "base/path.h"

namespace merrow::raft {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMetaFile = "meta.json";
constexpr const char* kStateFile = "state.bin";
constexpr const char* kTmpSuffix = ".tmp";

void StoreNote(const std::string& text) {
  std::fprintf(stderr, "snapshot store: %s\n", text.c_str());
  std::fflush(stderr);
}

base::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("%s %q: %s", what, path, std::strerror(err));
}

uint32_t Crc32Of(uint32_t crc, std::string_view data) {
  uLong c = crc;
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

base::Status WriteSynced(const std::string& path, std::span<const std::string_view> parts) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("failed creating", path, errno);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return ErrnoError("failed writing", path, err);
      }
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("failed syncing", path, err);
  }
  if (::close(fd) != 0) return ErrnoError("failed closing", path, errno);
  return base::Ok();
}

base::Status SyncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("failed opening", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("failed syncing", path, err);
  return base::Ok();
}

base::Status MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("failed creating", path, errno);
  if (::chmod(path.c_str(), 0700) != 0) return ErrnoError("failed setting the mode of", path, errno);
  return base::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError("failed opening", path, errno);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Errorf("failed reading %q", path);
  return std::move(out).str();
}

// (term, index, milliseconds) from a snapshot directory name; nullopt for
// names that are not snapshots.
std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> ParseSnapshotName(const std::string& name) {
  unsigned long long term = 0, index = 0, ms = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "%llu-%llu-%llu%n", &term, &index, &ms, &used) != 3) return std::nullopt;
  if (static_cast<size_t>(used) != name.size()) return std::nullopt;
  return std::tuple<uint64_t, uint64_t, uint64_t>{term, index, ms};
}

std::string EncodeMeta(const SnapshotMeta& m) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const ConfigServer& s : m.configuration) {
    servers.push_back({{"ID", s.id}, {"Address", s.address}, {"Role", static_cast<int>(s.role)}});
  }
  nlohmann::ordered_json j = {{"ID", m.id},
                              {"Index", m.index},
                              {"Term", m.term},
                              {"Configuration", {{"Servers", servers}}},
                              {"ConfigurationIndex", m.configuration_index},
                              {"Size", m.size},
                              {"CRC", m.crc}};
  return j.dump(2);
}

base::Result<SnapshotMeta> DecodeMeta(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    SnapshotMeta m;
    m.id = j.at("ID").get<std::string>();
    m.index = j.at("Index").get<uint64_t>();
    m.term = j.at("Term").get<uint64_t>();
    for (const auto& s : j.at("Configuration").at("Servers")) {
      int role = s.at("Role").get<int>();
      if (role < 0 || role > 2) return base::Error("unknown server role " + std::to_string(role));
      m.configuration.push_back(
          ConfigServer{s.at("ID").get<uint64_t>(), s.at("Address").get<std::string>(), static_cast<Role>(role)});
    }
    m.configuration_index = j.at("ConfigurationIndex").get<uint64_t>();
    m.size = j.at("Size").get<uint64_t>();
    m.crc = j.at("CRC").get<uint32_t>();
    return m;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace

base::Result<std::unique_ptr<FileSnapshotStore>> FileSnapshotStore::Create(const std::string& dir, int retain) {
  if (retain < 1) return base::Errorf("must retain at least one snapshot, not %d", retain);
  std::string snapshots = base::path::Join(dir, "snapshots");
  MERROW_RETURN_IF_ERROR(MakePrivateDir(snapshots));
  // Check that the directory can be written to.
  std::string probe = base::path::Join(snapshots, "permTest");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("failed creating a file in", snapshots, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  std::unique_ptr<FileSnapshotStore> store(new FileSnapshotStore(snapshots, retain));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(snapshots, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > std::strlen(kTmpSuffix) && name.ends_with(kTmpSuffix)) {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
      if (rm) StoreNote(base::Sprintf("failed removing the unfinished snapshot %q: %s", name, rm.message()));
    }
  }
  if (ec) return base::Errorf("failed listing %q: %s", snapshots, ec.message());
  return store;
}

base::Result<SnapshotMeta> FileSnapshotStore::Put(uint64_t index, uint64_t term,
                                                  const std::vector<ConfigServer>& configuration,
                                                  uint64_t configuration_index,
                                                  std::span<const std::string_view> parts) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  SnapshotMeta meta;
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
    if (::mkdir(tmp_dir.c_str(), 0700) != 0) return ErrnoError("failed creating", tmp_dir, errno);
    MERROW_RETURN_IF_ERROR(WriteSynced(base::path::Join(tmp_dir, kStateFile), parts));
    std::string meta_text = EncodeMeta(meta);
    std::string_view meta_parts[] = {meta_text};
    MERROW_RETURN_IF_ERROR(WriteSynced(base::path::Join(tmp_dir, kMetaFile), meta_parts));
    MERROW_RETURN_IF_ERROR(SyncDirectory(tmp_dir));
    if (::rename(tmp_dir.c_str(), final_dir.c_str()) != 0) return ErrnoError("failed renaming", tmp_dir, errno);
    return SyncDirectory(dir_);
  };
  base::Status st = put();
  if (!st.ok()) {
    std::error_code ec;
    fs::remove_all(tmp_dir, ec);
    return base::Error::Wrap(base::Sprintf("failed writing snapshot %s", meta.id), st.error());
  }
  Reap();
  return meta;
}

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
    auto text = ReadWholeFile(base::path::Join(dir_, name, kMetaFile));
    if (!text.ok()) {
      StoreNote(base::Sprintf("skipping snapshot %q: %v", name, text.error()));
      continue;
    }
    auto meta = DecodeMeta(*text);
    if (!meta.ok()) {
      StoreNote(base::Sprintf("skipping snapshot %q: malformed meta: %v", name, meta.error()));
      continue;
    }
    meta->id = name;
    found.push_back(Found{*key, std::move(*meta)});
  }
  if (ec) StoreNote(base::Sprintf("failed listing %q: %s", dir_, ec.message()));
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key > b.key; });
  std::vector<SnapshotMeta> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.meta));
  return out;
}

base::Result<std::optional<StoredSnapshot>> FileSnapshotStore::OpenLatest() const {
  for (SnapshotMeta& meta : List()) {
    auto data = ReadWholeFile(base::path::Join(dir_, meta.id, kStateFile));
    if (!data.ok()) {
      StoreNote(base::Sprintf("skipping snapshot %q: %v", meta.id, data.error()));
      continue;
    }
    if (data->size() != meta.size || Crc32Of(Crc32Of(0, {}), *data) != meta.crc) {
      StoreNote(base::Sprintf("skipping snapshot %q: its data does not match its size and checksum", meta.id));
      continue;
    }
    return std::optional<StoredSnapshot>(StoredSnapshot{std::move(meta), std::move(*data)});
  }
  return std::optional<StoredSnapshot>();
}

void FileSnapshotStore::Reap() const {
  std::vector<std::pair<std::tuple<uint64_t, uint64_t, uint64_t>, std::string>> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (auto key = ParseSnapshotName(name)) names.emplace_back(*key, name);
  }
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = static_cast<size_t>(retain_); i < names.size(); ++i) {
    std::error_code rm;
    fs::remove_all(base::path::Join(dir_, names[i].second), rm);
    if (rm) StoreNote(base::Sprintf("failed removing snapshot %q: %s", names[i].second, rm.message()));
  }
}

}  // namespace merrow::raft
