// SPDX-License-Identifier: MIT
// Typed, exception-free access to the members of the server's answers.
#include "json_answer.h"

#include <json/reader.h>

#include <utility>

#include "exception_barrier.h"
#include "log.h"
#include "printable_text.h"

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
                // The replaced value is released at once: its text goes first.
                WipeStrings(value[name]);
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

bool ParseAnswer(const char *begin, const char *end, Json::Value &value) {
    const auto parse = [&] {
    // The reader is the one the answers have always been read with;
    // jsoncpp marks it deprecated in favour of CharReaderBuilder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        return reader.parse(begin, end, value, true);
#pragma GCC diagnostic pop
    };
    return ExceptionBarrier([] { return false; }, parse);
}

bool ParseAnswer(const std::string &text, Json::Value &value) {
    return ParseAnswer(text.data(), text.data() + text.size(), value);
}

void WipeStrings(Json::Value &value) {
    if (value.isString()) {
        const char *begin = nullptr;
        const char *end = nullptr;
        // The tree owns the storage; getString hands out where it lies.
        if (value.getString(&begin, &end) && begin != nullptr && end > begin) {
            OPENSSL_cleanse(const_cast<char *>(begin), static_cast<size_t>(end - begin));
        }
    } else if (value.isObject() || value.isArray()) {
        for (Json::Value &item : value) {
            WipeStrings(item);
        }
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
    // A key goes into a key="..." line, into logs' neighbours and onto
    // terminals: control bytes (C0, DEL, C1) and broken UTF-8 make it none.
    if (key.empty() || !IsPrintable(key)) {
        WipeString(key);
        return std::nullopt;
    }
    return key;
}

WipedString StyledAnswerForLog(const Json::Value &answer) {
    WipedAnswer masked(answer);
    MaskKeys(masked);
    // The writer escapes every control character in a string but DEL; its
    // own line breaks and tab indents stay.
    const WipedString styled(masked.toStyledString());
    return LogPeerText(styled.get(), kKeepLineBreaks);
}

}  // namespace kova
