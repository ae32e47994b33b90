// Opening files and folders that must be the user's alone, on a real file
// system in a temporary folder.
#include "util/private_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "support/logging_temp_dir.h"

namespace quarn::util {
namespace {

using testing::LoggingTempDir;
using testing::read_text_file;
using Kind = PrivatePathError::Kind;

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file type, so a sticky folder
// open to everyone reads as 01777. If lstat fails, the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Folds a result into one string so each row compares a single expected text, such as "Refused:
// the file is a symbolic link". Any kind other than Missing or Refused prints as "Failed".
std::string describe(const std::expected<UniqueFd, PrivatePathError>& got) {
  if (got) return "opened";
  const char* kind = got.error().kind == Kind::Missing   ? "Missing"
                     : got.error().kind == Kind::Refused ? "Refused"
                                                         : "Failed";
  return std::string(kind) + ": " + got.error().reason;
}

// Gives `p` to another user; false where this process cannot (not root).
bool give_away(const std::filesystem::path& p) {
  // Tried only when the effective user id is 0; otherwise the row counts as not arrangeable and is
  // skipped. lchown changes the link itself, not what it points to.
  return ::geteuid() == 0 && ::lchown(p.c_str(), 65534, 65534) == 0;
}

// Sets the umask to 0 for its lifetime and restores the previous one on destruction. Created modes
// then show exactly what the code under test asked for: a requested 0600 stays 0600 instead of
// being reduced by the process umask.
class UmaskZero {
 public:
  UmaskZero() : old_(::umask(0)) {}
  ~UmaskZero() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFile, OpenForAppending) {
  LoggingTempDir dir;
  const auto file = dir.path() / "app.log";
  const auto other = dir.path() / "other.txt";
  // The reading end of a FIFO at `file`, held open by a row that needs one.
  UniqueFd fifo_reader;
  // The read end is opened with O_NONBLOCK so this open returns at once instead of waiting for a
  // writer. Holding it open is what lets a later write-only open of the FIFO succeed.
  auto fifo_with_reader = [&] {
    if (::mkfifo(file.c_str(), 0600) != 0) return false;
    fifo_reader = UniqueFd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(fifo_reader);
  };
  struct Row {
    const char* name;
    // Puts something at `file`; false when this machine cannot.
    std::function<bool()> arrange;
    std::string want;
    // The mode `file` has afterwards (0 for none).
    unsigned mode;
  };
  // Each row is arranged on a cleared path, so no row depends on what an earlier one left behind.
  const Row rows[] = {
      {"missing: created private", [] { return true; }, "opened", 0600},
      {"the user's own file: appended, mode kept",
       [&] {
         write_file(file, "earlier\n");
         return ::chmod(file.c_str(), 0640) == 0;
       },
       "opened", 0640},
      {"link to an existing file",
       [&] {
         write_file(other, "theirs\n");
         std::filesystem::create_symlink(other, file);
         return true;
       },
       "Refused: the file is a symbolic link", 0},
      {"link to a file that does not exist yet",
       [&] {
         std::filesystem::create_symlink(other, file);
         return true;
       },
       "Refused: the file is a symbolic link", 0},
      {"FIFO nobody reads: fails at once", [&] { return ::mkfifo(file.c_str(), 0600) == 0; },
       "Failed: no process has the FIFO open for reading", 0600},
      {"the user's FIFO with a reader", fifo_with_reader, "opened", 0600},
      {"another user's FIFO with a reader",
       [&] { return fifo_with_reader() && give_away(file); },
       "Refused: the FIFO is owned by another user", 0600},
      {"socket",
       [&] {
         // The descriptor closes when the lambda returns, but the socket file made by bind stays
         // at `file` for the open that follows.
         UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path must hold the path and its terminating NUL; a path too long for it makes the
         // row skip.
         if (file.string().size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, file.c_str());
         return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
       },
       "Refused: the file is not a regular file", 0},
      {"folder", [&] { return std::filesystem::create_directory(file); },
       "Failed: Is a directory", 0},
      {"another user's file",
       [&] {
         write_file(file, "theirs\n");
         return give_away(file);
       },
       "Refused: the file is owned by another user", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Closing the previous row's read end first and then removing both paths gives each arrange an
    // empty starting point.
    fifo_reader = UniqueFd();
    std::filesystem::remove_all(file);
    std::filesystem::remove_all(other);
    if (!row.arrange()) {
      std::cout << "[ SKIPPED  ] " << row.name << ": needs root\n";
      continue;
    }
    // Recorded before the open so that, for link rows, the test can show nothing was written
    // through the link and nothing was created at its target.
    const std::string before_other =
        std::filesystem::exists(other) ? read_text_file(other) : "<none>";
    std::expected<UniqueFd, PrivatePathError> got;
    {
      UmaskZero umask;
      got = open_private_append(file);
    }
    EXPECT_EQ(describe(got), row.want);
    if (got) {
      const std::string line = "new line\n";
      ASSERT_EQ(::write(got->get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      // With a reader present, the line passes through the FIFO instead of being stored. A single
      // read of up to 64 bytes gets exactly the 9 bytes of "new line\n".
      if (fifo_reader) {
        char buf[64] = {};
        EXPECT_EQ(::read(fifo_reader.get(), buf, sizeof buf), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(std::string(buf), line);
      } else {
        EXPECT_TRUE(read_text_file(file).ends_with(line));
      }
      // The descriptor handed back must be blocking. With O_NONBLOCK set, a write to a full FIFO
      // would fail instead of waiting.
      EXPECT_EQ(::fcntl(got->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    // A mode of 0 means the row leaves nothing checkable at `file`, as for links, sockets and
    // folders.
    if (row.mode != 0) EXPECT_EQ(mode_of(file), row.mode);
    if (std::filesystem::is_symlink(file)) {
      EXPECT_EQ(std::filesystem::exists(other) ? read_text_file(other) : "<none>", before_other)
          << "nothing written through the link, nothing created at its target";
    }
  }
  // The parent folder does not exist. The result is Missing, and the check below shows no folder
  // is created on the way.
  EXPECT_EQ(describe(open_private_append(dir.path() / "missing" / "app.log")),
            "Missing: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// A character device stores nothing: /dev/null takes a log whoever owns it.
TEST(PrivateFile, NullDeviceTakesALog) {
  // /dev/null is accepted as a character device whatever its owner, and the write of 2 bytes must
  // succeed.
  auto got = open_private_append("/dev/null");
  ASSERT_EQ(describe(got), "opened");
  EXPECT_EQ(::write(got->get(), "x\n", 2), 2);
  EXPECT_EQ(::fcntl(got->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(PrivateFile, OpenFolder) {
  LoggingTempDir dir;
  LoggingTempDir elsewhere;
  const auto folder = dir.path() / "private";
  struct Row {
    const char* name;
    std::function<bool()> arrange;
    bool create;
    std::string want;
    unsigned mode;  // afterwards; 0: not checked
  };
  const Row rows[] = {
      {"missing, created", [] { return true; }, true, "opened", 0700},
      {"missing, not created", [] { return true; }, false, "Missing: No such file or directory",
       0},
      {"the user's own, read-only for others",
       [&] {
         std::filesystem::create_directory(folder);
         return ::chmod(folder.c_str(), 0755) == 0;
       },
       true, "opened", 0755},
      {"writable by everyone, left so",
       [&] {
         std::filesystem::create_directory(folder);
         return ::chmod(folder.c_str(), 0777) == 0;
       },
       true, "Refused: the folder is writable by group or others", 0777},
      {"writable by the group",
       [&] {
         std::filesystem::create_directory(folder);
         return ::chmod(folder.c_str(), 0730) == 0;
       },
       false, "Refused: the folder is writable by group or others", 0730},
      {"sticky and writable by everyone",
       [&] {
         std::filesystem::create_directory(folder);
         return ::chmod(folder.c_str(), 01777) == 0;
       },
       false, "Refused: the folder is writable by group or others", 01777},
      {"a link to a private folder",
       [&] {
         std::filesystem::create_directory_symlink(elsewhere.path(), folder);
         return true;
       },
       true, "Refused: the folder is a symbolic link", 0},
      {"a dangling link",
       [&] {
         std::filesystem::create_directory_symlink(elsewhere.path() / "gone", folder);
         return true;
       },
       true, "Refused: the folder is a symbolic link", 0},
      {"a file", [&] {
         write_file(folder, "x");
         return true;
       },
       true, "Refused: the path is not a folder", 0},
      {"another user's",
       [&] {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         return give_away(folder);
       },
       true, "Refused: the folder is owned by another user", 0700},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder);
    if (!row.arrange()) {
      std::cout << "[ SKIPPED  ] " << row.name << ": needs root\n";
      continue;
    }
    UmaskZero umask;
    // open_private_dir works relative to a descriptor of the parent folder and takes a single name
    // inside it.
    UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);
    auto got = open_private_dir(parent.get(), "private", row.create);
    EXPECT_EQ(describe(got), row.want);
    if (row.mode != 0) EXPECT_EQ(mode_of(folder), row.mode);
    // Checked for every row, and it matters for the dangling link: following it while creating
    // would make "gone" inside the other folder.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "gone"));
  }
}

TEST(PrivateFile, NewFilesAreNewAndPrivate) {
  LoggingTempDir dir;
  UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  {
    UmaskZero umask;
    auto made = create_private_file(parent.get(), "a.tmp");
    ASSERT_TRUE(made) << made.error().reason;
  }
  // Under a zero umask the new file's mode is exactly 0600.
  EXPECT_EQ(mode_of(dir.path() / "a.tmp"), 0600u);
  // Anything by that name already there, a link included, is not reused.
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "b.tmp");
  // An existing regular file and a dangling link both give EEXIST. The line after the loop
  // confirms the link's target was not created through it.
  for (const char* name : {"a.tmp", "b.tmp"}) {
    SCOPED_TRACE(name);
    auto again = create_private_file(parent.get(), name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));

  // Reading: a link is refused, a missing file is Missing.
  write_file(dir.path() / "target", "x");
  EXPECT_EQ(describe(open_private_file_for_reading(parent.get(), "b.tmp")),
            "Refused: the file is a symbolic link");
  EXPECT_EQ(describe(open_private_file_for_reading(parent.get(), "none")),
            "Missing: No such file or directory");
  EXPECT_EQ(describe(open_private_file_for_reading(parent.get(), "target")), "opened");
}

}  // namespace
}  // namespace quarn::util
