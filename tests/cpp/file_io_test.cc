/*
 * Exercises the POSIX file helpers: the UniqueFd descriptor owner, whole and ranged reads, file
 * replacement through a temporary file, directory creation, path helpers and the messages produced
 * on failure. Fixture tests work in a fresh temporary directory from TempDirTest, reached through
 * path() and dir_. Failures are compared as full "log I/O error" messages, so the tests also pin
 * the errno text and number.
 */
#include "storage/file_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vesk {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;

// errno is read only when fcntl fails, because || short-circuits. Only EBADF counts as closed; any
// other failure still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

using FileIoTest = testing::TempDirTest;

TEST_F(FileIoTest, UniqueFdClosesExactlyOnce) {
  auto opened = open_file(path("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(opened) << opened.error().message();
  const int fd = opened->get();
  // The flags passed here lack O_CLOEXEC, yet the descriptor has close-on-exec set, so open_file
  // adds it.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  {
    // Each move leaves its source invalid, so the descriptor passes through two owners and stays
    // open until `assigned` is destroyed at the closing brace.
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    EXPECT_EQ(moved.get(), fd);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(is_open(fd));
  }
  // Only `assigned` held the descriptor at the end of the block, so it was closed once. The
  // emptied `moved` and `*opened` close nothing.
  EXPECT_FALSE(is_open(fd));

  auto again = open_file(path("f"), O_RDONLY);
  ASSERT_TRUE(again);
  // release hands out the number without closing it, so resetting the now-empty owner leaves it
  // open. Wrapping it in a new UniqueFd and resetting that owner closes it.
  const int kept = again->release();
  again->reset();
  EXPECT_TRUE(is_open(kept));
  UniqueFd(kept).reset();
  EXPECT_FALSE(is_open(kept));
}

TEST_F(FileIoTest, WriteReadSizeAndTruncate) {
  auto fd = open_file(path("f"), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(fd);
  const std::string big(200'000, 'x');  // more than one read chunk
  ASSERT_TRUE(write_all(fd->get(), "head:"));
  ASSERT_TRUE(write_all(fd->get(), big));
  ASSERT_TRUE(data_sync(fd->get()));
  // 5 bytes of "head:" plus 200,000 x's gives 200,005 bytes, both by path and by descriptor.
  EXPECT_EQ(file_size(path("f")).value_or(0), 200'005u);
  EXPECT_EQ(descriptor_size(fd->get()).value_or(0), 200'005u);

  struct Case {
    std::uint64_t offset;
    std::string expected;
  };
  // Offsets at or past the end give an empty string rather than an error. Offset 200,004 yields
  // only the last byte.
  const Case reads[] = {{0, "head:" + big}, {5, big}, {200'004, "x"}, {200'005, ""}, {999'999, ""}};
  for (const Case& c : reads) {
    SCOPED_TRACE(c.offset);
    const auto data = read_to_end(fd->get(), c.offset);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, c.expected);
  }
  struct RangeCase {
    std::uint64_t offset;
    std::uint64_t end;
    std::string expected;
  };
  // Up to `end`, or to the file's end when that comes first.
  const RangeCase ranges[] = {
      {0, 5, "head:"}, {3, 7, "d:xx"}, {5, 200'005, big}, {3, 999'999, "d:" + big},
      {5, 5, ""},      {6, 5, ""},     {200'005, UINT64_MAX, ""},
  };
  // The end is exclusive: 3..7 reads bytes 3 to 6, which is "d:" and two x's. An end past the file
  // is clipped. Any offset at or after the end, such as 6..5, gives an empty string.
  for (const RangeCase& c : ranges) {
    SCOPED_TRACE(std::to_string(c.offset) + ".." + std::to_string(c.end));
    const auto data = read_file_range(path("f"), c.offset, c.end);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, c.expected);
  }

  // Cutting to 4 bytes keeps "head" and drops the colon and everything after it.
  ASSERT_TRUE(truncate_file(fd->get(), 4));
  ASSERT_TRUE(full_sync(fd->get()));
  EXPECT_EQ(read_file(path("f")), "head");
}

TEST_F(FileIoTest, ReplaceFileLeavesOnlyThePrivateNewContent) {
  write_file(path("target"), "old");
  write_file(path("target.tmp"), "left over from a crash, readable by all");
  ASSERT_EQ(::chmod(path("target.tmp").c_str(), 0644), 0);
  // The leftover temporary file is readable by all (0644). It is overwritten and renamed over the
  // target, which ends up 0600 with the new content.
  auto replaced = replace_file(dir_, path("target"), path("target.tmp"), "new");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_file(path("target")), "new");
  EXPECT_EQ(mode_of(path("target")), 0600);
  // file_size failing shows that no file remains at the temporary name.
  EXPECT_FALSE(file_size(path("target.tmp")));

  // Qualified so that the library reader, which returns an error on failure, is called instead of
  // the testing helper brought in by the using-declaration.
  auto missing = vesk::read_file(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "log I/O error: No such file or directory (os error 2)");
  // The second argument is a starting offset: from byte 1 of "new" the result is "ew".
  auto tail = vesk::read_file(path("target"), 1);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "ew");
}

TEST_F(FileIoTest, AFailedReplacementLeavesNoTemporaryFile) {
  // The process may write no file past 1,000 bytes: a stand-in for a disk
  // that fills up halfway through the temporary file.
  write_file(path("target"), "old");
  // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with an error instead of ending the
  // process. The previous action is kept so it can be restored.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto replaced = replace_file(dir_, path("target"), path("target.tmp"), std::string(5000, 'x'));
  // The limit and the handler are restored before the result is asserted on, because a failed
  // ASSERT returns from the test and would leave the whole process limited.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "log I/O error: File too large (os error 27)");
  // The partial temporary file is removed on failure, and the target still holds "old".
  EXPECT_FALSE(file_size(path("target.tmp")));
  EXPECT_EQ(read_file(path("target")), "old");
}

TEST_F(FileIoTest, CreateDirectories) {
  // Umask 027 clears group write and all bits for others from 0777, giving 0750. A trailing slash,
  // a doubled slash and an already existing "a/b" all succeed.
  const testing::ScopedUmask umask(027);
  for (const char* dir : {"a", "a/b/c", "a/b/c/", "x//y", "a/b"}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(create_directories(path(dir)));
    EXPECT_EQ(mode_of(path(dir)), 0750);
  }
  write_file(path("plain"), "");
  struct Case {
    const char* dir;
    const char* error;
  };
  // An existing regular file at the path fails with EEXIST. A regular file partway along the path
  // fails with ENOTDIR.
  const Case failures[] = {
      {"plain", "log I/O error: File exists (os error 17)"},
      {"plain/sub", "log I/O error: Not a directory (os error 20)"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.dir);
    const auto made = create_directories(path(c.dir));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(ParentDirectoryTest, DirectoryPartOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "a/b"}, {"a/b/c/", "a/b"}, {"/c", "/"}, {"/", "/"}, {"c", ""}, {"", ""}, {"/d/vesk.aof", "/d"},
  };
  // A trailing slash is ignored, the parent of "/" is "/", and a bare name or an empty path has an
  // empty parent.
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_directory(path), parent) << path;
}

TEST_F(FileIoTest, RelativePathsAreMadeAbsoluteAgainstTheWorkingDirectory) {
  testing::ScopedWorkingDirectory into(dir_);
  // The expected values are built from the working directory after entering dir_. Relative input
  // is joined to it with "." parts and doubled or trailing slashes dropped, while ".." is kept.
  // Absolute input comes back unchanged.
  const std::string cwd = std::filesystem::current_path();
  const std::pair<const char*, std::string> cases[] = {
      {"d", cwd + "/d"},       {"./d", cwd + "/d"},     {"d/./e//f/", cwd + "/d/e/f"}, {".", cwd},
      {"../d", cwd + "/../d"}, {"d/../e", cwd + "/d/../e"}, {"/a/./b/", "/a/./b/"},  {"/", "/"},
  };
  for (const auto& [path, absolute] : cases) {
    const auto made = absolute_path(path);
    ASSERT_TRUE(made) << path;
    EXPECT_EQ(*made, absolute) << path;
  }
  // An empty path fails with ENOENT rather than resolving to the working directory.
  const auto empty = absolute_path("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "log I/O error: No such file or directory (os error 2)");
  std::filesystem::create_directory(path("gone"));
  // Once the working directory itself is removed, resolving a relative path fails with ENOENT.
  testing::ScopedWorkingDirectory removed(path("gone"));
  std::filesystem::remove(path("gone"));
  const auto orphaned = absolute_path("d");
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().message(), "log I/O error: No such file or directory (os error 2)");
}

TEST_F(FileIoTest, PathOperations) {
  write_file(path("f"), "data");
  ASSERT_TRUE(set_mode(path("f"), 0640));
  EXPECT_EQ(mode_of(path("f")), 0640);
  ASSERT_TRUE(rename_file(path("f"), path("g")));
  EXPECT_EQ(read_file(path("g")), "data");
  ASSERT_TRUE(sync_directory(dir_));
  ASSERT_TRUE(remove_file(path("g")));
  // mode_of gives -1 when the path no longer exists.
  EXPECT_EQ(mode_of(path("g")), -1);
}

TEST_F(FileIoTest, FailuresNameTheSystemError) {
  write_file(path("plain"), "");
  const std::string enoent = "log I/O error: No such file or directory (os error 2)";
  const std::string ebadf = "log I/O error: Bad file descriptor (os error 9)";
  const std::string enotdir = "log I/O error: Not a directory (os error 20)";
  // The message of a failed call, "succeeded" otherwise.
  const auto error_of = [](const auto& result) { return result ? "succeeded" : result.error().message(); };
  // A descriptor of -1 gives EBADF for every descriptor-based call. sync_directory on a regular
  // file gives ENOTDIR.
  const std::pair<std::string, std::string> cases[] = {
      {error_of(open_file(path("missing"), O_RDONLY)), enoent},
      {error_of(write_all(-1, "x")), ebadf},
      {error_of(data_sync(-1)), ebadf},
      {error_of(full_sync(-1)), ebadf},
      {error_of(truncate_file(-1, 0)), ebadf},
      {error_of(descriptor_size(-1)), ebadf},
      {error_of(read_to_end(-1, 0)), ebadf},
      {error_of(file_size(path("missing"))), enoent},
      {error_of(set_mode(path("missing"), 0600)), enoent},
      {error_of(rename_file(path("missing"), path("other"))), enoent},
      {error_of(remove_file(path("missing"))), enoent},
      {error_of(sync_directory(path("missing"))), enoent},
      {error_of(sync_directory(path("plain"))), enotdir},
  };
  // Several rows expect the same text, so the index in the failure output identifies the row.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST_F(FileIoTest, WritingToAReadOnlyDescriptorFails) {
  write_file(path("f"), "data");
  auto fd = open_file(path("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  // Writing through an O_RDONLY descriptor fails with EBADF, and the file keeps its old content.
  const auto written = write_all(fd->get(), "more");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "log I/O error: Bad file descriptor (os error 9)");
  EXPECT_EQ(read_file(path("f")), "data");
}

}  // namespace
}  // namespace vesk
