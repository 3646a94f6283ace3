// SPDX-License-Identifier: MIT
// The emulator's throwaway certificate authority and its localhost server certificate: made once, then reused.
#ifndef KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H
#define KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H

#include <string>

namespace kova::emulator {

struct ThrowawayCa {
    std::string caFile;      // DIR/ca.pem: the certificate a client trusts (--cacert)
    std::string serverCert;  // DIR/server.pem: localhost, 127.0.0.1 and ::1, signed by ca.pem
    std::string serverKey;   // DIR/server.key, mode 0600
    bool reused = false;     // the files were there already
};

// Checks, without writing anything, that dir can hold the CA: an existing dir
// must be a directory (not a link) of the caller's that neither its group
// nor others may write, since whoever can write it can swap the CA; an
// absent one must have an existing parent directory. Throws
// std::runtime_error saying why not.
void CheckCaDirectory(const std::string &dir);

// Reuses the CA in dir when it is there, else creates dir (mode 0700, and
// no parent) and writes a fresh CA and server certificate, valid for ten
// years or as long as this platform's time_t can hold. The CA's own key is
// never written, so nothing else can be signed with it. Throws
// std::runtime_error.
ThrowawayCa OpenThrowawayCa(const std::string &dir);

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_THROWAWAY_CA_H
