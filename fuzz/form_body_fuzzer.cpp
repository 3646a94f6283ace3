// SPDX-License-Identifier: MIT
// Fuzzes the URL-encoded form body builder with hashes of arbitrary names and values.
//
// Input: lines of "name=value" (split at the first '='; a line without one is
// a name with an empty value), each text cut at its first NUL as the hash
// would see it. The properties: the body never runs past its capacity and is
// always terminated; a hash without one of the five required names is
// refused; an accepted body holds the required pairs and then every name of
// the hash in insertion order, each value decoding back to what was stored;
// a refused body is the accepted pairs up to the one that did not fit.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "https_request.h"
#include "kovacore.h"
#include "owners.h"

namespace {

using kova::fuzz::Require;

constexpr const char *kRequiredNames[] = {"action", "serial", "token", "model", "mac"};
constexpr int kHashCapacity = 1024;

// The stored pairs in insertion order; a repeated name keeps its place and
// takes the later value, as the platform's hash does.
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs ParseInput(const std::uint8_t *data, std::size_t size) {
    Pairs pairs;
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        // c_str() cuts each text at its first NUL, as the hash stores it.
        std::string name = line.substr(0, equals).c_str();
        std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1).c_str();
        bool replaced = false;
        for (auto &pair : pairs) {
            if (pair.first == name) {
                pair.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            pairs.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return pairs;
}

const std::string *Find(const Pairs &pairs, const char *name) {
    for (const auto &pair : pairs) {
        if (pair.first == name) {
            return &pair.second;
        }
    }
    return nullptr;
}

std::string Escape(const std::string &value) {
    kova::CurlTextOwner escaped(curl_easy_escape(nullptr, value.c_str(), 0));
    Require(escaped != nullptr, "curl_easy_escape failed");
    return escaped.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Pairs pairs = ParseInput(data, size);

    kova::HashOwner params(HLIBCSzHashAlloc(kHashCapacity));
    Require(params.get() != nullptr, "hash allocation failed");
    for (const auto &pair : pairs) {
        const int set = HLIBCSzHashSetValue(params.place(), pair.first.c_str(), pair.second.c_str());
        Require(set == 0, "hash refused a pair");
    }

    // A heap block of exactly the documented capacity, so that a write past
    // it is an AddressSanitizer report.
    std::vector<char> body(kova::kFormBodySize, '\0');
    const int result = kova::BuildFormBody(params.get(), body.data());
    Require(std::memchr(body.data(), '\0', body.size()) != nullptr, "body not terminated");
    const std::string built(body.data());

    bool complete = true;
    for (const char *name : kRequiredNames) {
        complete = complete && Find(pairs, name) != nullptr;
    }
    if (!complete) {
        Require(result == -1, "body built without a required name");
        return 0;
    }

    // The body the hash calls for, pair by pair.
    std::vector<std::string> expected;
    for (const char *name : kRequiredNames) {
        expected.push_back(std::string(name) + "=" + Escape(*Find(pairs, name)));
    }
    for (const auto &pair : pairs) {
        expected.push_back(pair.first + "=" + Escape(pair.second));
    }
    std::string full;
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        full += (i == 0 ? "" : "&") + expected[i];
        boundaries.push_back(full.size());
    }

    if (result == 0) {
        Require(built == full, "accepted body differs from the hash's pairs");
        return 0;
    }
    Require(result == -1, "result neither 0 nor -1");
    // The builder reserves a separator for the first pair too, so a body one
    // byte short of the capacity may already be refused.
    Require(full.size() + 2 > kova::kFormBodySize, "refused a body that fits");
    bool atBoundary = false;
    for (const std::size_t boundary : boundaries) {
        atBoundary = atBoundary || (built.size() == boundary && full.compare(0, boundary, built) == 0);
    }
    Require(atBoundary, "refused body is not the pairs that fitted");
    return 0;
}
