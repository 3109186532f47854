#pragma once
// Deeply nested JSON texts for the readers of outside input: each must refuse them with a clear
// error instead of exhausting the stack.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltra::test {

struct NestedDepth {
  const char* name;
  std::size_t depth;
};

// The depths every reader of outside text is tried with.
inline constexpr NestedDepth kNestedDepths[] = {{"100", 100}, {"10000", 10000}, {"1000000", 1000000}};

// depth arrays inside one another: [[[...]]].
inline std::string nestedArrays(std::size_t depth) {
  std::string text(depth, '[');
  text.append(depth, ']');
  return text;
}

// depth objects inside one another: {"a":{"a":...{}}}.
inline std::string nestedObjects(std::size_t depth) {
  std::string text;
  text.reserve(depth * 6);
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text.append(depth - 1, '}');
  return text;
}

// An object whose first member holds depth arrays, followed by the given members:
// {"a":[[...]],<rest>}. The whole nests depth + 1 levels.
inline std::string nestedMember(std::size_t depth, std::string_view rest) {
  std::string text = "{\"a\":" + nestedArrays(depth);
  if (!rest.empty()) {
    text += ',';
    text += rest;
  }
  text += '}';
  return text;
}

}  // namespace veltra::test
