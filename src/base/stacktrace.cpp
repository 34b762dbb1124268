#include "base/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace merrow::base {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string DemangleFrame(std::string_view line) {
  // "<object>(<symbol>+<offset>) [<address>]"; the symbol may be missing.
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return std::string(line);
  size_t end = line.find_first_of("+)", open + 1);
  if (end == std::string_view::npos || end == open + 1) return std::string(line);
  const std::string mangled(line.substr(open + 1, end - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  if (status != 0 || !name) return std::string(line);
  std::string out(line.substr(0, open + 1));
  out += name.get();
  out += line.substr(end);
  return out;
}

std::string StackTrace(int skip) {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    if (names) {
      out += DemangleFrame(names.get()[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "[%p]", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  return out;
}

}  // namespace merrow::base
