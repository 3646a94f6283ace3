// SPDX-License-Identifier: MIT
// Makes a throwaway certificate authority and a localhost server certificate signed by it.
#ifndef KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H
#define KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H

#include <string>

namespace kova::emulator {

struct ThrowawayCa {
  std::string caFile;      // DIR/ca.pem: the certificate a client trusts (--cacert)
  std::string serverCert;  // DIR/server.pem: localhost and 127.0.0.1, signed by ca.pem
  std::string serverKey;   // DIR/server.key, mode 0600
};

// Writes fresh keys and certificates into dir (created with mode 0700 when
// absent). The CA's own key is never written, so nothing else can be signed
// with it. Throws std::runtime_error on failure.
ThrowawayCa CreateThrowawayCa(const std::string& dir);

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H
