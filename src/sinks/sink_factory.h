// The real sink factory: the one place that knows the four sink kinds and
// chooses among them by a backup's sink type. It sits above the kinds, which
// know only the Sink interface (sink.h).
#pragma once

#include <memory>

#include "agent_state/backup.h"
#include "base/logger.h"
#include "base/result.h"
#include "sinks/sink.h"

namespace merrow::sinks {

// Chooses the kind by the backup's SinkType, upper-cased: "S3", "AZURE",
// "DOCKER" (only in test mode) or "GCS", each with its parameter record.
base::Result<std::unique_ptr<SinkBuilder>> NewBackupSinkBuilder(const base::LoggerPtr& log,
                                                                const agent_state::Backup& backup);

// NewBackupSinkBuilder, Build and Init. A failing Init gives "failed to
// initialize backup sink; reason: ..." and no sink.
base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup);

// The factory the agent hands to the parts that use sinks: GetSink above.
// Holds nothing; any thread may use it.
class BackupSinkFactory final : public SinkFactory {
 public:
  base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) override;
};

}  // namespace merrow::sinks
