// Escaping client text: log lines escape every byte outside printable
// ASCII; JSON passes each well-formed UTF-8 character but the C1 controls
// and escapes only those and the bytes that are not part of one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "riz/wdd/core/log.h"

namespace riz::wdd {
namespace {

std::string json(const char *text, size_t maxLen = 64) {
    return escaped(text, maxLen, EscapeStyle::Json);
}

TEST(Escape, JsonKeepsWellFormedUtf8AndEscapesEveryOtherByte) {
    const struct {
        const char *what;
        const char *in;
        const char *out;
    } cases[] = {
        {"ASCII, quote, backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"control bytes", "\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
        {"two, three and four bytes", "\xc3\xbc \xe2\x82\xac \xf0\x9f\x90\xb6",
         "\xc3\xbc \xe2\x82\xac \xf0\x9f\x90\xb6"},
        {"the highest character", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a lone continuation byte", "\x80x", "\\u0080x"},
        {"a lead byte without its continuation", "\xc3(", "\\u00c3("},
        {"a sequence cut short at the end", "ab\xe2\x82", "ab\\u00e2\\u0082"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\u00c0\\u00af\\u00e0\\u0080\\u00af"},
        {"a surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
        {"bytes never in UTF-8", "\xfe\xff", "\\u00fe\\u00ff"},
        {"C1 controls: CSI, OSC ... ST, NEL",
         "\xc2\x9b"
         "2J\xc2\x9d"
         "0;t\xc2\x9c\xc2\x85",
         "\\u009b"
         "2J\\u009d"
         "0;t\\u009c\\u0085"},
        {"the first characters past C1", "\xc2\xa0\xc2\x80", "\xc2\xa0\\u0080"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json(c.in), c.out) << c.what;
}

TEST(Escape, JsonNeverReadsACharacterPastTheLimit) {
    // The limit falls inside the euro sign: what is left of it is escaped.
    EXPECT_EQ(json("ab\xe2\x82\xac", 4), "ab\\u00e2\\u0082");
    EXPECT_EQ(json("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

TEST(Escape, MetricLabelsKeepCharactersButEscapeC1ControlsByteByByte) {
    EXPECT_EQ(escaped("\xc3\xbc\xc2\x9b"
                      "2J",
                      64, EscapeStyle::Label),
              "\xc3\xbc\\\\xc2\\\\x9b"
              "2J");
}

TEST(Escape, LogLinesEscapeEveryByteOutsidePrintableAscii) {
    EXPECT_EQ(printable("a\"\xc3\xbc\x01", 64), "a\\\"\\xc3\\xbc\\x01");
}

}  // namespace
}  // namespace riz::wdd
