#include "skarn/network/netrc.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/urlparse.h"
#include "standards/text.h"

namespace skarn::network {
namespace {

struct Token {
  std::string text;
  int line = 1;
};

// Blank-separated words; a double-quoted word may hold blanks and backslash
// escapes; "#" at the start of a word comments out the rest of its line.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::optional<Token> next() {
    for (;;) {
      while (pos_ < text_.size() && standards::text::is_space(text_[pos_])) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] != '#') break;
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }
    Token t;
    t.line = line_;
    if (text_[pos_] == '"') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
        if (text_[pos_] == '\n') ++line_;
        t.text += text_[pos_++];
      }
      ++pos_;
      return t;
    }
    while (pos_ < text_.size() && !standards::text::is_space(text_[pos_])) {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      t.text += text_[pos_++];
    }
    return t;
  }

  // A macro definition runs from the line after its name to the first empty line.
  void skip_macro() {
    if (pos_ < text_.size() && standards::text::is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    while (pos_ < text_.size()) {
      auto end = text_.find('\n', pos_);
      if (end == std::string_view::npos) {
        pos_ = text_.size();
        return;
      }
      std::string_view line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      ++line_;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

bool is_entry_start(const std::string& t) {
  return t == "machine" || t == "default" || t == "macdef";
}

}  // namespace

Netrc Netrc::parse(std::string_view text) {
  Netrc out;
  Lexer lex(text);
  std::optional<Token> tok = lex.next();
  while (tok) {
    if (tok->text == "macdef") {
      lex.next();  // the macro's name
      lex.skip_macro();
      tok = lex.next();
      continue;
    }
    std::optional<std::string> machine;
    if (tok->text == "machine") {
      auto name = lex.next();
      if (!name)
        throw ValueError(fmt::format("bad netrc: missing machine name (line {})", tok->line));
      machine = name->text;
    } else if (tok->text != "default") {
      throw ValueError(fmt::format("bad toplevel token '{}' (line {})", tok->text, tok->line));
    }
    NetrcEntry entry;
    // Words are taken in pairs, so a password that reads "machine" is a value and starts no new
    // entry. The word that ends the loop stays in tok for the outer loop.
    for (tok = lex.next(); tok && !is_entry_start(tok->text); tok = lex.next()) {
      std::string key = tok->text;
      auto value = lex.next();
      if (!value) throw ValueError(fmt::format("bad netrc: {} without a value", key));
      if (key == "login" || key == "user")
        entry.login = value->text;
      else if (key == "account")
        entry.account = value->text;
      else if (key == "password")
        entry.password = value->text;
      else
        throw ValueError(fmt::format("bad follower token '{}' (line {})", key, tok->line));
    }
    // A machine named twice keeps only its last entry; the fields of the two are not merged.
    if (machine)
      out.hosts[*machine] = entry;
    else
      out.default_entry = entry;
  }
  return out;
}

std::optional<NetrcEntry> Netrc::authenticators(std::string_view host) const {
  if (auto it = hosts.find(std::string(host)); it != hosts.end()) return it->second;
  return default_entry;
}

std::optional<std::string> netrc_path() {
  // NETRC wins even if its file does not exist; the home directory is then not tried.
  if (const char* named = std::getenv("NETRC")) return std::string(named);
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  for (const char* name : {".netrc", "_netrc"}) {
    std::string path = std::string(home) + "/" + name;
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_netrc_auth(std::string_view url) {
  auto path = netrc_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    auto netloc = utils::urlparse::urlsplit(url).netloc;
    auto host = netloc.substr(0, netloc.find(':'));
    auto entry = Netrc::parse(text.str()).authenticators(host);
    if (!entry) return std::nullopt;
    return std::pair{entry->login.empty() ? entry->account : entry->login, entry->password};
  } catch (const Exception&) {
    return std::nullopt;
  }
}

}  // namespace skarn::network
