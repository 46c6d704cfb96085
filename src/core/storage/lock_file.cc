/*
 * Takes the directory's flock either at once (acquire) or by blocking (wait), each on a file
 * opened or created with mode 0600; the returned DirectoryLock owns the descriptor.
 */
#include "storage/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vesk {

namespace {

// flock(2) with `operation`, retried when a signal interrupts it.
int lock_retrying(int fd, int operation) {
  int locked;
  do {
    locked = ::flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  return locked;
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::string& lock_path) {
  auto fd = open_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Every failure of the non-blocking lock, whether the lock is held elsewhere or cannot be taken,
  // becomes directory_locked.
  if (lock_retrying(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(EngineError::directory_locked(lock_path));
  return DirectoryLock(lock_path, std::move(*fd));
}

Result<DirectoryLock> DirectoryLock::wait(const std::string& lock_path, const std::function<void(int fd)>& opened) {
  auto fd = open_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (opened) opened(fd->get());
  // errno is read right after the helper, which returns on the first failure other than EINTR.
  if (lock_retrying(fd->get(), LOCK_EX) != 0) return std::unexpected(EngineError::io_errno(errno));
  return DirectoryLock(lock_path, std::move(*fd));
}

}  // namespace vesk
