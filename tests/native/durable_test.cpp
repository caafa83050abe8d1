// Durable writes, on Linux and under Wine: what they leave and how they fail.
// (That the bytes survive a power cut cannot be shown here; the calls that
// make it so are fsync and FlushFileBuffers.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/durable.hpp"

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

class DurableFiles : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() /
                 ("pennark-durable-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

TEST_F(DurableFiles, WriteReplacesAndRenameCommitsOverTheOldFile) {
  const std::string big(3 << 20, 'x');
  for (const std::string& bytes : {std::string("first"), std::string(), big, std::string("新的内容")}) {
    ASSERT_EQ(write_file_durably(dir / "next.tmp", bytes), std::nullopt);
    EXPECT_EQ(read(dir / "next.tmp"), bytes);
    ASSERT_EQ(rename_durably(dir / "next.tmp", dir / "current.json"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "next.tmp"));
    EXPECT_EQ(read(dir / "current.json"), bytes);
  }
}

TEST_F(DurableFiles, FailuresGiveTheSystemsReasonAndChangeNothing) {
  ASSERT_EQ(write_file_durably(dir / "current.json", "kept"), std::nullopt);
  const auto no_folder = write_file_durably(dir / "missing" / "file", "x");
  ASSERT_TRUE(no_folder);
  EXPECT_FALSE(no_folder->empty());
  const auto no_source = rename_durably(dir / "absent.tmp", dir / "current.json");
  ASSERT_TRUE(no_source);
  EXPECT_FALSE(no_source->empty());
  EXPECT_EQ(read(dir / "current.json"), "kept");
}

}  // namespace
}  // namespace pennark::platform
