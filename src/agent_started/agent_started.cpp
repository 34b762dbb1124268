#include "agent_started/agent_started.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/os_error.h"

namespace merrow::agent_started {

namespace {

constexpr std::string_view kEmptyPath = "filepath to agent_running_since cannot be empty in configurations";

// At most this much of the file is looked at: the number stands at its start.
constexpr size_t kReadLimit = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One unsigned decimal number of at most 32 bits at the start of `text`,
// blanks before it allowed, anything after it ignored.
base::Result<LogicalClock> ParseLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return base::Error("no number in the file");
  if (text[i] < '0' || text[i] > '9') return base::Errorf("expected a decimal number, found %q", text.substr(i, 1));
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return base::Error("the number does not fit into 32 bits");
  }
  return static_cast<LogicalClock>(v);
}

}  // namespace

AgentStarted::AgentStarted(std::string filepath) : filepath_(std::move(filepath)) {}

base::Result<LogicalClock> AgentStarted::GetAgentStarted() const {
  base::MutexLock lock(value_mu_);
  if (!value_) return base::Error("agent_started value has not been set yet");
  return *value_;
}

base::Status AgentStarted::SetAgentStarted(LogicalClock value) {
  base::MutexLock lock(value_mu_);
  return SetLocked(value);
}

base::Status AgentStarted::SetLocked(LogicalClock value) {
  if (filepath_.empty()) return base::Error(std::string(kEmptyPath));
  base::Status written = [&]() -> base::Status {
    base::MutexLock file_lock(file_mu_);
    auto tmp = base::CreateTempBeside(filepath_, 0666);
    if (!tmp.ok()) return tmp.error();
    const std::string digits = std::to_string(value);
    std::string_view rest = digits;
    while (!rest.empty()) {
      ssize_t n = ::write(tmp->fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        base::DiscardTemp(*tmp);
        return base::PathError("write", filepath_, err);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return base::CommitTemp(*tmp, filepath_);
  }();
  if (!written.ok()) {
    // The text names value and path only; the cause stays in the chain.
    return base::Error::WithCause(
        base::Sprintf("failed writing agent_started value '%d' to file '%s'", value, filepath_), written.error());
  }
  value_ = value;
  file_pending_ = false;
  return base::Ok();
}

base::Result<LogicalClock> AgentStarted::ReadFile() {
  base::MutexLock file_lock(file_mu_);
  base::UniqueFd fd(::open(filepath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", filepath_, errno);
  char buf[kReadLimit];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", filepath_, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return ParseLeadingNumber(std::string_view(buf, got));
}

base::Result<LogicalClock> AgentStarted::GetOrInitialiseAgentStarted(const base::LoggerPtr& log) {
  return Initialise(log, true);
}

base::Result<LogicalClock> AgentStarted::InitialiseAgentStartedWithoutCreating(const base::LoggerPtr& log) {
  return Initialise(log, false);
}

base::Status AgentStarted::CreatePendingFile() {
  base::MutexLock lock(value_mu_);
  if (!file_pending_ || !value_) return base::Ok();
  return SetLocked(*value_);
}

base::Result<LogicalClock> AgentStarted::Initialise(const base::LoggerPtr& log, bool createMissing) {
  // Held throughout, so that concurrent first calls initialise once.
  base::MutexLock lock(value_mu_);
  if (value_) return *value_;
  if (filepath_.empty()) return base::Error(std::string(kEmptyPath));

  auto exists = base::Exists(filepath_);
  if (!exists.ok()) {
    return base::Errorf("unexpected error checking filepath '%s'; reason: %w", filepath_, exists.error());
  }
  if (!*exists) {
    if (!createMissing) {
      value_ = 1;
      file_pending_ = true;
      return LogicalClock{1};
    }
    MERROW_RETURN_IF_ERROR(SetLocked(1));
    return LogicalClock{1};
  }

  has_run_before_ = true;
  auto read = ReadFile();
  LogicalClock value = 0;
  if (read.ok()) {
    value = *read;
  } else {
    log->Errorf("Could not read agent_started from filepath '%s'; simply overwriting it with 0 now; reason: %w",
                filepath_, read.error());
  }
  MERROW_RETURN_IF_ERROR(SetLocked(value));
  return value;
}

base::Result<bool> AgentStarted::HasAgentStartedBefore(const base::LoggerPtr& log) {
  {
    base::MutexLock lock(value_mu_);
    if (value_) return has_run_before_;
  }
  auto v = GetOrInitialiseAgentStarted(log);
  if (!v.ok()) return v.error();
  base::MutexLock lock(value_mu_);
  return has_run_before_;
}

}  // namespace merrow::agent_started
