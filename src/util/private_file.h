// Files and folders that hold secrets or SQL text and must stay the user's
// alone: the OAuth token cache and the log file.
//
// What is already on disk is not trusted. Nothing here follows a symbolic
// link in the last component of a name (an attacker's link could send the
// write into a file of their choice, or the read to content of their
// choice), every check is made on the opened descriptor rather than on the
// name (no window between check and use), and what is created gets mode
// 0600 (files) or 0700 (folders) whatever the umask allows beyond that.
//
// Linux only (O_NOFOLLOW, openat). Thread safety: no state; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace quarn::util {

// An owned file descriptor; closed when the object goes. -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over; the object is empty afterwards.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Why a private file or folder was not opened. `reason` is a short text
// for a log line ("the folder is a symbolic link", or the system's text);
// it never holds file content.
struct PrivatePathError {
  enum class Kind {
    // Nothing by that name (and it was not to be created).
    Missing,
    // Something is there that must not be used: a symbolic link, another
    // user's, writable by others, or of the wrong type.
    Refused,
    // The system refused the operation (permissions, I/O, ...).
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string reason;
  // The system's error number where there is one (Missing, Failed), else 0.
  int code = 0;
};

// Opens the folder `name` (one path component) inside the open folder
// `parent_fd`. With `create`, a missing folder is made with mode 0700 first.
// Refused: a symbolic link, something that is not a folder, a folder owned
// by another user than the effective one, or one writable by group or
// others.
std::expected<UniqueFd, PrivatePathError> open_private_dir(int parent_fd, const char* name,
                                                           bool create);

// Creates the file `name` inside the open folder `dir_fd` for writing, mode
// 0600; fails (Failed, EEXIST's text) when anything by that name exists,
// a symbolic link included.
std::expected<UniqueFd, PrivatePathError> create_private_file(int dir_fd, const char* name);

// Opens `name` inside `dir_fd` for reading, without following a symbolic
// link (Refused) and without blocking on a FIFO. No ownership check: the
// folder is expected to have passed open_private_dir.
std::expected<UniqueFd, PrivatePathError> open_private_file_for_reading(int dir_fd,
                                                                        const char* name);

// Opens `path` for appending, for a log: a missing file is created with
// mode 0600; an existing file of the user keeps its mode. A character device
// (/dev/null, a terminal) is used whoever owns it; a FIFO of the user is
// used when a process reads it (Failed otherwise: opening never waits for a
// reader). Refused: a symbolic link, a regular file or FIFO owned by another
// user than the effective one, anything else (a socket, a block device). The
// descriptor is left blocking.
std::expected<UniqueFd, PrivatePathError> open_private_append(const std::filesystem::path& path);

}  // namespace quarn::util
