#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Deeply nested JSON texts for the tests of the nesting bound.
namespace quarnel::test {

// `inner` inside `depth` arrays: nested_array(2, "1") is "[[1]]".
inline std::string nested_array(std::size_t depth, std::string_view inner = "") {
  std::string out(depth, '[');
  out += inner;
  out.append(depth, ']');
  return out;
}

// `inner` inside `depth` objects of one member "k": nested_object(1, "1")
// is {"k":1}. With depth 0 it is `inner`.
inline std::string nested_object(std::size_t depth, std::string_view inner = "0") {
  std::string out;
  out.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += "{\"k\":";
  out += inner;
  out.append(depth, '}');
  return out;
}

}  // namespace quarnel::test
