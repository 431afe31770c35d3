// An in-memory package universe written in a tiny text form, and a provider and reporter
// over it that record what the engine asks and tells.
//
//   a 2: b>=2, c<3      project a, version 2, needs b at 2 or newer and c below 3
//   b 3                 project b, version 3, no dependencies
//
// Versions are dotted numbers; a requirement is a name followed by any number of
// clauses (==, !=, >=, <=, >, <), e.g. "b>=1<3".
#pragma once

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/tessary.h"

namespace tessary_test {

// Parts compare as numbers, not as text, so 1.10 is newer than 1.9.
struct Version {
  std::vector<int> parts;

  // Each pass reads one number and then needs either the end of the text or a dot. "1.2" gives 1,
  // drops the dot, gives 2 and returns {1, 2}. After a trailing dot, as in "1.", the next pass
  // finds no digits and throws; empty text throws the same way. Spaces are not skipped, so callers
  // pass trimmed text.
  static Version parse(std::string_view text) {
    Version version;
    while (true) {
      int part = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), part);
      // A part too large for int also lands here, because from_chars reports it as an error
      // instead of wrapping.
      if (error != std::errc() || end == text.data())
        throw std::invalid_argument("bad version: " + std::string(text));
      version.parts.push_back(part);
      text.remove_prefix(static_cast<std::size_t>(end - text.data()));
      if (text.empty()) return version;
      if (text.front() != '.') throw std::invalid_argument("bad version: " + std::string(text));
      text.remove_prefix(1);
    }
  }
  // Missing trailing parts count as 0, so 1 == 1.0.
  int compare(const Version& other) const {
    // Runs to the longer of the two lists and pads the shorter with 0: 1.2 against 1.2.1 ties
    // twice, then compares 0 with 1 and returns -1.
    for (std::size_t i = 0; i < std::max(parts.size(), other.parts.size()); ++i) {
      const int left = i < parts.size() ? parts[i] : 0;
      const int right = i < other.parts.size() ? other.parts[i] : 0;
      if (left != right) return left < right ? -1 : 1;
    }
    return 0;
  }
  std::string str() const {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
      text += (i ? "." : "") + std::to_string(parts[i]);
    return text;
  }
};

// One comparison against a fixed version. The operator stays as text and is decoded on every
// match.
struct Clause {
  std::string op;
  Version version;
  bool matches(const Version& candidate) const {
    const int order = candidate.compare(version);
    if (op == "==") return order == 0;
    if (op == "!=") return order != 0;
    if (op == ">=") return order >= 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    // Reached for "<", the one operator left of those Req::parse lets through.
    return order < 0;
  }
};

// A name and clauses that must all hold together.
struct Req {
  std::string name;
  std::vector<Clause> clauses;
  // The spelling as given, used for error messages, the call log and the reporter's events.
  std::string text;

  // Cuts the text at operator characters. For "b>=1<3" the first is at 1, so the name is "b"; ">="
  // is two long, the version starts at 3 and ends at the "<" at 4, giving ">=1". The next pass
  // reads "<", finds no further operator and takes "3" to the end. Nothing is trimmed here, so a
  // space before an operator would become part of the name.
  static Req parse(std::string_view text) {
    Req req;
    req.text = std::string(text);
    std::size_t i = text.find_first_of("=!<>");
    // Without an operator i is npos: the whole text becomes the name and the loop below never
    // runs.
    req.name = std::string(text.substr(0, i));
    if (req.name.empty()) throw std::invalid_argument("bad requirement: " + req.text);
    while (i < text.size()) {
      const std::size_t op_length = (i + 1 < text.size() && text[i + 1] == '=') ? 2 : 1;
      std::string op(text.substr(i, op_length));
      // A lone "=" or "!" is refused here, since Clause::matches would otherwise treat it as "<".
      if (op == "=" || op == "!") throw std::invalid_argument("bad requirement: " + req.text);
      const std::size_t start = i + op_length;
      i = text.find_first_of("=!<>", start);
      // On the last clause i is npos; the oversized length is clamped by substr to the end of the
      // text. An operator with no version after it passes empty text to Version::parse, which
      // throws.
      req.clauses.push_back({op, Version::parse(text.substr(start, i - start))});
    }
    return req;
  }
  // With no clauses all_of is true, so a bare name accepts every version.
  bool matches(const Version& version) const {
    return std::all_of(clauses.begin(), clauses.end(),
                       [&](const Clause& c) { return c.matches(version); });
  }
};

