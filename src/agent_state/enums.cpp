/*
 * Converts three state enumerations to their text and back. ToString writes a constant's name or,
 * for other numbers, a marker text; IsKnown tells the two cases apart, and ParseEnum reads a name
 * by passing its table to Lookup. The switch, the numeric range and the parse table of an
 * enumeration must cover the same constants, or a value could be written that cannot be read back.
 */
#include "agent_state/enums.h"

#include <initializer_list>

#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state {

namespace {

std::string Unknown(uint8_t v) { return "unkown integer; itoa: " + std::to_string(static_cast<unsigned>(v)); }

template <class E>
base::Status Lookup(std::string_view text, E& out, std::initializer_list<E> values, const char* message) {
  std::optional<E> v = base::json::LookupEnum(text, values);
  // Returns before the assignment, so a failed lookup leaves out as it was. The message needs one
  // %s for the text.
  if (!v) return base::Errorf(message, text);
  out = *v;
  return base::Ok();
}

}  // namespace

std::string ToString(ReconciliationState v) {
  switch (v) {
    case ReconciliationState::WORKING_TOWARDS_DESIRED_STATE: return "WORKING_TOWARDS_DESIRED_STATE";
    case ReconciliationState::AT_DESIRED_STATE: return "AT_DESIRED_STATE";
    case ReconciliationState::ERROR_STATE: return "ERROR_STATE";
  }
  // Reached only by a number without a case, since the cases return; 0 gives "unkown integer;
  // itoa: 0".
  return Unknown(static_cast<uint8_t>(v));
}

std::string ToString(VireloSlotStatus v) {
  switch (v) {
    case VireloSlotStatus::STARTED: return "STARTED";
    case VireloSlotStatus::NOT_FOUND: return "NOT_FOUND";
    case VireloSlotStatus::NOT_CONNECTED: return "NOT_CONNECTED";
    case VireloSlotStatus::STARTING: return "STARTING";
  }
  return Unknown(static_cast<uint8_t>(v));
}

std::string ToString(ConsulStatus v) {
  switch (v) {
    case ConsulStatus::REGISTERED: return "REGISTERED";
    case ConsulStatus::DEREGISTERED: return "DEREGISTERED";
  }
  return Unknown(static_cast<uint8_t>(v));
}

// The bounds are the lowest and highest constant, which relies on the numbers having no gaps: 1 to
// 3 pass, 0 and 4 do not.
bool IsKnown(ReconciliationState v) { return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3; }
bool IsKnown(VireloSlotStatus v) { return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 4; }
bool IsKnown(ConsulStatus v) { return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 2; }

base::Status ParseEnum(std::string_view text, ReconciliationState& out) {
  using R = ReconciliationState;
  return Lookup(text, out, {R::WORKING_TOWARDS_DESIRED_STATE, R::AT_DESIRED_STATE, R::ERROR_STATE},
                "reconciliationState %s does not exist");
}

base::Status ParseEnum(std::string_view text, VireloSlotStatus& out) {
  using S = VireloSlotStatus;
  return Lookup(text, out, {S::STARTED, S::NOT_FOUND, S::NOT_CONNECTED, S::STARTING}, "slot status %s does not exist");
}

base::Status ParseEnum(std::string_view text, ConsulStatus& out) {
  return Lookup(text, out, {ConsulStatus::REGISTERED, ConsulStatus::DEREGISTERED}, "consul status %s does not exist");
}

}  // namespace merrow::agent_state
