// SPDX-License-Identifier: MIT
// The escaping of peer text for logs and terminals: control bytes, C1 and broken UTF-8 as \xNN, the rest as is.
#include "printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kova::IsPrintable;
using kova::kEscapeBackslash;
using kova::kKeepLineBreaks;
using kova::kPrintableLine;
using kova::PrintableSize;
using kova::PrintableText;

TEST(PrintableText, EscapesControlBytesC1AndBrokenUtf8AndKeepsTheRest) {
    const struct {
        const char *what;
        std::string text;
        unsigned flags;
        std::string shown;
    } cases[] = {
        {"printable ASCII", "errno 6: key revoked {\"a\":[1]} \\ ~", kPrintableLine,
         "errno 6: key revoked {\"a\":[1]} \\ ~"},
        {"UTF-8 of every length", "\xC3\xA9 \xC2\xA0 \xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         kPrintableLine, "\xC3\xA9 \xC2\xA0 \xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"ESC CR BEL LF TAB", "a\x1b]0;title\x07\r\nb\tc", kPrintableLine, "a\\x1b]0;title\\x07\\x0d\\x0ab\\x09c"},
        {"NUL and DEL", std::string("x\0y\x7fz", 5), kPrintableLine, "x\\x00y\\x7fz"},
        {"C1 controls",
         "\xC2\x80\xC2\x85\xC2\x9B"
         "2J\xC2\x9F",
         kPrintableLine, "\\xc2\\x80\\xc2\\x85\\xc2\\x9b2J\\xc2\\x9f"},
        {"bytes that start no sequence", "\x80 \xBF \xC0\xAF \xC1\xBF \xF5\x80\x80\x80 \xFF", kPrintableLine,
         "\\x80 \\xbf \\xc0\\xaf \\xc1\\xbf \\xf5\\x80\\x80\\x80 \\xff"},
        {"overlong three and four bytes", "\xE0\x9F\xBF \xF0\x8F\xBF\xBF", kPrintableLine,
         "\\xe0\\x9f\\xbf \\xf0\\x8f\\xbf\\xbf"},
        {"surrogates", "\xED\xA0\x80 \xED\xB2\x80", kPrintableLine, "\\xed\\xa0\\x80 \\xed\\xb2\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kPrintableLine, "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short, then valid text",
         "\xE2\x82"
         "A \xF0\x9F\x98",
         kPrintableLine, "\\xe2\\x82A \\xf0\\x9f\\x98"},
        {"kept line breaks", "a\n\tb\r\x1b", kKeepLineBreaks, "a\n\tb\\x0d\\x1b"},
        {"escaped backslash", "C:\\x0a\n", kEscapeBackslash, "C:\\x5cx0a\\x0a"},
        {"both", "\\\n", kKeepLineBreaks | kEscapeBackslash, "\\x5c\n"},
        {"empty", "", kPrintableLine, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PrintableText(c.text, c.flags), c.shown) << c.what;
        EXPECT_EQ(PrintableSize(c.text, c.flags), c.shown.size()) << c.what;
        if (c.flags == kPrintableLine) {
            EXPECT_EQ(IsPrintable(c.text), c.shown == c.text) << c.what;
        }
    }
}

}  // namespace