// Equal by project and version: two objects for one release compare equal, which the
// engine must not confuse with being the same candidate. The project is the identifier
// up to "[", so "a[x]" and "a" releases compare equal too.
struct Cand {
  std::string name;
  Version version;
  // Kept as unparsed requirement text; Oracle::dependencies parses it on demand.
  std::vector<std::string> dependencies;

  std::string project() const { return name.substr(0, name.find('[')); }
  bool operator==(const Cand& other) const {
    return project() == other.project() && version.compare(other.version) == 0;
  }
  // Uses the full name, bracket included, so "a[x] 1" and "a 1" print differently although the two
  // compare equal.
  std::string str() const { return name + " " + version.str(); }
};

// The type bundle that the engine's templates are instantiated with. Requirements and candidates
// are shared pointers, so comparing two of them with == compares objects, not contents.
struct Types {
  using Identifier = std::string;
  using Requirement = std::shared_ptr<const Req>;
  using Candidate = std::shared_ptr<const Cand>;
  using Preference = std::pair<long, std::string>;

  static std::string repr_identifier(const Identifier& identifier) {
    return "'" + identifier + "'";
  }
  static std::string repr_requirement(const Requirement& requirement) { return requirement->text; }
  static std::string repr_candidate(const Candidate& candidate) { return candidate->str(); }
};

using Requirement = Types::Requirement;
using Candidate = Types::Candidate;
using Info = tessary::RequirementInformation<Types>;
using Resolver = tessary::Resolver<Types>;
using Result = tessary::Result<Types>;
using Impossible = tessary::ResolutionImpossible<Types>;
using Inconsistent = tessary::InconsistentCandidate<Types>;

// Makes a new object on each call, so two calls with the same text give different pointers.
inline Requirement req(std::string_view text) {
  return std::make_shared<const Req>(Req::parse(text));
}

inline std::vector<Requirement> reqs(std::initializer_list<std::string_view> texts) {
  std::vector<Requirement> out;
  for (auto text : texts) out.push_back(req(text));
  return out;
}

inline std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Releases by project, newest first.
class Universe {
 public:
  // Reads one release per line, skipping blank lines and lines that start with "#". For "a 2:
  // b>=2, c<3" the part before the colon splits at its first space into name "a" and version 2,
  // and the rest splits at commas into two dependency texts. A malformed version throws here, but
  // a malformed dependency throws only once it is asked for.
  explicit Universe(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      const auto colon = line.find(':');
      // With no colon the length is npos and the whole line is the head.
      const std::string head = trim(line.substr(0, colon));
      const auto blank = head.find(' ');
      if (blank == std::string::npos) throw std::invalid_argument("bad release: " + line);
      Cand release{head.substr(0, blank), Version::parse(trim(head.substr(blank + 1))), {}};
      if (colon != std::string::npos) {
        std::istringstream deps(line.substr(colon + 1));
        std::string dep;
        while (std::getline(deps, dep, ','))
          if (!trim(dep).empty()) release.dependencies.push_back(trim(dep));
      }
      // Keyed by the full name, so "a[x]" has a list of its own, apart from "a".
      releases_[release.name].push_back(std::move(release));
    }
    // Walks offer candidates in this order, so the newest comes first whatever order the text
    // used. Releases whose versions compare equal get no promised order between them.
    for (auto& [name, list] : releases_)
      std::sort(list.begin(), list.end(),
                [](const Cand& a, const Cand& b) { return a.version.compare(b.version) > 0; });
  }
  const std::vector<Cand>& releases(const std::string& name) const {
    // An unknown name gets this shared empty list, so the returned reference is valid either way
    // and the caller simply sees no releases.
    static const std::vector<Cand> none;
    auto it = releases_.find(name);
    return it == releases_.end() ? none : it->second;
  }
  const std::map<std::string, std::vector<Cand>>& all() const { return releases_; }

 private:
  std::map<std::string, std::vector<Cand>> releases_;
};

