#include "skarn/utils/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "standards/errors.h"

namespace skarn {
namespace {

// Returns three independent texts, so a case can show which one a hash error prints: the display
// text, the link or the specifier.
class FakeReq final : public RequirementDescription {
 public:
  FakeReq(std::string text, std::optional<std::string> link, std::optional<std::string> req)
      : text_(std::move(text)), link_(std::move(link)), req_(std::move(req)) {}
  std::string str() const override { return text_; }
  std::optional<std::string> original_link_text() const override { return link_; }
  std::optional<std::string> req_text() const override { return req_; }

 private:
  std::string text_;
  std::optional<std::string> link_, req_;
};

RequirementRef req(std::string text, std::optional<std::string> link = std::nullopt,
                   std::optional<std::string> spec = std::nullopt) {
  return std::make_shared<FakeReq>(std::move(text), std::move(link), std::move(spec));
}

// Takes and returns the concrete type by value, so str() and a later append see a HashMissing or
// HashMismatch rather than a base. The requirement is a field set after construction, because the
// constructors used here do not take one.
template <class E>
E with_req(E e, RequirementRef r) {
  e.req = std::move(r);
  return e;
}

HashMismatch mismatch_for(std::string name) {
  return with_req(HashMismatch({{"sha256", {"aaa", "bbb"}}}, {{"sha256", "ccc"}}),
                  req(std::move(name)));
}

}  // namespace

TEST(ErrorTexts, EachKindShowsItsTemplate) {
  const std::string mismatch_head = HashMismatch::kHead;
  const std::pair<std::function<std::string()>, std::string> cases[] = {
      {[] { return SkarnError("boom").str(); }, "boom"},
      {[] { return CommandError().str(); }, ""},
      {[] { return InstallationError("x").str(); }, "x"},
      {[] { return UserInstallationInvalid().str(); }, "User base directory is not specified"},
      {[] {
         return InvalidSchemeCombination({"--user", "--prefix"}).str();
       },
       "Cannot set --user and --prefix together"},
      {[] {
         // The last name is joined with "and", the ones before it with commas.
         return InvalidSchemeCombination({"a", "b", "c"}).str();
       },
       "Cannot set a, b and c together"},
      {[] { return BestVersionAlreadyInstalled().str(); }, ""},
      {[] { return NoneMetadataError(describe_text("foo 1.0"), "METADATA").str(); },
       "None METADATA metadata found for distribution: foo 1.0"},
      {[] {
         // Values are quoted as Python's repr does it: single quotes for 1.0, but double quotes
         // for it's 2, because that value contains a single quote.
         return MetadataInconsistent(req("foo @ https://x/foo-1.0.tar.gz"), "version", "1.0",
                                     "it's 2")
             .str();
       },
       "Requested foo @ https://x/foo-1.0.tar.gz has inconsistent version: filename has '1.0', "
       "but metadata has \"it's 2\""},
      {[] { return InstallationSubprocessError(3, "python setup.py egg_info").str(); },
       "Command errored out with exit status 3: python setup.py egg_info Check the logs for full "
       "command output."},
      {[] {
         return ConfigurationFileCouldNotBeLoaded("contains invalid UTF-8 characters",
                                                  "/etc/skarn.conf")
             .str();
       },
       "Configuration file contains invalid UTF-8 characters in /etc/skarn.conf."},
      {[] {
         // Without a file name the reader's error follows on its own line; with one, as in the
         // case above, the sentence ends in the file name and a full stop.
         return ConfigurationFileCouldNotBeLoaded("could not be loaded", std::nullopt,
                                                  "Source contains parsing errors")
             .str();
       },
       "Configuration file could not be loaded.\nSource contains parsing errors\n"},
      {[] { return ConfigurationFileCouldNotBeLoaded::from_reader_error("E").str(); },
       "Configuration file could not be loaded.\nE\n"},
      {[] { return HashUnpinned().str(); },
       std::string(HashUnpinned::kHead) + "\n    unknown package"},
      {[] { return with_req(VcsHashUnsupported(), req("git+https://h/r#egg=r")).str(); },
       std::string(VcsHashUnsupported::kHead) + "\n    git+https://h/r#egg=r"},
      {[] {
         // The specifier is printed instead of the display text, so the part telling where the
         // requirement came from drops out. In the next case a link wins over the specifier.
         return with_req(HashMissing("abc"),
                         req("foo==1.0 (from -r r.txt (line 1))", std::nullopt, "foo==1.0"))
             .str();
       },
       std::string(HashMissing::kHead) + "\n    foo==1.0 --hash=sha256:abc"},
      {[] {
         return with_req(HashMissing("abc"), req("foo", "https://h/foo-1.0.tar.gz", "foo")).str();
       },
       std::string(HashMissing::kHead) + "\n    https://h/foo-1.0.tar.gz --hash=sha256:abc"},
      {[] {
         // With neither link nor specifier the name falls back to "unknown package", even though
         // the display text ./local is there.
         return with_req(HashMissing("abc"), req("./local", std::nullopt, std::nullopt)).str();
       },
       std::string(HashMissing::kHead) + "\n    unknown package --hash=sha256:abc"},
      {[] { return HashMissing("abc").str(); },
       std::string(HashMissing::kHead) + "\n    unknown package --hash=sha256:abc"},
      {[] { return mismatch_for("foo==1.0").str(); }, mismatch_head +
                                                          "\n    foo==1.0:\n"
                                                          "        Expected sha256 aaa\n"
                                                          "        Expected     or bbb\n"
                                                          "             Got        ccc\n"},
      {[] {
         // The computed digests come in the opposite order. The output follows the allowed list
         // and finds each digest by its algorithm, so sha256 stays paired with a2.
         return with_req(HashMismatch({{"sha256", {"a1"}}, {"sha512", {"b1"}}},
                                      {{"sha512", "b2"}, {"sha256", "a2"}}),
                         req("bar"))
             .str();
       },
       mismatch_head + "\n    bar:\n"
                       "        Expected sha256 a1\n"
                       "             Got        a2\n\n"
                       "        Expected sha512 b1\n"
                       "             Got        b2\n"},
      {[] { return UnicodeDecodeError("utf-8", "a\xff", 1, 2, "invalid start byte").str(); },
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {[] { return OSError(2, "/no/such").str(); },
       "[Errno 2] No such file or directory: '/no/such'"},
  };
  for (const auto& [make, want] : cases) EXPECT_EQ(make(), want);
}

TEST(ErrorTexts, WhatMirrorsStr) {
  InvalidSchemeCombination e({"--user", "--target"});
  EXPECT_STREQ(e.what(), "Cannot set --user and --target together");
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), e.str().c_str());
}

