// Loading the golden tables written by tests/support/standards_oracle.py.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace skarn::standards::testing {

inline nlohmann::json load_golden(const std::string& name) {
  std::ifstream in(std::string(SKARN_TEST_DATA_DIR) + "/standards/" + name);
  // EXPECT is used because ASSERT needs a function returning void. With no file the failure is
  // recorded first, then parsing the empty text throws.
  EXPECT_TRUE(in.good()) << "missing golden table " << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return nlohmann::json::parse(buffer.str());
}

// null, true or false.
inline std::optional<bool> optional_bool(const nlohmann::json& j) {
  // Null stays a third state, apart from false.
  if (j.is_null()) return std::nullopt;
  return j.get<bool>();
}

// Keeps null apart from an empty string, so a test can tell an absent value from an empty one.
inline std::optional<std::string> optional_string(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace skarn::standards::testing
