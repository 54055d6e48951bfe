/*
 * Runs the rotating file against real files in a directory of its own for each test. The fixture
 * empties that directory before and after, and its backups helper lists everything there except
 * app.log. Small limits such as 4 or 10 bytes force a rotation after one or two writes, and sleeps
 * let the path check and the millisecond names move on.
 */
#include "library/logs/rotating.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;

class Rotation : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("kb-rot-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "app.log") out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Rotation, RotatesBeforeTheLimitAndKeepsMode) {
  std::string path = (dir_ / "app.log").string();
  {
    std::ofstream(path) << "";
  }
  ::chmod(path.c_str(), 0600);
  logs::RotatingFile f(path, 10, 0, 0);
  // The returned error converts to true on failure, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(f.Write("12345\n"));
  ASSERT_FALSE(f.Write("abcd\n"));  // 11 bytes would pass the limit: rotate first
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(std::regex_match(b[0], std::regex(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)"))) << b[0];
  std::ifstream cur(path);
  std::string s((std::istreambuf_iterator<char>(cur)), {});
  EXPECT_EQ(s, "abcd\n");
  struct stat st{};
  ::stat(path.c_str(), &st);
  // 0600 differs from the 0644 used for new files, so this shows that the mode was carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single write longer than the limit is not written.
  EXPECT_TRUE(f.Write(std::string(11, 'x')));
}

// A file removed or moved away by another tool is followed: after at most a
// second the writer opens the configured path again.
TEST_F(Rotation, ReopensTheFileWhenItIsRemovedOrMoved) {
  std::string path = (dir_ / "app.log").string();
  logs::RotatingFile f(path, 1 << 20, 0, 0);
  auto read = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_FALSE(f.Write("one\n"));
  // The open descriptor outlives the removal; without the path check, "two" would go to a file
  // that no longer has a name.
  fs::remove(path);
  // Longer than the one second during which the path is not checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_FALSE(f.Write("two\n"));
  EXPECT_EQ(read(), "two\n");

  fs::rename(path, dir_ / "moved.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_FALSE(f.Write("three\n"));
  EXPECT_EQ(read(), "three\n");
  std::ifstream moved(dir_ / "moved.log");
  // "three" must be missing here, which shows that the writer let go of the moved file.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), "two\n");
}

TEST_F(Rotation, KeepsAtMostMaxBackups) {
  std::string path = (dir_ / "app.log").string();
  logs::RotatingFile f(path, 4, 0, 2);
  // Each write fills the 4-byte limit, so the first needs no rotation and the other four make one
  // backup each; the two newest remain.
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(f.Write("abc\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct names
  }
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Rotation, RemovesBackupsOlderThanMaxAge) {
  std::string path = (dir_ / "app.log").string();
  auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  std::string oldName = logs::RotatingFile::BackupName(path, old);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // rotation looks for it.
  std::ofstream(oldName) << "old";
  logs::RotatingFile f(path, 4, 7, 0);
  ASSERT_FALSE(f.Write("abc\n"));
  // Pruning runs only as part of a rotation, and this second write is the first to cause one. The
  // ten-day-old backup passes the 7-day limit and goes, while the one just made stays.
  ASSERT_FALSE(f.Write("abc\n"));
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(dir_ / b[0], fs::path(oldName));
}

}  // namespace