// Kinds are printed in an order of their own: appended as A, B, C, D, the entries come out as C,
// B, A, D. Inside one kind the append order holds, so A stays before D under a single heading. The
// blank line between those two arises because a mismatch body already ends in a newline before the
// joining one.
TEST(HashErrors, GroupsRunsByOrderKeepingAppendOrder) {
  HashErrors errors;
  EXPECT_FALSE(errors);
  EXPECT_EQ(errors.str(), "");

  errors.append(mismatch_for("A"));
  errors.append(with_req(HashUnpinned(), req("B")));
  errors.append(with_req(HashMissing("ddd"), req("C", std::nullopt, "C")));
  errors.append(mismatch_for("D"));
  ASSERT_TRUE(errors);

  const std::string want = std::string(HashMissing::kHead) + "\n    C --hash=sha256:ddd\n" +
                           HashUnpinned::kHead + "\n    B\n" + HashMismatch::kHead +
                           "\n    A:\n        Expected sha256 aaa\n        Expected     or bbb\n"
                           "             Got        ccc\n\n"
                           "    D:\n        Expected sha256 aaa\n        Expected     or bbb\n"
                           "             Got        ccc\n";
  EXPECT_EQ(errors.str(), want);
}

TEST(HashErrors, AppendedErrorKeepsItsKindAndRequirement) {
  HashErrors errors;
  try {
    throw HashMissing("123");
  } catch (HashError& e) {
    e.req = req("x==1", std::nullopt, "x==1");
    // Here e is known just as a HashError, and the thrown object is gone once the handler ends.
    // The list therefore has to hold an entry of the real kind; slicing to the base would lose the
    // type name and body checked below.
    errors.append(e);
  }
  ASSERT_EQ(errors.errors.size(), 1u);
  EXPECT_EQ(errors.errors[0]->type_name(), std::string("HashMissing"));
  EXPECT_EQ(errors.errors[0]->body(), "    x==1 --hash=sha256:123");
}