// How find_matches answers.
enum class Answer { factory, sequence, iterable };

using Preferences = std::function<Types::Preference(const std::string& identifier,
                                                    const std::vector<Info>& information,
                                                    const std::vector<Info>& backtrack_causes)>;

// The provider's decisions as plain functions, so that a second engine in the tests can
// drive the same universe and be compared call for call.
class Oracle {
 public:
  explicit Oracle(std::string_view text) : universe(text) {}

  Universe universe;
  bool cache = true;   // one object per release, as a real provider keeps
  bool filter = true;  // false: offer every release, breaking the provider's contract
  // By default all identifiers rank equal; a test replaces this to steer the order.
  Preferences preference = [](const std::string&, const std::vector<Info>&,
                              const std::vector<Info>&) {
    return Types::Preference{0, ""};
  };
  int built = 0;                 // candidate objects made
  std::vector<std::string> log;  // the provider calls, in order

  // With the cache on, repeated calls for one release return the same pointer, which the exclusion
  // in matches() relies on. With it off, each call builds and counts a new object.
  Candidate make(const Cand& release) {
    if (cache) {
      auto& slot = cache_[release.str()];
      if (slot == nullptr) {
        ++built;
        slot = std::make_shared<const Cand>(release);
      }
      return slot;
    }
    ++built;
    return std::make_shared<const Cand>(release);
  }

  // A factory that builds each candidate only when a walk reaches it.
  tessary::IteratorFactory<Candidate> matches(const std::string& identifier,
                                              std::vector<Requirement> requirements,
                                              std::vector<Candidate> incompatible) {
    // Gives lines such as "find_matches b [b>=2, b<3] [b 1]". The line is logged when the question
    // is asked, not when the answer is walked.
    std::string line = "find_matches " + identifier + " [";
    for (std::size_t i = 0; i < requirements.size(); ++i)
      line += (i ? ", " : "") + requirements[i]->text;
    line += "] [";
    for (std::size_t i = 0; i < incompatible.size(); ++i)
      line += (i ? ", " : "") + incompatible[i]->str();
    log.push_back(line + "]");
    // Exclusion goes by object address, not by Cand's ==, so a different object for the same
    // release is still offered.
    std::set<const void*> excluded;
    for (const auto& candidate : incompatible) excluded.insert(candidate.get());
    // Points into the universe, and the lambdas also hold this, so the oracle must stay alive and
    // in place while any factory or walk made here is in use.
    const std::vector<Cand>* releases = &universe.releases(identifier);
    // Two layers: each call of the factory starts a separate walk with its own index at 0, so the
    // same answer can be walked again from the newest release.
    return [this, releases, requirements, excluded]() -> tessary::Generator<Candidate> {
      return
          [this, releases, requirements, excluded, index = std::size_t{0}](Candidate& out) mutable {
            while (index < releases->size()) {
              // The index moves on before the checks, so a skipped release is not looked at again.
              const Cand& release = (*releases)[index++];
              if (filter &&
                  !std::all_of(requirements.begin(), requirements.end(),
                               [&](const Requirement& r) { return r->matches(release.version); }))
                continue;
              // Comes after the filter, so releases that fail the requirements are never built or
              // counted.
              Candidate candidate = make(release);
              if (excluded.count(candidate.get())) continue;
              out = std::move(candidate);
              return true;
            }
            return false;
          };
    };
  }

  Types::Preference prefer(const std::string& identifier, const std::vector<Info>& information,
                           const std::vector<Info>& causes) {
    log.push_back("get_preference " + identifier);
    return preference(identifier, information, causes);
  }

  // Compares full names, so a plain "a" candidate does not satisfy an "a[x]" requirement. This
  // call is not logged.
  bool satisfied(const Requirement& requirement, const Candidate& candidate) const {
    return requirement->name == candidate->name && requirement->matches(candidate->version);
  }

