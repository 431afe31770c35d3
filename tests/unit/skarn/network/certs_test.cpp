#include "skarn/network/certs.h"

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace skarn::network {
namespace {

TEST(CaBundle, OverrideThenBesideTheExecutableThenTheSystems) {
  test::ScratchFolder dir;
  std::string exe = dir.str() + "/skarn";
  EXPECT_EQ(find_ca_bundle("/no/such/bundle.pem", exe), "/no/such/bundle.pem");
  EXPECT_EQ(find_ca_bundle("", exe), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(find_ca_bundle(nullptr, exe), "/etc/ssl/certs/ca-certificates.crt");
  test::write_file(dir.path() / "cacert.pem", "roots");
  EXPECT_EQ(find_ca_bundle(nullptr, exe), dir.str() + "/cacert.pem");
  EXPECT_EQ(where(), where());
}

}  // namespace
}  // namespace skarn::network
