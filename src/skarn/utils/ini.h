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
#include <utility>
#include <vector>

namespace skarn::utils {

// A rejected INI text; the message names the source and the line.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
