// Random UUIDs for the aliases of new managed hosts. The source is a plain
// function so that a document can be given a fixed sequence (tests) in place
// of the random one (PublicState::Uuid).
#pragma once

#include <functional>
#include <string>

namespace merrow::agent_state {

// Gives the text form of a new UUID on each call: 36 characters, lower-case
// hexadecimal with hyphens ("8-4-4-4-12"). Called on the caller's thread.
using UuidSource = std::function<std::string()>;

// A new random (version 4) UUID in lower-case text form. Thread-safe.
std::string NewRandomUuid();

}  // namespace merrow::agent_state
