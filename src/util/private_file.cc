#include "util/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::util {

namespace {

PrivatePathError failed(int err) {
  return {PrivatePathError::Kind::Failed, std::strerror(err), err};
}

PrivatePathError refused(const char* reason) {
  return {PrivatePathError::Kind::Refused, reason};
}

// The file type of `name` itself (a link is not followed), or 0 when it
// cannot be read.
mode_t type_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// An open that failed: a symbolic link (ELOOP under O_NOFOLLOW) or
// something of the wrong type is refused, anything else reported as the
// system's error.
PrivatePathError open_failure(int err, int dir_fd, const char* name, bool want_dir) {
  if (err == ENOENT) return {PrivatePathError::Kind::Missing, std::strerror(err), err};
  if (err == ELOOP || err == ENOTDIR || err == ENXIO) {
    const mode_t type = type_at(dir_fd, name);
    if (type == S_IFLNK) {
      return refused(want_dir ? "the folder is a symbolic link" : "the file is a symbolic link");
    }
    if (type != 0 && type != (want_dir ? S_IFDIR : S_IFREG)) {
      return refused(want_dir ? "the path is not a folder" : "the file is not a regular file");
    }
  }
  return failed(err);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, PrivatePathError> open_private_dir(int parent_fd, const char* name,
                                                           bool create) {
  if (create && ::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failed(errno));
  }
  UniqueFd dir(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(open_failure(errno, parent_fd, name, true));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(failed(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(refused("the folder is owned by another user"));
  // Whoever may write into the folder may replace what is in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refused("the folder is writable by group or others"));
  }
  return dir;
}

std::expected<UniqueFd, PrivatePathError> create_private_file(int dir_fd, const char* name) {
  // O_EXCL: never an existing file, and never through a symbolic link.
  UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(failed(errno));
  return fd;
}

std::expected<UniqueFd, PrivatePathError> open_private_file_for_reading(int dir_fd,
                                                                        const char* name) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failure(errno, dir_fd, name, false));
  return fd;
}

std::expected<UniqueFd, PrivatePathError> open_private_append(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader,
  // possibly for ever; without one it fails with ENXIO instead. O_CREAT
  // creates nothing where a device or FIFO already is.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    if (err == ENXIO && type_at(AT_FDCWD, path.c_str()) == S_IFIFO) {
      return std::unexpected(PrivatePathError{PrivatePathError::Kind::Failed,
                                              "no process has the FIFO open for reading", err});
    }
    return std::unexpected(open_failure(err, AT_FDCWD, path.c_str(), false));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed(errno));
  // A character device (/dev/null, a terminal) keeps nothing, so whose it
  // is does not matter. A regular file or a FIFO passes what is written to
  // whoever owns it, which must be the user.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return std::unexpected(refused("the file is not a regular file, FIFO or character device"));
  }
  if (!S_ISCHR(st.st_mode) && st.st_uid != ::geteuid()) {
    return std::unexpected(refused(S_ISFIFO(st.st_mode) ? "the FIFO is owned by another user"
                                                        : "the file is owned by another user"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(failed(errno));
  }
  return fd;
}

}  // namespace quarn::util
