// The enumerations of the replicated state and the logical clock.
//
// Each enumeration is an unsigned 8-bit number whose 0 names no value. In JSON
// a value travels as its text ("AT_DESIRED_STATE"); reading compares the text
// in upper case, so "at_desired_state" reads too. A value outside its table is
// written as "unkown integer; itoa: <n>", which no reader accepts: such a value
// must never be stored in the replicated state (see CheckEnumerations in
// state.h), or every later snapshot and copy of the state would fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace merrow::agent_state {

// Orders restarts and versions of the desired state: the desired state's Id is
// one, an agent or a slot runs since one. Compared as unsigned 32-bit numbers;
// JSON: a number from 0 to 4294967295.
using LogicalClock = uint32_t;

enum class ReconciliationState : uint8_t {
  WORKING_TOWARDS_DESIRED_STATE = 1,
  AT_DESIRED_STATE = 2,
  ERROR_STATE = 3,
};

enum class VireloSlotStatus : uint8_t {
  STARTED = 1,
  NOT_FOUND = 2,
  NOT_CONNECTED = 3,
  STARTING = 4,
};

enum class ConsulStatus : uint8_t {
  REGISTERED = 1,
  DEREGISTERED = 2,
};

// The constant's name; any other value gives "unkown integer; itoa: <n>".
std::string ToString(ReconciliationState v);
std::string ToString(VireloSlotStatus v);
std::string ToString(ConsulStatus v);

// Whether the value is one of its table (and so can be read back).
bool IsKnown(ReconciliationState v);
bool IsKnown(VireloSlotStatus v);
bool IsKnown(ConsulStatus v);

// Looks the text up in upper case. Unknown texts fail with
// "reconciliationState <text> does not exist", "slot status <text> does not
// exist" or "consul status <text> does not exist", quoting the text as given.
// The JSON codec finds these through argument-dependent lookup.
base::Status ParseEnum(std::string_view text, ReconciliationState& out);
base::Status ParseEnum(std::string_view text, VireloSlotStatus& out);
base::Status ParseEnum(std::string_view text, ConsulStatus& out);

}  // namespace merrow::agent_state
