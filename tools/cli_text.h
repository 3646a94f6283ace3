// SPDX-License-Identifier: MIT
// Text conversions of the kovacloud tool: strict numbers, hex, masked keys and error-code names.
#ifndef KOVA_TOOLS_CLI_TEXT_H
#define KOVA_TOOLS_CLI_TEXT_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovacloud {

// The whole text as an integer in [min, max]: an optional '-', then decimal
// digits or "0x"/"0X" and hex digits. Nothing else (no spaces, no '+', no
// suffix) is accepted.
std::optional<long long> ParseInteger(std::string_view text, long long min, long long max);

// Why ParseInteger refuses text, or empty when it accepts it.
std::string IntegerProblem(std::string_view text, long long min, long long max);

// A 32-bit seed given as signed (-2147483648..) or unsigned (..0xffffffff):
// the same bit pattern as an int.
int SeedFromInteger(long long value);

// The first few characters of key, an ellipsis and the length; short keys
// show fewer characters so that the text never holds the whole key.
std::string MaskKey(std::string_view key);

std::string ToHex(const unsigned char *data, std::size_t length);

// Hex digits in pairs, white space anywhere ignored; nullopt for any other
// character or an odd digit count.
std::optional<std::vector<unsigned char>> FromHex(std::string_view text);

// "CLOUD_ERR_NAME (n): meaning" for a code of gErrorCode.
std::string DescribeErrorCode(int code);

// "CLOUD_ERR_NAME" for a code of gErrorCode, "CLOUD_ERR_?" for another value.
std::string ErrorCodeName(int code);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_CLI_TEXT_H
