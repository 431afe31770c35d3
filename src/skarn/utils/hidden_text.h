// Texts that carry a secret but show a redacted form, and the command lines
// built from them: child processes get the secrets, logs get the redactions.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace skarn::utils {

struct HiddenText {
  std::string secret;    // used where the value itself is needed
  std::string redacted;  // what is shown

  // The text form is the redacted one.
  const std::string& str() const { return redacted; }
  // "<HiddenText '...'>" with the redacted text.
  std::string debug() const;
  // Equal when the secrets are equal, whatever the redactions.
  friend bool operator==(const HiddenText& a, const HiddenText& b) { return a.secret == b.secret; }
};

// A secret shown as "****".
HiddenText hide_value(std::string value);
// A URL shown with its password redacted.
HiddenText hide_url(std::string url);

using CommandArg = std::variant<std::string, HiddenText>;
using CommandArgs = std::vector<CommandArg>;

namespace detail {
inline void append_command(CommandArgs& out, const CommandArgs& more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void append_command(CommandArgs& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void append_command(CommandArgs& out, const HiddenText& arg) {
  out.emplace_back(arg);
}
inline void append_command(CommandArgs& out, std::string_view arg) {
  out.emplace_back(std::string(arg));
}
}  // namespace detail

// A command line from its parts in order; lists are spliced in one level deep.
template <typename... Parts>
CommandArgs make_command(const Parts&... parts) {
  CommandArgs out;
  (detail::append_command(out, parts), ...);
  return out;
}

// The same for a braced list of plain texts: make_command({"git", "status"}).
inline CommandArgs make_command(const std::vector<std::string>& args) {
  return CommandArgs(args.begin(), args.end());
}

// Quoting for a POSIX shell: unchanged when made only of letters, digits and
// "@%+=:,./-_", else in single quotes; "''" for the empty text.
std::string shell_quote(std::string_view arg);
// The display form: each argument's text form, shell-quoted, space-joined.
std::string format_command_args(const CommandArgs& args);
// What the operating system gets: every secret revealed.
std::vector<std::string> reveal_command_args(const CommandArgs& args);

}  // namespace skarn::utils

// A hidden text formats as its redacted form, so a log line never shows the secret.
template <>
struct fmt::formatter<skarn::utils::HiddenText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const skarn::utils::HiddenText& h, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.redacted, ctx);
  }
};
