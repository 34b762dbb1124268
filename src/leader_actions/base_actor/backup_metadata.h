// The backup metadata document ("metadata.json" beside a backup's native
// files and SQL dumps in its sink) and the dealing of a backup's data-node ids
// over the data-node hosts of the cluster that restores it.
//
// The document lists the data-node ids whose native files the backup holds;
// a restore deals these ids out over its own data-node hosts, which may be
// other hosts with other node ids and another number of data nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent_state/backup.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/result.h"
#include "config_virelo/slots.h"

namespace merrow::sinks {
class Sink;
}

namespace merrow::base_actor {

// One backup's metadata document.
//
// Written compact, keys in the order below; an empty list is written as
// null, and Databases is left out altogether when empty (this version never
// fills it). Read with keys matched without regard to case, unknown keys
// ignored, a missing key or null leaving the field empty; a value that does
// not fit its field (a BackupId that is not an unsigned 32-bit integer
// written as such, a string where a list belongs) fails the read.
struct VireloBackupMetadata {
  uint32_t BackupId = 0;
  // Node ids of the data-node slots that were active when the backup was
  // taken, in config.ini order; their hosts upload under these ids.
  std::vector<int64_t> VireloDatanodesId;
  // Databases that older agents dumped one SQL file each; read, never written.
  std::vector<std::string> Databases;
  // The database names the MySQL server reported when it dumped the SQL metadata.
  std::vector<std::string> DatabasesWithMySQLMetadata;

  void WriteJson(base::json::Writer& w) const;
  base::Status ReadJson(const base::json::Node& n);

  bool operator==(const VireloBackupMetadata&) const = default;
  MERROW_FIELDS(VireloBackupMetadata, BackupId, VireloDatanodesId, Databases, DatabasesWithMySQLMetadata)
};

// The document of `backup`: its id, the node ids of the active slots of
// `ndbdSlots` (NodeActive 1 or absent) in order, and `databases` unchanged.
VireloBackupMetadata NewBackupMetadata(const config_virelo::NdbdSlots& ndbdSlots,
                                       const std::vector<std::string>& databases, const agent_state::Backup& backup);

// The compact JSON text of the document.
std::string EncodeBackupMetadata(const VireloBackupMetadata& metadata);
// The document of a JSON text.
base::Result<VireloBackupMetadata> DecodeBackupMetadata(std::string_view text);

// The sink's base target, the backup id and "metadata.json", joined and cleaned.
std::string GetMetadataRemoteFileTarget(const sinks::Sink& sink, const agent_state::Backup& backup);

// Data-node host (as config.ini writes it) -> the backup node ids that host
// fetches and restores.
using BackupAssignment = std::map<std::string, std::vector<int32_t>>;

// Deals `backupNodeIds` round-robin over the distinct non-empty hosts of the
// active slots of `ndbdSlots`, in first-seen order: host k gets the ids at
// positions k, k + n, k + 2n, ... in their order. Every host has an entry,
// possibly empty; without hosts the assignment is empty.
BackupAssignment AssignBackupIdsToHosts(const config_virelo::NdbdSlots& ndbdSlots,
                                        const std::vector<int64_t>& backupNodeIds);

// The distinct non-empty hosts of the active slots, in first-seen order.
std::vector<std::string> ActiveNdbdHosts(const config_virelo::NdbdSlots& ndbdSlots);

}  // namespace merrow::base_actor
