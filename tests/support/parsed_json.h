// SPDX-License-Identifier: MIT
// An answer as an independent reader parses it, for comparing with what the library read.
#ifndef KOVA_TESTS_SUPPORT_PARSED_JSON_H
#define KOVA_TESTS_SUPPORT_PARSED_JSON_H

#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kova::test {

inline Json::Value Parsed(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::runtime_error("not JSON: " + text);
    }
    return value;
}

}  // namespace kova::test

#endif
