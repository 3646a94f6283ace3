// SPDX-License-Identifier: MIT
// Judges the configured host setting and host texts as the library and libcurl read them.
#include "host_setting.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common.h"
#include "device_identity.h"
#include "kovacore.h"
#include "owners.h"

namespace kovacloud {
namespace {

using UrlOwner = std::unique_ptr<CURLU, kova::FreeWith<curl_url_cleanup>>;
using CurlTextOwner = std::unique_ptr<char, kova::FreeWith<curl_free>>;

constexpr char kBlanks[] = " \t";

std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// How a value that the key=value reader took differs from the host it was
// meant to give. The reader takes the whole rest of the line after "NAME=",
// and removes double quotes only when they open and close all of it: spaces,
// single quotes and a comment after the value stay in it.
struct ReadingSlip {
    std::string cause;
    std::string meant;
};

std::optional<ReadingSlip> SlipOf(const std::string &value, bool fromOption) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> slips;
    std::string body = value;
    bool commented = false;
    if (!fromOption) {
        // A comment starts with '#' after a blank or a closing quote; a '#'
        // inside a host is a URL's fragment, judged by the caller.
        for (size_t at = 1; at < body.size() && !commented; ++at) {
            if (body[at] == '#' && (blank(body[at - 1]) || body[at - 1] == '"' || body[at - 1] == '\'')) {
                slips.push_back("the library reads the rest of the line as the value, so the comment '" +
                                Trimmed(body.substr(at)) + "' is part of it: put a comment on a line of its own");
                body = body.substr(0, at);
                commented = true;
            }
        }
    }
    // The blank before a comment separates it; any other is kept.
    bool blanks = !body.empty() && (blank(body.front()) || (!commented && blank(body.back())));
    std::string meant = Trimmed(body);
    if (!fromOption && meant.size() >= 2 && (meant.front() == '"' || meant.front() == '\'') &&
        meant.back() == meant.front()) {
        if (meant.front() == '\'') {
            slips.push_back("the library removes double quotes only, and keeps single quotes as part of the host");
        }
        meant = meant.substr(1, meant.size() - 2);
        blanks = blanks || Trimmed(meant) != meant;
        meant = Trimmed(meant);
    }
    if (blanks) {
        slips.push_back(fromOption ? std::string("the host has blanks around it")
                                   : "the library keeps the blanks around the host as part of it");
    }
    if (slips.empty() || meant.empty()) {
        return std::nullopt;
    }
    std::string cause;
    for (const std::string &slip : slips) {
        cause += (cause.empty() ? "" : "; ") + slip;
    }
    return ReadingSlip{cause, meant};
}

// The lines of file that name the host entry with blanks before the name
// or around "=", which the reader never takes: the first one, with its
// number, and its value; nullopt when there is none.
struct IgnoredLine {
    size_t number = 0;
    std::string text;
    std::string value;
};

std::optional<IgnoredLine> IgnoredHostLine(const std::string &file) {
    const std::optional<std::string> content = ReadTextFile(file);
    if (!content) {
        return std::nullopt;
    }
    const std::string entry = kova::kHostEntry;
    size_t start = 0;
    for (size_t number = 1; start < content->size(); ++number) {
        const size_t end = std::min(content->find('\n', start), content->size());
        std::string line = content->substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t name = line.find_first_not_of(kBlanks);
        if (name == std::string::npos || line.compare(name, entry.size(), entry) != 0) {
            continue;
        }
        const size_t equals = line.find_first_not_of(kBlanks, name + entry.size());
        if (equals == std::string::npos || line[equals] != '=' || (name == 0 && equals == entry.size())) {
            continue;
        }
        return IgnoredLine{number, line, Trimmed(line.substr(equals + 1))};
    }
    return std::nullopt;
}

// What to write in the configuration for the host meant.
std::string WriteAdvice(const std::string &meant, const kova::Settings &settings) {
    if (auto problem = HostTextProblem(meant, settings, false)) {
        return problem->action;
    }
    return "write " + std::string(kova::kHostEntry) + "=\"" + meant + "\"";
}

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
    if (auto slip = SlipOf(host, fromOption)) {
        const std::string action = fromOption
                                       ? HostTextProblem(slip->meant, settings, true).value_or(Step{}).action
                                       : WriteAdvice(slip->meant, settings);
        return Fail(found, where + " reads as '" + host + "': " + slip->cause,
                    action.empty() ? write(slip->meant) : action);
    }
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
    if (bad != std::string::npos && host[bad] == '/') {
        return Fail(found,
                    where + " holds a path after the host and port, but the library adds /" + kova::kApiPath +
                        " itself and sends to https://" + host + "/" + kova::kApiPath,
                    write(host.substr(0, bad)));
    }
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
    if (const auto ignored = IgnoredHostLine(file)) {
        std::string meant = ignored->value;
        if (auto slip = SlipOf(meant, false)) {
            meant = slip->meant;
        } else if (meant.size() >= 2 && meant.front() == '"' && meant.back() == '"') {
            meant = meant.substr(1, meant.size() - 2);
        }
        return Fail(
            host + " (the default; line " + std::to_string(ignored->number) + " of " + file + " is not read)",
            "line " + std::to_string(ignored->number) + ", '" + ignored->text +
                "', is not read: the library takes " + kova::kHostEntry + "=VALUE only at the start of " +
                "a line, with nothing around '=', so it sends to the default " + host,
            meant.empty() ? "write " + std::string(kova::kHostEntry) + "=\"HOST\" at the start of the line"
                          : WriteAdvice(meant, settings));
    }
    return Ok(host + " (the default; " + file + " names no " + kova::kHostEntry + ")");
}

}  // namespace kovacloud
