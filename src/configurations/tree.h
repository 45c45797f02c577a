#pragma once
// Key lookups in a settings tree (internal to configurations).

#include <string_view>

#include <nlohmann/json.hpp>

namespace ferrow::configurations {

// ASCII comparison without regard to case.
bool KeyEquals(std::string_view a, std::string_view b);

// The value under `key` in an object, matched exactly first and then without
// regard to case; nullptr when absent or when `obj` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

}  // namespace ferrow::configurations
