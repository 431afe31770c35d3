#include "skarn/network/response.h"

#include <gtest/gtest.h>

namespace skarn::network {
namespace {

TEST(ResponseContent, ReadWholeWhateverTheDeclaredLengthAndHandedOver) {
  // The declared length is only room made: too small, too large, absurd or
  // not a number, the body read is the body sent.
  const std::string body(200000, 'x');
  for (const char* length : {"200000", "10", "999999999999999999999", "99999999999", "abc", ""}) {
    Response response;
    if (*length) response.headers.set("Content-Length", length);
    response.set_body(std::make_unique<StringBody>(body));
    EXPECT_EQ(response.content(), body) << length;
    EXPECT_EQ(response.content(), body) << length;  // kept for later calls
    EXPECT_EQ(response.take_content(), body) << length;
    EXPECT_EQ(response.content(), "") << length;  // handed over, nothing kept
  }
}

}  // namespace
}  // namespace skarn::network
