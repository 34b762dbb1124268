// Field reflection shared by the formatter (%v, %+v) and the JSON codec kit.
//
// A record lists its members once, in declared order:
//
//   struct Port {
//     std::string Host;
//     int Number = 0;
//     MERROW_FIELDS(Port, Host, Number)
//   };
//
// which defines `template <class Self, class V> static void Fields(Self&, V&&)`
// calling v("Host", self.Host), v("Number", self.Number). A record whose JSON
// keys differ from its member names writes Fields by hand with the keys it needs.
#pragma once

#include <type_traits>

#include "base/pp.h"

#define MERROW_FIELD_VISIT_(f) v(#f, self.f);
#define MERROW_FIELDS(Type, ...)                                   \
  template <class MerrowSelf_, class MerrowVisitor_>               \
  static void Fields(MerrowSelf_& self, MerrowVisitor_&& v) {      \
    static_assert(std::is_same_v<std::remove_const_t<MerrowSelf_>, Type>); \
    MERROW_PP_EXPAND(MERROW_FOR_EACH(MERROW_FIELD_VISIT_, __VA_ARGS__)) \
  }

namespace merrow::base {

struct FieldsProbe_ {
  template <class N, class M>
  void operator()(N&&, M&&) {}
};

// True when T lists its members with MERROW_FIELDS (or a hand-written Fields).
template <class T>
concept HasFields = requires(T& t) { T::Fields(t, FieldsProbe_{}); };

}  // namespace merrow::base
