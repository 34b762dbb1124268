// SystemCommand: an immutable description of one host program to run, built
// from functional options. Executors (utils/executor.h) run it.
//
//   auto cmd = utils::CreateSystemCommand(
//       utils::WithExecutable("tar"), utils::WithArguments("xfz", archive, "-C", dir),
//       utils::WithContext(ctx), utils::WithTimeoutPerRetry(std::chrono::minutes(5)),
//       utils::WithMaxRetries(3));
//
// Secrets: a command whose arguments carry a password names the secret values
// with WithSecretValues; every log line and error text that shows the command
// line or its output shows them masked (Mask()). The arguments themselves, and
// the output returned to the caller, stay unchanged. Masking matches texts
// exactly, so name every form in which a secret is written: a password placed
// in an SQL string literal is given both as it is and as escaped there.
//
// A SystemCommand is a value: copy it freely; it is never changed after it is
// built, so one command may be used from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace merrow::utils {

// How much of a run's output the executor logs.
enum class OutputOption : int8_t {
  LogAllOutput = 0,   // output (combined, or stderr and stdout) and the run's failure
  LogStderrOnly = 1,  // as LogAllOutput, but not standard output
  LogNoOutput = 2,    // nothing of the output and nothing of the run's failure
};

// Called with the command's context after every failed run.
using OnCommandErrorFunc = std::function<base::Status(const base::ContextPtr&)>;

// The text that replaces a secret value in logs and error texts.
inline constexpr std::string_view kSecretMask = "******";

struct SystemCommandOptions {
  std::string executable;
  std::vector<std::string> arguments;
  // Environment of the program; empty means the agent's own is inherited.
  std::map<std::string, std::string> envVariables;
  base::ContextPtr context;  // null: one that never ends
  base::Duration timeoutPerRetry{0};
  int8_t maxRetries = 0;
  bool retriesSet = false;
  OnCommandErrorFunc onCommandError;
  OutputOption outputOption = OutputOption::LogAllOutput;
  // Values shown masked wherever the command line or its output is logged.
  std::vector<std::string> secretValues;
};

// One option: changes the settings or fails.
using SystemCommandOptionsFunc = std::function<base::Status(SystemCommandOptions&)>;

class SystemCommand {
 public:
  SystemCommand() = default;
  explicit SystemCommand(SystemCommandOptions opts);

  // The executable alone, or the executable, a blank and the arguments joined
  // by blanks; secret values masked.
  std::string String() const;
  base::Result<std::string> GetExecutable() const;
  const std::vector<std::string>& GetArguments() const { return opts_.arguments; }
  const std::map<std::string, std::string>& GetEnvVariables() const { return opts_.envVariables; }
  // The stored context, or Background() when none is stored.
  base::ContextPtr GetContext() const;
  base::Duration GetTimeoutPerRetry() const { return opts_.timeoutPerRetry; }
  // maxRetries when it was set, else -1.
  int GetRetries() const { return opts_.retriesSet ? opts_.maxRetries : -1; }
  const OnCommandErrorFunc& GetOnCommandErrorFunc() const { return opts_.onCommandError; }
  OutputOption GetOutputOption() const { return opts_.outputOption; }
  const std::vector<std::string>& GetSecretValues() const { return opts_.secretValues; }

  // `text` with every secret value of this command replaced by kSecretMask.
  std::string Mask(std::string_view text) const;

 private:
  SystemCommandOptions opts_;
};

// Applies the options in order; the first failing option's error is returned
// (and later options are not applied).
base::Result<SystemCommand> CreateSystemCommand(const std::vector<SystemCommandOptionsFunc>& options);
template <class... O>
  requires(std::is_convertible_v<O, SystemCommandOptionsFunc> && ...)
base::Result<SystemCommand> CreateSystemCommand(O&&... options) {
  return CreateSystemCommand(std::vector<SystemCommandOptionsFunc>{SystemCommandOptionsFunc(std::forward<O>(options))...});
}

SystemCommandOptionsFunc WithExecutable(std::string executable);
SystemCommandOptionsFunc WithArguments(std::vector<std::string> arguments);
template <class... A>
  requires(sizeof...(A) != 1 || (!std::is_same_v<std::decay_t<A>, std::vector<std::string>> && ...))
SystemCommandOptionsFunc WithArguments(A&&... arguments) {
  return WithArguments(std::vector<std::string>{std::string(std::forward<A>(arguments))...});
}
SystemCommandOptionsFunc WithContext(base::ContextPtr ctx);
SystemCommandOptionsFunc WithTimeoutPerRetry(base::Duration timeout);
SystemCommandOptionsFunc WithMaxRetries(int8_t maxRetries);
SystemCommandOptionsFunc WithOnCommandErrorFunc(OnCommandErrorFunc f);
SystemCommandOptionsFunc WithOutputOption(OutputOption option);
// Values (passwords) to mask in every log line and error text of the command.
SystemCommandOptionsFunc WithSecretValues(std::vector<std::string> values);
template <class... A>
  requires(sizeof...(A) != 1 || (!std::is_same_v<std::decay_t<A>, std::vector<std::string>> && ...))
SystemCommandOptionsFunc WithSecretValues(A&&... values) {
  return WithSecretValues(std::vector<std::string>{std::string(std::forward<A>(values))...});
}

// True when the context has a deadline that lies before now. A context without
// a deadline never counts as expired, even when it was cancelled.
bool HasContextExpired(const base::ContextPtr& ctx);

std::string ToString(OutputOption o);

// Error texts of the options.
inline constexpr std::string_view kErrEmptyExecutable = "command executable cannot be empty";

}  // namespace merrow::utils
