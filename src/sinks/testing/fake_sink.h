// FakeSinkFactory: the one fake of the object stores for tests. It hands out
// sinks over one in-memory store (object name -> content) that the test can
// fill and read, keeps a record of the backups it was asked for and of the
// sinks destroyed, and fails on request: GetSink itself, or any operation of
// its sinks by name; it can also hold an operation until it is let go.
//
//   auto sinks = std::make_shared<sinks::testing::FakeSinkFactory>();
//   sinks->Put("fake-sink/4/sql/schemata.sql", "CREATE ...");
//   sinks->Fail("CopyToLocal", base::Error("store down"));
//   ... hand `sinks` to the code under test ...
//   EXPECT_EQ(sinks->Built(), sinks->Destroyed());
//
// The sinks follow the Sink contract where a test can see it: names "under" a
// path, local paths that may not leave the destination, files written below
// the destination with their parents; every operation that takes a context
// fails with the context's error once it has ended.
//
// Threads: the factory and its sinks may be used from any thread; the sinks
// keep the factory's store alive (shared ownership).
#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sinks/sink.h"

namespace merrow::sinks::testing {

class FakeSinkFactory final : public SinkFactory {
 public:
  // `base_target` is the BaseTarget of every sink handed out.
  explicit FakeSinkFactory(std::string base_target = "fake-sink");

  base::Result<SinkPtr> GetSink(const base::LoggerPtr& log, const agent_state::Backup& backup) override;

  // Every later GetSink fails with `error` (none: they succeed again).
  void FailGetSink(std::optional<base::Error> error);
  // Every later call of the named Sink operation ("CopyToLocal",
  // "CopyFilesToRemoteRecursive", ...) on any sink of this factory fails
  // with `error`, before it touches anything (none: it works again).
  void Fail(const std::string& operation, std::optional<base::Error> error);
  // While held (`on`), calls of the named Sink operation wait, before they
  // touch anything, until it is let go or their context ends (then they fail
  // with the context's error): a transfer that takes its time.
  void Hold(const std::string& operation, bool on);

  // The store.
  void Put(const std::string& name, std::string content);
  std::map<std::string, std::string> Objects() const;
  std::string BaseTarget() const { return base_target_; }

  // The Ids of the backups GetSink was asked for, in order (failed ones too).
  std::vector<uint32_t> Requests() const;
  // Sinks handed out, and sinks destroyed again.
  int Built() const;
  int Destroyed() const;

  struct State;

 private:
  const std::string base_target_;
  std::shared_ptr<State> state_;
};

}  // namespace merrow::sinks::testing
