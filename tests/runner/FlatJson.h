#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// A reader for the runner's JSON lines, written apart from the runner's writer so that the tests
// check the output against JSON itself: one object whose values are strings, integers, decimal
// numbers without an exponent, or booleans.
namespace runner_test {

using JsonValue = std::variant<std::string, std::int64_t, bool, double>;
using JsonObject = std::map<std::string, JsonValue>;

// nullopt for anything else: nesting, exponents, null, a duplicate key, text after the object,
// an unpaired surrogate, a raw control character in a string.
std::optional<JsonObject> ParseFlatJson(std::string_view line);

// The member as that type, or nullopt when it is missing or of another type.
std::optional<std::string> StringMember(const JsonObject& object, const std::string& key);
std::optional<std::int64_t> IntegerMember(const JsonObject& object, const std::string& key);
std::optional<bool> BooleanMember(const JsonObject& object, const std::string& key);
// An integer or a decimal number.
std::optional<double> NumberMember(const JsonObject& object, const std::string& key);

}  // namespace runner_test
