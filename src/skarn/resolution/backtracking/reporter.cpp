/*
 * Turns events of the resolution engine into log lines. SkarnReporter counts undone pins per
 * candidate name and speaks only at chosen counts, while SkarnDebuggingReporter logs every event
 * it overrides and keeps no state. Both check for an interrupt at the start of a round.
 */
#include "skarn/resolution/backtracking/reporter.h"

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"

namespace skarn::resolution::backtracking {
namespace {

utils::logging::Logger& logger() {
  static auto& instance = utils::logging::getLogger("skarn.resolution.backtracking.reporter");
  return instance;
}

constexpr std::string_view BACKTRACKING_HELP_URL =
    "https://skarn.tolmar.invalid/warnings/backtracking";

}  // namespace

void SkarnReporter::starting_round(int) {
  check_interrupt();
}

void SkarnReporter::backtracking(const CandidatePtr& candidate) {
  // A new name starts from 0, so its first undone pin gives 1. Counts are kept by full name and
  // are not reset here.
  const int count = ++backtracks_by_package[candidate->name()];
  std::string message;
  // The 1st and 8th give the same note and the 13th a stronger one; other counts, including those
  // past 13, return without logging.
  if (count == 1 || count == 8)
    message = "skarn is looking at multiple versions of " + candidate->name() +
              " to determine which version is compatible with other requirements. This could "
              "take a while.";
  else if (count == 13)
    message =
        "This is taking longer than usual. You might need to provide the dependency resolver "
        "with stricter constraints to reduce runtime. See " +
        std::string(BACKTRACKING_HELP_URL) +
        " for guidance. If you want to abort this run, press Ctrl + C.";
  else
    return;
  logger().info("INFO: {}", message);
}

void SkarnDebuggingReporter::starting() {
  logger().info("Reporter.starting()");
}

void SkarnDebuggingReporter::starting_round(int index) {
  // The two reporters are independent classes, so the interrupt check has to be repeated here or
  // debugging runs would lose it.
  check_interrupt();
  logger().info("Reporter.starting_round({})", index);
}

// Only the word "state" is printed for a round; the state itself is written out once, in ending().
void SkarnDebuggingReporter::ending_round(int index, const tessary::State<Types>&) {
  logger().info("Reporter.ending_round({}, state)", index);
}

void SkarnDebuggingReporter::ending(const tessary::State<Types>& state) {
  logger().info("Reporter.ending({})", state.repr());
}

void SkarnDebuggingReporter::adding_requirement(const RequirementPtr& requirement,
                                                const CandidatePtr& parent) {
  // The parent is null for a root requirement, so it is tested before repr() is called.
  logger().info("Reporter.adding_requirement({}, {})", requirement->repr(),
                parent ? parent->repr() : std::string("None"));
}

void SkarnDebuggingReporter::backtracking(const CandidatePtr& candidate) {
  logger().info("Reporter.backtracking({})", candidate->repr());
}

void SkarnDebuggingReporter::pinning(const CandidatePtr& candidate) {
  logger().info("Reporter.pinning({})", candidate->repr());
}

}  // namespace skarn::resolution::backtracking
