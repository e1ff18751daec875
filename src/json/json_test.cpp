/*
 * Tests for the JSON tree, reader and writer, each case table driven: a struct array of inputs and
 * what is expected, then one loop of assertions. Most reader cases go through parse(), which
 * records a read error as a test failure and goes on with null. The writer tests build trees
 * directly, so values the reader never makes (non-finite numbers, a double that writes other
 * digits) are covered too. The budget and depth tests build large texts with nested() and
 * repeated() and check the exact error text at the value where the reader gives up.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace vexa::json {
namespace {

using namespace std::string_literals;

// Reads a value that each caller expects to be valid; on an error it adds a failure naming the
// text and the message, then returns null so the case can still report its own mismatch.
Value parse(std::string_view text) {
  auto v = readValue(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  // Moving out of the result hands over the tree without a deep copy, which matters for the
  // ten-thousand-level trees the depth tests read.
  return v.ok() ? std::move(v).value() : Value();
}

// Text in, written text out: it checks the reader's decoding and the writer's normal form
// together.
std::string roundTrip(std::string_view text) {
  return write(parse(text));
}

// --- Writer ----------------------------------------------------------------------------------

TEST(JsonWrite, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {R"(a"b\c/d)", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
      {"\0"s, R"("\u0000")"},
      {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\x7f", "\"\x7f\""},                         // DEL unchanged
      {"é€😀\u0085\u00a0", "\"é€😀\u0085\u00a0\""},   // non-ASCII unchanged
      {"\xff", R"("\ufffd")"},                      // not UTF-8
      {"a\xc3", R"("a\ufffd")"},                    // truncated sequence
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},          // one escape per bad byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // U+FFFD itself is valid
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.in)), c.out) << c.in;
}

// Doubles and their shortest ECMAScript text: plain digits from 1e-6 up to below 1e21, an exponent
// with an explicit sign outside that range (1e21 gives "1e+21", 1e-7 gives "1e-7").
TEST(JsonWrite, Numbers) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {-9007199254740992.0, "-9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.in)), c.out) << c.out;
}

// The digits win over the double: the value 2^53 would be written 9007199254740992, but the kept
// literal is written instead.
TEST(JsonWrite, ExactIntegerKeepsItsDigits) {
  EXPECT_EQ(write(Value(Number{9007199254740992.0, "9007199254740993"})), "9007199254740993");
  EXPECT_EQ(write(Value(Number{-9007199254740992.0, "-9007199254740993"})), "-9007199254740993");
}

// Objects are built through operator[] in unsorted order, so the written order can only come from
// the object's own sorting.
TEST(JsonWrite, CompactWithMembersInByteOrder) {
  Object o;
  o["b"] = 1;
  o["é"] = "e";  // C3 A9 sorts after every ASCII name
  o["a"] = Array{1, true, nullptr, Object{{"y", "z"}, {"x", false}}};
  o["B"] = Object{};
  o[""] = Array{};
  o["<k>"] = 2;
  EXPECT_EQ(
      write(o),
      R"({"":[],"\u003ck\u003e":2,"B":{},"a":[1,true,null,{"x":false,"y":"z"}],"b":1,"é":"e"})");
  // A Value built from the object writes the same bytes as the object written directly.
  EXPECT_EQ(write(Value(o)), write(o));
  // The same bytes written into a Secret, numbers of every form and escapes included.
  o["n"] = Array{0.5, -1e21, 1.5e-7, 123456789, Number{9007199254740992.0, "9007199254740993"}};
  o["s"] = "q\"\x01\u2028\xff";
  const Secret secret = writeSecret(o);
  EXPECT_EQ(secret, write(o));
  // Capacity equal to size shows the Secret was sized exactly before writing, with no spare block
  // left over.
  EXPECT_EQ(secret.capacity(), secret.size());
}

TEST(JsonWrite, AbsentObjectIsNull) {
  // An absent optional is null, while a present empty object is "{}", so callers can tell the two
  // apart in the output.
  EXPECT_EQ(write(std::optional<Object>()), "null");
  EXPECT_EQ(write(std::optional<Object>(Object{})), "{}");
  EXPECT_EQ(write(Value()), "null");
}

TEST(JsonWrite, NonFiniteNumbers) {
  const struct {
    double in;
    const char* error;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The non-finite number sits inside an array inside an object, so the check has to reach
    // nested values, not only the top one.
    const Object o{{"a", Array{1, c.in}}};
    const auto r = writeChecked(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The unchecked writer gives null for the same tree instead of failing.
    EXPECT_EQ(write(o), R"({"a":[1,null]})");
  }
  const auto ok = writeChecked(Value(Array{1.5}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "[1.5]");
}

// --- Reader ----------------------------------------------------------------------------------

TEST(JsonRead, ErrorTexts) {
  // "EOF" means no value started (empty text or only white space); "unexpected EOF" means one
  // started and the text ended inside it. Per these cases, a byte below 0x20 or equal to 0x7f is
  // named as \xNN, and a byte at or above 0x80 as the code point of the same number, escaped when
  // unprintable.
  const struct {
    std::string in;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {" [", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":1)", "unexpected EOF"},
      {R"({"a":1,)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"<html><body>", "invalid character '<' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x01"s, R"(invalid character '\x01' looking for beginning of value)"},
      {"\0"s, R"(invalid character '\x00' looking for beginning of value)"},
      {"[\n\x7f]", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},  // a BOM
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xad", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"(["a"})", "invalid character '}' after array element"},
      {R"([1"a"])", R"(invalid character '"' after array element)"},
      {"[01]", "invalid character '1' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x41")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\ud83d\u12")", R"(invalid character '"' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E.", "invalid character '.' in exponent of numeric literal"},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    const auto r = readValue(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

// `consumed` counts leading white space and stops at the end of the first value. "01" stops after
// the 0, since a leading zero ends an integer, and "1e5e" stops after "1e5".
TEST(JsonRead, OneValueAndTheRestLeftUnread) {
  const struct {
    std::string in;
    std::size_t consumed;
    const char* written;
  } cases[] = {
      {R"({"a":1}<html>)", 7, R"({"a":1})"},
      {R"(  {"a":1} {"b":2})", 9, R"({"a":1})"},
      {"[1]x", 3, "[1]"},
      {"  123abc", 5, "123"},
      {"01", 1, "0"},
      {"-0.5.3", 4, "-0.5"},
      {"1e5e", 3, "100000"},
      {R"("s"x)", 3, R"("s")"},
      {"true false", 4, "true"},
      {"null\n", 4, "null"},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    const auto r = readValue(c.in, &consumed);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(consumed, c.consumed) << c.in;
    EXPECT_EQ(write(*r), c.written) << c.in;
  }
}

TEST(JsonRead, ObjectOnTop) {
  const auto nul = readObject(" null ");
  ASSERT_TRUE(nul.ok());
  EXPECT_FALSE(nul->has_value());

  // Text after the object is ignored; only the object is returned.
  const auto obj = readObject(R"({"a":[1]} trailing)");
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(obj->has_value());
  EXPECT_EQ(write(**obj), R"({"a":[1]})");

  // A top-level value of another kind is named in the error, with "boolean" here where kindName()
  // says "bool". "[1e400]" is reported as an array, not as a number out of range, while the same
  // number inside an object yields the range error.
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"[1,2]", "expected a JSON object, got array"},
      {R"("text")", "expected a JSON object, got string"},
      {"42", "expected a JSON object, got number"},
      {"false", "expected a JSON object, got boolean"},
      {"[1e400]", "expected a JSON object, got array"},  // the array is not looked into
      {"", "EOF"},
      {"<!DOCTYPE html>", "invalid character '<' looking for beginning of value"},
      {R"({"a":1)", "unexpected EOF"},
      {R"({"a":1e400})", "number 1e400 is too large for a 64-bit float"},
  };
  for (const auto& c : cases) {
    const auto r = readObject(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

// An out-of-range literal is quoted in the error: whole when short, else its first 40 characters
// followed by "...", as the long integer and the 401-digit literal show.
TEST(JsonRead, NumbersOutOfRange) {
  const std::string longInteger = "1" + std::string(400, '0');
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"1e400", "number 1e400 is too large for a 64-bit float"},
      {"-1.5E+309", "number -1.5E+309 is too large for a 64-bit float"},
      {"[0, "
       "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
       "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
       "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
       "711559699508093042880177904174497792]",
       "number 1797693134862315807937289714053034150799... is too large for a 64-bit float"},
      {longInteger,
       "number 1000000000000000000000000000000000000000... is too large for a 64-bit float"},
      {"[1e999999999999999999999]",
       "number 1e999999999999999999999 is too large for a 64-bit float"},
      {"[1e400, ", "unexpected EOF"},  // a syntax error wins over a number out of range
  };
  for (const auto& c : cases) {
    const auto r = readValue(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
  // The largest double itself and values too small for a double are read.
  EXPECT_EQ(roundTrip("1.7976931348623157e308"), "1.7976931348623157e+308");
  // Underflow is not an error: 1e-400 reads as 0, -1e-400 as -0, a zero mantissa with a huge
  // exponent as 0, and 4e-324 rounds to the smallest subnormal, written 5e-324.
  const Value tiny = parse("[1e-400, -1e-400, 0.0000e99999, 4e-324]");
  EXPECT_EQ(write(tiny), "[0,-0,0,5e-324]");
  // The written "-0" could come from another path, so the sign bit of the read double is checked
  // directly.
  EXPECT_TRUE(std::signbit((*tiny.asArray())[1].asNumber()->value));
}

// Escapes decode to UTF-8; a high surrogate escape followed by a low one forms one code point,
// every surrogate left unpaired becomes U+FFFD, and raw invalid bytes become one U+FFFD each, as
// in the writer.
TEST(JsonRead, StringDecoding) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {"\"\xff\"", "\uFFFD"},
      {"\"a\xc3\"", "a\uFFFD"},
      {"\"\xe2\x82z\"", "\uFFFD\uFFFDz"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\"é€😀\x7f\"", "é€😀\x7f"},
      {"\"\u2028\"", "\u2028"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.in);
    ASSERT_TRUE(v.isString()) << c.in;
    EXPECT_EQ(*v.asString(), c.out) << c.in;
  }
}

// The reader keeps the last member of a name, unlike Object's initializer-list constructor, which
// keeps the first. The nested object's duplicate "c" is resolved the same way.
TEST(JsonRead, LastDuplicateMemberWins) {
  EXPECT_EQ(roundTrip(R"({"a":1,"b":[2],"a":{"c":3,"c":4}})"), R"({"a":{"c":4},"b":[2]})");
  // Names are compared after decoding, and a key that is not UTF-8 is compared as U+FFFD.
  EXPECT_EQ(roundTrip("{\"\\u0061\":1,\"a\":2,\"\xff\":3,\"\\ufffd\":4}"),
            "{\"a\":2,\"\uFFFD\":4}");
}

// The cases show the rule for keeping digits: only an integer literal whose double would not be
// written back as the same text keeps them. A fraction or exponent form never does, even when it
// stands for the same integer.
TEST(JsonRead, LargeIntegersKeepTheirDigits) {
  const struct {
    const char* in;
    const char* exactInteger;  // "" when the double holds the value
    const char* written;
  } cases[] = {
      {"9007199254740991", "", "9007199254740991"},
      {"9007199254740992", "", "9007199254740992"},
      {"9007199254740993", "9007199254740993", "9007199254740993"},
      {"9007199254740994", "", "9007199254740994"},
      {"-9007199254740992", "", "-9007199254740992"},
      {"-9007199254740993", "-9007199254740993", "-9007199254740993"},
      {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
      {"123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      // Held by a double, but its shortest digits stand for another integer.
      {"18446744073709551616", "18446744073709551616", "18446744073709551616"},
      {"1152921504606847232", "1152921504606847232", "1152921504606847232"},
      // Not held by a double, but the shortest digits are the literal's own.
      {"18446744073709552000", "", "18446744073709552000"},
      {"1000000000000000000000", "", "1e+21"},
      {"123456789012345680000", "", "123456789012345680000"},
      {"-0", "", "-0"},
      {"0", "", "0"},
      {"9007199254740993.0", "", "9007199254740992"},  // not an integer literal
      {"9007199254740993e0", "", "9007199254740992"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.in);
    ASSERT_TRUE(v.isNumber()) << c.in;
    EXPECT_EQ(v.asNumber()->exactInteger, c.exactInteger) << c.in;
    EXPECT_EQ(write(v), c.written) << c.in;
  }
  // A number keeping its digits still holds the nearest double, here 2^53, for code that only
  // reads `value`.
  EXPECT_EQ(parse("9007199254740993").asNumber()->value, 9007199254740992.0);
  // A number built from a double has no digits to keep, so it is written in the shortest form,
  // unlike the same integer read from text.
  EXPECT_EQ(write(Value(1152921504606847232.0)), "1152921504606847200");  // built, not read
  // Read, sorted and written back: the large id keeps its digits, the timestamp below 2^53 needs
  // none, and -0.0 is written -0.
  EXPECT_EQ(roundTrip(R"({"id":18446744073709551617,"ts":1700000000123,"f":-0.0})"),
            R"({"f":-0,"id":18446744073709551617,"ts":1700000000123})");
}

// Sums that would round keep their digits: 9007199254740992 + 1 is 2^53 + 1, which no double
// holds, so "9007199254740993" is kept. 99999999999999999999 + 1 is 1e20, which the double writes
// exactly, so no digits are kept. 1e16 is at or beyond 2^53, so its sum is also exact and keeps
// digits.
TEST(JsonNumber, PlusOne) {
  const struct {
    const char* in;
    const char* written;
    const char* exactInteger;
  } cases[] = {
      {"41", "42", ""},
      {"3.5", "4.5", ""},
      {"-1", "0", ""},
      {"-0", "1", ""},
      {"-0.5", "0.5", ""},
      {"9007199254740991", "9007199254740992", ""},
      {"9007199254740992", "9007199254740993", "9007199254740993"},
      {"9007199254740993", "9007199254740994", ""},
      {"-9007199254740992", "-9007199254740991", ""},
      {"-9007199254740993", "-9007199254740992", ""},
      {"-9007199254740994", "-9007199254740993", "-9007199254740993"},
      {"-9007199254740995", "-9007199254740994", ""},
      {"99999999999999999999", "100000000000000000000", ""},
      {"-10000000000000000001", "-10000000000000000000", ""},
      {"-10000000000000000000", "-9999999999999999999", "-9999999999999999999"},
      {"18446744073709551615", "18446744073709551616", "18446744073709551616"},
      {"18446744073709552000", "18446744073709552001", "18446744073709552001"},
      {"1e16", "10000000000000001", "10000000000000001"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.in);
    ASSERT_TRUE(v.isNumber()) << c.in;
    const Number next = v.asNumber()->plusOne();
    EXPECT_EQ(write(Value(next)), c.written) << c.in;
    EXPECT_EQ(next.exactInteger, c.exactInteger) << c.in;
    // The sum reads back as the same number.
    EXPECT_EQ(parse(c.written), Value(next)) << c.in;
  }
  // Counting on past 2^53 never loses a step.
  Number n{9007199254740990.0, {}};
  for (int i = 0; i < 6; ++i) n = n.plusOne();
  EXPECT_EQ(write(Value(n)), "9007199254740996");
}

// Writing is a normal form: the written text reads back to a tree equal to the first one.
TEST(JsonRoundTrip, WrittenFormReadsBackToAnEqualTree) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":[1,-0,1.5e-7,"x\u003c"],"b":{}})", R"({"a":[1,-0,1.5e-7,"x\u003c"],"b":{}})"},
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"("\u00e9\/\u007f")", "\"é/\x7f\""},
      {"1.0", "1"},
      {"1E2", "100"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"123456789012345678", "123456789012345678"},
      {R"(["\u2028","<&>","\ud800"])", R"(["\u2028","\u003c\u0026\u003e","�"])"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.in);
    const std::string once = write(v);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(parse(once), v) << c.in;
  }
}

// Builds depth levels of open brackets around inner; for objects each level is a member named "k",
// so an object at depth 10000 is still valid JSON.
std::string nested(std::size_t depth, char open, std::string_view inner, char close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += R"("k":)";
  }
  s += inner;
  s.append(depth, close);
  return s;
}

// Exactly kMaxDepth levels are accepted. Copy, assignment, comparison and destruction all run over
// the whole depth, checking they do not use the stack for each level.
TEST(JsonDepth, TenThousandLevelsAreRead) {
  for (const char open : {'[', '{'}) {
    const std::string text = nested(kMaxDepth, open, "1", open == '[' ? ']' : '}');
    const Value v = parse(text);
    EXPECT_EQ(write(v), text);
    Value copy = v;
    EXPECT_EQ(copy, v);
    // Assigning a small value frees the deep copy before it is rebuilt by the next assignment.
    copy = Value(Array{});
    EXPECT_NE(copy, v);
    copy = v;
    EXPECT_EQ(copy, v);
  }
}

// One level past kMaxDepth is refused at its opening bracket. The 50000-level object fails on
// depth before its missing inner value is reached. Exactly kMaxDepth open brackets with nothing
// after them is only unexpected EOF, so the limit is inclusive.
TEST(JsonDepth, DeeperNestingIsRefused) {
  const struct {
    std::string in;
    const char* error;
  } cases[] = {
      {nested(kMaxDepth + 1, '[', "1", ']'), "invalid character '[' exceeded max depth"},
      {nested(kMaxDepth + 1, '{', "1", '}'), "invalid character '{' exceeded max depth"},
      {std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {nested(50000, '{', "", '}'), "invalid character '{' exceeded max depth"},
      {std::string(kMaxDepth, '['), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    const auto r = readValue(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Joins n copies of item with commas between open and close, reserving the exact final size first
// so that building very large texts does not reallocate.
std::string repeated(std::string_view open, std::string_view item, std::size_t n,
                     std::string_view close) {
  std::string s(open);
  s.reserve(s.size() + n * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  s += close;
  return s;
}

// The message the reader gives at the value that goes past the budget, c being the byte where it
// stopped.
std::string overBudget(char c, std::size_t budget) {
  return cat("invalid character '", c, "' exceeded max tree size of ", budget, " bytes");
}

// A text within the body cap can hold values that take 8 to 16 times its size as a tree: the
// reader counts what it builds and refuses the value that goes past its budget, as it does the
// level past kMaxDepth. A tree that fits is read whole.
TEST(JsonBudget, TreePastTheBudgetIsRefused) {
  // A 1 MiB budget (1048576 bytes) keeps the texts small. Each over-budget count is one more than
  // fits: 65537 numbers at 16 bytes give 1048592, 32769 members at 32 bytes give 1048608, and
  // 26215 empty arrays at 40 bytes give 1048600.
  constexpr std::size_t kBudget = 1 << 20;
  const struct {
    const char* shape;
    std::string in;
    std::string error;  // empty: read
  } cases[] = {
      // 16 bytes a number, and as much again while the array waits for its closing bracket.
      {"numbers", repeated("[", "0", kBudget / 16 + 1, "]"), overBudget('0', kBudget)},
      {"numbers closed", repeated("[", "0", kBudget / 32, "]"), overBudget(']', kBudget)},
      {"numbers within", repeated("[", "0", kBudget / 32 - 2, "]"), ""},
      // 32 bytes a member, a name counted as often as it is given.
      {"members", repeated(R"({"data":{)", R"("":0)", kBudget / 32 + 1, "}}"),
       overBudget('"', kBudget)},
      // An empty array takes its own heap block besides its 16 bytes.
      {"arrays", repeated("[", "[]", kBudget / 40 + 1, "]"), overBudget(']', kBudget)},
      // A string, and the digits of an integer kept exactly, count their heap bytes.
      {"strings", repeated("[", cat('"', std::string(1000, 's'), '"'), kBudget / 1016 + 1, "]"),
       overBudget('"', kBudget)},
      {"exact integers", repeated("[", "9007199254740993", kBudget / 72 + 1, "]"),
       overBudget('9', kBudget)},
  };
  for (const auto& c : cases) {
    const auto r = readValue(c.in, nullptr, kBudget);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.shape << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.shape;
    EXPECT_EQ(r.error().message(), c.error) << c.shape;
  }
}

// The budget of every answer: a list of numbers within the 64 MiB body cap is refused.
TEST(JsonBudget, AnswersHaveTheBudgetOfTheBodyCap) {
  // About ten million zeros with commas take near 20 MiB of text, under the 64 MiB body cap, yet
  // at 16 bytes each they pass kMaxTreeBytes before the closing bracket.
  const std::string numbers = repeated(R"({"data":[)", "0", kMaxTreeBytes / 16 + 1, "]}");
  ASSERT_LT(numbers.size(), 64u << 20);
  const auto r = readObject(numbers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), overBudget('0', kMaxTreeBytes));
}

// Changing the copy's nested array must leave the original untouched, showing the copy shares no
// container with it.
TEST(JsonValue, CopyIsDeepAndIndependent) {
  Value original = parse(R"({"a":[1,{"b":"c"}],"d":null})");
  Value copy = original;
  (*copy.asObject())["a"].asArray()->push_back(2);
  EXPECT_EQ(write(original), R"({"a":[1,{"b":"c"}],"d":null})");
  EXPECT_EQ(write(copy), R"({"a":[1,{"b":"c"},2],"d":null})");
  EXPECT_NE(copy, original);
  // A Number without digits equals the Value built from the same double; a number never equals a
  // boolean, and objects differing only in a member name are unequal.
  EXPECT_EQ(Value(Number{1, {}}), Value(1));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
}

// kindName() says "bool", while readObject's error says "boolean" for the same kind.
TEST(JsonValue, KindNames) {
  EXPECT_STREQ(Value().kindName(), "null");
  EXPECT_STREQ(Value(true).kindName(), "bool");
  EXPECT_STREQ(Value(1).kindName(), "number");
  EXPECT_STREQ(Value("s").kindName(), "string");
  EXPECT_STREQ(Value(Array{}).kindName(), "array");
  EXPECT_STREQ(Value(Object{}).kindName(), "object");
}

}  // namespace
}  // namespace vexa::json
