#include "utils/password.h"

#include <string_view>

namespace merrow::utils {

namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!@$*+-=.?";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// SplitMix64: a small generator whose output is fixed by its code alone. The
// standard library's distributions are not used on purpose: their mapping
// from generator output to numbers differs between library implementations.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), by rejection (no modulo bias).
  uint64_t Below(uint64_t n) {
    const uint64_t threshold = (0 - n) % n;
    for (;;) {
      uint64_t x = Next();
      if (x >= threshold) return x % n;
    }
  }

 private:
  uint64_t state_;
};

void AddRandom(SplitMix64& rng, std::string& out, std::string_view set, int count) {
  for (int i = 0; i < count; ++i) {
    char c = set[rng.Below(set.size())];
    size_t pos = rng.Below(out.size() + 1);
    out.insert(out.begin() + static_cast<ptrdiff_t>(pos), c);
  }
}

}  // namespace

base::Result<std::string> GeneratePseudoPassword(int length, int64_t seed) {
  if (length < 5) return base::Error("password must be at least 5 characters");
  const int digits = length / 2;
  const int symbols = length / 2;
  const int letters = length - digits - symbols;
  SplitMix64 rng(static_cast<uint64_t>(seed));
  std::string out;
  out.reserve(static_cast<size_t>(length));
  AddRandom(rng, out, kLetters, letters);
  AddRandom(rng, out, kDigits, digits);
  AddRandom(rng, out, kSymbols, symbols);
  return out;
}

}  // namespace merrow::utils
