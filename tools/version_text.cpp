// SPDX-License-Identifier: MIT
// Composes the --version text from the build's version and the libraries loaded at run time.
#include "version_text.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace kovacloud {

std::string VersionText(std::string_view program, LibraryCode code) {
    std::string text(program);
    text += " " KOVA_VERSION "\n";
    if (code == LibraryCode::kWhole) {
        text += "library: libkovacloudservice " KOVA_VERSION ", built in (no shared library is loaded)\n";
        const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
        text += std::string("libcurl: ") + (curl != nullptr ? curl->version : "unknown") + "\n";
    } else {
        text += "library: the device-token check of libkovacloudservice " KOVA_VERSION
                ", built in (no shared library is loaded)\n";
    }
    text += std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION) + "\n";
    return text;
}

}  // namespace kovacloud
