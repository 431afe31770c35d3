#include "skarn/utils/wheel.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "skarn/metadata/metadata.h"
#include "skarn/utils/dict_metadata.h"
#include "standards/names.h"
#include "support/corpus.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;

const char* const WHEEL_1_0 = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n";

class WheelFiles : public ::testing::Test {
 protected:
  // A wheel made of `members`, opened.
  ZipArchive make(const test::ZipMembers& members) {
    std::string path = (tmp.path() / ("w" + std::to_string(count++) + ".whl")).string();
    test::write_zip(path, members);
    return ZipArchive::open_file(path);
  }
  std::string error_of(const test::ZipMembers& members, std::string_view name = "foo") {
    ZipArchive zip = make(members);
    try {
      parse_wheel(zip, name);
    } catch (const UnsupportedWheel& e) {
      return e.str();
    }
    return "";
  }
  test::ScratchFolder tmp;
  int count = 0;
};

TEST_F(WheelFiles, FindsTheOneDistInfoFolder) {
  const struct {
    test::ZipMembers members;
    std::string want;
  } cases[] = {
      {{{"foo-1.0.dist-info/WHEEL", WHEEL_1_0}, {"foo/__init__.py", ""}}, "foo-1.0.dist-info"},
      // A plain text prefix: foo accepts foobar's folder.
      {{{"foobar-1.0.dist-info/WHEEL", WHEEL_1_0}}, "foobar-1.0.dist-info"},
      {{{"Foo_Bar-1.0.dist-info/WHEEL", WHEEL_1_0}}, "Foo_Bar-1.0.dist-info"},
  };
  for (const auto& c : cases) {
    ZipArchive zip = make(c.members);
    EXPECT_EQ(wheel_dist_info_dir(zip, c.want.starts_with("Foo_") ? "foo.bar" : "foo"), c.want);
  }
}

TEST_F(WheelFiles, RefusalsCarryTheirMessages) {
  const struct {
    test::ZipMembers members;
    std::string want;
  } cases[] = {
      {{{"foo/__init__.py", ""}}, "foo has an invalid wheel, .dist-info directory not found"},
      {{{"foo-1.0.dist-info/WHEEL", WHEEL_1_0}, {"bar-1.0.dist-info/WHEEL", WHEEL_1_0}},
       "foo has an invalid wheel, multiple .dist-info directories found: foo-1.0.dist-info, "
       "bar-1.0.dist-info"},
      // A top-level file whose name ends in ".dist-info" counts as a folder.
      {{{"foo-1.0.dist-info/WHEEL", WHEEL_1_0}, {"x.dist-info", ""}},
       "foo has an invalid wheel, multiple .dist-info directories found: foo-1.0.dist-info, "
       "x.dist-info"},
      {{{"bar-1.0.dist-info/WHEEL", WHEEL_1_0}},
       "foo has an invalid wheel, .dist-info directory 'bar-1.0.dist-info' does not start with "
       "'foo'"},
      {{{"foo-1.0.dist-info/METADATA", "Name: foo\n"}},
       "foo has an invalid wheel, could not read 'foo-1.0.dist-info/WHEEL' file: "
       "KeyError(\"There is no item named 'foo-1.0.dist-info/WHEEL' in the archive\")"},
      {{{"foo-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\xff\n"}},
       "foo has an invalid wheel, error decoding 'foo-1.0.dist-info/WHEEL': "
       "UnicodeDecodeError('utf-8', b'Wheel-Version: 1.0\\xff\\n', 18, 19, 'invalid start "
       "byte')"},
      {{{"foo-1.0.dist-info/WHEEL", "Generator: x\n"}},
       "foo has an invalid wheel, WHEEL is missing Wheel-Version"},
      // The header block only: a Wheel-Version after a blank line does not count.
      {{{"foo-1.0.dist-info/WHEEL", "Generator: x\n\nWheel-Version: 1.0\n"}},
       "foo has an invalid wheel, WHEEL is missing Wheel-Version"},
      {{{"foo-1.0.dist-info/WHEEL", "Wheel-Version: 1.x\n"}},
       "foo has an invalid wheel, invalid Wheel-Version: '1.x'"},
      // Not wrapped: the wheel is fine, this installer is too old for it.
      {{{"foo-1.0.dist-info/WHEEL", "Wheel-Version: 2.0\n"}},
       "foo's Wheel-Version (2.0) is not compatible with this version of skarn"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.members), c.want);
}

