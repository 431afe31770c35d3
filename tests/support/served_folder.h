// A fixture whose tests share one test server over one scratch folder, both
// made once for the whole suite: starting the server is the slow part.
#pragma once

#include <gtest/gtest.h>

#include "support/scratch_folder.h"
#include "support/test_server.h"

namespace skarn::test {

class ServedFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    server_ = new TestServer(folder_->str());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  inline static ScratchFolder* folder_ = nullptr;
  inline static TestServer* server_ = nullptr;
};

}  // namespace skarn::test
