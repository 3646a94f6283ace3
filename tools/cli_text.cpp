// SPDX-License-Identifier: MIT
// Text conversions of the kovacloud tool: strict numbers, hex, masked keys and error-code names.
#include "cli_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "kovacloudservice.h"

namespace kovacloud {
namespace {

// Converts between text and values for a command-line tool and looks up names and meanings for
// error codes. One checked parser does the work for both number functions: ParseInteger hands back
// the value, IntegerProblem turns the same verdict into a message, so the two cannot disagree
// about an input. The hex, masking and seed helpers are independent of each other. The error-code
// functions share one constant table, and nothing here keeps state between calls.
constexpr std::size_t kMaskedPrefix = 4;
constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026 in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";

struct CodeText {
    int code;
    const char *name;
    const char *meaning;
};

// Both lookups scan this table in order and stop at the first match, so a code added to the
// library needs a row here or it is reported as undocumented.
constexpr CodeText kCodeTexts[] = {
    {CLOUD_ERR_NONE, "CLOUD_ERR_NONE", "no error"},
    {CLOUD_ERR_SEND, "CLOUD_ERR_SEND", "the request to the API authentication server did not complete"},
    {CLOUD_ERR_DEVICE_INFO, "CLOUD_ERR_DEVICE_INFO",
     "the device's serial number, token, MAC address or model name is unavailable"},
    {CLOUD_ERR_HTTP_STATUS, "CLOUD_ERR_HTTP_STATUS", "the server answered with an HTTP status other than 200"},
    {CLOUD_ERR_RESPONSE, "CLOUD_ERR_RESPONSE",
     "the server's answer had no body, was not JSON, or lacked a needed member"},
    {CLOUD_ERR_LOCK, "CLOUD_ERR_LOCK", "the key-file lock was not obtained"},
    {CLOUD_ERR_KEY_STORE, "CLOUD_ERR_KEY_STORE", "writing the newly issued key to the key file failed"},
    {CLOUD_ERR_NO_KEY, "CLOUD_ERR_NO_KEY", "no key could be read from the key file"},
    {CLOUD_ERR_KEY_REJECTED, "CLOUD_ERR_KEY_REJECTED", "the server declared the stored key invalid"},
    {CLOUD_ERR_UNKNOWN, "CLOUD_ERR_UNKNOWN", "no more specific reason"},
};

// Keeps bad syntax apart from a well-formed number that does not fit, since the two get different
// messages.
enum class Parse { kOk, kMalformed, kOutOfRange };

// Parses sign, prefix and magnitude separately, then applies the sign. The value means something
// only when kOk is returned: it stays untouched on bad syntax, but is already assigned when the
// min/max test at the end fails.
Parse ParseChecked(std::string_view text, long long min, long long max, long long &value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal, stops at the 'x' and is
    // malformed. The sign is already gone, which lets "-0x10" give -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // from_chars takes a sign of its own: only digits may follow ours.
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return Parse::kMalformed;
    }
    unsigned long long magnitude = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, magnitude, base);
    // This test precedes the range test because from_chars consumes all the digits even on
    // overflow. Thus "99999999999999999999" is out of range, while the same digits followed by "z"
    // are malformed.
    if (stop != end) {
        return Parse::kMalformed;
    }
    if (error == std::errc::result_out_of_range) {
        return Parse::kOutOfRange;
    }
    if (error != std::errc()) {
        return Parse::kMalformed;
    }
    constexpr auto kMaxValue = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        // The negative side reaches one further than the positive: a magnitude of
        // 9223372036854775808 is accepted here and refused below.
        if (magnitude > kMaxValue + 1) {
            return Parse::kOutOfRange;
        }
        // Negating the magnitude of the lowest value would overflow.
        value = magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
    } else {
        if (magnitude > kMaxValue) {
            return Parse::kOutOfRange;
        }
        value = static_cast<long long>(magnitude);
    }
    return value < min || value > max ? Parse::kOutOfRange : Parse::kOk;
}

}  // namespace

std::optional<long long> ParseInteger(std::string_view text, long long min, long long max) {
    long long value = 0;
    if (ParseChecked(text, min, max, value) != Parse::kOk) {
        return std::nullopt;
    }
    return value;
}

// An overflow of long long and a miss of the caller's own limits give the same message, which
// quotes min and max.
std::string IntegerProblem(std::string_view text, long long min, long long max) {
    long long value = 0;
    switch (ParseChecked(text, min, max, value)) {
        case Parse::kOk:
            return {};
        case Parse::kMalformed:
            return "'" + std::string(text) + "' is not an integer (decimal or 0x hex)";
        case Parse::kOutOfRange:
            break;
    }
    return "'" + std::string(text) + "' is out of range " + std::to_string(min) + ".." + std::to_string(max);
}

// Values above 2147483647 drop by 2^32: 4294967295 becomes -1 and 2147483648 becomes -2147483648.
// The caller must have limited the value to -2147483648..4294967295 beforehand.
int SeedFromInteger(long long value) {
    constexpr long long kWrap = 1LL << 32;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        value -= kWrap;
    }
    return static_cast<int>(value);
}

std::string MaskKey(std::string_view key) {
    // Half the length caps the prefix: a 3-character key shows 1 character, a 1-character key
    // none, and 8 or more show 4.
    const std::size_t shown = std::min(kMaskedPrefix, key.size() / 2);
    std::string text(key.substr(0, shown));
    text += kEllipsis;
    text += " (" + std::to_string(key.size()) + " characters)";
    return text;
}

std::string ToHex(const unsigned char *data, std::size_t length) {
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 0x0F];
    }
    return text;
}

std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    // Holds the first digit of a pair, or -1 between pairs. White space leaves it alone, so "a b"
    // still gives the byte 0xab, and empty text gives an empty vector rather than nullopt.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            continue;
        }
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit still waiting here means an odd count, as in "abc".
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string DescribeErrorCode(int code) {
    for (const CodeText &entry : kCodeTexts) {
        if (entry.code == code) {
            return std::string(entry.name) + " (" + std::to_string(code) + "): " + entry.meaning;
        }
    }
    return "code " + std::to_string(code) + ": not a code the library documents";
}

std::string ErrorCodeName(int code) {
    for (const CodeText &entry : kCodeTexts) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "CLOUD_ERR_?";
}

}  // namespace kovacloud
