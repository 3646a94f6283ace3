// SPDX-License-Identifier: MIT
// Makes a throwaway certificate authority and a localhost server certificate signed by it, with OpenSSL.
#include "emulator/throwaway_ca.h"

#include <openssl/err.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "emulator/certificate_maker.h"

namespace kova::emulator {
namespace {

constexpr char kOrganization[] = "kovacloud-emulator";

}  // namespace

ThrowawayCa CreateThrowawayCa(const std::string& dir) {
  std::error_code error;
  if (std::filesystem::create_directories(dir, error)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  }
  if (error) throw std::runtime_error("throwaway CA: cannot create " + dir + ": " + error.message());

  ThrowawayCa files;
  files.caFile = dir + "/ca.pem";
  files.serverCert = dir + "/server.pem";
  files.serverKey = dir + "/server.key";

  ERR_clear_error();
  try {
    // Throwaway: a month is plenty.
    const certs::Issuer ca =
        certs::MakeCa(kOrganization, "kovacloud-emulator throwaway CA", 30 * certs::kDay, files.caFile);
    certs::CertificateRequest localhost;
    localhost.commonName = "localhost";
    localhost.subjectAltName = "DNS:localhost,IP:127.0.0.1";
    localhost.notAfterOffset = 30 * certs::kDay;
    certs::MakeLeaf(ca, kOrganization, localhost, files.serverCert, files.serverKey);
  } catch (const std::exception& failure) {
    throw std::runtime_error(std::string("throwaway CA: ") + failure.what());
  }
  return files;
}

}  // namespace kova::emulator
