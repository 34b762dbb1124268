// The consensus library's C header, for the files of this package only. The
// header has no extern "C" of its own. Nothing outside src/raft includes it.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

extern "C" {
#include <raft.h>
}
