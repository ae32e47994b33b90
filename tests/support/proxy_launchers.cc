/*
 * Starts squid and danted as child processes for transport tests, through shared helpers that pick
 * a loopback port, fork and exec, wait for the port to accept, and stop a process group. Each
 * `start` makes a private /tmp directory, writes the configuration there, spawns the binary with
 * stdout and stderr logged in that directory, and returns nothing when the binary is missing or
 * never listens. The move constructors empty the source, so only the final owner stops the process
 * and removes the directory. `log_mentions` and `wait_for_mention` let tests poll a proxy's log
 * for a loopback destination port.
 */
#include "support/proxy_launchers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/test_pki.h"

namespace quarn::testing {

namespace {

// Binds port 0 on loopback so the kernel chooses an unused port, reads that port back and closes
// the socket; the number is then written into a proxy's configuration.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True when a TCP connect to the loopback port succeeds, which is taken to mean something is
// listening there.
bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs `cmd` through the shell and returns its stdout with trailing CR/LF removed, or "" when
// popen fails.
std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Starts `argv` in its own process group with stdout and stderr in `dir`.
// The test process has threads: the child only makes async-signal-safe
// calls, so everything it needs is prepared before the fork.
pid_t spawn(const std::string& dir, const std::vector<std::string>& argv) {
  // The paths and the argv pointer array are built before the fork, so the child makes no
  // allocations.
  const std::string out = dir + "/stdout.log";
  const std::string err = dir + "/stderr.log";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Makes the child the leader of its own process group (group id equals its pid), so `stop` can
    // signal it together with any processes it starts.
    setpgid(0, 0);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    // execv does no PATH lookup, so `argv[0]` must be an absolute path such as "/usr/sbin/squid".
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits until the child listens on `port`; false (and `pid` set to -1 if it
// exited) when it does not within the time limit.
bool wait_listening(pid_t& pid, std::uint16_t port) {
  // Checks every 50 ms for up to 20 s; a child that has exited is detected by reaping it, which is
  // also why `pid` is reset then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// SIGTERM to the child's process group, SIGKILL after 5 s.
void stop(pid_t pid) {
  // A pid of zero or less means never started or already reaped, so there is nothing to signal.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  // 100 checks at 50 ms each give the 5 s grace period before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool log_mentions(std::string_view log, std::uint16_t port) {
  for (const char sep : {':', '.'}) {
    const std::string needle = fmt::format("127.0.0.1{}{}", sep, port);
    for (auto at = log.find(needle); at != std::string_view::npos; at = log.find(needle, at + 1)) {
      const auto end = at + needle.size();
      if (end == log.size() || !std::isdigit(static_cast<unsigned char>(log[end]))) return true;
    }
  }
  return false;
}

// The log is read at least once even when `limit` is zero, then every 20 ms until the deadline.
bool wait_for_mention(const std::function<std::string()>& read_log, std::uint16_t port,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (log_mentions(read_log(), port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns nothing before creating any directory when the squid binary is absent.
std::optional<SquidProxy> SquidProxy::start(const std::string& user, const std::string& password) {
  if (access("/usr/sbin/squid", X_OK) != 0) return std::nullopt;
  char tmpl[] = "/tmp/quarn-squid-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  SquidProxy p;
  p.dir_ = tmpl;
  chmod(tmpl, 0777);  // squid drops to its own user when started as root
  p.port_ = free_port();
  // The password is passed to openssl inside single quotes, and the apr1 hash it prints becomes
  // the htpasswd entry.
  const std::string hash = run_capture(fmt::format("openssl passwd -apr1 '{}'", password));
  std::ofstream(p.dir_ + "/htpasswd") << user << ":" << hash << "\n";
  // 0644 lets squid's own user read the file when squid drops privileges.
  chmod((p.dir_ + "/htpasswd").c_str(), 0644);
  std::ofstream(p.dir_ + "/squid.conf")
      << fmt::format(
             "http_port 127.0.0.1:{port}\n"
             "pid_filename none\n"
             "visible_hostname quarn-test\n"
             "cache deny all\n"
             "cache_mem 8 MB\n"
             "dns_nameservers 127.0.0.1\n"
             "access_log stdio:{dir}/access.log\n"
             "cache_log {dir}/cache.log\n"
             "coredump_dir {dir}\n"
             "shutdown_lifetime 0 seconds\n"
             "auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/htpasswd\n"
             "auth_param basic realm quarn\n"
             "acl authed proxy_auth REQUIRED\n"
             "http_access allow authed\n"
             "http_access deny all\n",
             fmt::arg("port", p.port_), fmt::arg("dir", p.dir_));
  // squid names its shared memory segments after its service name: each
  // instance takes its own, or two started at once collide on them.
  p.pid_ = spawn(p.dir_, {"/usr/sbin/squid", "-N", "-n", fmt::format("quarn{}", p.port_), "-f",
                          p.dir_ + "/squid.conf"});
  // On failure `p` is destroyed on return, which stops the process and removes the directory.
  if (!wait_listening(p.pid_, p.port_)) {
    // Why, for the test's output; the destructor stops it.
    fmt::print(stderr, "squid did not start; its log:\n{}{}\n", read_file(p.dir_ + "/cache.log"),
               read_file(p.dir_ + "/stderr.log"));
    return std::nullopt;
  }
  return p;
}

// The source is left with pid -1 and an empty directory, so its destructor neither signals nor
// deletes anything.
SquidProxy::SquidProxy(SquidProxy&& other) noexcept
    : pid_(other.pid_), port_(other.port_), dir_(std::move(other.dir_)) {
  other.pid_ = -1;
  other.dir_.clear();
}

// `stop` ignores a pid of -1, and an emptied directory string skips removal, which covers
// moved-from objects.
SquidProxy::~SquidProxy() {
  stop(pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string SquidProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string SquidProxy::access_log() const { return read_file(dir_ + "/access.log"); }

std::optional<DantedProxy> DantedProxy::start() {
  if (access("/usr/sbin/danted", X_OK) != 0) return std::nullopt;
  char tmpl[] = "/tmp/quarn-danted-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in `tmpl` with the generated name.
  if (!mkdtemp(tmpl)) return std::nullopt;
  DantedProxy p;
  p.dir_ = tmpl;
  chmod(tmpl, 0755);
  p.port_ = free_port();
  // As root danted must be told whom to serve as; otherwise it runs as the
  // caller. Destinations are limited to loopback so nothing leaves it.
  const std::string users =
      geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "";
  std::ofstream(p.dir_ + "/danted.conf")
      << fmt::format(
             "logoutput: {dir}/danted.log\n"
             "internal: 127.0.0.1 port = {port}\n"
             "external: 127.0.0.1\n"
             "clientmethod: none\n"
             "socksmethod: none\n"
             "{users}"
             "client pass {{\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}}\n"
             "socks pass {{\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
             "  log: connect disconnect error\n}}\n"
             "socks block {{\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}}\n",
             fmt::arg("port", p.port_), fmt::arg("dir", p.dir_), fmt::arg("users", users));
  // The pid file goes into the private directory, so instances never share one.
  p.pid_ = spawn(p.dir_, {"/usr/sbin/danted", "-f", p.dir_ + "/danted.conf", "-p",
                          p.dir_ + "/danted.pid"});
  if (!wait_listening(p.pid_, p.port_)) return std::nullopt;  // the destructor stops it
  return p;
}

// As with SquidProxy, the moved-from object is emptied so it does not stop or remove anything.
DantedProxy::DantedProxy(DantedProxy&& other) noexcept
    : pid_(other.pid_), port_(other.port_), dir_(std::move(other.dir_)) {
  other.pid_ = -1;
  other.dir_.clear();
}

DantedProxy::~DantedProxy() {
  stop(pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string DantedProxy::url(std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

std::string DantedProxy::log() const { return read_file(dir_ + "/danted.log"); }

}  // namespace quarn::testing
