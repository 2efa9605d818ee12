// The wire form: handshake bytes, framing, field writing and reading, number and text rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tws/encode.h"
#include "tws/test_support.h"
#include "tws/wire.h"

namespace corvex::tws {
namespace {

using testing::shown;
using testing::wire;

TEST(TwsWire, HandshakeAndStartApiBytesAreExact) {
  // After "API\0" comes the 4-byte big-endian length 9 and then the nine characters of the version
  // range, 17 bytes in all.
  EXPECT_EQ(handshake_bytes(), std::string("API\0\0\0\0\x09v100..187", 17));
  auto start = encode_start_api(187, 7);
  ASSERT_TRUE(start);
  // The payload is four NUL-ended fields, the last one empty: 3 + 2 + 2 + 1 = 8 bytes, behind a
  // 4-byte length of 8, so 12 bytes.
  EXPECT_EQ(frame(*start), std::string("\0\0\0\x08" "71\0" "2\0" "7\0\0", 12));
  // Before version 72 there was no capabilities field.
  EXPECT_EQ(shown(*encode_start_api(71, 7)), "71|2|7|");
}

TEST(TwsWire, WritesNumbersWithoutLocaleOrExponentWhereTwsWantsNone) {
  struct Case {
    double value;
    std::string number;
    std::string decimal;
  };
  // number() keeps the exponent form for very small and very large values (1e-07, 1e+20), while
  // decimal() spells every digit out; negative zero writes "0" in both.
  const Case cases[] = {
      {150.25, "150.25", "150.25"}, {0.0, "0", "0"},       {-0.0, "0", "0"},           {100, "100", "100"},
      {0.5, "0.5", "0.5"},          {-3.5, "-3.5", "-3.5"}, {1e-7, "1e-07", "0.0000001"}, {1e20, "1e+20", "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The expected texts end in '|' where each field's closing NUL sits.
    EXPECT_EQ(shown(*FieldWriter().number(c.value).payload()), c.number + "|");
    EXPECT_EQ(shown(*FieldWriter().decimal(c.value).payload()), c.decimal + "|");
  }
  EXPECT_EQ(shown(*FieldWriter().number(std::numeric_limits<double>::infinity()).payload()), "Infinity|");
  // An absent optional writes an empty field, and true goes out as the integer 1.
  EXPECT_EQ(shown(*FieldWriter().number(std::optional<double>{}).integer(-1).boolean(true).payload()), "|-1|1|");
}

TEST(TwsWire, RefusesValuesThatCannotBeSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // number() refuses NaN and negative infinity but accepts positive infinity (written "Infinity"
  // above); decimal() refuses both infinities.
  EXPECT_FALSE(FieldWriter().number(nan).payload());
  EXPECT_FALSE(FieldWriter().number(-inf).payload());
  EXPECT_FALSE(FieldWriter().decimal(inf).payload());
  EXPECT_FALSE(FieldWriter().decimal(nan).payload());
  // A NUL would end the field early and shift every field after it.
  EXPECT_FALSE(FieldWriter().text(std::string("AA\0PL", 5)).payload());
  // Bytes outside ASCII and control characters are refused, while tab, CR and LF pass, as the
  // accepted text below shows.
  EXPECT_FALSE(FieldWriter().text("caf\xC3\xA9").payload());
  EXPECT_FALSE(FieldWriter().text("a\x01").payload());
  auto ok = FieldWriter().text("tab\there, line\r\n ~").payload();
  ASSERT_TRUE(ok);
  // The error names the problem, not the bytes.
  auto bad = FieldWriter().text("ok").text(std::string(1, '\0')).payload();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("character TWS does not accept"), std::string::npos);
}

TEST(TwsWire, ReadsFieldsByTheirKindsAndUnsetSentinels) {
  const std::string payload = wire(
      "|x|-12|2147483647||1.7976931348623157E308|Infinity|1e3|2147483647|9223372036854775807|-9223372036854775808|"
      "0.5||0|7|");
  FieldReader r(payload);
  // Fifteen fields, because the payload starts with an empty one.
  EXPECT_EQ(r.size(), 15u);
  EXPECT_EQ(r.integer(), 0);  // empty id or count
  EXPECT_EQ(r.str(), "x");
  EXPECT_EQ(r.opt_integer(), -12);
  EXPECT_EQ(r.opt_integer(), std::nullopt);
  EXPECT_EQ(r.number(), std::nullopt);
  EXPECT_EQ(r.number(), std::nullopt);  // Java's max double means unset
  EXPECT_EQ(r.number(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.number(), 1000.0);
  // The three decimals here are 2147483647 and the two 64-bit extremes, all read as absent.
  EXPECT_EQ(r.decimal(), std::nullopt);
  EXPECT_EQ(r.decimal(), std::nullopt);
  EXPECT_EQ(r.decimal(), std::nullopt);
  EXPECT_EQ(r.decimal(), 0.5);
  // The last three fields are "", "0" and "7": false, false, true.
  EXPECT_FALSE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  // Skipping with no field left is what marks the reader bad.
  r.skip();
  EXPECT_FALSE(r.ok());
}

TEST(TwsWire, AFieldThatIsNotANumberMarksTheReaderBadOnce) {
  const std::string payload = wire("12a|1.5.5|3|");
  FieldReader r(payload);
  // "12a" does not parse, so integer() returns the default 0 and the reader goes bad.
  EXPECT_EQ(r.integer(), 0);
  EXPECT_FALSE(r.ok());
  const std::string first = r.error();
  r.number();
  EXPECT_EQ(r.error(), first);  // the first fault is the one reported
  // A last field whose NUL went missing is still read.
  FieldReader cut(std::string_view("5\0abc", 5));
  EXPECT_EQ(cut.integer(), 5);
  EXPECT_EQ(cut.str(), "abc");
  EXPECT_TRUE(cut.ok());
}

TEST(TwsWire, NumberTextsFollowTheProtocolsSpelling) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> as_int;
  };
  // Only one optional sign and plain decimal digits are accepted: no spaces, no hex, nothing past
  // the 64-bit range (2^63 is one too many).
  const Case ints[] = {{"5", 5},           {"+5", 5},          {"-5", -5},         {"+-5", std::nullopt},
                       {"", std::nullopt}, {"5 ", std::nullopt}, {" 5", std::nullopt}, {"9223372036854775808", std::nullopt},
                       {"0x10", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(parse_int(c.text), c.as_int) << c.text;
  EXPECT_EQ(parse_double("1.5e2"), 150.0);
  EXPECT_EQ(parse_double("+2"), 2.0);
  // parse_double accepts forms that FieldWriter never writes (a leading '+', "-Infinity", "nan"),
  // yet a ',' decimal point and an out-of-range exponent still fail.
  EXPECT_EQ(parse_double("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_double("nan")));
  EXPECT_EQ(parse_double("1,5"), std::nullopt);
  EXPECT_EQ(parse_double("1e999"), std::nullopt);
  EXPECT_EQ(parse_double("+-1"), std::nullopt);
}

TEST(TwsWire, SplitsFramesHoweverTheBytesArrive) {
  const std::string stream = frame(wire("9|1|42|")) + frame(wire("15|1|DU1,DU2|")) + frame(wire("53|1|"));
  // All at once, and one byte at a time.
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(step);
    FrameSplitter s;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      s.feed(std::string_view(stream).substr(i, step));
      // Drains every complete payload after each feed; an empty optional means the next frame is
      // still partial.
      for (;;) {
        auto next = s.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(shown(**next));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"9|1|42|", "15|1|DU1,DU2|", "53|1|"}));
    // Nothing may be left over once every frame has been taken.
    EXPECT_EQ(s.buffered(), 0u);
  }
}

TEST(TwsWire, AnImpossibleLengthBreaksTheStreamForGood) {
  // The lengths are 0, 0x01000000 (one above kMaxFrameLength) and 0xFFFFFFFF.
  for (std::string head : {std::string("\0\0\0\0", 4), std::string("\x01\0\0\0", 4), std::string("\xFF\xFF\xFF\xFF", 4)}) {
    FrameSplitter s;
    s.feed(head + "garbage");
    auto next = s.next();
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().text().find("bad frame"), std::string::npos);
    // Even a well-formed frame after the break yields only the error.
    s.feed(frame(wire("9|1|1|")));
    EXPECT_FALSE(s.next());  // no resynchronising on a guess
  }
  // The largest allowed length is only waited for.
  FrameSplitter s;
  // 0x00FFFFFF equals kMaxFrameLength, so next() waits for the payload instead of failing.
  s.feed(std::string("\x00\xFF\xFF\xFF", 4));
  auto next = s.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

TEST(TwsWire, UnescapesTheUnicodeEscapesTwsWrites) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A surrogate pair becomes one four-byte sequence; a lone high surrogate, a short escape, a
  // non-hex digit and a backslash not followed by 'u' all stay as written.
  const Case cases[] = {
      {"plain", "plain"},
      {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
      {"\\u20ac 5", "\xE2\x82\xAC 5"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"lone \\ud83d here", "lone \\ud83d here"},
      {"cut \\u12", "cut \\u12"},
      {"not \\u12g4", "not \\u12g4"},
      {"path C:\\users", "path C:\\users"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvex::tws
