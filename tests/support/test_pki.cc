/*
 * Builds a throwaway certificate set once per process by running the openssl command line inside a
 * fresh temporary directory, and hands out the file paths. make creates two self-signed CAs, then
 * issues three leaf certificates from the first CA, each from its own key, request and extension
 * file. TestPki::get caches the result, so later calls reuse the same files. read_file reads a
 * whole file as bytes for tests that need PEM contents.
 */
#include "support/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace quarn::testing {

namespace {

void run(const std::string& cmd) {
  // Output is discarded, so a failing openssl call shows only the command text in the thrown
  // error; any nonzero status from system counts as failure.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TestPki make() {
  // mkdtemp rewrites the trailing six X characters in place, so the buffer must be a writable
  // array that keeps exactly that suffix.
  char tmpl[] = "/tmp/quarn-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  TestPki p;
  p.dir = tmpl;
  auto f = [&](const char* name) { return p.dir + "/" + name; };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto make_ca = [&](const std::string& cert, const std::string& key, const char* cn) {
    run(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN={}' "
                    "-addext 'basicConstraints=critical,CA:TRUE' "
                    "-addext 'keyUsage=critical,keyCertSign,cRLSign'",
                    ec, key, cert, cn));
  };
  auto issue = [&](const char* base, const char* cn, const std::string& ext) {
    const std::string key = f((std::string(base) + ".key").c_str());
    const std::string csr = f((std::string(base) + ".csr").c_str());
    const std::string cert = f((std::string(base) + ".pem").c_str());
    const std::string extf = f((std::string(base) + ".ext").c_str());
    write_file(extf, ext);
    run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN={}'", ec, key, csr, cn));
    // Signs with the first CA's files, so that CA must exist before any issue call.
    run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 "
                    "-extfile {}",
                    csr, p.ca_cert, p.ca_key, cert, extf));
    return std::pair{cert, key};
  };
  p.ca_cert = f("ca.pem");
  p.ca_key = f("ca.key");
  make_ca(p.ca_cert, p.ca_key, "Quarn Test CA");
  p.other_ca_cert = f("other-ca.pem");
  make_ca(p.other_ca_cert, f("other-ca.key"), "Quarn Other CA");
  std::tie(p.server_cert, p.server_key) =
      issue("server", "127.0.0.1",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  std::tie(p.wrong_host_cert, p.wrong_host_key) =
      issue("wrong", "wrong.example",
            "subjectAltName=DNS:wrong.example\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  std::tie(p.client_cert, p.client_key) =
      issue("client", "quarn-client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  return p;
}

}  // namespace

const TestPki& TestPki::get() {
  // Because this is a function-local static, make runs on the first call only; if it throws, the
  // next call tries again.
  static const TestPki pki = make();
  return pki;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quarn::testing
