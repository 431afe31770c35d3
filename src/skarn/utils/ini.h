// A reader of INI files in raw form: no value interpolation, section names
// as written, option names folded to lower case, values continued on more
// deeply indented lines, "#" and ";" starting comment lines, "=" or ":"
// between name and value. Sections and options given twice in one file, and
// lines outside any section, are errors. A "DEFAULT" section supplies values
// to every other section.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skarn::utils {

// A rejected INI text; the message names the source and the line.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (name, value) pairs in order of first appearance, where a name given again
// replaces its value in place. Looking a name up takes constant time, so
// merging files of many thousand options stays linear.
class OrderedItems {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  OrderedItems() = default;
  explicit OrderedItems(Items items) {
    for (auto& [name, value] : items) set(std::move(name), std::move(value));
  }

  void set(std::string name, std::string value) {
    auto [it, added] = positions_.try_emplace(name, items_.size());
    if (added)
      items_.emplace_back(std::move(name), std::move(value));
    else
      items_[it->second].second = std::move(value);
  }
  [[nodiscard]] const Items& items() const { return items_; }
  [[nodiscard]] Items take() && { return std::move(items_); }

 private:
  Items items_;
  std::unordered_map<std::string, std::size_t> positions_;
};

struct IniFile {
  using Items = std::vector<std::pair<std::string, std::string>>;
  struct Section {
    std::string name;
    Items items;
  };

  Items defaults;  // the "DEFAULT" section
  std::vector<Section> sections;

  // The items of `section` with the defaults it does not override.
  [[nodiscard]] Items items(const Section& section) const;
};

// Parses `text`; `source` names it in errors. Throws IniError.
IniFile parse_ini(std::string_view text, std::string_view source);

}  // namespace skarn::utils
