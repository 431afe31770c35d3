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

// A body already in memory (a response from the cache) is handed over by
// the bounded read, not copied: a large page is then never held twice. One
// that was partly read gives the rest.
TEST(ResponseContent, BoundedReadHandsOverABodyHeldInMemory) {
  std::string body(300000, 'z');
  body[0] = 'a';
  const char* buffer = body.data();
  Response whole;
  whole.set_body(std::make_unique<StringBody>(std::move(body)));
  auto taken = whole.take_content(300000);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), buffer);
  EXPECT_EQ(taken->size(), 300000u);

  Response longer;
  longer.set_body(std::make_unique<StringBody>(std::string(300001, 'z')));
  EXPECT_FALSE(longer.take_content(300000));

  Response partly;
  partly.set_body(std::make_unique<StringBody>("abcdef"));
  EXPECT_EQ(partly.read(2), "ab");
  EXPECT_EQ(partly.take_content(100), "cdef");
}

// A body without end that counts what it hands out.
class EndlessBody : public BodySource {
 public:
  explicit EndlessBody(std::size_t& handed) : handed_(handed) {}
  bool read(std::string& out, std::size_t max) override {
    out.append(max, 'x');
    handed_ += max;
    return true;
  }

 private:
  std::size_t& handed_;
};

TEST(ResponseContent, BoundedReadStopsOneBytePastTheBound) {
  struct Case {
    const char* length;  // declared, or "" for none
    std::size_t size;    // of the body sent
    bool within;
  };
  const Case cases[] = {
      {"", 100000, true},    {"100000", 100000, true},
      {"", 100001, false},   {"100001", 100001, false},  // refused by the declared length alone
      {"10", 100001, false}, {"100000", 100001, false},  // a length that lies
  };
  for (const auto& c : cases) {
    Response response;
    if (*c.length) response.headers.set("Content-Length", c.length);
    response.set_body(std::make_unique<StringBody>(std::string(c.size, 'y')));
    auto body = response.take_content(100000);
    ASSERT_EQ(body.has_value(), c.within) << c.length << " " << c.size;
    if (body) {
      EXPECT_EQ(body->size(), c.size);
    }
  }
  std::size_t handed = 0;
  Response endless;
  endless.set_body(std::make_unique<EndlessBody>(handed));
  EXPECT_FALSE(endless.take_content(5 << 20));
  EXPECT_EQ(handed, (5u << 20) + 1);
  EXPECT_EQ(endless.read(10), "");  // the rest given up
}

}  // namespace
}  // namespace skarn::network
