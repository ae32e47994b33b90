// Redirects this process's standard error (file descriptor 2) into a file
// while alive; `text()` returns what was written so far.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/logging_temp_dir.h"

namespace quarn::testing {

class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "stderr.txt") {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const { return read_text_file(file_); }

 private:
  LoggingTempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace quarn::testing
