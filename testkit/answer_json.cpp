// SPDX-License-Identifier: MIT
// Answers and received requests as JSON, the form in which a control port is told how to answer and tells what it
// was asked.
#include "testkit/answer_json.h"

#include <json/json.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "testkit/json_text.h"
#include "testkit/latin1_text.h"

namespace kova::testkit {
namespace {

// Turns Answer and RecordedRequest values into compact JSON text and back. Both readers run the
// text through ParseStrictJson, then check its outer shape and throw std::invalid_argument when it
// is wrong. Body bytes pass through Latin1ToUtf8 on the way out and Utf8ToLatin1 on the way in.
// The answer reader starts from a default Answer and overwrites the members it finds, refusing
// unknown names and values out of range. The record writer and reader share one table of member
// pointers, which keeps their member names in step.
constexpr int kMaxDelayMs = 600'000;

// The text members of a record; the body travels apart, one character per byte.
const std::pair<const char *, std::string RecordedRequest::*> kRecordText[] = {
    {"method", &RecordedRequest::method},
    {"path", &RecordedRequest::path},
    {"host", &RecordedRequest::host},
    {"userAgent", &RecordedRequest::userAgent},
    {"contentType", &RecordedRequest::contentType},
};

// Both bounds are inclusive: with low 100 and high 999, the values 99 and 1000 are refused, and so
// is "200" in quotes. isInt must come before asInt, which throws jsoncpp's own exception for a
// value that does not fit an int.
int IntegerMember(const Json::Value &object, const std::string &name, int low, int high) {
    const Json::Value &value = object[name];
    if (!value.isInt() || value.asInt() < low || value.asInt() > high) {
        throw std::invalid_argument("\"" + name + "\" must be an integer from " + std::to_string(low) + " to " +
                                    std::to_string(high));
    }
    return value.asInt();
}

std::string StringMember(const Json::Value &object, const std::string &name) {
    const Json::Value &value = object[name];
    // asString alone would also accept numbers and booleans and turn them into text, so a
    // contentType of 5 would pass as "5".
    if (!value.isString()) {
        throw std::invalid_argument("\"" + name + "\" must be a string");
    }
    return value.asString();
}

// Compares the name with ActionName of each listed action, so the words read here are the ones
// AnswerToJson writes. The match is exact, case included. A new action has to be added to this
// list as well as to ActionName before it can be read.
Answer::Action ParseAction(const std::string &name) {
    for (const Answer::Action action : {Answer::Action::Answer, Answer::Action::NoAnswer, Answer::Action::Close}) {
        if (name == ActionName(action)) {
            return action;
        }
    }
    throw std::invalid_argument("\"action\" must be answer, no-answer or close");
}

// Appends the pairs in the order given. A list of pairs, unlike a JSON object, keeps that order
// and lets a name occur twice.
void ParseHeaders(const Json::Value &fields, Answer &answer) {
    if (!fields.isArray()) {
        throw std::invalid_argument("\"headers\" must be a list of [name, value] pairs");
    }
    for (const Json::Value &field : fields) {
        // The type and size tests must come first, because jsoncpp throws its own exception when a
        // value that is no array, such as a string, is indexed by number.
        if (!field.isArray() || field.size() != 2 || !field[0].isString() || !field[1].isString()) {
            throw std::invalid_argument("\"headers\" must be a list of [name, value] pairs");
        }
        const std::string name = field[0].asString();
        const std::string value = field[1].asString();
        // WriteAnswer copies both texts straight into a "name: value" line, so a line break in
        // either would start a new header line, and a colon in the name would move the split. An
        // empty value is allowed.
        if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            throw std::invalid_argument("a header field must be a name and a one-line value");
        }
        answer.headers.emplace_back(name, value);
    }
}

}  // namespace

