#pragma once
// Readable names for the cases of parameterised suites: GoogleTest prints a
// parameter it cannot name as a dump of its bytes, which differs at every run.
//
//   INSTANTIATE_TEST_SUITE_P(Table, MySuite, ::testing::ValuesIn(kCases),
//                            [](const auto& info) { return testing::CaseName(info.index, info.param.line); });

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace ferrow::testing {

// "<index>_<text>": the text's letters and digits, every other run of
// characters as one '_', cut to a length a test list stays readable with.
// The index keeps names unique.
inline std::string CaseName(size_t index, std::string_view text, size_t max_text = 48) {
  std::string name = (index < 10 ? "0" : "") + std::to_string(index);
  name.push_back('_');
  const size_t start = name.size();
  for (const char c : text) {
    if (name.size() - start >= max_text) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(c);
    } else if (name.back() != '_') {
      name.push_back('_');
    }
  }
  while (name.size() > start && name.back() == '_') name.pop_back();
  if (name.size() == start) name.pop_back();
  return name;
}

}  // namespace ferrow::testing
