// Small list helpers.
#pragma once

#include <algorithm>
#include <vector>

namespace merrow::utils {

// The elements of `a`, in order, that equal no element of `b`; duplicates
// within `a` stay. Empty (never absent) when nothing remains.
template <class T>
std::vector<T> SubtractAMinusB(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  if (b.size() < 16) {
    for (const T& x : a) {
      if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
    }
    return out;
  }
  // Longer lists: look up in a sorted copy of `b` (pointers, so nothing of
  // `b` is copied).
  std::vector<const T*> sorted;
  sorted.reserve(b.size());
  for (const T& y : b) sorted.push_back(&y);
  auto less = [](const T* x, const T* y) { return *x < *y; };
  std::sort(sorted.begin(), sorted.end(), less);
  for (const T& x : a) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), &x, less);
    if (it == sorted.end() || !(**it == x)) out.push_back(x);
  }
  return out;
}

}  // namespace merrow::utils
