// Backup: one native backup of the database cluster (its id, which databases
// also get a SQL dump of their MySQL metadata, the sink type and the sink
// parameters), and Backups, a list of them with the operations that decide
// which backups to create and which to delete.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/backup_parameters/sink_parameters.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/result.h"
#include "config_virelo/json_list.h"

namespace merrow::agent_state {

using backup_parameters::SinkParameters;

struct Backup {
  uint32_t Id = 0;  // 0 is not a valid id
  // Empty, "*" or a comma-separated list of databases.
  std::string DatabasesWithMySQLMetadata;
  // "S3", "GCS", "AZURE" or "DOCKER" (the local-directory sink of tests).
  std::string SinkType;
  backup_parameters::SinkParameters SinkParameters;

  // Writes Id, DatabasesWithMySQLMetadata, SinkType, SinkParameters (the
  // held record's object, or null).
  void WriteJson(base::json::Writer& w) const;
  // Reads the id from "Id", or else from the older text key "BackupId"
  // (decimal, at most 32 bits); fails with "backup id needs to be defined"
  // when neither is given. Stores SinkType in upper case and reads
  // "SinkParameters" into the record of that type (a missing or null one
  // gives a record with empty fields); any other type fails with
  // "sink type '<type as given>' is unknown". Does not validate.
  base::Status ReadJson(const base::json::Node& n);

  // Checks the record (validation.cpp): an id, sink parameters, the
  // databases field (validateMySQLMetadata), then the parameters' own check.
  base::Status validate() const;

  bool operator==(const Backup&) const = default;
  MERROW_FIELDS(Backup, Id, DatabasesWithMySQLMetadata, SinkType, SinkParameters)
};

// Valid when empty, "*" (every database) or when the first CSV record
// (RFC 4180) names databases without "*" or blanks, none beginning with "-".
base::Status validateMySQLMetadata(const std::string& databases);

// The fields of the first record of an RFC 4180 text: fields separated by
// commas, double quotes around a field that holds commas, quotes ("" inside)
// or line breaks, blanks kept as part of the fields. Leading empty lines are
// skipped; a text without a record, a bare quote or an unclosed quote fails.
base::Result<std::vector<std::string>> ReadFirstCsvRecord(std::string_view s);

class Backups : public config_virelo::JsonList<Backup> {
 public:
  using config_virelo::JsonList<Backup>::JsonList;

  // Sorts in place by Id, ascending (stable).
  void Sort();
  std::set<uint32_t> GetIdsMap() const;
  // Called on the current list: the desired entries whose id is not current,
  // in desired order.
  Backups GetBackupsToCreate(const Backups& desired) const;
  // Called on the current list: the current entries whose id is not desired,
  // in current order.
  Backups GetBackupsToDelete(const Backups& desired) const;
  // The entries whose id differs from `id`, in order.
  Backups RemoveId(uint32_t id) const;
};

}  // namespace merrow::agent_state
