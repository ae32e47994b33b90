/*
 * Runs the Python test warehouse as a child process and talks to its admin API with blocking
 * libcurl calls. start forks and execs the interpreter, reads the first stdout line as a JSON
 * description and fills info_. The destructor signals the child and, if needed, its process group.
 * Every admin helper goes through admin, which sends one request with the admin token header and
 * returns parsed JSON, or a null value after recording a test failure. make_http_client builds a
 * client with short retries and a fixed bearer token.
 */
#include "support/warehouse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>

namespace quarn::testing {

namespace json = boost::json;

namespace {

// libcurl write callback. Returning fewer bytes than size*count would abort the transfer, so it
// reports everything as consumed.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A missing key and a non-string value both give an empty string, so a malformed description
// yields empty fields rather than an error.
std::string get_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::unique_ptr<TestWarehouse> TestWarehouse::start(std::vector<std::string> args,
                                                    std::string* error) {
  int out_pipe[2];
  // O_CLOEXEC keeps the pipe out of the exec'd program. dup2 clears that flag on the new stdout
  // descriptor, so stdout still survives execv.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> argv_text = {QUARN_PYTHON, "-m", "tests.warehouse"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text's strings, so argv_text must outlive execv; the trailing nullptr
  // ends the list.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Its own process group lets the destructor kill the whole group, including anything the
    // Python process starts.
    setpgid(0, 0);
    dup2(out_pipe[1], STDOUT_FILENO);
    // Running from the source directory lets -m tests.warehouse resolve. Exit code 126 marks a
    // failed chdir and 127 a failed execv.
    if (chdir(QUARN_SOURCE_DIR) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end closed, read sees end of file once the child closes stdout,
  // instead of waiting out the 60 s deadline.
  close(out_pipe[1]);
  // Created before the handshake, so each early return below destroys it and its destructor stops
  // and reaps the child.
  auto wh = std::unique_ptr<TestWarehouse>(new TestWarehouse());
  wh->pid_ = pid;

  // Read the first line (the JSON description) within 60 s.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "test warehouse did not print its address within 60 s";
      close(out_pipe[0]);
      return nullptr;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // A timeout or an interrupted poll loops back to recheck the deadline.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    // Zero means the child closed its stdout; the text read so far goes into the error.
    if (n <= 0) {
      *error = "test warehouse exited before printing its address: " + line;
      close(out_pipe[0]);
      return nullptr;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  boost::system::error_code ec;
  // Only the text before the first newline is parsed. Example: "{...}\nlog" parses just "{...}".
  auto parsed = json::parse(line.substr(0, line.find('\n')), ec);
  if (ec || !parsed.is_object()) {
    *error = "test warehouse printed no JSON object: " + line;
    return nullptr;
  }
  const auto& o = parsed.get_object();
  wh->info_.url = get_string(o, "url");
  wh->info_.token = get_string(o, "token");
  wh->info_.admin_token = get_string(o, "admin_token");
  wh->info_.warehouse_id = get_string(o, "warehouse_id");
  wh->info_.http_path = get_string(o, "http_path");
  return wh;
}

TestWarehouse::~TestWarehouse() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls every 20 ms for up to 5 s, so a prompt shutdown returns early with the child reaped.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The negative pid targets the group created by setpgid. The blocking waitpid then reaps the
  // child.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

json::value TestWarehouse::admin(const std::string& method, const std::string& path,
                                 const std::optional<json::value>& body) {
  CURL* curl = curl_easy_init();
  std::string url = info_.url + path;
  std::string response;
  std::string payload = body ? json::serialize(*body) : std::string();
  curl_slist* headers = nullptr;
  // curl_slist_append copies the string, so the temporary header text may die right after the
  // call.
  headers = curl_slist_append(headers, ("X-Warehouse-Admin: " + info_.admin_token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // "*" bypasses any proxy from the environment, so loopback calls go straight to the child.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  if (body) {
    // POSTFIELDS does not copy, so payload must live until curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // status stays 0 when no response arrived, so this check fails too. Example: CURLE_OK with 404
  // is reported with its body and returns null.
  if (rc != CURLE_OK || status < 200 || status > 299) {
    ADD_FAILURE() << "admin " << method << " " << path << " failed: " << curl_easy_strerror(rc)
                  << " status " << status << " body " << response;
    return nullptr;
  }
  boost::system::error_code ec;
  auto parsed = json::parse(response, ec);
  if (ec) {
    // An empty 2xx body also lands here, since it is not valid JSON.
    ADD_FAILURE() << "admin " << path << " answered no JSON: " << response;
    return nullptr;
  }
  return parsed;
}

json::array TestWarehouse::requests(const std::string& path_regex) {
  std::string path = "/__admin/requests";
  if (!path_regex.empty()) {
    // Only unreserved characters stay bare, so regex syntax such as ^, $ and / is escaped and
    // arrives as one query value.
    path += "?path=" + boost::urls::encode(path_regex, boost::urls::unreserved_chars);
  }
  auto v = admin("GET", path);
  // A failed admin call returns null, which is not an object, so callers get an empty array
  // instead of an exception from at.
  if (!v.is_object() || !v.get_object().contains("requests")) return {};
  return v.at("requests").as_array();
}

void TestWarehouse::clear_requests() { admin("DELETE", "/__admin/requests"); }

json::value TestWarehouse::add_fault(json::object rule) {
  return admin("POST", "/__admin/faults", json::value(std::move(rule)));
}

void TestWarehouse::patch_config(json::object knobs) {
  admin("PATCH", "/__admin/config", json::value(std::move(knobs)));
}

void TestWarehouse::release_hold(const std::string& name) {
  admin("POST", "/__admin/holds/" + name + "/release", json::object{});
}

void TestWarehouse::wait_hold_arrived(const std::string& name, int count) {
  // The waiting happens on the server; this call returns when the server answers.
  admin("GET", "/__admin/holds/" + name + "?wait_arrived=" + std::to_string(count) + "&timeout=30");
}

json::array TestWarehouse::statements() {
  auto v = admin("GET", "/__admin/statements");
  if (!v.is_object() || !v.get_object().contains("statements")) return {};
  return v.at("statements").as_array();
}

boost::asio::awaitable<Result<std::string>> BearerTokenProvider::authorization_header() {
  co_return "Bearer " + token_;
}

std::shared_ptr<client::VantrelHttpClient> make_http_client(const WarehouseInfo& info) {
  client::RetryConfigMap retries;
  // Every listed category gets the same fast settings, so tests that trigger retries finish
  // quickly.
  for (auto category : {client::RetryCategory::Vesk, client::RetryCategory::SkyHaul,
                        client::RetryCategory::Auth, client::RetryCategory::Telemetry}) {
    client::RetryConfig rc;
    rc.min_wait = std::chrono::milliseconds(10);
    rc.max_wait = std::chrono::milliseconds(50);
    rc.overall_timeout = std::chrono::seconds(20);
    rc.max_retries = 3;
    retries[category] = rc;
  }
  client::HttpClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.read_timeout = std::chrono::seconds(30);
  auto http = client::VantrelHttpClient::create(config, retries);
  if (!http) {
    ADD_FAILURE() << "VantrelHttpClient::create: " << http.error().to_string();
    return nullptr;
  }
  (*http)->set_auth_provider(std::make_shared<BearerTokenProvider>(info.token));
  return *http;
}

}  // namespace quarn::testing