TEST(ErrorTree, KindsSitUnderTheirBases) {
  // The auto parameter keeps the concrete type. A throw expression uses the static type of its
  // operand, so a parameter of a base type would be sliced and the wrong class tested.
  auto caught_as_installation = [](auto e) {
    try {
      throw e;
    } catch (const InstallationError&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  EXPECT_TRUE(caught_as_installation(DistributionNotFound("x")));
  EXPECT_TRUE(caught_as_installation(HashMissing("x")));
  EXPECT_TRUE(caught_as_installation(HashErrors()));
  EXPECT_TRUE(caught_as_installation(UserInstallationInvalid()));
  EXPECT_FALSE(caught_as_installation(CommandError("x")));
  EXPECT_FALSE(caught_as_installation(NetworkConnectionError("x")));
  EXPECT_FALSE(caught_as_installation(ValueError("x")));

  // A false result also proves that the error is a GeneralError, since an unrelated type would
  // match neither handler and escape into the test.
  auto is_skarn = [](auto e) {
    try {
      throw e;
    } catch (const SkarnError&) {
      return true;
    } catch (const GeneralError&) {
      return false;
    }
  };
  EXPECT_TRUE(is_skarn(ConfigurationFileCouldNotBeLoaded("r", "f")));
  EXPECT_FALSE(is_skarn(UnicodeDecodeError("utf-8", "\xff", 0, 1, "r")));
  EXPECT_FALSE(is_skarn(NoInputError("q")));
  EXPECT_FALSE(is_skarn(BrokenStdoutLoggingError()));

  // Both types stay outside std::exception, so a broad catch of that type lets an interrupt or an
  // exit pass through.
  static_assert(!std::is_base_of_v<std::exception, KeyboardInterrupt>);
  static_assert(!std::is_base_of_v<std::exception, SystemExit>);
}

namespace {
struct FakeRequest final : HttpRequestHandle {};
struct FakeResponse final : HttpResponseHandle {
  std::shared_ptr<const HttpRequestHandle> req = std::make_shared<FakeRequest>();
  std::shared_ptr<const HttpRequestHandle> request() const override { return req; }
};
}  // namespace

TEST(NetworkConnectionError, TakesTheRequestFromTheResponse) {
  auto response = std::make_shared<FakeResponse>();
  NetworkConnectionError e("404 Client Error: Not Found for url: https://x/", response);
  EXPECT_EQ(e.request, response->req);
  EXPECT_EQ(e.str(), "404 Client Error: Not Found for url: https://x/");

  auto own = std::make_shared<FakeRequest>();
  // An explicit request wins over the one held by the response; with neither, the field is null.
  EXPECT_EQ(NetworkConnectionError("m", response, own).request, own);
  EXPECT_EQ(NetworkConnectionError("m").request, nullptr);
}

// note_interrupt leaves a pending flag, and check_interrupt throws when it finds the flag and
// clears it, so one interrupt gives one throw. The last check also shows that nothing stays
// pending for later tests.
TEST(Interrupts, PendingFlagRaisesOnceAtTheNextSafePoint) {
  EXPECT_NO_THROW(check_interrupt());
  note_interrupt();
  EXPECT_TRUE(interrupt_pending());
  EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
  EXPECT_NO_THROW(check_interrupt());
}

// An error type of a template library, as the resolution engine's are.
template <typename T>
struct Wrapped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(DescribeException, NamesTheKind) {
  auto describe = [](auto e) { return describe_exception(std::make_exception_ptr(e)); };
  EXPECT_EQ(describe(DistributionNotFound("no foo")), "DistributionNotFound: no foo");
  EXPECT_EQ(describe(BestVersionAlreadyInstalled()), "BestVersionAlreadyInstalled");
  EXPECT_EQ(describe(std::runtime_error("r")), "std::runtime_error: r");
  // Errors of our libraries outside the SkarnError tree go by their class
  // name too, never by the C++ spelling of their namespace or template.
  EXPECT_EQ(describe(standards::InvalidMarker("Too many nested parentheses")),
            "InvalidMarker: Too many nested parentheses");
  EXPECT_EQ(describe(Wrapped<standards::InvalidTag>("w")), "Wrapped: w");
  EXPECT_EQ(describe(KeyboardInterrupt{}), "KeyboardInterrupt");
  EXPECT_EQ(describe(SystemExit{3}), "SystemExit: 3");
}

TEST(DescribeException, CausesComeFirst) {
  InstallationError inner("inner");
  // Causes are attached from the inside out because make_exception_ptr copies its argument: a
  // cause set on inner after that copy was made would be missing from outer's chain.
  inner.set_cause(std::make_exception_ptr(std::runtime_error("root")));
  DistributionNotFound outer("outer");
  outer.set_cause(std::make_exception_ptr(inner));
  const std::string joint =
      "\n\nThe above exception was the direct cause of the following exception:\n\n";
  EXPECT_EQ(describe_exception_chain(std::make_exception_ptr(outer)),
            "std::runtime_error: root" + joint + "InstallationError: inner" + joint +
                "DistributionNotFound: outer");
  // The single form leaves the causes out.
  EXPECT_EQ(describe_exception(std::make_exception_ptr(outer)), "DistributionNotFound: outer");
}

}  // namespace skarn
