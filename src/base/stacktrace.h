// The calling thread's stack as text, for the logs of failures that escape a
// thread's work (a caught exception is logged with the stack of the thread
// that caught it).
//
// One frame per line, innermost first, in the form glibc's backtrace_symbols
// gives ("<object>(<symbol>+<offset>) [<address>]") with the symbol
// demangled. Symbols of the program itself appear only when it is linked
// with -rdynamic (the agent is); otherwise the line holds the object and
// address alone. Safe to call from any thread; it allocates, so not from a
// signal handler.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace merrow::base {

// The stack of the calling thread without this function's own frame and the
// `skip` frames above it.
std::string StackTrace(int skip = 0);

// The text of a caught failure: what() of a std::exception, else
// "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

// One line of backtrace_symbols with its symbol demangled; a line without a
// mangled C++ symbol comes back unchanged.
std::string DemangleFrame(std::string_view line);

}  // namespace merrow::base
