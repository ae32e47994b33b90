#include "support/proxy_launchers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/test_pki.h"

namespace quarn::testing {

namespace {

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

}  // namespace

std::optional<SquidProxy> SquidProxy::start(const std::string& user, const std::string& password) {
  if (access("/usr/sbin/squid", X_OK) != 0) return std::nullopt;
  char tmpl[] = "/tmp/quarn-squid-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  SquidProxy p;
  p.dir_ = tmpl;
  chmod(tmpl, 0777);  // squid drops to its own user when started as root
  p.port_ = free_port();
  const std::string hash = run_capture(fmt::format("openssl passwd -apr1 '{}'", password));
  std::ofstream(p.dir_ + "/htpasswd") << user << ":" << hash << "\n";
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
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    freopen((p.dir_ + "/stdout.log").c_str(), "w", stdout);
    freopen((p.dir_ + "/stderr.log").c_str(), "w", stderr);
    execl("/usr/sbin/squid", "squid", "-N", "-f", (p.dir_ + "/squid.conf").c_str(), (char*)nullptr);
    _exit(127);
  }
  p.pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(p.port_)) return p;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      p.pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;  // the destructor stops it
}

SquidProxy::SquidProxy(SquidProxy&& other) noexcept
    : pid_(other.pid_), port_(other.port_), dir_(std::move(other.dir_)) {
  other.pid_ = -1;
}

SquidProxy::~SquidProxy() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string SquidProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string SquidProxy::access_log() const { return read_file(dir_ + "/access.log"); }

}  // namespace quarn::testing
