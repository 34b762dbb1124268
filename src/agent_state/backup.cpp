#include "agent_state/backup.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"

namespace merrow::agent_state {

namespace {

// The parts of a backup object read before its sink type is known.
struct BackupHead {
  std::optional<uint32_t> Id;
  std::optional<std::string> BackupId;  // the older form of the id, as text
  std::string DatabasesWithMySQLMetadata;
  std::string SinkType;
  MERROW_FIELDS(BackupHead, Id, BackupId, DatabasesWithMySQLMetadata, SinkType)
};

// A decimal number of at most 32 bits. Failures read
// `strconv.ParseUint: parsing "<text>": invalid syntax` or
// `...: value out of range`, the texts every agent of a cluster gives.
base::Result<uint32_t> ParseBackupId(const std::string& text) {
  auto fail = [&](const char* why) {
    return base::Error("strconv.ParseUint: parsing " + base::Quote(text) + ": " + why);
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max()) return fail("value out of range");
  }
  return static_cast<uint32_t>(n);
}

template <class Rec>
base::Result<SinkParameters> ReadSinkRecord(const std::optional<base::json::Node>& raw) {
  Rec rec{};
  if (raw) MERROW_RETURN_IF_ERROR(base::json::ReadValue(*raw, rec, "SinkParameters"));
  return SinkParameters(std::move(rec));
}

}  // namespace

void Backup::WriteJson(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("Id");
  w.Uint(Id);
  w.Key("DatabasesWithMySQLMetadata");
  w.String(DatabasesWithMySQLMetadata);
  w.Key("SinkType");
  w.String(SinkType);
  w.Key("SinkParameters");
  SinkParameters.WriteJson(w);
  w.EndObject();
}

base::Status Backup::ReadJson(const base::json::Node& n) {
  BackupHead head;
  MERROW_RETURN_IF_ERROR(base::json::ReadValue(n, head, "Backup"));

  uint32_t id = 0;
  if (head.Id) {
    id = *head.Id;
  } else if (head.BackupId) {
    auto parsed = ParseBackupId(*head.BackupId);
    if (!parsed.ok()) return parsed.error();
    id = *parsed;
  } else {
    return base::Error("backup id needs to be defined");
  }

  const std::string sinkType = base::Upper(head.SinkType);

  std::optional<base::json::Node> raw;
  if (n.IsObject()) raw = n.Find("SinkParameters");
  base::Result<backup_parameters::SinkParameters> params = base::Error("");
  if (sinkType == "S3") {
    params = ReadSinkRecord<backup_parameters::BackupS3SinkParameters>(raw);
  } else if (sinkType == "GCS") {
    params = ReadSinkRecord<backup_parameters::BackupGCSSinkParameters>(raw);
  } else if (sinkType == "AZURE") {
    params = ReadSinkRecord<backup_parameters::BackupAzureSinkParameters>(raw);
  } else if (sinkType == "DOCKER") {
    params = ReadSinkRecord<backup_parameters::BackupDockerSinkParameters>(raw);
  } else {
    return base::Errorf("sink type '%s' is unknown", head.SinkType);
  }
  if (!params.ok()) return params.error();

  Id = id;
  DatabasesWithMySQLMetadata = std::move(head.DatabasesWithMySQLMetadata);
  SinkType = std::move(sinkType);
  SinkParameters = std::move(*params);
  return base::Ok();
}

void Backups::Sort() {
  std::stable_sort(begin(), end(), [](const Backup& a, const Backup& b) { return a.Id < b.Id; });
}

std::set<uint32_t> Backups::GetIdsMap() const {
  std::set<uint32_t> ids;
  for (const auto& b : *this) ids.insert(b.Id);
  return ids;
}

Backups Backups::GetBackupsToCreate(const Backups& desired) const {
  const std::set<uint32_t> current = GetIdsMap();
  Backups out;
  for (const auto& b : desired) {
    if (current.count(b.Id) == 0) out.push_back(b);
  }
  return out;
}

Backups Backups::GetBackupsToDelete(const Backups& desired) const {
  const std::set<uint32_t> wanted = desired.GetIdsMap();
  Backups out;
  for (const auto& b : *this) {
    if (wanted.count(b.Id) == 0) out.push_back(b);
  }
  return out;
}

Backups Backups::RemoveId(uint32_t id) const {
  Backups out;
  for (const auto& b : *this) {
    if (b.Id != id) out.push_back(b);
  }
  return out;
}

}  // namespace merrow::agent_state
