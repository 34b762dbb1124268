/*
 * Builds a command description from a list of closures and renders it for logs. Each With function
 * returns a closure that captures its value; CreateSystemCommand runs the closures one after
 * another on a single SystemCommandOptions, so values are checked at that moment and not when the
 * option is made. The SystemCommand constructor then puts the secret list into the form that Mask,
 * and through it String, depends on.
 */
#include "utils/command.h"

#include <algorithm>
#include <chrono>

namespace merrow::utils {

SystemCommand::SystemCommand(SystemCommandOptions opts) : opts_(std::move(opts)) {
  // Longest first, so that a secret holding another one is masked whole.
  auto& s = opts_.secretValues;
  // Mask needs this: find("") matches at every position, so an empty secret would make its loop
  // insert masks without end.
  s.erase(std::remove(s.begin(), s.end(), std::string()), s.end());
  // With the shorter one first, "s3cr3t" would turn "pw-s3cr3t" into "pw-******", and the longer
  // secret would no longer match.
  std::sort(s.begin(), s.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SystemCommand::String() const {
  std::string out = opts_.executable;
  if (!opts_.arguments.empty()) {
    out.push_back(' ');
    for (size_t i = 0; i < opts_.arguments.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(opts_.arguments[i]);
    }
  }
  // Masking the joined line also catches a secret that contains a blank and is spread over two
  // arguments.
  return Mask(out);
}

base::Result<std::string> SystemCommand::GetExecutable() const {
  if (opts_.executable.empty()) return base::Error(std::string(kErrEmptyExecutable));
  return opts_.executable;
}

base::ContextPtr SystemCommand::GetContext() const {
  return opts_.context ? opts_.context : base::Context::Background();
}

std::string SystemCommand::Mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : opts_.secretValues) {
    size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kSecretMask);
      // Goes on behind the mask; otherwise a secret such as "*" would match its own replacement
      // for ever.
      pos += kSecretMask.size();
    }
  }
  return out;
}

base::Result<SystemCommand> CreateSystemCommand(const std::vector<SystemCommandOptionsFunc>& options) {
  SystemCommandOptions opts;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so an unset option is passed over.
    if (!option) continue;
    base::Status st = option(opts);
    if (!st.ok()) return st.error();
  }
  return SystemCommand(std::move(opts));
}

SystemCommandOptionsFunc WithExecutable(std::string executable) {
  return [executable = std::move(executable)](SystemCommandOptions& o) -> base::Status {
    if (executable.empty()) return base::Error(std::string(kErrEmptyExecutable));
    // Copied, not moved, so that one option can be applied to several commands.
    o.executable = executable;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithArguments(std::vector<std::string> arguments) {
  return [arguments = std::move(arguments)](SystemCommandOptions& o) -> base::Status {
    o.arguments = arguments;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithContext(base::ContextPtr ctx) {
  return [ctx = std::move(ctx)](SystemCommandOptions& o) -> base::Status {
    o.context = ctx;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithTimeoutPerRetry(base::Duration timeout) {
  return [timeout](SystemCommandOptions& o) -> base::Status {
    // Zero is the stored value for "no limit per run", so it cannot be asked for as a limit.
    if (timeout == base::Duration::zero()) return base::Error("cannot have a timeout of 0");
    o.timeoutPerRetry = timeout;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithMaxRetries(int8_t maxRetries) {
  return [maxRetries](SystemCommandOptions& o) -> base::Status {
    if (maxRetries < 0) return base::Error("cannot have negative number for maximum command retries");
    o.maxRetries = maxRetries;
    // Tells an explicit 0 from an unset value: GetRetries() gives 0 for the first and -1 for the
    // second.
    o.retriesSet = true;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithOnCommandErrorFunc(OnCommandErrorFunc f) {
  return [f = std::move(f)](SystemCommandOptions& o) -> base::Status {
    o.onCommandError = f;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithOutputOption(OutputOption option) {
  return [option](SystemCommandOptions& o) -> base::Status {
    o.outputOption = option;
    return base::Ok();
  };
}

SystemCommandOptionsFunc WithSecretValues(std::vector<std::string> values) {
  return [values = std::move(values)](SystemCommandOptions& o) -> base::Status {
    // Appends, so repeated use adds up, whereas a second WithArguments replaces the first.
    o.secretValues.insert(o.secretValues.end(), values.begin(), values.end());
    return base::Ok();
  };
}

bool HasContextExpired(const base::ContextPtr& ctx) {
  if (!ctx) return false;
  std::optional<base::TimePoint> deadline = ctx->Deadline();
  return deadline.has_value() && *deadline < std::chrono::steady_clock::now();
}

std::string ToString(OutputOption o) {
  switch (o) {
    case OutputOption::LogAllOutput: return "LogAllOutput";
    case OutputOption::LogStderrOnly: return "LogStderrOnly";
    case OutputOption::LogNoOutput: return "LogNoOutput";
  }
  // Reached only by a value outside the enum, which is shown as its number.
  return std::to_string(static_cast<int>(o));
}

}  // namespace merrow::utils
