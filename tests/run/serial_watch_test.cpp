// Serial expectations matched while the console's output arrives: texts
// across lines and chunks at the character that completes them, regular
// expressions on whole lines, each with its board time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/run/junit.h"
#include "sim/base/text_escape.h"
#include "sim/run/serial_watch.h"

namespace kestrel::sim {
namespace {

struct WatchCase {
  const char* what;
  bool regex;
  const char* pattern;
  std::optional<Cycles> matched_at;  // with the output below fed one chunk per time
};

// Output fed as (chunk, time) pairs: each chunk completes at its time.
const std::vector<std::pair<std::string, Cycles>> kOutput = {
    {"ID is 1", 10}, {"04\r\n", 20}, {"Pitch is:1.5", 30}, {"0,Yaw is:-2\n", 40}, {"tail", 50},
};

TEST(SerialWatch, MatchesAtTheChunkThatCompletesThePattern) {
  const WatchCase cases[] = {
      {"text split over two chunks", false, "ID is 104", 20},
      {"text across a line end", false, "104\r\nPitch", 30},
      {"text never shown", false, "ID is 105", std::nullopt},
      {"regex on the line without its CR LF", true, "^ID is [0-9]+$", 20},
      {"regex matches when its line is complete", true, "Pitch is:[0-9.]+,Yaw", 40},
      {"regex never sees half a line (half a number)", true, "Pitch is:1\\.5$", std::nullopt},
      {"regex does not span lines", true, "104.*Pitch", std::nullopt},
      {"regex anchored mid-line fails", true, "^Yaw", std::nullopt},
      {"unfinished last line is tried at the end", true, "^tail$", 99},
  };
  for (const auto& c : cases) {
    SerialWatch w;
    w.add(SerialWatch::Kind::Expect, c.regex, c.pattern);
    for (const auto& [chunk, at] : kOutput) w.feed(chunk, at);
    w.finish(99);
    EXPECT_EQ(w.patterns()[0].matched_at, c.matched_at) << c.what;
  }
}

TEST(SerialWatch, ExpectationsAndForbiddenTextsAreTrackedApart) {
  SerialWatch w;
  w.add(SerialWatch::Kind::Expect, false, "ID is 104");
  w.add(SerialWatch::Kind::Forbid, true, "Yaw is:-");
  w.add(SerialWatch::Kind::Forbid, false, "Pitch");
  EXPECT_TRUE(w.expects_anything());
  w.feed("ID is 104\n", 5);
  EXPECT_TRUE(w.all_expected_seen());
  EXPECT_EQ(w.forbidden_seen(), nullptr);
  w.feed("Pitch is:0,Yaw is:-1\n", 7);
  ASSERT_NE(w.forbidden_seen(), nullptr);
  EXPECT_EQ(w.forbidden_seen()->text, "Yaw is:-") << "both matched at 7; the first given is reported";
}

TEST(SerialWatch, BadPatternsAreRefusedWithTheOption) {
  SerialWatch w;
  EXPECT_THROW(
      try { w.add(SerialWatch::Kind::Expect, true, "Yaw is:("); } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("--expect-regex: 'Yaw is:(' is not a regular expression"),
                  std::string::npos)
            << e.what();
        throw;
      },
      std::invalid_argument);
  EXPECT_THROW(w.add(SerialWatch::Kind::Forbid, false, ""), std::invalid_argument);
  EXPECT_FALSE(w.expects_anything());
}

// --after: a match completed before the given time does not count, a later
// one does; text and regular expressions alike.
TEST(SerialWatch, MatchesBeforeAfterDoNotCount) {
  SerialWatch w;
  w.add(SerialWatch::Kind::Expect, true, "^Pitch is:30", 100);
  w.add(SerialWatch::Kind::Expect, false, "Pitch is:30", 100);
  w.feed("Pitch is:30.1\n", 50);
  EXPECT_FALSE(w.all_expected_seen()) << "30 passed by before 100";
  w.feed("Pitch is:45.0\n", 150);
  EXPECT_FALSE(w.all_expected_seen());
  w.feed("Pitch is:30.0\n", 200);
  EXPECT_EQ(w.patterns()[0].matched_at, Cycles{200});
  EXPECT_EQ(w.patterns()[1].matched_at, Cycles{200});
}

