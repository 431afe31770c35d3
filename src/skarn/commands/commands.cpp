#include "skarn/commands/commands.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "skarn/cli/base_command.h"
#include "skarn/commands/install.h"
#include "skarn/utils/exceptions.h"
#include "standards/text.h"

namespace skarn::commands {
namespace {

struct Match {
  std::size_t i = 0, j = 0, size = 0;
};

// The longest common block of a[alo, ahi) and b[blo, bhi); among equally long
// ones the one that starts first in `a`, then first in `b`.
Match longest_match(std::string_view a, std::string_view b, std::size_t alo, std::size_t ahi,
                    std::size_t blo, std::size_t bhi) {
  // Size 0 means nothing in common; matching_characters stops splitting a range on it.
  Match best{alo, blo, 0};
  // run[j + 1]: length of the common run ending at a[i - 1], b[j].
  std::vector<std::size_t> run(b.size() + 1, 0), next(b.size() + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    // Mismatches are skipped without a write, so lengths left over from the swapped-in older row
    // must be cleared first.
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = blo; j < bhi; ++j) {
      if (a[i] != b[j]) continue;
      std::size_t k = (j > blo ? run[j] : 0) + 1;
      next[j + 1] = k;
      // Strictly greater keeps the earliest block on ties. For "abcd" and "bcde" the run reaches k
      // = 3 at i = 3, j = 2, giving {1, 0, 3}.
      if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
    }
    std::swap(run, next);
  }
  return best;
}

std::size_t matching_characters(std::string_view a, std::string_view b) {
  std::size_t total = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{
      {0, a.size(), 0, b.size()}};
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    Match m = longest_match(a, b, alo, ahi, blo, bhi);
    if (m.size == 0) continue;
    total += m.size;
    // A side is queued only if both texts have something left there. The order of the queue does
    // not matter, since only the sum is used.
    if (alo < m.i && blo < m.j) queue.emplace_back(alo, m.i, blo, m.j);
    if (m.i + m.size < ahi && m.j + m.size < bhi)
      queue.emplace_back(m.i + m.size, ahi, m.j + m.size, bhi);
  }
  return total;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  for (const auto& row : commands_dict)
    if (row.name == name) return &row.info;
  return nullptr;
}

std::unique_ptr<cli::Command> create_command(std::string_view name, bool isolated) {
  const CommandInfo* info = find_command(name);
  if (!info) throw std::out_of_range("no command " + std::string(name) + " in the table");
  if (name == "install")
    return cli::make_command<InstallCommand>(std::string(name), std::string(info->summary),
                                             isolated);
  throw CommandError("the " + std::string(name) +
                     " command is not provided by skarn: this executable only installs "
                     "(skarn install)");
}

double similarity_ratio(std::string_view a, std::string_view b) {
  const std::size_t total = a.size() + b.size();
  // Two empty texts count as equal, which also avoids a division by zero.
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(total);
}

std::optional<std::string> get_similar_commands(std::string_view name) {
  const std::string word = standards::text::lower(name);
  std::optional<std::pair<double, std::string_view>> best;
  for (const auto& row : commands_dict) {
    // The table name is the first sequence, the typed word the second.
    const double r = similarity_ratio(row.name, word);
    if (r < 0.6) continue;
    if (!best || r > best->first || (r == best->first && row.name > best->second))
      best = {r, row.name};
  }
  if (!best) return std::nullopt;
  return std::string(best->second);
}

}  // namespace skarn::commands
