// Passwords derived from a seed, so that every agent derives the same one.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace merrow::utils {

// A password of exactly `length` characters drawn from a pseudo-random source
// seeded with `seed`: length/2 digits, length/2 of the symbols "!@$*+-=.?" and
// the rest (one character for an odd length) letters; repeats allowed. Equal
// length and seed give the same password on every build and machine (the
// generator and its mapping to characters are our own, fixed code). A length
// below 5 fails with "password must be at least 5 characters".
base::Result<std::string> GeneratePseudoPassword(int length, int64_t seed);

}  // namespace merrow::utils
