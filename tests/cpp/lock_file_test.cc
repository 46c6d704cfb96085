/*
 * Tests DirectoryLock, an exclusive lock held through a file. acquire fails at once with
 * kDirectoryLocked while another holder exists, and wait blocks until the holder lets go. Moving a
 * lock keeps it held, and destroying its last owner releases it. A new lock file gets mode 0600
 * even under umask 022 and stays empty; existing contents are left as they are. Open failures come
 * back as I/O errors carrying the OS message.
 */
#include "storage/lock_file.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vesk {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;

using DirectoryLockTest = testing::TempDirTest;

TEST_F(DirectoryLockTest, OnlyOneHolderAtATime) {
  // Under umask 022, a file created with the usual 0666 would end up 0644, so 0600 shows the lock
  // file asks for owner-only access.
  const testing::ScopedUmask umask(022);
  const std::string lock_path = path("vesk.lock");
  std::optional<DirectoryLock> first;
  {
    auto acquired = DirectoryLock::acquire(lock_path);
    ASSERT_TRUE(acquired) << acquired.error().message();
    first.emplace(std::move(*acquired));
  }
  EXPECT_EQ(first->path(), lock_path);
  EXPECT_EQ(mode_of(lock_path), 0600);

  const auto second = DirectoryLock::acquire(lock_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::kDirectoryLocked);
  EXPECT_EQ(second.error().message(), "data directory is already locked: " + lock_path);

  // Moving the lock keeps it held.
  DirectoryLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(DirectoryLock::acquire(lock_path));

  {
    // released is destroyed at the end of this block, which frees the lock for the next acquire.
    const DirectoryLock released = std::move(moved);
  }
  const auto third = DirectoryLock::acquire(lock_path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(read_file(lock_path), "");
}

TEST_F(DirectoryLockTest, AWaiterGetsTheLockWhenItsHolderLetsGo) {
  const std::string lock_path = path("vesk.lock");
  // Held in an optional so that reset releases it while the waiter is blocked.
  auto holder = std::make_optional(DirectoryLock::acquire(lock_path));
  ASSERT_TRUE(*holder);
  std::promise<Result<DirectoryLock>> waited;
  std::thread waiter([&] { waited.set_value(DirectoryLock::wait(lock_path)); });
  auto future = waited.get_future();
  // After 50 ms the waiter must still be blocked on the held lock.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still held
  holder.reset();
  const Result<DirectoryLock> taken = future.get();
  waiter.join();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(DirectoryLock::acquire(lock_path));  // the waiter holds it now
  // wait on a path whose directory is missing returns the I/O error instead of blocking.
  const auto missing = DirectoryLock::wait(path("missing/vesk.lock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "log I/O error: No such file or directory (os error 2)");
}

TEST_F(DirectoryLockTest, ExistingFileIsLockedAsItIs) {
  const std::string lock_path = path("vesk.lock");
  write_file(lock_path, "left by someone");
  const auto lock = DirectoryLock::acquire(lock_path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(read_file(lock_path), "left by someone");
}

TEST_F(DirectoryLockTest, UnopenableLockFileIsAnIoError) {
  write_file(path("plain"), "");
  struct Case {
    std::string lock_path;
    const char* error;
  };
  const Case cases[] = {
      {path("plain/vesk.lock"), "log I/O error: Not a directory (os error 20)"},
      {path("missing/vesk.lock"), "log I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto lock = DirectoryLock::acquire(c.lock_path);
    ASSERT_FALSE(lock) << c.lock_path;
    EXPECT_EQ(lock.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vesk
