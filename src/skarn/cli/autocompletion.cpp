#include "skarn/cli/autocompletion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "skarn/cli/base_command.h"
#include "skarn/cli/main_parser.h"
#include "skarn/commands/commands.h"
#include "skarn/metadata/metadata.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "standards/text.h"

namespace skarn::cli {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
// An empty prefix matches everything.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Runs of whitespace yield no empty words, so "skarn install " gives two words and the empty word
// at the cursor is missing. autocomplete makes up for that when it works out current.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// "--log=x" becomes "--log"; a word without "=" comes back whole, because substr accepts npos as a
// length.
std::string before_equals(std::string_view word) {
  return std::string(word.substr(0, word.find('=')));
}

bool hidden(const Option& option) {
  return option.help() && *option.help() == SUPPRESS_HELP;
}

// The exit status is 1 for successful completions as well as for errors. Since this never returns,
// callers need no return after it.
[[noreturn]] void finish(std::ostream& out) {
  out.flush();
  throw SystemExit{1};
}

// The canonical names of installed local distributions beginning with
// `current` (lower-cased) that the line does not name yet.
std::vector<std::string> installed_names(const std::string& current,
                                         const std::vector<std::string>& cwords) {
  const std::string lc = standards::text::lower(current);
  std::vector<std::string> names;
  metadata::IterInstalledOptions only_local;
  only_local.local_only = true;
  for (const auto& dist :
       metadata::get_default_environment()->iter_installed_distributions(only_local)) {
    std::string name = dist->canonical_name();
    if (!starts_with(name, lc)) continue;
    if (std::find(cwords.begin() + 1, cwords.end(), name) != cwords.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

void complete_command(const std::string& command_name, const std::vector<std::string>& cwords,
                      int cword, const std::string& current, std::ostream& out) {
  if (command_name == "help") finish(out);

  // Matching package names end the request here; with none, completion falls through to the
  // command's options.
  if (!starts_with(current, "-") && (command_name == "show" || command_name == "uninstall")) {
    auto names = installed_names(current, cwords);
    if (!names.empty()) {
      for (const auto& name : names) out << name << '\n';
      finish(out);
    }
  }

  std::unique_ptr<Command> command;
  try {
    command = commands::create_command(command_name, false);
  } catch (const CommandError&) {
    finish(out);  // a command this system does not provide has nothing to offer
  }
  const std::vector<const Option*> all = command->parser->option_list_all();

  std::vector<std::string> typed;
  // Collects the words between the command and the cursor. For "skarn install -r x --pre --p" with
  // cword 5, typed becomes "-r", "x" and "--pre"; the unfinished "--p" stays out, so it cannot
  // suppress itself. The size check covers a cword beyond the end of the line.
  for (int i = 1; i < cword - 1 && i < static_cast<int>(cwords.size()); ++i)
    typed.push_back(before_equals(cwords[static_cast<std::size_t>(i)]));

  std::vector<std::pair<std::string, bool>> options;
  for (const Option* option : all) {
    if (hidden(*option)) continue;
    // Only the exact spelling already typed is dropped, so an option's other spellings remain on
    // offer.
    auto consider = [&](const std::string& spelling) {
      if (std::find(typed.begin(), typed.end(), spelling) != typed.end()) return;
      if (!starts_with(spelling, current)) return;
      options.emplace_back(spelling, option->takes_value());
    };
    for (const auto& spelling : option->long_opts()) consider(spelling);
    for (const auto& spelling : option->short_opts()) consider(spelling);
  }

  // When the previous word wants a path, paths replace the option list entirely. They carry false
  // so that no "=" is appended.
  if (auto type = get_path_completion_type(cwords, cword, all)) {
    options.clear();
    for (auto& path : auto_complete_paths(current, *type)) options.emplace_back(path, false);
  }
  // The "=" is added only to long options that take a value, letting the user type the value
  // straight on.
  for (const auto& [label, takes_value] : options)
    out << label << (takes_value && starts_with(label, "--") ? "=" : "") << '\n';
  finish(out);
}

void complete_top_level(const std::vector<std::string>& cwords, int cword,
                        const std::string& current, std::ostream& out) {
  std::vector<std::string> candidates;
  for (const auto& row : commands::commands_dict) candidates.emplace_back(row.name);

  auto parser = create_main_parser();
  // These pointers are borrowed from parser, which must stay alive for as long as flattened is
  // used.
  std::vector<const Option*> flattened;
  for (const auto& group : parser->option_groups())
    for (const auto& option : group->option_list()) flattened.push_back(option.get());
  for (const auto& option : parser->option_list()) flattened.push_back(option.get());

  // Option spellings join the command names and the prefix filter below sorts them out, whereas
  // path completions replace the command names.
  if (starts_with(current, "-")) {
    for (const Option* option : flattened) {
      if (hidden(*option)) continue;
      candidates.insert(candidates.end(), option->long_opts().begin(), option->long_opts().end());
      candidates.insert(candidates.end(), option->short_opts().begin(), option->short_opts().end());
    }
  } else if (auto type = get_path_completion_type(cwords, cword, flattened)) {
    candidates = auto_complete_paths(current, *type);
  }

  bool first = true;
  for (const auto& candidate : candidates) {
    if (!starts_with(candidate, current)) continue;
    out << (first ? "" : " ") << candidate;
    first = false;
  }
  out << '\n';
  finish(out);
}

}  // namespace

void autocomplete() {
  autocomplete(std::cout, std::cerr);
}

void autocomplete(std::ostream& out, std::ostream& err) {
  // Only the variable's presence counts, so even an empty value turns completion on. Without it
  // this returns and the program carries on normally.
  if (!std::getenv("SKARN_AUTO_COMPLETE")) return;

  const char* words_text = std::getenv("COMP_WORDS");
  const char* cword_text = std::getenv("COMP_CWORD");
  if (!words_text || !cword_text) {
    err << "ERROR: shell completion needs " << (words_text ? "COMP_CWORD" : "COMP_WORDS")
        << " to be set\n";
    finish(err);
  }
  int cword = 0;
  std::string_view cword_view(cword_text);
  // The whole text must be consumed, so "3x" is rejected. "-1" does parse, which is why later uses
  // of cword check its lower bound.
  auto [end, ec] = std::from_chars(cword_view.data(), cword_view.data() + cword_view.size(), cword);
  if (ec != std::errc{} || end != cword_view.data() + cword_view.size()) {
    err << "ERROR: COMP_CWORD is not an integer: '" << cword_view << "'\n";
    finish(err);
  }

  const std::vector<std::string> all_words = split_whitespace(words_text);
  const std::vector<std::string> cwords(all_words.empty() ? all_words.end() : all_words.begin() + 1,
                                        all_words.end());
  // Indexes all_words because cword counts the program name. A position outside the line gives an
  // empty string, which every candidate matches.
  const std::string current = cword >= 0 && cword < static_cast<int>(all_words.size())
                                  ? all_words[static_cast<std::size_t>(cword)]
                                  : std::string();

  // complete_command always ends by throwing, so the first command word wins and the top level is
  // reached only if no word is a command.
  for (const auto& word : cwords)
    if (commands::find_command(word)) complete_command(word, cwords, cword, current, out);
  complete_top_level(cwords, cword, current, out);
}

std::optional<std::string> get_path_completion_type(const std::vector<std::string>& cwords,
                                                    int cword,
                                                    const std::vector<const Option*>& opts) {
  // Below 2 there is no word between the program name and the cursor, and cword - 2 would be
  // negative.
  if (cword < 2 || cword - 2 >= static_cast<int>(cwords.size())) return std::nullopt;
  const std::string& previous = cwords[static_cast<std::size_t>(cword - 2)];
  if (!starts_with(previous, "-")) return std::nullopt;
  const std::string spelling = before_equals(previous);
  for (const Option* option : opts) {
    if (hidden(*option)) continue;
    const auto& longs = option->long_opts();
    const auto& shorts = option->short_opts();
    const bool named = std::find(longs.begin(), longs.end(), spelling) != longs.end() ||
                       std::find(shorts.begin(), shorts.end(), spelling) != shorts.end();
    if (!named) continue;
    const auto& metavar = option->metavar();
    // The first option with this spelling decides; if it has no metavar, later options are not
    // consulted.
    if (!metavar || metavar->empty()) return std::nullopt;
    std::string_view rest(*metavar);
    // Walks the "/"-separated parts of the metavar. For "name/dir", "name" fails, five characters
    // are removed and "dir" matches; the whole "name/dir" is returned, not just the part. The loop
    // stops once a part fills all that is left.
    while (true) {
      std::string_view part = rest.substr(0, rest.find('/'));
      if (part == "path" || part == "file" || part == "dir") return *metavar;
      if (part.size() == rest.size()) break;
      rest.remove_prefix(part.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> auto_complete_paths(const std::string& current,
                                             const std::string& completion_type) {
  // The folder part as the user typed it (trailing slashes dropped unless it
  // is all slashes), and the start of the name being completed.
  const std::size_t cut = current.rfind('/');
  std::string directory = cut == std::string::npos ? "" : current.substr(0, cut + 1);
  const std::string name_start = cut == std::string::npos ? current : current.substr(cut + 1);
  if (directory.find_first_not_of('/') != std::string::npos)
    while (!directory.empty() && directory.back() == '/') directory.pop_back();

  std::vector<std::string> paths;
  const std::string folder = utils::abspath(directory);
  if (::access(folder.c_str(), R_OK) != 0) return paths;
  const auto entries = utils::try_list_dir(folder);
  if (!entries) return paths;
  for (const utils::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!starts_with(name, name_start)) continue;
    struct stat st {};
    if (::stat(utils::join_path(folder, name).c_str(), &st) != 0) continue;
    const std::string shown =
        directory.empty() ? std::string(name) : utils::join_path(directory, name);
    if (completion_type != "dir" && S_ISREG(st.st_mode))
      paths.push_back(shown);
    else if (S_ISDIR(st.st_mode))
      paths.push_back(shown + "/");
  }
  return paths;
}

}  // namespace skarn::cli
