// GETs through the program's own HTTP client, for the network proof under Wine
// (scripts/windows-network-proof.sh): prints "status N" or "error: <message>" for each URL, and
// "clock: ..." when an answer's Date told us how far off our clock is.
//   https_probe.exe [--presented] URL...
// --presented reads each URL's certificate chain the way a refused certificate is read, and prints
// "issuer: ...", "from: ..." and "until: ..." of the first certificate.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/connector/clock_skew.h"
#include "internal/connector/http_client.h"
#include "internal/connector/tls_diagnosis.h"

using namespace connector;

int main(int argc, char** argv) {
  std::vector<std::string> urls;
  bool presented = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--presented") {
      presented = true;
    } else {
      urls.push_back(a);
    }
  }
  int rc = 0;
  HttpClient client(std::chrono::seconds(20));
  for (const auto& url : urls) {
    if (presented) {
      auto chain = detail::ReadPresentedCertificates(url, std::chrono::seconds(20));
      if (!chain || chain->empty()) {
        std::printf("error: %s\n", chain ? "no certificate presented" : chain.error().message().c_str());
        rc = 1;
        continue;
      }
      const PresentedCertificate& leaf = chain->front();
      std::printf("issuer: %s\n", describeDistinguishedName(leaf.issuer).c_str());
      std::printf("from: %s\n", leaf.notBefore ? FormatRFC3339(*leaf.notBefore).c_str() : "(unread)");
      std::printf("until: %s\n", leaf.notAfter ? FormatRFC3339(*leaf.notAfter).c_str() : "(unread)");
      continue;
    }
    auto r = client.Get(url);
    if (r) {
      std::printf("status %ld\n", r->status);
    } else {
      std::printf("error: %s\n", r.error().message().c_str());
      rc = 1;
    }
  }
  if (auto reading = LastServerClock()) {
    std::printf("clock: %s\n", DescribeClockSkew(reading->offset, reading->server).c_str());
  }
  return rc;
}
