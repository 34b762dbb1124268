// CheckEnumerations: finds an enumeration value outside its table anywhere in
// a record of the state model (through its Fields, optional values, lists and
// maps, keys included). Such a value is written to JSON as
// "unkown integer; itoa: <n>", which no reader accepts, so it must be refused
// before it reaches the replicated state: writers of state actions check
// their payloads with it, and EncodePublicState checks the whole document.
//
// Covers every enumeration that has an `IsKnown` found by lookup:
// ReconciliationState, VireloSlotStatus, ConsulStatus, VireloNodeType and
// VireloInstallation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent_state/cloud_resources/vms.h"
#include "agent_state/enums.h"
#include "base/fields.h"
#include "base/format.h"
#include "base/result.h"
#include "base/traits.h"
#include "config_virelo/node_type.h"

namespace merrow::agent_state {

namespace enum_check_detail {

template <class T>
concept Checkable = std::is_enum_v<T> && requires(T e) {
  { IsKnown(e) } -> std::convertible_to<bool>;
  { ToString(e) } -> std::convertible_to<std::string>;
};

template <class T>
void Find(const T& v, std::string_view where, std::optional<base::Error>& bad) {
  if (bad) return;
  if constexpr (Checkable<T>) {
    if (!IsKnown(v)) bad = base::Errorf("%s holds no valid value (%s)", where, ToString(v));
  } else if constexpr (base::IsOptional<T>::value || base::IsSharedPtr<T>::value) {
    if (v) Find(*v, where, bad);
  } else if constexpr (base::MapLike<T>) {
    for (const auto& [key, value] : v) {
      Find(key, where, bad);
      Find(value, where, bad);
    }
  } else if constexpr (base::SequenceLike<T>) {
    for (const auto& e : v) Find(e, where, bad);
  } else if constexpr (base::HasFields<T>) {
    T::Fields(v, [&](std::string_view key, const auto& member) { Find(member, key, bad); });
  }
}

}  // namespace enum_check_detail

// Fails with "<member> holds no valid value (unkown integer; itoa: <n>)" at
// the first enumeration value outside its table; `what` names the value
// itself when it is an enumeration.
template <class T>
base::Status CheckEnumerations(const T& value, std::string_view what = "value") {
  std::optional<base::Error> bad;
  enum_check_detail::Find(value, what, bad);
  if (bad) return *bad;
  return base::Ok();
}

}  // namespace merrow::agent_state
