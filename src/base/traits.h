// Type traits shared by the formatter, the JSON codec kit and the walkers
// over records: which standard wrapper or container a type is.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace merrow::base {

// std::optional<T>.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// std::shared_ptr<T>.
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// std::shared_ptr<T> or std::unique_ptr<T>.
template <class T>
struct IsPointerLike : IsSharedPtr<T> {};
template <class T, class D>
struct IsPointerLike<std::unique_ptr<T, D>> : std::true_type {};

// std::vector<T> and std::map<K, V> exactly.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

// std::chrono::duration<R, P>.
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Anything that reads as text.
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// Any associative container (key_type, mapped_type, iteration).
template <class T>
concept MapLike = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
};

// Any other iterable range that is not text.
template <class T>
concept SequenceLike = !TextLike<T> && !MapLike<T> && requires(const T& t) {
  t.begin();
  t.end();
};

}  // namespace merrow::base