std::string AnswerToJson(const Answer &answer) {
    const Answer defaults;
    Json::Value value(Json::objectValue);
    value["status"] = answer.status;
    value["bodyLatin1"] = Latin1ToUtf8(answer.body);
    value["contentType"] = answer.contentType;
    value["delayMs"] = answer.delayMs;
    value["action"] = ActionName(answer.action);
    if (!answer.headers.empty()) {
        Json::Value headers(Json::arrayValue);
        for (const auto &[name, text] : answer.headers) {
            Json::Value field(Json::arrayValue);
            field.append(name);
            field.append(text);
            headers.append(field);
        }
        value["headers"] = headers;
    }
    if (answer.chunkBytes != defaults.chunkBytes) {
        value["chunkBytes"] = answer.chunkBytes;
    }
    if (answer.chunkDelayMs != defaults.chunkDelayMs) {
        value["chunkDelayMs"] = answer.chunkDelayMs;
    }
    if (answer.resetAfterBytes != defaults.resetAfterBytes) {
        value["resetAfterBytes"] = answer.resetAfterBytes;
    }
    if (answer.numbered) {
        value["numbered"] = true;
    }
    if (answer.closeAfterAnswer) {
        value["closeAfterAnswer"] = true;
    }
    return WriteCompactJson(value);
}

Answer AnswerFromJson(const std::string &text) {
    const Json::Value object = ParseStrictJson(text.empty() ? "{}" : text);
    if (!object.isObject()) {
        throw std::invalid_argument("the answer must be a JSON object");
    }
    if (object.isMember("body") && object.isMember("bodyLatin1")) {
        throw std::invalid_argument("give \"body\" or \"bodyLatin1\", not both");
    }
    Answer answer;
    for (const std::string &name : object.getMemberNames()) {
        if (name == "status") {
            answer.status = IntegerMember(object, name, 100, 999);
        } else if (name == "body") {
            answer.body = StringMember(object, name);
        } else if (name == "bodyLatin1") {
            std::optional<std::string> bytes = Utf8ToLatin1(StringMember(object, name));
            if (!bytes) {
                throw std::invalid_argument("\"bodyLatin1\" holds a character above 255");
            }
            answer.body = std::move(*bytes);
        } else if (name == "contentType") {
            answer.contentType = StringMember(object, name);
            if (answer.contentType.find_first_of("\r\n") != std::string::npos) {
                throw std::invalid_argument("\"contentType\" must be one line");
            }
        } else if (name == "delayMs") {
            answer.delayMs = IntegerMember(object, name, 0, kMaxDelayMs);
        } else if (name == "action") {
            answer.action = ParseAction(StringMember(object, name));
        } else if (name == "chunkBytes") {
            answer.chunkBytes = IntegerMember(object, name, 0, std::numeric_limits<int>::max());
        } else if (name == "chunkDelayMs") {
            answer.chunkDelayMs = IntegerMember(object, name, 0, kMaxDelayMs);
        } else if (name == "resetAfterBytes") {
            answer.resetAfterBytes = IntegerMember(object, name, -1, std::numeric_limits<int>::max());
        } else if (name == "numbered") {
            if (!object[name].isBool()) {
                throw std::invalid_argument("\"numbered\" must be true or false");
            }
            answer.numbered = object[name].asBool();
        } else if (name == "closeAfterAnswer") {
            if (!object[name].isBool()) {
                throw std::invalid_argument("\"closeAfterAnswer\" must be true or false");
            }
            answer.closeAfterAnswer = object[name].asBool();
        } else if (name == "headers") {
            ParseHeaders(object[name], answer);
        } else {
            throw std::invalid_argument("unknown field \"" + name + "\"");
        }
    }
    return answer;
}

std::string RecordsToJson(const std::vector<RecordedRequest> &records) {
    Json::Value list(Json::arrayValue);
    for (const RecordedRequest &record : records) {
        Json::Value item(Json::objectValue);
        for (const auto &[name, member] : kRecordText) {
            // The table row names the string to copy, so a new text member needs one more row and
            // no change in either function.
            item[name] = record.*member;
        }
        item["body"] = Latin1ToUtf8(record.body);
        list.append(item);
    }
    return WriteCompactJson(list);
}

std::vector<RecordedRequest> RecordsFromJson(const std::string &text) {
    const Json::Value list = ParseStrictJson(text);
    if (!list.isArray()) {
        throw std::invalid_argument("the records are not a JSON array");
    }
    std::vector<RecordedRequest> records;
    for (const Json::Value &item : list) {
        RecordedRequest record;
        for (const auto &[name, member] : kRecordText) {
            // A member left out reads as null, which asString turns into an empty string, so it is
            // not an error.
            record.*member = item[name].asString();
        }
        std::optional<std::string> body = Utf8ToLatin1(item["body"].asString());
        // One such body refuses the whole list, and the records read before it are dropped.
        if (!body) {
            throw std::invalid_argument("a body is not one character per byte");
        }
        record.body = std::move(*body);
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace kova::testkit
