/*
 * Runs files::ReadFile on real paths in a per-process temporary directory, checking the bytes
 * returned and the exact error messages.
 */
#include "library/files/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

TEST(ReadFile, ReadsBytesAndRefusesWhatIsNotAFile) {
  auto dir = std::filesystem::temp_directory_path() / ("kb-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub.sql");
  {
    // The length 3 keeps the NUL and the y after it. Each temporary stream closes at the end of
    // its statement, so the bytes are written before the read.
    std::ofstream(dir / "a.txt", std::ios::binary) << std::string("x\0y", 3);
    std::ofstream(dir / "empty.txt", std::ios::binary);
  }

  auto [text, err] = files::ReadFile((dir / "a.txt").string());
  ASSERT_FALSE(err);
  EXPECT_EQ(text, std::string("x\0y", 3));

  auto [empty, eerr] = files::ReadFile((dir / "empty.txt").string());
  EXPECT_FALSE(eerr);
  EXPECT_EQ(empty, "");

  struct Case {
    std::string path;
    std::string want;
  };
  // A directory opens read-only and fails at the first read, while a missing path already fails at
  // open.
  for (const Case& tc : {Case{(dir / "sub.sql").string(), "read " + (dir / "sub.sql").string() + ": Is a directory"},
                         Case{(dir / "none").string(), "open " + (dir / "none").string() + ": No such file or directory"}}) {
    SCOPED_TRACE(tc.path);
    auto [got, ferr] = files::ReadFile(tc.path);
    ASSERT_TRUE(ferr);
    EXPECT_EQ(ferr.Message(), tc.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
