// Small list helpers.
#pragma once

#include <vector>

namespace merrow::utils {

// The elements of `a`, in order, that equal no element of `b`; duplicates
// within `a` stay. Empty (never absent) when nothing remains.
template <class T>
std::vector<T> SubtractAMinusB(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const T& x : a) {
    bool found = false;
    for (const T& y : b) {
      if (x == y) {
        found = true;
        break;
      }
    }
    if (!found) out.push_back(x);
  }
  return out;
}

}  // namespace merrow::utils
