/*
 * Pairs a secret with its redacted form, and turns command arguments into either a shell-quoted
 * line for display or the real strings for execution.
 */
#include "skarn/utils/hidden_text.h"

#include <algorithm>

#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"

namespace skarn::utils {

std::string HiddenText::debug() const {
  return "<HiddenText " + repr(redacted) + ">";
}

HiddenText hide_value(std::string value) {
  return {std::move(value), "****"};
}

HiddenText hide_url(std::string url) {
  // Must be computed before the return statement moves url away.
  std::string redacted = redact_auth_from_url(url);
  return {std::move(url), std::move(redacted)};
}

std::string shell_quote(std::string_view arg) {
  if (arg.empty()) return "''";
  const bool safe = std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(arg);
  // Single quotes cannot hold a single quote, so the quoting is closed, a double-quoted one is
  // added and the quoting reopens: it's becomes 'it'"'"'s'.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string format_command_args(const CommandArgs& args) {
  std::string out;
  for (const CommandArg& arg : args) {
    // shell_quote gives at least two quotes for an empty argument, so an empty out means that this
    // is the first one.
    if (!out.empty()) out += ' ';
    out += shell_quote(std::visit(
        [](const auto& a) -> std::string_view {
          // The returned view points into args, so nothing is copied before quoting.
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, HiddenText>)
            return a.redacted;
          else
            return a;
        },
        arg));
  }
  return out;
}

std::vector<std::string> reveal_command_args(const CommandArgs& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const CommandArg& arg : args) {
    if (const auto* h = std::get_if<HiddenText>(&arg))
      out.push_back(h->secret);
    else
      out.push_back(std::get<std::string>(arg));
  }
  return out;
}

}  // namespace skarn::utils
