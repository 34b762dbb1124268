#include "leader_actions/base_actor/backup_metadata.h"

#include <chrono>

#include "base/path.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "sinks/sink.h"
#include "sinks/sink_factory.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

// The whole read of the document, counted from its start and independent of
// the caller's limits.
constexpr base::Duration kFetchMetadataLimit = 60s;

template <class T>
void WriteListOrNull(base::json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    base::json::WriteValue(w, list);
  }
}

}  // namespace

void VireloBackupMetadata::WriteJson(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("BackupId");
  w.Uint(BackupId);
  WriteListOrNull(w, "VireloDatanodesId", VireloDatanodesId);
  if (!Databases.empty()) WriteListOrNull(w, "Databases", Databases);
  WriteListOrNull(w, "DatabasesWithMySQLMetadata", DatabasesWithMySQLMetadata);
  w.EndObject();
}

base::Status VireloBackupMetadata::ReadJson(const base::json::Node& n) {
  // A document of null leaves the record empty, as a missing key does.
  if (n.IsNull()) return base::Ok();
  if (!n.IsObject()) return base::json::detail::TypeError(n, "object", "VireloBackupMetadata");
  base::Status st;
  Fields(*this, [&](std::string_view key, auto& member) {
    if (!st.ok()) return;
    if (auto m = n.Find(key)) st = base::json::ReadValue(*m, member, key);
  });
  return st;
}

VireloBackupMetadata NewBackupMetadata(const config_virelo::NdbdSlots& ndbdSlots,
                                       const std::vector<std::string>& databases, const agent_state::Backup& backup) {
  VireloBackupMetadata m;
  m.BackupId = backup.Id;
  for (const auto& slot : ndbdSlots) {
    if (slot.GetNodeActive() == 1) m.VireloDatanodesId.push_back(slot.GetNodeId());
  }
  m.DatabasesWithMySQLMetadata = databases;
  return m;
}

std::string EncodeBackupMetadata(const VireloBackupMetadata& metadata) { return base::json::Encode(metadata); }

base::Result<VireloBackupMetadata> DecodeBackupMetadata(std::string_view text) {
  return base::json::Decode<VireloBackupMetadata>(text);
}

std::string GetMetadataRemoteFileTarget(const sinks::Sink& sink, const agent_state::Backup& backup) {
  return base::path::Join(sink.BaseTarget(), std::to_string(backup.Id), "metadata.json");
}

std::vector<std::string> ActiveNdbdHosts(const config_virelo::NdbdSlots& ndbdSlots) {
  return ndbdSlots.ToIntf().FilterByActive().GetUniqueIps();
}

BackupAssignment AssignBackupIdsToHosts(const config_virelo::NdbdSlots& ndbdSlots,
                                        const std::vector<int64_t>& backupNodeIds) {
  const std::vector<std::string> hosts = ActiveNdbdHosts(ndbdSlots);
  BackupAssignment assignment;
  for (const std::string& host : hosts) assignment[host];
  if (hosts.empty()) return assignment;
  for (size_t i = 0; i < backupNodeIds.size(); ++i) {
    assignment[hosts[i % hosts.size()]].push_back(static_cast<int32_t>(backupNodeIds[i]));
  }
  return assignment;
}

base::Result<VireloBackupMetadata> BaseActor::FetchBackupMetadata(sinks::Sink& sink,
                                                                  const agent_state::Backup& backup) {
  LogToUser("Fetching backup metadata...");
  if (configuration::IsStateTransformationTest()) {
    base::Result<agent_state::PublicState> state = GetState();
    if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
    VireloBackupMetadata fixed;
    if (state->DesiredState && state->DesiredState->RestoreFromBackup) {
      fixed.BackupId = state->DesiredState->RestoreFromBackup->Id;
    }
    fixed.VireloDatanodesId = {1, 2, 3};
    fixed.Databases = {"database1", "database2"};
    return fixed;
  }
  base::ContextPtr limit = base::Context::WithTimeout(Walk(), kFetchMetadataLimit);
  base::Result<std::string> bytes = sink.CatRemoteFile(limit, GetMetadataRemoteFileTarget(sink, backup));
  limit->Cancel();
  if (!bytes.ok()) return bytes.error();
  base::Result<VireloBackupMetadata> metadata = DecodeBackupMetadata(*bytes);
  if (!metadata.ok()) return metadata.error();
  Log->Infof("Fetched backup metadata: %+v", *metadata);
  return metadata;
}

}  // namespace merrow::base_actor