TEST_F(WheelFiles, NewerMinorVersionsWarn) {
  const struct {
    const char* version;
    const char* warning;  // empty: none
  } cases[] = {{"1.0", ""}, {"1.1", "1.1"}, {"1.0.0", "1.0.0"},
               {"1", ""},   {"0.9", ""},    {" 1.9 ", "1.9"}};
  for (const auto& c : cases) {
    test::LogCapture log("skarn.utils.wheel");
    ZipArchive zip =
        make({{"foo-1.0.dist-info/WHEEL", std::string("Wheel-Version: ") + c.version}});
    auto [info_dir, headers] = parse_wheel(zip, "foo");
    EXPECT_EQ(info_dir, "foo-1.0.dist-info");
    EXPECT_EQ(headers.get("Root-Is-Purelib"), std::nullopt);
    const bool warns = *c.warning != '\0';
    ASSERT_EQ(log.records().size(), warns ? 1u : 0u) << c.version;
    if (warns) {
      EXPECT_EQ(log.records()[0].msg,
                "Installing from a newer Wheel-Version (" + std::string(c.warning) + ")");
    }
  }
}

TEST_F(WheelFiles, DistributionHoldsEveryMetadataFile) {
  std::string path = (tmp.path() / "foo-1.0-py3-none-any.whl").string();
  test::write_zip(path, {{"foo/__init__.py", "x = 1\n"},
                         {"foo-1.0.dist-info/", ""},
                         {"foo-1.0.dist-info/WHEEL", WHEEL_1_0},
                         {"foo-1.0.dist-info/METADATA", "Name: Foo\nVersion: 1.0\n"},
                         {"foo-1.0.dist-info/licenses/LICENSE", "MIT"},
                         {"foo-1.0.dist-info/top_level.txt", "bad \xff byte\n"}});
  ZipArchive zip = ZipArchive::open_file(path);
  auto dist = distribution_for_wheel(zip, "foo", path);
  zip.close();
  EXPECT_EQ(dist->location(), path);
  EXPECT_EQ(dist->version(), "1.0");
  EXPECT_TRUE(dist->has_metadata("licenses/LICENSE"));
  EXPECT_TRUE(dist->has_metadata(""));
  EXPECT_FALSE(dist->has_metadata("foo/__init__.py"));
  EXPECT_EQ(dist->get_metadata("licenses/LICENSE"), "MIT");
  // A file that is not UTF-8 fails only when it is read.
  try {
    (void)dist->get_metadata("top_level.txt");
    ADD_FAILURE() << "no error";
  } catch (const UnsupportedWheel& e) {
    EXPECT_EQ(e.str(), "Error decoding metadata for " + path +
                           ": 'utf-8' codec can't decode byte 0xff in position 4: invalid start "
                           "byte in top_level.txt file");
  }
}

TEST(DictMetadata, LinesAndLookups) {
  DictMetadata md(
      {{"entry_points.txt", "  # comment\n\n[console_scripts]\n  a = b:c  \n"}, {"bad", "\xc3("}});
  EXPECT_EQ(md.get_metadata_lines("entry_points.txt"),
            (std::vector<std::string>{"[console_scripts]", "a = b:c"}));
  EXPECT_FALSE(md.metadata_isdir("entry_points.txt"));
  EXPECT_TRUE(md.metadata_listdir("").empty());
  EXPECT_THROW((void)md.get_metadata("missing"), LookupError);
  try {
    (void)md.get_metadata("bad");
    ADD_FAILURE() << "no error";
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.str(),
              "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte in "
              "bad file");
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every wheel of the corpus reads through both wheel sources alike.
TEST(CorpusWheels, ParseAndDescribe) {
  SKARN_NEED_CORPUS(corpus);
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(corpus / "files")) {
    std::string file = entry.path().filename().string();
    if (!file.ends_with(".whl")) continue;
    ++seen;
    std::string project = file.substr(0, file.find('-'));
    std::string version = file.substr(project.size() + 1);
    version = version.substr(0, version.find('-'));
    ZipArchive zip = ZipArchive::open_file(entry.path().string());
    auto [info_dir, headers] = parse_wheel(zip, project);
    EXPECT_TRUE(info_dir.ends_with(".dist-info")) << file;
    EXPECT_TRUE(headers.get("Root-Is-Purelib").has_value()) << file;

    metadata::FilesystemWheel on_disk(entry.path().string());
    metadata::MemoryWheel in_memory("memory:" + file,
                                    std::make_shared<BytesStream>(slurp(entry.path())));
    for (const metadata::Wheel* wheel : {static_cast<const metadata::Wheel*>(&on_disk),
                                         static_cast<const metadata::Wheel*>(&in_memory)}) {
      auto dist = metadata::get_wheel_distribution(*wheel, standards::canonicalize_name(project));
      EXPECT_EQ(dist->canonical_name(), standards::canonicalize_name(project)) << file;
      EXPECT_EQ(dist->version().str(), version) << file;
      EXPECT_EQ(dist->location(), wheel->location());
      EXPECT_EQ(dist->info_directory(), std::nullopt);
      EXPECT_NO_THROW((void)dist->iter_dependencies(dist->iter_provided_extras())) << file;
    }
  }
  EXPECT_GE(seen, 17);
}

