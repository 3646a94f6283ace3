// SPDX-License-Identifier: MIT
// JSON text in and out with jsoncpp, the same way for every control message, state file and ready line.
#include "testkit/json_text.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>

namespace kova::testkit {

std::string WriteCompactJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

Json::Value ParseStrictJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::invalid_argument("invalid JSON: " + errors);
    }
    return value;
}

}  // namespace kova::testkit
