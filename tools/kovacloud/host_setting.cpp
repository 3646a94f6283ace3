// SPDX-License-Identifier: MIT
// Judges the configured host setting and host texts as the library and libcurl read them.
#include "host_setting.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "device_identity.h"
#include "https_request.h"
#include "kovacore.h"
#include "owners.h"

namespace kovacloud {
namespace {

using UrlOwner = std::unique_ptr<CURLU, kova::FreeWith<curl_url_cleanup>>;
using CurlTextOwner = std::unique_ptr<char, kova::FreeWith<curl_free>>;

}  // namespace

Endpoint EndpointOf(const std::string &hostText) {
    Endpoint endpoint{hostText, hostText};
    UrlOwner url(curl_url());
    const std::string whole = "https://" + hostText + "/";
    if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) {
        return endpoint;
    }
    char *host = nullptr;
    char *port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        CurlTextOwner owner(host);
        endpoint.host = host;
        if (!endpoint.host.empty() && endpoint.host.front() == '[') {
            endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
        }
        std::string shown = host;
        if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            CurlTextOwner portOwner(port);
            shown += std::string(":") + port;
        }
        endpoint.text = shown;
    }
    return endpoint;
}

std::pair<std::string, bool> ApiHostOf(const kova::Settings &settings) {
    char host[kova::kHostSize] = {};
    const bool configured = kova::ChooseApiHost(settings, host);
    return {host, configured};
}

std::optional<Step> HostTextProblem(const std::string &host, const kova::Settings &settings, bool fromOption) {
    const std::string entry = kova::kHostEntry;
    const std::string where = fromOption ? std::string("--host") : entry + " in " + settings.hostConfigFile;
    const std::string &found = host;
    // What to write instead, with value in place of the host text.
    const auto write = [&](const std::string &value) {
        return fromOption ? "give --host " + value : "write " + entry + "=\"" + value + "\"";
    };
    if (host.empty()) {
        return Fail("an empty host", where + " is empty",
                    fromOption ? "give --host the server's host name"
                               : "write the server's host name, or remove the line");
    }
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos) {
        std::string rest = host.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        return Fail(found,
                    where + " holds a URL, but the library takes the host and port alone and sends to https://" +
                        "HOST/" + kova::kApiPath,
                    write(rest));
    }
    const size_t bad = host.find_first_of("/?#@ \t");
    if (bad != std::string::npos) {
        return Fail(found,
                    where + " holds more than a host and port: '" + host.substr(bad, 1) + "' at " +
                        std::to_string(bad + 1),
                    write(host.substr(0, bad)));
    }
    // The port: after "]" for a bracketed IPv6 address, else after the one colon.
    std::string name = host;
    std::string port;
    bool hasPort = false;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close != std::string::npos && close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return Fail(found, where + " has text after the IPv6 address",
                            write(host.substr(0, close + 1) + ":PORT"));
            }
            name = host.substr(0, close + 1);
            port = host.substr(close + 2);
            hasPort = true;
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        hasPort = true;
    } else if (std::count(host.begin(), host.end(), ':') > 1) {
        return Fail(found, where + " holds an IPv6 address without brackets",
                    write("[" + host + "]") + ", with :PORT after the bracket when it is not 443");
    }
    if (hasPort) {
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        const long number = digits ? std::stol(port) : 0;
        if (!digits || number < 1 || number > 65535) {
            return Fail(
                found, "the port '" + port + "' in " + where + " is outside 1-65535",
                write(name + ":PORT") + " with a port from 1 to 65535, or " + write(name) + " for the port 443");
        }
    }
    return std::nullopt;
}

Step CheckHostSetting(const kova::Settings &settings) {
    const auto [host, configured] = ApiHostOf(settings);
    if (configured) {
        if (auto problem = HostTextProblem(host, settings, false)) {
            return *problem;
        }
        return Ok(host + " (" + kova::kHostEntry + " in " + settings.hostConfigFile + ")");
    }
    const std::string &file = settings.hostConfigFile;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return Ok(host + " (the default; there is no " + file + ")");
    }
    char scratch[kova::kHostSize] = {};
    if (HLIBCFileGetKeyValue(file.c_str(), kova::kHostEntry, scratch, sizeof(scratch), 0) < 0) {
        return {Verdict::kWarn, host + " (the default)",
                file + " cannot be read, " + PlatformRecord() + ", so any override in it is ignored",
                "make " + file + " a readable key=value file"};
    }
    return Ok(host + " (the default; " + file + " names no " + kova::kHostEntry + ")");
}

}  // namespace kovacloud