TEST(CorpusWheels, RequestsDependenciesPerExtra) {
  SKARN_NEED_CORPUS(corpus);
  metadata::FilesystemWheel wheel((corpus / "files/requests-2.28.1-py3-none-any.whl").string());
  auto dist = metadata::get_wheel_distribution(wheel, "requests");
  EXPECT_EQ(dist->raw_name(), "requests");
  EXPECT_EQ(dist->requires_python().str(), "<4,>=3.7");
  EXPECT_EQ(dist->iter_provided_extras(),
            (std::vector<std::string>{"security", "socks", "use_chardet_on_py3"}));
  auto texts = [](const std::vector<standards::Requirement>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.str());
    return out;
  };
  const std::vector<std::string> base = {"certifi", "charset-normalizer", "idna",
                                         "urllib3>=1.21.1"};
  EXPECT_EQ(texts(dist->iter_dependencies()), base);
  auto with_socks = base;
  with_socks.push_back("PySocks!=1.5.7,>=1.5.6; extra == \"socks\"");
  EXPECT_EQ(texts(dist->iter_dependencies({"socks"})), with_socks);
  // Not declared in this spelling: dropped without a word.
  EXPECT_EQ(texts(dist->iter_dependencies({"Socks"})), base);

  metadata::FilesystemWheel flask((corpus / "files/flask-2.2.2-py3-none-any.whl").string());
  auto eps = metadata::get_wheel_distribution(flask, "flask")->iter_entry_points();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0]->name(), "flask");
  EXPECT_EQ(eps[0]->value(), "flask.cli:main");
  EXPECT_EQ(eps[0]->group(), "console_scripts");
}

// A stream that counts the bytes it hands out.
class CountingStream : public BytesStream {
 public:
  using BytesStream::BytesStream;
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) override {
    std::size_t got = BytesStream::read_at(offset, out, n);
    *total += got;
    return got;
  }
  std::shared_ptr<std::size_t> total = std::make_shared<std::size_t>(0);
};

