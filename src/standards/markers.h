// Environment markers: parsed once, shown in their normalised text form
// (double quotes, single blanks) and evaluated against an environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standards/errors.h"

namespace skarn::standards {

// The values a marker can name. `extra` is "" unless the caller sets it.
struct MarkerEnvironment {
  std::string implementation_name;
  std::string implementation_version;
  std::string os_name;
  std::string platform_machine;
  std::string platform_release;
  std::string platform_system;
  std::string platform_version;
  std::string python_full_version;
  std::string platform_python_implementation;
  std::string python_version;
  std::string sys_platform;
  std::string extra;

  // The value of a variable by its marker name, or null.
  const std::string* get(std::string_view name) const;
};

// The interpreter's facts that the default environment is made of.
struct MarkerFacts {
  std::string implementation_name;  // sys.implementation.name
  int implementation_major = 0;     // sys.implementation.version
  int implementation_minor = 0;
  int implementation_micro = 0;
  std::string implementation_releaselevel = "final";
  int implementation_serial = 0;
  std::string os_name;                         // os.name
  std::string platform_machine;                // platform.machine()
  std::string platform_release;                // platform.release()
  std::string platform_system;                 // platform.system()
  std::string platform_version;                // platform.version()
  std::string python_full_version;             // platform.python_version()
  std::string platform_python_implementation;  // platform.python_implementation()
  std::string sys_platform;                    // sys.platform
};

// The environment of the interpreter described by `facts`, `extra` empty.
MarkerEnvironment default_environment(const MarkerFacts& facts);

class Marker {
 public:
  struct Value {
    bool is_variable = false;
    std::string text;  // the variable's canonical name, or the string's value
  };
  struct Item {
    Value lhs;
    std::string op;  // "==", ..., "in", "not in"
    Value rhs;
  };
  // A flat sequence: operands (items or parenthesised groups) with "and"/"or" between them.
  struct Node {
    enum class Kind { item, group, op_and, op_or } kind = Kind::item;
    Item item;
    std::vector<Node> group;
  };

  // Throws InvalidMarker with the reason and a caret under the refused text.
  explicit Marker(std::string_view text);

  // "and" binds tighter than "or". Throws UndefinedComparison for an operator
  // that means nothing for the two values, UndefinedEnvironmentName for a
  // quoted string compared to a quoted string.
  bool evaluate(const MarkerEnvironment& environment) const;
  // The same with `extra` set to the given extra name.
  bool evaluate(const MarkerEnvironment& environment, std::string_view extra) const;

  std::string str() const;
  friend bool operator==(const Marker& a, const Marker& b) { return a.str() == b.str(); }

  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  Marker() = default;
  friend class Requirement;
  std::vector<Node> nodes_;
};

}  // namespace skarn::standards
