// HTTP header fields: names compared without regard to case, insertion order
// kept, one value per name (repeated fields joined with ", " as they arrive).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::network {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) {
    for (const auto& [k, v] : fields) set(k, v);
  }

  // The value of the named field, or absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces the field's value, keeping its place; a new name goes last.
  void set(std::string_view name, std::string_view value);
  // Adds a repeated field: joined to an existing value with ", ".
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }

 private:
  const Field* find(std::string_view name) const;
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace skarn::network
