/*
 * Derives backup paths from configuration and rebuilds a Backup from a request message. The two
 * deeper staging paths extend the result of BackupStagingDirPath, so a change to its layout moves
 * them too. UnmarshallBackupParams checks the message and lets the sink type pick the record type,
 * which DecodeAndValidate then parses, validates and stores. No state is kept between calls apart
 * from three lazily compiled patterns.
 */
#include "follower_actions/fa_v1/common/common.h"

#include "agent_state/backup_parameters/sink_parameters.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "proto/fa_v1.pb.h"

namespace merrow::fa_v1::common {

namespace bp = agent_state::backup_parameters;

std::string BackupStagingDirPath(uint32_t backupId) {
  return base::path::Join(configuration::GetString(configuration::BACKUP_STAGING_DIRECTORY),
                          "backup-" + std::to_string(backupId));
}

std::string VireloBackupStagingDirectory(uint32_t backupId, int32_t nodeId) {
  return base::path::Join(BackupStagingDirPath(backupId), "virelo", std::to_string(nodeId));
}

std::string MySQLBackupStagingDirectory(uint32_t backupId) {
  return base::path::Join(BackupStagingDirPath(backupId), "sql");
}

std::string GetBackupLocalDirectory(uint32_t backupId) {
  std::string dir = configuration::GetString(configuration::VIRELO_BACKUP_BASE_DIR);
  const size_t at = dir.find("%d");
  // The 2 is the length of "%d": "/b/%d/files" with id 7 has the match at 3 and becomes
  // "/b/7/files".
  if (at != std::string::npos) dir.replace(at, 2, std::to_string(backupId));
  return dir;
}

namespace {

// Record must be decodable from JSON, have Validate() and be assignable to Backup::SinkParameters.
template <class Record>
base::Result<agent_state::Backup> DecodeAndValidate(const ::fa_v1::BackupParams& params) {
  base::Result<Record> record = base::json::Decode<Record>(params.sinkparameters());
  if (!record.ok()) return record.error();
  base::Status valid = record->Validate();
  if (!valid.ok()) return valid.error();
  agent_state::Backup backup;
  backup.Id = params.backupid();
  backup.SinkType = params.sinktype();
  // The move leaves the record unusable, so it has to come after Validate().
  backup.SinkParameters = std::move(*record);
  return backup;
}

}  // namespace

base::Result<agent_state::Backup> UnmarshallBackupParams(const ::fa_v1::BackupParams* params) {
  if (params == nullptr) return base::Error("backup paramaters are nil");
  if (params->backupid() == 0) return base::Error("backup id cannot be empty");
  // This reference points into the message, which must stay unchanged while it is used.
  const std::string& type = params->sinktype();
  if (type == "S3") return DecodeAndValidate<bp::BackupS3SinkParameters>(*params);
  if (type == "GCS") return DecodeAndValidate<bp::BackupGCSSinkParameters>(*params);
  if (type == "AZURE") return DecodeAndValidate<bp::BackupAzureSinkParameters>(*params);
  if (type == "DOCKER") return DecodeAndValidate<bp::BackupDockerSinkParameters>(*params);
  return base::Errorf("sink type '%s' is unknown", type);
}

// The local static is initialised once even with concurrent first callers, and the returned
// reference stays valid between calls.
const base::Regex& RegexServiceName() {
  static const base::Regex re = base::Regex::MustCompile("SERVICE_NAME=.*");
  return re;
}

const base::Regex& RegexMgmConnString() {
  static const base::Regex re = base::Regex::MustCompile("MGM_CONN_STRING=.*");
  return re;
}

const base::Regex& RegexInitialStart() {
  static const base::Regex re = base::Regex::MustCompile("INITIAL_START=.*");
  return re;
}

}  // namespace merrow::fa_v1::common
