// Certificates made at test time with the openssl command line, in a fresh
// temporary directory: a CA, a server certificate for 127.0.0.1/localhost,
// one for another host name, a client certificate, and an unrelated CA.
#pragma once

#include <string>

namespace quarn::testing {

struct TestPki {
  std::string dir;
  std::string ca_cert, ca_key;                  // the test CA (files)
  std::string server_cert, server_key;          // SAN IP:127.0.0.1, DNS:localhost
  std::string wrong_host_cert, wrong_host_key;  // SAN DNS:wrong.example
  std::string client_cert, client_key;          // clientAuth, issued by the CA
  std::string other_ca_cert;                    // a CA that issued nothing here

  // Generates everything (aborts the test run with a message on failure).
  static const TestPki& get();
};

std::string read_file(const std::string& path);

}  // namespace quarn::testing