  // Parses the texts afresh, so asking twice gives equal requirements in different objects. Bad
  // text throws here, after the call has been logged.
  std::vector<Requirement> dependencies(const Candidate& candidate) {
    log.push_back("get_dependencies " + candidate->str());
    std::vector<Requirement> out;
    for (const auto& text : candidate->dependencies) out.push_back(req(text));
    return out;
  }

 private:
  // Keyed by Cand::str(). Holding the pointers keeps cached candidates alive, and their addresses
  // stable, as long as the oracle lives.
  std::map<std::string, Candidate> cache_;
};

// Adapts the engine's provider interface to the oracle: it picks the entries for one identifier
// out of the engine's views and passes them on, so the decisions and the log stay in Oracle.
class TestProvider : public tessary::AbstractProvider<Types> {
 public:
  explicit TestProvider(std::string_view text) : oracle(text) {}

  Oracle oracle;
  // Changes only the form in which find_matches hands over its candidates, not which ones or their
  // order.
  Answer answer = Answer::factory;
  // Called with every find_matches; lets a test look at the views it gets.
  std::function<void(const std::string&, const tessary::RequirementsMapping<Types>&,
                     const tessary::IncompatibilitiesMapping<Types>&)>
      on_find_matches;

  std::string identify(const Requirement& requirement) override { return requirement->name; }
  std::string identify(const Candidate& candidate) override { return candidate->name; }

  Types::Preference get_preference(const std::string& identifier, const tessary::PinMapping<Types>&,
                                   const tessary::CandidatesMapping<Types>&,
                                   const tessary::InformationMapping<Types>& information,
                                   const std::vector<Info>& backtrack_causes) override {
    return oracle.prefer(identifier, information[identifier], backtrack_causes);
  }

  tessary::Matches<Candidate> find_matches(
      const std::string& identifier, const tessary::RequirementsMapping<Types>& requirements,
      const tessary::IncompatibilitiesMapping<Types>& incompatibilities) override {
    // Runs before the oracle logs the call, so the log does not yet hold this find_matches.
    if (on_find_matches) on_find_matches(identifier, requirements, incompatibilities);
    auto factory =
        oracle.matches(identifier, requirements[identifier], incompatibilities[identifier]);
    switch (answer) {
      case Answer::factory:
        return tessary::Matches<Candidate>::factory(std::move(factory));
      case Answer::iterable:
        // Starts the walk here and hands over that single walk instead of the means to start new
        // ones.
        return tessary::Matches<Candidate>::iterable(factory());
      case Answer::sequence:
        break;
    }
    // The sequence form runs the walk to its end at once, so every matching release is built up
    // front, which shows in the oracle's built count.
    std::vector<Candidate> all;
    auto walk = factory();
    for (Candidate candidate; walk(candidate);) all.push_back(candidate);
    return all;
  }

  bool is_satisfied_by(const Requirement& requirement, const Candidate& candidate) override {
    return oracle.satisfied(requirement, candidate);
  }

  std::vector<Requirement> get_dependencies(const Candidate& candidate) override {
    return oracle.dependencies(candidate);
  }
};

// Writes every hook as one short line.
class RecordingReporter : public tessary::BaseReporter<Types> {
 public:
  std::vector<std::string> events;

  void starting() override { events.push_back("starting"); }
  void starting_round(int index) override { events.push_back("round " + std::to_string(index)); }
  void ending_round(int index, const tessary::State<Types>&) override {
    events.push_back("end " + std::to_string(index));
  }
  void ending(const tessary::State<Types>& state) override {
    events.push_back("ending " + state.mapping().repr());
  }
  void adding_requirement(const Requirement& requirement, const Candidate& parent) override {
    // A null parent means the requirement came from no candidate and is written as "root".
    events.push_back("add " + requirement->text + " from " + (parent ? parent->str() : "root"));
  }
  void backtracking(const Candidate& candidate) override {
    events.push_back("backtrack " + candidate->str());
  }
  void pinning(const Candidate& candidate) override { events.push_back("pin " + candidate->str()); }
};

// "a 2, b 1": the result's pins in mapping order.
inline std::string pins(const Result& result) {
  std::string text;
  for (const auto& [name, candidate] : result.mapping)
    text += (text.empty() ? "" : ", ") + candidate->str();
  return text;
}

}  // namespace tessary_test
