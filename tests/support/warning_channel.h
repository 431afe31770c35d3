// Gives a test a fresh warning channel (nothing shown yet, deprecation notices
// on standard error) and puts the process's channel back afterwards, so what
// the test sees does not depend on which tests ran before it.
#pragma once

#include "skarn/utils/deprecation.h"

namespace skarn::test {

class FreshWarningChannel {
 public:
  FreshWarningChannel() : saved_(utils::exchange_warning_channel({})) {}
  FreshWarningChannel(const FreshWarningChannel&) = delete;
  FreshWarningChannel& operator=(const FreshWarningChannel&) = delete;
  ~FreshWarningChannel() { utils::exchange_warning_channel(std::move(saved_)); }

 private:
  utils::WarningChannelState saved_;
};

}  // namespace skarn::test