// A value checked at a time: the last completed line that matches, its chosen
// group read as a number, against the tolerance.
TEST(SerialWatch, ValueIsTheLastMatchOfTheCompletedLines) {
  SerialWatch w;
  w.feed("Pitch is:12.5,Roll is:-3.0\r\n", cycles_from_ms(1000));
  w.feed("Yaw is:1\nPitch is:44.6,Roll is:-0.25\r\n", cycles_from_ms(2000));
  w.feed("Pitch is:9", cycles_from_ms(2500));  // half a line: left out
  struct Case {
    const char* what;
    ExpectValue check;
    bool passed;
    const char* said;
  };
  const Case cases[] = {
      {"first group by default", {"Pitch is:(-?[0-9.]+)", std::nullopt, 45, 0.5}, true,
       "44.6 in \"Pitch is:44.6,Roll is:-0.25\" (printed at 2.000000 s) is 45 within 0.5"},
      {"outside the tolerance", {"Pitch is:(-?[0-9.]+)", std::nullopt, 30, 1}, false,
       "the last value, 44.6 in \"Pitch is:44.6,Roll is:-0.25\" (printed at 2.000000 s), is not 30 within 1"},
      {"a chosen group", {"Pitch is:([0-9.]+),Roll is:(-?[0-9.]+)", 2u, 0, 0.25}, true, "-0.25"},
      {"the whole match without groups", {"-?[0-9]+\\.[0-9]+$", std::nullopt, -0.25, 0}, true, "-0.25"},
      {"a group that is not a number", {"Pitch is:([0-9.]+),(Roll)", 2u, 0, 1}, false, "'Roll' in"},
      {"no line matches", {"Temp is:([0-9]+)", std::nullopt, 25, 1}, false, "no line of serial output matched"},
  };
  for (const auto& c : cases) {
    SerialWatch::ValueVerdict v = w.check_value(c.check);
    EXPECT_EQ(v.passed, c.passed) << c.what << ": " << v.message;
    EXPECT_NE(v.message.find(c.said), std::string::npos) << c.what << ": " << v.message;
  }
  EXPECT_THROW(w.add_value({"Pitch is:(", std::nullopt, 0, 1}), std::invalid_argument);
  EXPECT_THROW(w.add_value({"Pitch is:(1)", 2u, 0, 1}), std::invalid_argument);
  EXPECT_THROW(w.add_value({"Pitch", std::nullopt, 0, -1}), std::invalid_argument);
}

TEST(Junit, XmlEscapeKeepsMarkupAndControlCharactersOut) {
  EXPECT_EQ(xml_escape("a<b>&\"c\" 'd'"), "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;");
  EXPECT_EQ(xml_escape(std::string("x\x01y\tz\n", 6)), "x\xEF\xBF\xBDy\tz\n");
  EXPECT_EQ(xml_escape("角度"), "角度");
  // Bytes that are not UTF-8 would make the file invalid XML as well.
  const std::pair<std::string, std::string> broken[] = {
      {"\xff", "\xEF\xBF\xBD"},                   // never a UTF-8 byte
      {"a\xc3", "a\xEF\xBF\xBD"},                  // cut short
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong '/'
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xef\xbf\xbe", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, not an XML character
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},      // U+1F600 is fine
  };
  for (const auto& [in, out] : broken) EXPECT_EQ(xml_escape(in), out);
}

TEST(Junit, JsonStringQuotesAnyBytes) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(json_string("角\xff"), "\"角\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kestrel::sim
