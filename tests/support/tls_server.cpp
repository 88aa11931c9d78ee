#include "tests/support/tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {
namespace {

// Deleters that free keys and certificates on every path, including when check() throws partway
// through.
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;
using certPtr = std::unique_ptr<X509, certFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

keyPtr newKey() {
  keyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject certificates are given to the context for extensions that refer to
  // them; for the CA both are the CA itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

certPtr newCert(EVP_PKEY* key, long serial, const std::string& cn, const std::string& org, long fromSecs, long untilSecs) {
  certPtr c(X509_new());
  check(c != nullptr, "X509_new");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Both bounds are seconds from the current time; negative values lie in the past.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), fromSecs);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), untilSecs);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  // A non-null cert selects writing the certificate; otherwise the private key is written without
  // encryption.
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write PEM");
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir, const TestCertificateOptions& options) {
  keyPtr caKey = newKey();
  // The CA spans one year back to five years ahead (-31536000 s to 157680000 s), so only the
  // leaf's validity follows options.
  certPtr ca = newCert(caKey.get(), 1, options.caCommonName, options.caOrganisation, -3600L * 24 * 365,
                       3600L * 24 * 365 * 5);
  // Issuer set to its own subject makes the CA self-signed; newCert must already have filled in
  // the subject.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  keyPtr key = newKey();
  certPtr leaf = newCert(key.get(), 2, "127.0.0.1", "", static_cast<long>(options.validFrom.count()),
                         static_cast<long>(options.validUntil.count()));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  addExtension(leaf.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");

  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePEM(out.caCertPath, ca.get(), nullptr);
  writePEM(out.certPath, leaf.get(), nullptr);
  writePEM(out.keyPath, nullptr, key.get());
  return out;
}

// dir_ is declared before certs_, so the folder exists when this initializer writes the PEM files
// into it.
TlsServer::TlsServer(const TestCertificateOptions& options) : certs_(MakeTestCertificates(dir_.path(), options)) {
  svr_ = std::make_unique<httplib::SSLServer>(certs_.certPath.c_str(), certs_.keyPath.c_str());
  // The logger runs once per handled HTTP request, which is what requests_ counts.
  svr_->set_logger([this](const httplib::Request&, const httplib::Response&) { requests_++; });
}

TlsServer::~TlsServer() { Stop(); }

int TlsServer::Start() {
  // is_valid is false when the certificate or key could not be loaded; 0 then reports failure just
  // as a failed bind does.
  if (!svr_->is_valid()) return 0;
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return 0;
  thread_ = std::thread([this] {
    svr_->listen_after_bind();
    done_ = true;
  });
  return port_;
}

void TlsServer::Stop() {
  if (!thread_.joinable()) return;
  while (!svr_->is_running() && !done_) std::this_thread::yield();
  svr_->stop();
  thread_.join();
}

}  // namespace testsupport
