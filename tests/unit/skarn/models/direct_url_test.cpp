#include "skarn/models/direct_url.h"

#include <gtest/gtest.h>

namespace skarn::models {
namespace {

DirectUrl git(std::string url) {
  return DirectUrl{std::move(url), VcsInfo{"git", "abc", {}, {}, {}}, {}};
}
DirectUrl hg(std::string url) {
  return DirectUrl{std::move(url), VcsInfo{"hg", "abc", {}, {}, {}}, {}};
}
DirectUrl archive(std::string url) {
  return DirectUrl{std::move(url), ArchiveInfo{}, {}};
}

TEST(DirectUrlRedaction, KeepsOnlySafeUserInformation) {
  const std::pair<DirectUrl, std::string_view> cases[] = {
      {archive("https://user:pw@host/p/a.tar.gz"), "https://host/p/a.tar.gz"},
      {archive("https://user@host/p"), "https://host/p"},
      {archive("https://host/p"), "https://host/p"},
      {git("ssh://git@github.com/a/b.git"), "ssh://git@github.com/a/b.git"},
      {git("ssh://git:secret@github.com/a/b.git"), "ssh://github.com/a/b.git"},
      {hg("ssh://git@host/repo"), "ssh://host/repo"},
      {archive("https://${ABC}@host/p"), "https://${ABC}@host/p"},
      {archive("https://${A_B-1}:${XYZ}@host/p"), "https://${A_B-1}:${XYZ}@host/p"},
      {archive("https://${abc}x@host/p"), "https://host/p"},
      {archive("https://${ABC}:@host/p"), "https://host/p"},
      {archive("https://${}@host/p"), "https://host/p"},
      // A password holding "@": everything up to the last "@" is credentials.
      {archive("https://user:p@ss@host/p"), "https://host/p"},
      {git("ssh://git@evil@host/r"), "ssh://host/r"},
      {archive("https://host/p?q=1#frag"), "https://host/p?q=1#frag"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(record.redacted_url(), want) << record.url;
}

TEST(DirectUrlJson, WritesExactBytes) {
  const std::pair<DirectUrl, std::string_view> cases[] = {
      {DirectUrl{"https://u:p@h/pkg-1.0.tar.gz", ArchiveInfo{"sha256=ab12"}, {}},
       R"({"archive_info": {"hash": "sha256=ab12"}, "url": "https://h/pkg-1.0.tar.gz"})"},
      {archive("https://h/a.whl"), R"({"archive_info": {}, "url": "https://h/a.whl"})"},
      {DirectUrl{"file:///src/proj", DirInfo{true}, {}},
       R"({"dir_info": {"editable": true}, "url": "file:///src/proj"})"},
      {DirectUrl{"file:///src/proj", DirInfo{false}, {}},
       R"({"dir_info": {}, "url": "file:///src/proj"})"},
      {DirectUrl{"https://h/r.git", VcsInfo{"git", "0123abc", "v1.0", {}, {}}, "sub/dir"},
       R"({"subdirectory": "sub/dir", "url": "https://h/r.git", "vcs_info": {"commit_id": "0123abc", "requested_revision": "v1.0", "vcs": "git"}})"},
      {DirectUrl{"https://h/r", VcsInfo{"git", "c", "main", "c", "branch"}, {}},
       R"({"url": "https://h/r", "vcs_info": {"commit_id": "c", "requested_revision": "main", "resolved_revision": "c", "resolved_revision_type": "branch", "vcs": "git"}})"},
      {archive("file:///tmp/caf\xc3\xa9/\xf0\x9f\x98\x80.whl"),
       R"({"archive_info": {}, "url": "file:///tmp/caf\u00e9/\ud83d\ude00.whl"})"},
  };
  for (const auto& [record, want] : cases) {
    EXPECT_EQ(record.to_json(), want) << record.url;
    DirectUrl back = DirectUrl::from_json(record.to_json());
    EXPECT_EQ(back.to_json(), want);
    EXPECT_EQ(back.info, record.info);
    EXPECT_EQ(back.subdirectory, record.subdirectory);
    EXPECT_NO_THROW(record.validate());
  }
}

TEST(DirectUrlJson, ReadingRefusesBadRecords) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"url": "x"})", "missing one of archive_info, dir_info, vcs_info"},
      {R"({"url": "x", "dir_info": {}, "archive_info": {}})",
       "more than one of archive_info, dir_info, vcs_info"},
      {R"({"archive_info": {}})", "url must have a value"},
      {R"({"url": "x", "vcs_info": {"commit_id": "c"}})", "vcs must have a value"},
      {R"({"url": "x", "vcs_info": {"vcs": "git"}})", "commit_id must have a value"},
      {R"({"url": "x", "dir_info": {"editable": "yes"}})",
       R"("yes" has unexpected type for editable (expected boolean))"},
      {R"({"url": null, "dir_info": {}})", "null has unexpected type for url (expected string)"},
      {R"({"url": 1, "dir_info": {}})", "1 has unexpected type for url (expected string)"},
      {R"({"url": "x", "dir_info": []})", "[] has unexpected type for dir_info (expected object)"},
      {R"({"url": "x", "subdirectory": false, "dir_info": {}})",
       "false has unexpected type for subdirectory (expected string)"},
      {R"(["url"])", R"(["url"] is not a JSON object)"},
      {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 32 levels"},
      {R"({"url": )" + std::string(40, '[') + std::string(40, ']') + "}",
       "nested deeper than 32 levels"},
  };
  for (const auto& [text, message] : cases) {
    try {
      DirectUrl::from_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const DirectUrlValidationError& e) {
      EXPECT_EQ(std::string_view(e.what()), message) << text;
    }
  }
  EXPECT_THROW(DirectUrl::from_json("{\"url\": "), nlohmann::json::parse_error);
}

TEST(DirectUrlJson, ReadingKeepsStoredUrlAndIgnoresUnknownKeys) {
  DirectUrl record = DirectUrl::from_json(
      R"({"url": "https://u:p@h/x", "dir_info": {"editable": true, "extra": 1}, "other": 2})");
  EXPECT_EQ(record.url, "https://u:p@h/x");
  EXPECT_TRUE(record.is_local_editable());
  EXPECT_FALSE(archive("https://h").is_local_editable());
  EXPECT_FALSE(DirectUrl::from_json(R"({"url": "x", "dir_info": {}})").is_local_editable());
}

}  // namespace
}  // namespace skarn::models

namespace skarn::models {
namespace {

// A backend that splits "vcs+url@rev" and reports a fixed commit.
class FakeGit : public VcsBackendForRecord {
 public:
  std::string name() const override { return "git"; }
  std::pair<std::string, std::optional<std::string>> get_url_rev(
      const std::string& url) const override {
    std::string rest = url.substr(url.find('+') + 1);
    std::size_t at = rest.rfind('@');
    if (at == std::string::npos || at < rest.find("://") + 3) return {rest, std::nullopt};
    return {rest.substr(0, at), rest.substr(at + 1)};
  }
  std::string get_revision(const std::string& location) const override {
    revision_asked_for = location;
    return "c0ffee";
  }
  mutable std::string revision_asked_for;
};

TEST(DirectUrlBuilders, FromLinks) {
  FakeGit git;
  VcsBackendLookup lookup = [&](std::string_view scheme) -> const VcsBackendForRecord* {
    return scheme.starts_with("git+") ? &git : nullptr;
  };
  const std::tuple<const char*, bool, std::string_view> cases[] = {
      {"git+https://h/r.git@v1.0#egg=p&subdirectory=sub", false,
       R"({"subdirectory": "sub", "url": "https://h/r.git", "vcs_info": {"commit_id": "c0ffee", "requested_revision": "v1.0", "vcs": "git"}})"},
      {"git+https://h/r.git@0123abcd", true,
       R"({"url": "https://h/r.git", "vcs_info": {"commit_id": "0123abcd", "requested_revision": "0123abcd", "vcs": "git"}})"},
      {"git+https://h/r.git", false,
       R"({"url": "https://h/r.git", "vcs_info": {"commit_id": "c0ffee", "vcs": "git"}})"},
      {"https://u:p@h/pkg-1.0.tar.gz#sha256=ab12", false,
       R"({"archive_info": {"hash": "sha256=ab12"}, "url": "https://h/pkg-1.0.tar.gz"})"},
      {"https://h/pkg-1.0-py3-none-any.whl", false,
       R"({"archive_info": {}, "url": "https://h/pkg-1.0-py3-none-any.whl"})"},
      {"file:///tmp#subdirectory=x", false,
       R"({"dir_info": {}, "subdirectory": "x", "url": "file:///tmp"})"},
  };
  for (const auto& [url, cached, want] : cases) {
    DirectUrl record = direct_url_from_link(Link(url), "/src/checkout", cached, lookup);
    EXPECT_EQ(record.to_json(), want) << url;
  }
  EXPECT_EQ(git.revision_asked_for, "/src/checkout");
  EXPECT_THROW(direct_url_from_link(Link("hg+https://h/r"), "/src", false, lookup), ValueError);
}

TEST(DirectUrlBuilders, Editable) {
  EXPECT_EQ(direct_url_for_editable("/src/proj").to_json(),
            R"({"dir_info": {"editable": true}, "url": "file:///src/proj"})");
  EXPECT_EQ(direct_url_for_editable("/src/a b/../proj").url, "file:///src/proj");
  EXPECT_TRUE(direct_url_for_editable("/x").is_local_editable());
}

}  // namespace
}  // namespace skarn::models

namespace skarn::models {
namespace {

TEST(DirectUrlBuilders, BackToARequirementText) {
  const std::pair<DirectUrl, std::string_view> cases[] = {
      {DirectUrl{"https://h/r.git", VcsInfo{"git", "c0ffee", "v1", {}, {}}, "sub"},
       "pkg @ git+https://h/r.git@c0ffee#subdirectory=sub"},
      {DirectUrl{"https://h/a.tar.gz", ArchiveInfo{"sha256=ab"}, "s"},
       "pkg @ https://h/a.tar.gz#sha256=ab&subdirectory=s"},
      {DirectUrl{"https://h/a.tar.gz", ArchiveInfo{}, {}}, "pkg @ https://h/a.tar.gz"},
      {DirectUrl{"file:///src/p", DirInfo{true}, {}}, "pkg @ file:///src/p"},
  };
  for (const auto& [record, want] : cases)
    EXPECT_EQ(direct_url_as_pep440_direct_reference(record, "pkg"), want);
}

}  // namespace
}  // namespace skarn::models
