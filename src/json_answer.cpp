// SPDX-License-Identifier: MIT
// Typed, exception-free access to the members of the server's answers.
#include "json_answer.h"

#include <json/reader.h>

#include <exception>

namespace kova {
namespace {

constexpr char kMask[] = "***";

const Json::Value *Member(const Json::Value &answer, const char *name) {
    if (!answer.isObject()) {
        return nullptr;
    }
    return answer.find(name, name + std::char_traits<char>::length(name));
}

void MaskKeys(Json::Value &value) {
    if (value.isObject()) {
        for (const std::string &name : value.getMemberNames()) {
            if (name == "key") {
                value[name] = kMask;
            } else {
                MaskKeys(value[name]);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value &item : value) {
            MaskKeys(item);
        }
    }
}

}  // namespace

bool ParseAnswer(const std::string &text, Json::Value &value) {
    try {
        // The reader is the one the answers have always been read with;
        // jsoncpp marks it deprecated in favour of CharReaderBuilder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        return reader.parse(text, value, true);
#pragma GCC diagnostic pop
    } catch (const std::exception &) {
        return false;
    }
}

std::optional<std::string> AnswerErrorMessage(const Json::Value &answer) {
    const Json::Value *member = Member(answer, "errmsg");
    if (member == nullptr || !member->isString()) {
        return std::nullopt;
    }
    return member->asString();
}

std::optional<std::int64_t> AnswerErrorNumber(const Json::Value &answer) {
    const Json::Value *member = Member(answer, "errno");
    // isInt64 holds for integers and for reals without a fraction within the
    // 64-bit range, not for booleans, strings or null.
    if (member == nullptr || !member->isNumeric() || !member->isInt64()) {
        return std::nullopt;
    }
    return member->asInt64();
}

std::optional<std::string> AnswerKey(const Json::Value &answer) {
    const Json::Value *member = Member(answer, "key");
    if (member == nullptr || !member->isString()) {
        return std::nullopt;
    }
    std::string key = member->asString();
    if (key.empty()) {
        return std::nullopt;
    }
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return std::nullopt;
        }
    }
    return key;
}

std::string RawAnswerForLog(const std::string &text) {
    static constexpr char kKeyName[] = "\"key\"";
    constexpr size_t kKeyNameLength = sizeof(kKeyName) - 1;
    const auto skipSpace = [&text](size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
            ++at;
        }
        return at;
    };
    std::string masked;
    size_t copied = 0;
    size_t at = text.find(kKeyName);
    while (at != std::string::npos) {
        size_t value = skipSpace(at + kKeyNameLength);
        if (value < text.size() && text[value] == ':') {
            value = skipSpace(value + 1);
        } else {
            value = std::string::npos;
        }
        if (value == std::string::npos || value >= text.size() || text[value] != '"') {
            at = text.find(kKeyName, at + 1);
            continue;
        }
        // The string runs to the next quote that no backslash escapes; an
        // unterminated one is masked to the end of the text.
        size_t end = value + 1;
        while (end < text.size() && text[end] != '"') {
            end += text[end] == '\\' ? 2 : 1;
        }
        masked.append(text, copied, value + 1 - copied);
        masked += kMask;
        copied = end < text.size() ? end : text.size();
        at = text.find(kKeyName, copied);
    }
    masked.append(text, copied, std::string::npos);
    return masked;
}

std::string StyledAnswerForLog(const Json::Value &answer) {
    Json::Value masked = answer;
    MaskKeys(masked);
    return masked.toStyledString();
}

}  // namespace kova
