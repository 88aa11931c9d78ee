#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/tempdir.h"

namespace testsupport {

// What the certificates made for a test look like. Validity is relative to now, so a test can
// present a certificate that has expired or is not valid yet.
struct TestCertificateOptions {
  std::string caCommonName = "Elvo Test Inspection Root";
  std::string caOrganisation = "Elvo Test Security";
  std::chrono::seconds validFrom = std::chrono::hours(-1);
  std::chrono::seconds validUntil = std::chrono::hours(24 * 30);
};

// A private certificate authority (trusted by nobody) and a server certificate for 127.0.0.1 and
// localhost signed by it, made with OpenSSL in a temp folder when the test runs.
struct TestCertificates {
  std::string caCertPath;
  std::string certPath;
  std::string keyPath;
};
TestCertificates MakeTestCertificates(const std::string& dir, const TestCertificateOptions& options = {});

// An HTTPS server (cpp-httplib over OpenSSL) on 127.0.0.1 and a free port, presenting such a
// certificate. Register handlers on server() before Start; the destructor stops it.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificateOptions& options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return *svr_; }
  // Binds and serves on a thread of its own; returns the port (0 when binding failed).
  int Start();
  void Stop();

  int port() const { return port_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // HTTP requests that reached the server (a bare handshake is none).
  int Requests() const { return requests_.load(); }

 private:
  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> svr_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  int port_ = 0;
};

}  // namespace testsupport
