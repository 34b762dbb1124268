// Lexical path operations (no file-system access), as Go's path/filepath does.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace merrow::base::path {

// Shortest equivalent path: doubled and trailing slashes removed, "." and ".."
// resolved lexically; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> parts);
template <class... P>
std::string Join(const P&... parts) { return Join({std::string_view(parts)...}); }
// All but the last element, cleaned ("." when none).
std::string Dir(std::string_view p);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace merrow::base::path