TEST(MemoryWheel, ReadsOnlyTheDirectoryAndTheMetadataMembers) {
  test::ScratchFolder tmp;
  // A large member that does not compress: reading it would show.
  std::string big(2 << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string path = (tmp.path() / "foo-1.0-py3-none-any.whl").string();
  test::write_zip(path, {{"foo/big.bin", big},
                         {"foo-1.0.dist-info/WHEEL", WHEEL_1_0},
                         {"foo-1.0.dist-info/METADATA", "Name: foo\nVersion: 1.0\n"}});
  auto stream = std::make_shared<CountingStream>(slurp(path));
  auto total = stream->total;
  std::shared_ptr<metadata::BaseDistribution> dist;
  {
    metadata::MemoryWheel wheel("https://example.com/foo.whl", std::move(stream));
    dist = metadata::get_wheel_distribution(wheel, "foo");
  }
  // The end-of-archive search reads at most the last 64 KiB; the rest is the
  // directory and the two metadata members.
  EXPECT_LT(*total, 128u * 1024) << "bytes read";
  // Everything needed later is in memory; the stream is gone.
  EXPECT_EQ(dist->version().str(), "1.0");
  EXPECT_EQ(dist->location(), "https://example.com/foo.whl");
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A one-member archive written byte by byte, so that its directory can claim
// an uncompressed size the data does not have. The member is deflated as one
// stored block; `zip64` puts the claimed size in a ZIP64 extra field.
std::string zip_claiming(std::string_view name, std::string_view data, std::uint64_t claimed,
                         bool zip64) {
  std::string deflated = "\x01";
  put_le(deflated, data.size(), 2);
  put_le(deflated, ~data.size() & 0xffff, 2);
  deflated += data;
  std::string extra;
  if (zip64) {
    put_le(extra, 0x0001, 2);
    put_le(extra, 16, 2);
    put_le(extra, claimed, 8);
    put_le(extra, deflated.size(), 8);
  }
  const std::uint64_t size32 = zip64 ? 0xffffffffu : claimed;
  const std::uint64_t csize32 = zip64 ? 0xffffffffu : deflated.size();
  auto common = [&](std::string& out) {
    put_le(out, zip64 ? 45 : 20, 2);  // version needed
    put_le(out, 0, 2);                // flags
    put_le(out, 8, 2);                // deflate
    put_le(out, 0, 2);                // time
    put_le(out, 0x21, 2);             // date
    put_le(out, crc32_of(data), 4);
    put_le(out, csize32, 4);
    put_le(out, size32, 4);
    put_le(out, name.size(), 2);
    put_le(out, extra.size(), 2);
  };
  std::string zip;
  put_le(zip, 0x04034b50, 4);
  common(zip);
  zip += name;
  zip += extra;
  zip += deflated;
  const std::size_t directory_at = zip.size();
  put_le(zip, 0x02014b50, 4);
  put_le(zip, 0x031e, 2);  // made by: Unix
  common(zip);
  put_le(zip, 0, 2);  // comment
  put_le(zip, 0, 2);  // disk
  put_le(zip, 0, 2);  // internal attributes
  put_le(zip, 0, 4);  // external attributes
  put_le(zip, 0, 4);  // local header offset
  zip += name;
  zip += extra;
  const std::size_t directory_size = zip.size() - directory_at;
  put_le(zip, 0x06054b50, 4);
  put_le(zip, 0, 4);
  put_le(zip, 1, 2);
  put_le(zip, 1, 2);
  put_le(zip, directory_size, 4);
  put_le(zip, directory_at, 4);
  put_le(zip, 0, 2);
  return zip;
}

// The sizes an archive declares are never trusted: a member that claims more
// than a metadata file may have is refused before anything is held for it.
TEST_F(WheelFiles, OversizedMetadataMembersAreInvalidWheels) {
  const std::string refused =
      "foo has an invalid wheel, could not read 'foo-1.0.dist-info/WHEEL' file: "
      "BadZipFile('member larger than 67108864 bytes')";
  const struct {
    const char* label;
    std::uint64_t claimed;
    bool zip64;
  } cases[] = {
      {"ZIP64 claim of 2^62 bytes", std::uint64_t{1} << 62, true},
      {"claim of 4 GB", 0xfffffffeu, false},
      {"claim just above the bound", MAX_METADATA_FILE_SIZE + 1, false},
  };
  for (const auto& c : cases) {
    const std::string path = (tmp.path() / "claims.whl").string();
    test::write_file(path, zip_claiming("foo-1.0.dist-info/WHEEL", WHEEL_1_0, c.claimed, c.zip64));
    ZipArchive zip = ZipArchive::open_file(path);
    try {
      parse_wheel(zip, "foo");
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const UnsupportedWheel& e) {
      EXPECT_EQ(e.str(), refused) << c.label;
    }
  }
  // Members under the bound each, but not together: refused as well.
  {
    const std::string half((MAX_METADATA_FILE_SIZE / 2) + 1, '\n');
    ZipArchive halves = make({{"foo-1.0.dist-info/WHEEL", WHEEL_1_0},
                              {"foo-1.0.dist-info/RECORD", half},
                              {"foo-1.0.dist-info/METADATA", half}});
    try {
      (void)distribution_for_wheel(halves, "foo", "foo.whl");
      ADD_FAILURE() << "accepted";
    } catch (const UnsupportedWheel& e) {
      EXPECT_EQ(e.str(),
                "foo has an invalid wheel, the files of 'foo-1.0.dist-info' are larger than "
                "67108864 bytes together");
    }
  }
  // A compression bomb among the metadata files: refused, never held whole.
  const std::string bomb((MAX_METADATA_FILE_SIZE) + 1, '\n');
  ZipArchive zip =
      make({{"foo-1.0.dist-info/WHEEL", WHEEL_1_0}, {"foo-1.0.dist-info/RECORD", bomb}});
  EXPECT_THROW((void)distribution_for_wheel(zip, "foo", "foo.whl"), UnsupportedWheel);
  try {
    (void)zip.read("foo-1.0.dist-info/RECORD", 100000);
    ADD_FAILURE() << "read past the bound";
  } catch (const ZipError& e) {
    EXPECT_EQ(e.repr(), "BadZipFile('member larger than 100000 bytes')");
  }
  EXPECT_EQ(zip.read("foo-1.0.dist-info/WHEEL", 100000), WHEEL_1_0);
}

// Stored members written byte by byte; the directory record of `liar` says
// its sizes are in a ZIP64 field and carries `liar_extra` as its extra field
// (no such field, or one too short), which the archive library refuses.
std::string zip_with_lying_record(const test::ZipMembers& members, std::string_view liar,
                                  std::string_view liar_extra) {
  std::string zip;
  std::string directory;
  for (const auto& [name, data] : members) {
    const bool lies = name == liar;
    const std::size_t local_at = zip.size();
    const auto fields = [&](std::string& out, bool central) {
      put_le(out, 20, 2);  // version needed
      put_le(out, 0, 2);   // flags
      put_le(out, 0, 2);   // stored
      put_le(out, 0, 2);   // time
      put_le(out, 0x21, 2);
      put_le(out, crc32_of(data), 4);
      put_le(out, central && lies ? 0xffffffffu : data.size(), 4);
      put_le(out, central && lies ? 0xffffffffu : data.size(), 4);
      put_le(out, name.size(), 2);
      put_le(out, central && lies ? liar_extra.size() : 0, 2);
    };
    put_le(zip, 0x04034b50, 4);
    fields(zip, false);
    zip += name;
    zip += data;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, 0x031e, 2);
    fields(directory, true);
    put_le(directory, 0, 6);  // comment length, disk, internal attributes
    put_le(directory, 0, 4);  // external attributes
    put_le(directory, local_at, 4);
    directory += name;
    if (lies) directory += liar_extra;
  }
  const std::size_t directory_at = zip.size();
  zip += directory;
  put_le(zip, 0x06054b50, 4);
  put_le(zip, 0, 4);
  put_le(zip, members.size(), 2);
  put_le(zip, members.size(), 2);
  put_le(zip, directory.size(), 4);
  put_le(zip, directory_at, 4);
  put_le(zip, 0, 2);
  return zip;
}

// The archive library refuses a whole archive for one directory record whose
// ZIP64 sizes are missing; the wheel is then refused by the member that
// cannot be read, and the others still read.
TEST_F(WheelFiles, AMemberWhoseRecordLiesIsAnUnreadableMetadataFile) {
  std::string short_zip64;
  put_le(short_zip64, 0x0001, 2);
  put_le(short_zip64, 8, 2);
  put_le(short_zip64, 5, 8);
  const struct {
    const char* label;
    std::string extra;
    const char* reason;
  } cases[] = {
      {"no ZIP64 field", "", "No such file"},
      {"a ZIP64 field with one size of two", short_zip64, "Zip archive inconsistent"},
  };
  const test::ZipMembers members = {{"foo/__init__.py", ""},
                                    {"foo-1.0.dist-info/WHEEL", WHEEL_1_0},
                                    {"foo-1.0.dist-info/METADATA", "Name: foo\nVersion: 1.0\n"},
                                    {"foo-1.0.dist-info/RECORD", ""}};
  for (const auto& c : cases) {
    const std::string path = (tmp.path() / "liar.whl").string();
    test::write_file(path, zip_with_lying_record(members, "foo-1.0.dist-info/METADATA", c.extra));
    ZipArchive zip = ZipArchive::open_file(path);
    EXPECT_EQ(zip.names(),
              (std::vector<std::string>{"foo/__init__.py", "foo-1.0.dist-info/WHEEL",
                                        "foo-1.0.dist-info/METADATA", "foo-1.0.dist-info/RECORD"}))
        << c.label;
    EXPECT_EQ(zip.read("foo-1.0.dist-info/WHEEL"), WHEEL_1_0) << c.label;
    try {
      (void)distribution_for_wheel(zip, "foo", path);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const UnsupportedWheel& e) {
      EXPECT_EQ(e.str(), std::string("foo has an invalid wheel, could not read "
                                     "'foo-1.0.dist-info/METADATA' file: BadZipFile('") +
                             c.reason + "')")
          << c.label;
    }
    // Extracting the whole wheel would leave that member out.
    EXPECT_THROW((void)zip.entries(), ZipError) << c.label;
  }
}

TEST(ZipArchive, NotAnArchive) {
  test::ScratchFolder tmp;
  test::write_file(tmp.path() / "x.whl", "not a zip");
  metadata::FilesystemWheel wheel((tmp.path() / "x.whl").string());
  EXPECT_THROW((void)metadata::get_wheel_distribution(wheel, "x"), ZipError);
}

}  // namespace
}  // namespace skarn::utils
