/*
 * Launches the OAuth test server as a Node.js child process and learns its issuer from the first
 * line it prints on stdout. `start` tries `start_once` twice and reports only the second failure
 * through `*error`. `start_once` wires the child's stdout to a pipe, its stdin to a pipe whose
 * write end the object keeps open, and its stderr to a per-instance log file. The destructor
 * closes that stdin pipe, stops the child (SIGTERM, then SIGKILL after 5 s) and deletes the log
 * file. `grants` reads the same log file while the server runs.
 */
#include "support/oauth_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace quarn::testing {

namespace {

// QUARN_SOURCE_DIR comes from the build; the Node script and its node_modules live under
// tests/oauth there.
std::string oauth_dir() { return std::string(QUARN_SOURCE_DIR) + "/tests/oauth"; }

}  // namespace

// Checks, in order, that `node` is on the shell's PATH and that the npm package directory exists;
// the first missing one gives the reason.
std::string OAuthTestServer::unavailable() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::is_directory(oauth_dir() + "/node_modules/oidc-provider")) {
    return "oidc-provider is not installed (npm ci in tests/oauth)";
  }
  return "";
}

std::unique_ptr<OAuthTestServer> OAuthTestServer::start(const std::string& config_json,
                                                        std::string* error) {
  // Under a fully loaded machine node has, rarely, printed nothing within the
  // time limit; a second server is started before the test gives up.
  std::string first;
  // The first attempt's message goes only to stderr, so a retry that succeeds still leaves the
  // reason visible in the test's output.
  if (auto server = start_once(config_json, &first)) return server;
  std::fprintf(stderr, "%s\nstarting the OAuth test server once more\n", first.c_str());
  return start_once(config_json, error);
}

std::unique_ptr<OAuthTestServer> OAuthTestServer::start_once(const std::string& config_json,
                                                             std::string* error) {
  auto server = std::unique_ptr<OAuthTestServer>(new OAuthTestServer());
  // Process id plus a steady-clock count makes the name unique across parallel test processes and
  // across the two attempts of one `start`.
  server->log_file_ = (std::filesystem::temp_directory_path() /
                       ("quarn-oauth-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                        ".log"))
                          .string();
  int out_pipe[2];
  int in_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of any program exec'd later; the copies that dup2 puts on
  // fds 0 and 1 in the child do not carry the flag, so only those survive the child's exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  std::string node = "node";
  std::string script = oauth_dir() + "/server.mjs";
  std::string config = config_json;
  // The pointers refer into `node`, `script` and `config`, which stay alive through the fork, so
  // the child never has to build strings.
  std::vector<char*> argv = {node.data(), script.data(), config.data(), nullptr};
  // The test process has threads, so the child makes only async-signal-safe
  // calls: an allocation there can wait forever on a lock another thread held
  // at the fork. Everything it needs is prepared here.
  const std::string log_file = server->log_file_;
  const std::string dir = oauth_dir();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(in_pipe[0], STDIN_FILENO);
    const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    // Exit code 126 means the script directory could not be entered; 127 means exec failed.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so a read returns 0 (EOF) once the child has closed stdout
  // or exited, instead of blocking.
  close(out_pipe[1]);
  close(in_pipe[0]);
  server->pid_ = pid;
  // The write end of stdin stays open for the server's whole life and is the first thing the
  // destructor closes.
  server->stdin_fd_ = in_pipe[1];

  std::string line;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(30);
  // Reads until a newline arrives, with the poll timeout recomputed from the 30 s deadline on each
  // pass; a poll that times out or fails loops back so that the deadline check ends the wait, and
  // a read of 0 or less (EOF or error) stops at once.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  boost::system::error_code ec;
  // Only the text before the first newline is parsed, and it must be a JSON object with an
  // "issuer" key.
  auto parsed = boost::json::parse(line.substr(0, line.find('\n')), ec);
  if (ec || !parsed.is_object() || !parsed.as_object().if_contains("issuer")) {
    std::ifstream log(server->log_file_);
    std::stringstream text;
    text << log.rdbuf();
    // waitpid with WNOHANG returns 0 while the child runs; any other result means it has been
    // reaped or cannot be waited for, so the destructor must neither signal nor wait for it.
    const bool running = waitpid(pid, nullptr, WNOHANG) == 0;
    if (!running) server->pid_ = -1;  // reaped (or gone): nothing to stop
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    *error = "OAuth test server did not start (after " + std::to_string(waited.count()) + " ms, " +
             (running ? "still running" : "exited") + "): " + line + "\nits log:\n" + text.str();
    return nullptr;
  }
  server->issuer_ = std::string(parsed.as_object().at("issuer").as_string());
  return server;
}

// Owns the child: it is signalled and reaped here only while `pid_` is positive.
OAuthTestServer::~OAuthTestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      // Polls every 20 ms for up to 5 s before escalating to SIGKILL and a blocking wait.
      reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(log_file_, ignored);
}

// "grant.success " is 14 characters; each matching log line contributes the remainder after it,
// one per output line.
std::string OAuthTestServer::grants() const {
  std::ifstream in(log_file_);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("grant.success ")) out += line.substr(14) + "\n";
  }
  return out;
}

}  // namespace quarn::testing
