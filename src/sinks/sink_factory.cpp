/*
 * Turns a backup's sink type and parameter record into an initialised sink. NewBackupSinkBuilder
 * picks the kind and copies the record's fields into that kind's own parameters, GetSink builds
 * the sink and runs Init, and BackupSinkFactory supplies the clock and sleeper it holds. Errors
 * come back as results at each stage, and a caller receives a sink only after Init succeeded. No
 * state is kept between calls, so each call yields a sink of its own.
 */
#include "sinks/sink_factory.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/format.h"
#include "base/strconv.h"
#include "configuration/configuration.h"
#include "sinks/azure_sink.h"
#include "sinks/docker_sink.h"
#include "sinks/gcs_sink.h"
#include "sinks/s3_sink.h"

namespace merrow::sinks {

namespace bp = agent_state::backup_parameters;

base::Result<std::unique_ptr<SinkBuilder>> NewBackupSinkBuilder(const base::LoggerPtr& log,
                                                                const agent_state::Backup& backup,
                                                                const base::Clock& clock, base::Sleeper& sleeper) {
  // Upper-casing serves the comparison only; the messages quote the type as the backup spells it.
  // Nothing is trimmed, so " S3" is an unknown type.
  const std::string type = base::Upper(backup.SinkType);
  const auto& params = backup.SinkParameters;
  if (type == "S3") {
    // The type and the record are set independently and may disagree. As gives null when the
    // record is of another kind, so this check must precede any use of its fields.
    const auto* p = params.As<bp::BackupS3SinkParameters>();
    if (p == nullptr) {
      return base::Errorf("sink type is '%s' but we cannot cast the parameters to BackupS3SinkParameters",
                          backup.SinkType);
    }
    // Of the four kinds, only this one is given the clock as well as the sleeper.
    return std::unique_ptr<SinkBuilder>(std::make_unique<S3SinkBuilder>(
        log, S3SinkParams{.region = p->Region, .bucketConfiguration = p->BucketConfiguration}, clock, sleeper));
  }
  if (type == "AZURE") {
    const auto* p = params.As<bp::BackupAzureSinkParameters>();
    if (p == nullptr) {
      return base::Errorf("sink type is '%s' but we cannot cast the parameters to BackupAzureSinkParameters",
                          backup.SinkType);
    }
    return std::unique_ptr<SinkBuilder>(std::make_unique<AzureSinkBuilder>(
        log, AzureSinkParams{.subscriptionId = p->SubscriptionId,
                             .resourceGroup = p->ResourceGroup,
                             .containerConfiguration = p->ContainerConfiguration,
                             .prefix = p->BackupPrefix},
        sleeper));
  }
  if (type == "DOCKER") {
    // The mode is checked before the record, so outside test mode this message appears even when
    // the parameters are of the wrong kind.
    if (!configuration::IsTest()) return base::Error("sinkType is Docker, but not we're not running in test mode here");
    const auto* p = params.As<bp::BackupDockerSinkParameters>();
    if (p == nullptr) {
      return base::Errorf("sink type is '%s' but we cannot cast the parameters to BackupDockerSinkParameters",
                          backup.SinkType);
    }
    return std::unique_ptr<SinkBuilder>(std::make_unique<DockerSinkBuilder>(log, DockerSinkParams{p->TestParameter}));
  }
  if (type == "GCS") {
    const auto* p = params.As<bp::BackupGCSSinkParameters>();
    if (p == nullptr) {
      return base::Errorf("sink type is '%s' but we cannot cast the parameters to BackupGCSSinkParameters",
                          backup.SinkType);
    }
    return std::unique_ptr<SinkBuilder>(std::make_unique<GCSSinkBuilder>(
        log,
        GCSSinkParams{.projectId = p->ProjectId, .prefix = p->BackupPrefix, .bucketConfiguration = p->BucketConfiguration},
        sleeper));
  }
  return base::Errorf("unknown sink type '%s'", backup.SinkType);
}

base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup, const base::Clock& clock,
                              base::Sleeper& sleeper) {
  auto builder = NewBackupSinkBuilder(log, backup, clock, sleeper);
  // Passed on unwrapped: only failures of Init get the "failed to initialize" prefix.
  if (!builder.ok()) return builder.error();
  // Until Init succeeds the sink is held with the ordinary deleter, so an early return frees it
  // without running Destroy. The builder ends with this function, so a sink must not refer back to
  // it.
  std::unique_ptr<Sink> sink = (*builder)->Build();
  auto st = sink->Init();
  // A sink whose Init failed is never used, so there is nothing to destroy.
  if (!st.ok()) return base::Errorf("failed to initialize backup sink; reason: %w", st.error());
  // From here on Destroy is due: ownership moves to the deleter that runs it, and the logger goes
  // along to report a failure there.
  return SinkPtr(sink.release(), SinkDestroyer{log});
}

base::Result<SinkPtr> BackupSinkFactory::GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) {
  // The qualification is needed, because inside the class a plain GetSink finds the two-argument
  // member and hides the free function.
  return sinks::GetSink(log, backup, clock_, sleeper_);
}

}  // namespace merrow::sinks
