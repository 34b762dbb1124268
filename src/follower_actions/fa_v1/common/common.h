// What the node managers of the Ndbd and Mysqld services share: where a host
// stages the files of a backup fetched from object storage, where a data-node
// host keeps its native backups, how the BackupParams of a request turns back
// into a Backup, and the patterns that rewrite the environment files of the
// management server and the data node.
//
// Staging layout below general.backup-staging-directory (S):
//   S/backup-<id>                 BackupStagingDirPath
//   S/backup-<id>/virelo/<node>   VireloBackupStagingDirectory
//   S/backup-<id>/sql             MySQLBackupStagingDirectory
// Paths are joined with single slashes and cleaned lexically; a relative S
// gives relative paths. The configuration is read at each call.
//
// Every function is pure apart from reading the configuration and may run on
// any thread; the patterns are compiled on first use and never change.
#pragma once

#include <cstdint>
#include <string>

#include "agent_state/backup.h"
#include "base/regex.h"
#include "base/result.h"

namespace fa_v1 {
class BackupParams;
}

namespace merrow::fa_v1::common {

std::string BackupStagingDirPath(uint32_t backupId);
std::string VireloBackupStagingDirectory(uint32_t backupId, int32_t nodeId);
std::string MySQLBackupStagingDirectory(uint32_t backupId);

// The directory into which the data node writes backup `backupId`:
// virelo-internal.data.backup-base-dir with its "%d" replaced by the id in
// decimal. The pattern is text, never a format: only the first "%d" is
// replaced, and a pattern without one comes back unchanged (reading the
// configuration file refuses such patterns, see configuration::CheckBackupBaseDir).
std::string GetBackupLocalDirectory(uint32_t backupId);

// The Backup that `params` describes, with its sink parameter record decoded
// from JSON and validated. `params` may be null. Fails, in this order, with
// "backup paramaters are nil", "backup id cannot be empty", "sink type '<type>'
// is unknown" (anything but exactly "S3", "GCS", "AZURE" or "DOCKER"), the
// JSON decoder's error or the record's own validation error, all unchanged
// and without a gRPC status. DatabasesWithMySQLMetadata stays empty: it
// travels in its own request field.
base::Result<agent_state::Backup> UnmarshallBackupParams(const ::fa_v1::BackupParams* params);

// "SERVICE_NAME=.*", "MGM_CONN_STRING=.*", "INITIAL_START=.*": the key, "="
// and the rest of its line (the dot stops at a line break).
const base::Regex& RegexServiceName();
const base::Regex& RegexMgmConnString();
const base::Regex& RegexInitialStart();

}  // namespace merrow::fa_v1::common
