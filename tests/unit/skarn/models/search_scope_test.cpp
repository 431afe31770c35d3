#include "skarn/models/search_scope.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/models/index.h"

namespace skarn::models {
namespace {

using List = std::vector<std::string>;

TEST(PackageIndex, DerivedUrls) {
  EXPECT_EQ(Zanth().url, "https://zanth.invalid/");
  EXPECT_EQ(Zanth().netloc, "zanth.invalid");
  EXPECT_EQ(Zanth().simple_url, "https://zanth.invalid/simple");
  EXPECT_EQ(Zanth().zanth_url, "https://zanth.invalid/zanth");
  EXPECT_EQ(Zanth().file_storage_domain, "files.zanth.invalid");
  EXPECT_EQ(TestZanth().simple_url, "https://test.zanth.invalid/simple");
  EXPECT_EQ(TestZanth().file_storage_domain, "test-files.zanth.invalid");
}

TEST(SearchScope, FormattedLocations) {
  const std::tuple<List, List, std::string_view> cases[] = {
      {{}, {Zanth().simple_url}, ""},
      {{}, {}, ""},
      {{},
       {Zanth().simple_url, "https://extra/simple"},
       "Looking in indexes: https://zanth.invalid/simple, https://extra/simple"},
      {{}, {"https://user:secret@idx/simple"}, "Looking in indexes: https://user:****@idx/simple"},
      {{"/srv/wheels", "https://tok@h/links"},
       {Zanth().simple_url},
       "Looking in links: /srv/wheels, https://****@h/links"},
      {{"/srv/wheels"},
       {"https://a/simple"},
       "Looking in indexes: https://a/simple\nLooking in links: /srv/wheels"},
      // Shown as it is; a warning says that it lacks a scheme.
      {{}, {"idx.example/simple"}, "Looking in indexes: idx.example/simple"},
  };
  for (const auto& [find_links, index_urls, want] : cases)
    EXPECT_EQ((SearchScope{find_links, index_urls}.get_formatted_locations()), want);
}

TEST(SearchScope, ProjectPageUrls) {
  SearchScope scope{{}, {"https://a/simple", "https://b/simple/", "https://c/x y"}};
  EXPECT_EQ(
      scope.get_index_urls_locations("Foo_Bar"),
      (List{"https://a/simple/foo-bar/", "https://b/simple/foo-bar/", "https://c/x y/foo-bar/"}));
  EXPECT_EQ(scope.get_index_urls_locations("a+b"),
            (List{"https://a/simple/a%2Bb/", "https://b/simple/a%2Bb/", "https://c/x y/a%2Bb/"}));
}

TEST(SearchScope, CreateExpandsHomeOnlyWhenItExists) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("search-scope-home-" + std::to_string(getpid()));
  fs::create_directories(home / "wheels");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  SearchScope scope =
      SearchScope::create({"~/wheels", "~/missing", "rel/~x", "https://h/l"}, {"https://i/simple"});
  if (old_home) setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
  EXPECT_EQ(scope.find_links, (List{fs::weakly_canonical(home / "wheels").string(), "~/missing",
                                    "rel/~x", "https://h/l"}));
  EXPECT_EQ(scope.index_urls, List{"https://i/simple"});
}

}  // namespace
}  // namespace skarn::models
