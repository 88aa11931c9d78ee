// Prints what the program's own signature reader makes of each file, one line per file:
//   <state> | <organisation> | <common name> | <detail>
// so that the Wine proof (scripts/windows-signing-proof.sh) can see the system's answer apart from
// the daemon's.
//   signature_probe.exe FILE...
#include <cstdio>

#include "internal/connector/publisher.h"

int main(int argc, char** argv) {
  using connector::SignatureState;
  for (int i = 1; i < argc; ++i) {
    const connector::FileSignature sig = connector::ReadFileSignature(argv[i]);
    const char* state = sig.State == SignatureState::Valid      ? "valid"
                        : sig.State == SignatureState::Unsigned ? "unsigned"
                        : sig.State == SignatureState::Invalid  ? "invalid"
                                                                : "not-checkable";
    std::printf("%s | %s | %s | %s\n", state, sig.Signer.Organization.c_str(), sig.Signer.CommonName.c_str(),
                sig.Detail.c_str());
  }
  return 0;
}
