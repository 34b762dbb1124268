#include "base/stacktrace.h"

#include <gtest/gtest.h>

namespace merrow::base {

// Outside the anonymous namespace: only symbols with external linkage reach
// the dynamic symbol table that backtrace_symbols reads.
[[gnu::noinline]] std::string CallerOfStackTrace() {
  std::string trace = StackTrace();
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return trace;
}

namespace {

TEST(DemangleFrame, Lines) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"./merrow(_ZN6merrow5agent3RunEv+0x1c) [0x55d0]", "./merrow(merrow::agent::Run()+0x1c) [0x55d0]"},
      {"./merrow(_ZN6merrow5agent3RunEv) [0x55d0]", "./merrow(merrow::agent::Run()) [0x55d0]"},
      {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f]", "/lib/libc.so.6(__libc_start_main+0x85) [0x7f]"},
      {"./merrow(+0x1234) [0x55d0]", "./merrow(+0x1234) [0x55d0]"},
      {"./merrow() [0x55d0]", "./merrow() [0x55d0]"},
      {"[0x55d0]", "[0x55d0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DemangleFrame(c.line), c.want) << c.line;
}

TEST(StackTrace, NamesTheCallerFirst) {
  // base_test is linked with -rdynamic, as the agent is.
  const std::string trace = CallerOfStackTrace();
  ASSERT_FALSE(trace.empty());
  const std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_NE(first.find("merrow::base::CallerOfStackTrace"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("StackTrace(int)"), std::string::npos) << trace;
}

}  // namespace
}  // namespace merrow::base
