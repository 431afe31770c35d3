/*
 * Checks the text of deprecation notices, where they go and when they are thrown as exceptions. A
 * notice is written to standard error until install_warning_logger() sends it to the deprecation
 * logger, where a Collect handler gathers the formatted text. That order matters in the first
 * test, which starts from a fresh warning channel and undoes its changes to the shared logger at
 * the end.
 */
#include "skarn/utils/deprecation.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "skarn/utils/logging.h"
#include "support/warning_channel.h"

namespace skarn::utils {
namespace {

// Collects what reaches the deprecation logger.
class Collect : public logging::Handler {
 public:
  std::vector<std::string> texts;

 protected:
  void emit(const logging::LogRecord& record) override { texts.push_back(format(record)); }
};

// The removal version stands first here, while deprecated() takes the replacement first, so the
// call below names the members one by one.
struct Notice {
  std::optional<std::string_view> gone_in, replacement, flag;
  std::optional<int> issue;
};

TEST(Deprecated, TextsWarningRouteAndOncePerPlace) {
  test::FreshWarningChannel channel;  // before the hook, nothing shown yet
  auto& logger = logging::getLogger(logging::DEPRECATION_LOGGER_NAME);
  auto collect = std::make_shared<Collect>();
  collect->set_formatter(std::make_shared<logging::IndentingFormatter>());
  logger.add_handler(collect);
  // Keeps the notices from the handlers of parent loggers.
  logger.propagate = false;

  // Before the hook, warnings show in the platform's own form on standard error.
  ::testing::internal::CaptureStderr();
  // The warning names the line of its call, so the call must stay directly below this one.
  const int line = __LINE__ + 1;
  deprecated("Before the hook.", std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("{}:{}: SkarnDeprecationWarning: DEPRECATION: Before the hook.\n", __FILE__,
                        line));
  EXPECT_TRUE(collect->texts.empty());

  install_warning_logger();
  install_warning_logger();  // a second call changes nothing
  const std::pair<Notice, std::string_view> cases[] = {
      {{"22.1", "P", std::nullopt, std::nullopt},
       "DEPRECATION: R1. skarn 22.1 will enforce this behaviour change. A possible replacement "
       "is P."},
      {{std::nullopt, "P", std::nullopt, std::nullopt},
       "DEPRECATION: R2. A possible replacement is P."},
      {{"23.0", std::nullopt, "fast-deps", 8368},
       "DEPRECATION: R3. skarn 23.0 will enforce this behaviour change. You can use the flag "
       "--use-feature=fast-deps to test the upcoming behaviour. Discussion can be found at "
       "https://issues.tolmar.invalid/skarn/8368"},
      {{"21.3.2", std::nullopt, std::nullopt, std::nullopt},
       "DEPRECATION: R4. skarn 21.3.2 will enforce this behaviour change."},
  };
  int n = 0;
  for (const auto& [notice, want] : cases) {
    // The loop calls from a single place, where a repeated text would be shown once. A distinct
    // reason per case makes each notice appear.
    const std::string reason = "R" + std::to_string(++n) + ".";
    deprecated(reason, notice.replacement, notice.gone_in, notice.flag, notice.issue);
    // Checked before the last text is read, since back() needs a non-empty vector.
    ASSERT_EQ(collect->texts.size(), static_cast<std::size_t>(n));
    // No "WARNING: " start: the text begins with the deprecation prefix.
    EXPECT_EQ(collect->texts.back(), want);
  }

  // The same notice from one place shows once; from another place again.
  for (int i = 0; i < 3; ++i) deprecated("Repeated.", std::nullopt, std::nullopt);
  deprecated("Repeated.", std::nullopt, std::nullopt);
  // One more for the whole loop and one for the separate call below it, whose different line makes
  // it another place.
  EXPECT_EQ(collect->texts.size(), std::size(cases) + 2);

  // The logger outlives this test, so a handler left behind would go on collecting.
  logger.remove_handler(collect);
  logger.propagate = true;
}

TEST(Deprecated, GoneNoticesAreRaised) {
  // Versions below or equal to the running one are thrown: 21.3.1 is, while 21.3.2 in the test
  // above is merely announced.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"21.3",
       "DEPRECATION: Old. Since skarn 21.3, this is no longer supported. A possible "
       "replacement is New."},
      {"21.3.1",
       "DEPRECATION: Old. Since skarn 21.3.1, this is no longer supported. A possible "
       "replacement is New."},
      {"20",
       "DEPRECATION: Old. Since skarn 20, this is no longer supported. A possible "
       "replacement is New."},
  };
  for (auto [gone_in, want] : cases) {
    try {
      // A flag is passed too, yet the expected texts leave it out: the change is already in force,
      // so there is nothing to try ahead.
      deprecated("Old.", "New", gone_in, "flag");
      FAIL() << gone_in;
    } catch (const SkarnDeprecationWarning& e) {
      EXPECT_EQ(e.str(), want);
      EXPECT_STREQ(e.type_name(), "SkarnDeprecationWarning");
    }
  }
}

}  // namespace
}  // namespace skarn::utils
