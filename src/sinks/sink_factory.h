// The real sink factory: the one place that knows the four sink kinds and
// chooses among them by a backup's sink type. It sits above the kinds, which
// know only the Sink interface (sink.h).
#pragma once

#include <memory>

#include "agent_state/backup.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "sinks/sink.h"

namespace merrow::sinks {

// Chooses the kind by the backup's SinkType, upper-cased: "S3", "AZURE",
// "DOCKER" (only in test mode) or "GCS", each with its parameter record.
// The cloud sinks tell credential expiry by `clock` and pause between
// attempts of a request through `sleeper`; both must outlive the sinks.
base::Result<std::unique_ptr<SinkBuilder>> NewBackupSinkBuilder(const base::LoggerPtr& log,
                                                                const agent_state::Backup& backup,
                                                                const base::Clock& clock, base::Sleeper& sleeper);

// NewBackupSinkBuilder, Build and Init. A failing Init gives "failed to
// initialize backup sink; reason: ..." and no sink.
base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup, const base::Clock& clock,
                              base::Sleeper& sleeper);

// The factory the agent hands to the parts that use sinks: GetSink above,
// with the clock and sleeper it was given (in the agent the start-up's; they
// must outlive the factory and its sinks). Any thread may use it.
class BackupSinkFactory final : public SinkFactory {
 public:
  BackupSinkFactory(const base::Clock& clock, base::Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {}
  base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) override;

 private:
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

}  // namespace merrow::sinks
