#include "rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

json::Object object(std::string_view text) {
  auto r = json::readObject(text);
  EXPECT_TRUE(r.ok() && r->has_value()) << text;
  return r.ok() && r->has_value() ? std::move(**r) : json::Object{};
}

// Answers every call with the same result and remembers the values it was asked about.
class FakeNormalizer : public UrlNormalizer {
 public:
  explicit FakeNormalizer(Result<json::Object> answer) : answer_(std::move(answer)) {}
  Result<json::Object> NormalizeURL(std::string_view value) override {
    calls.emplace_back(value);
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  Result<json::Object> answer_;
};

constexpr std::string_view kNormalized =
    R"({"host":"example.com","path":"/","port":443,"scheme":"https"})";

TEST(AddDestination, WrongShapeFailsBeforeAnyRequestAndChangesNothing) {
  const struct {
    const char* rule;
    const char* error;
  } cases[] = {
      {R"({})", "в правиле нет rule_general"},
      {R"({"rule_general":null})", "в правиле нет rule_general"},
      {R"({"rule_general":[{"rule_destinations":{}}]})", "в правиле нет rule_general"},
      {R"({"general":{}})", "в правиле нет rule_general"},
      {R"({"rule_general":{}})", "в правиле нет rule_general.rule_destinations"},
      {R"({"rule_general":{"rule_destinations":"x"}})",
       "в правиле нет rule_general.rule_destinations"},
      {R"({"rule_general":{"rule_destinations":{}}})",
       "rule_destinations.destinations пуст или отсутствует"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[]}}})",
       "rule_destinations.destinations пуст или отсутствует"},
      {R"({"rule_general":{"rule_destinations":{"destinations":{"values":[{}]}}}})",
       "rule_destinations.destinations пуст или отсутствует"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[null]}}})",
       "destinations[0] имеет неожиданный формат"},
      {R"({"rule_general":{"rule_destinations":{"destinations":["x",{"values":[{}]}]}}})",
       "destinations[0] имеет неожиданный формат"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[{}]}}})",
       "destinations[0].values пуст - не с чего скопировать шаблон элемента"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[]},{"values":[{}]}]}}})",
       "destinations[0].values пуст - не с чего скопировать шаблон элемента"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[{"values":{"0":{}}}]}}})",
       "destinations[0].values пуст - не с чего скопировать шаблон элемента"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[{"id":1},"x"]}]}}})",
       "последний элемент values имеет неожиданный формат"},
      {R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[{"id":1},[]]}]}}})",
       "последний элемент values имеет неожиданный формат"},
  };
  for (const auto& c : cases) {
    json::Object rule = object(c.rule);
    const json::Object before = rule;
    FakeNormalizer normalizer(object(kNormalized));
    const Status st = addDestination(rule, "example.com", normalizer);
    ASSERT_FALSE(st.ok()) << c.rule;
    EXPECT_EQ(st.error().message(), c.error) << c.rule;
    EXPECT_TRUE(normalizer.calls.empty()) << c.rule;
    EXPECT_EQ(json::Value(rule), json::Value(before)) << c.rule;
  }
}

TEST(AddDestination, NormalizerErrorIsPassedOnAndChangesNothing) {
  json::Object rule = object(
      R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[{"id":1,"url":"a"}]}]}}})");
  const json::Object before = rule;
  FakeNormalizer normalizer(Error(R"(normalize-url не вернул результат для "x y")"));
  const Status st = addDestination(rule, "x y", normalizer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(normalize-url не вернул результат для "x y")");
  EXPECT_EQ(normalizer.calls, std::vector<std::string>{"x y"});
  EXPECT_EQ(json::Value(rule), json::Value(before));
}

TEST(AddDestination, AppendsToTheFirstDestinationOnly) {
  json::Object rule = object(R"({
    "id": 7, "node_type": "rule",
    "rule_general": {"name": "web", "rule_destinations": {"kind": "url", "destinations": [
      {"name": "first", "values": [
        {"$gridIndex": 2, "$gridIndexParent": 0, "id": 40, "cssClass": "disabled even",
         "host": "a.example", "path": "/", "port": 80, "scheme": "http", "url": "a.example"},
        {"$gridIndex": 3, "$gridIndexParent": 0, "id": 41, "cssClass": "disabled",
         "host": "old.example", "url": "old", "enabled": true, "meta": {"tags": ["x"]}}]},
      {"name": "second", "values": [{"id": 99, "url": "other"}]}]}}})");
  FakeNormalizer normalizer(object(kNormalized));
  ASSERT_TRUE(addDestination(rule, "example.com", normalizer).ok());
  EXPECT_EQ(normalizer.calls, std::vector<std::string>{"example.com"});
  EXPECT_EQ(
      json::write(rule),
      R"({"id":7,"node_type":"rule","rule_general":{"name":"web","rule_destinations":{"destinations":[)"
      R"({"name":"first","values":[)"
      R"({"$gridIndex":2,"$gridIndexParent":0,"cssClass":"disabled even","host":"a.example","id":40,"path":"/","port":80,"scheme":"http","url":"a.example"},)"
      R"({"$gridIndex":3,"$gridIndexParent":0,"cssClass":"disabled","enabled":true,"host":"old.example","id":41,"meta":{"tags":["x"]},"url":"old"},)"
      R"({"$gridIndex":4,"$gridIndexParent":1,"cssClass":"disabled even","enabled":true,"host":"example.com","id":42,"meta":{"tags":["x"]},"path":"/","port":443,"scheme":"https","url":"example.com"}]},)"
      R"({"name":"second","values":[{"id":99,"url":"other"}]}],"kind":"url"}}})");
}

TEST(AddDestination, RunningTwiceAppendsTwoElements) {
  json::Object rule = object(
      R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[{"id":1,"cssClass":"disabled","url":"a"}]}]}}})");
  FakeNormalizer normalizer(object(R"({"host":"b"})"));
  ASSERT_TRUE(addDestination(rule, "b", normalizer).ok());
  ASSERT_TRUE(addDestination(rule, "b", normalizer).ok());
  EXPECT_EQ(
      json::write(rule),
      R"({"rule_general":{"rule_destinations":{"destinations":[{"values":[)"
      R"({"cssClass":"disabled","id":1,"url":"a"},)"
      R"({"cssClass":"disabled even","host":"b","id":2,"path":null,"port":null,"scheme":null,"url":"b"},)"
      R"({"cssClass":"disabled","host":"b","id":3,"path":null,"port":null,"scheme":null,"url":"b"}]}]}}})");
}

TEST(BuildDestinationEntry, WorkedExample) {
  const json::Object tmpl = object(
      R"({"$gridIndex":3,"$gridIndexParent":0,"id":41,"cssClass":"disabled","host":"old.example","url":"old","enabled":true})");
  const json::Object entry = buildDestinationEntry(tmpl, object(kNormalized), "example.com");
  EXPECT_EQ(
      json::write(entry),
      R"({"$gridIndex":4,"$gridIndexParent":1,"cssClass":"disabled even","enabled":true,"host":"example.com","id":42,"path":"/","port":443,"scheme":"https","url":"example.com"})");
  // The template itself is not touched.
  EXPECT_EQ(
      json::write(tmpl),
      R"({"$gridIndex":3,"$gridIndexParent":0,"cssClass":"disabled","enabled":true,"host":"old.example","id":41,"url":"old"})");
}

TEST(BuildDestinationEntry, StripeToggle) {
  const struct {
    const char* cssClass;  // the template's member, as JSON; nullptr when absent
    const char* written;   // the new element's member, as JSON; nullptr when absent
  } cases[] = {
      {R"("disabled")", R"("disabled even")"},
      {R"("disabled even")", R"("disabled")"},
      {R"("even")", R"("even")"},
      {R"("")", R"("")"},
      {R"("Disabled")", R"("Disabled")"},
      {R"("disabled ")", R"("disabled ")"},
      {"5", "5"},
      {"null", "null"},
      {R"(["disabled"])", R"(["disabled"])"},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string tmplText =
        c.cssClass ? std::string(R"({"cssClass":)") + c.cssClass + "}" : "{}";
    const json::Object entry = buildDestinationEntry(object(tmplText), {}, "v");
    const auto it = entry.find("cssClass");
    if (c.written == nullptr) {
      EXPECT_EQ(it, entry.end()) << tmplText;
    } else {
      ASSERT_NE(it, entry.end()) << tmplText;
      EXPECT_EQ(json::write(it->second), c.written) << tmplText;
    }
  }
}

TEST(BuildDestinationEntry, Counters) {
  const struct {
    const char* tmpl;
    const char* counters;  // the three counters of the new element, as one object
  } cases[] = {
      {R"({"$gridIndex":3,"$gridIndexParent":0,"id":41})",
       R"({"$gridIndex":4,"$gridIndexParent":1,"id":42})"},
      {R"({"id":"41"})", R"({"id":"41"})"},
      {R"({"$gridIndex":3,"id":41})", R"({"$gridIndex":4,"id":42})"},
      {R"({"$gridIndex":null,"$gridIndexParent":true,"id":{"n":1}})",
       R"({"$gridIndex":null,"$gridIndexParent":true,"id":{"n":1}})"},
      {R"({"$gridIndex":[1],"id":-1})", R"({"$gridIndex":[1],"id":0})"},
      {R"({"id":1.5,"$gridIndex":-0})", R"({"$gridIndex":1,"id":2.5})"},
      {R"({"id":9007199254740992})", R"({"id":9007199254740993})"},
      {R"({"id":9007199254740993})", R"({"id":9007199254740994})"},
      {R"({"id":18446744073709551615})", R"({"id":18446744073709551616})"},
      {R"({"id":-9007199254740993})", R"({"id":-9007199254740992})"},
      {R"({"ID":1,"gridIndex":1})", R"({})"},
  };
  for (const auto& c : cases) {
    const json::Object entry = buildDestinationEntry(object(c.tmpl), {}, "v");
    json::Object counters;
    for (const std::string_view key : counterKeys) {
      if (const auto it = entry.find(key); it != entry.end()) counters.emplace(key, it->second);
    }
    EXPECT_EQ(json::write(counters), c.counters) << c.tmpl;
  }
}

TEST(BuildDestinationEntry, NormalizedPartsReplaceTheTemplates) {
  const struct {
    const char* normalized;
    const char* parts;  // host, path, port, scheme and url of the new element, as one object
  } cases[] = {
      {kNormalized.data(),
       R"({"host":"example.com","path":"/","port":443,"scheme":"https","url":"Example.COM"})"},
      {R"({"host":"example.com","path":"/","scheme":"https"})",
       R"({"host":"example.com","path":"/","port":null,"scheme":"https","url":"Example.COM"})"},
      {R"({})", R"({"host":null,"path":null,"port":null,"scheme":null,"url":"Example.COM"})"},
      {R"({"host":["a"],"path":{"p":1},"port":"8443","scheme":null,"url":"ignored","tld":"com"})",
       R"({"host":["a"],"path":{"p":1},"port":"8443","scheme":null,"url":"Example.COM"})"},
  };
  const json::Object tmpl =
      object(R"({"host":"old","path":"/old","port":21,"scheme":"ftp","url":"old","keep":1})");
  for (const auto& c : cases) {
    const json::Object entry = buildDestinationEntry(tmpl, object(c.normalized), "Example.COM");
    EXPECT_EQ(entry.count("tld"), 0u);
    EXPECT_EQ(json::write(entry.at("keep")), "1");
    json::Object parts;
    for (const char* key : {"host", "path", "port", "scheme", "url"})
      parts.emplace(key, entry.at(key));
    EXPECT_EQ(json::write(parts), c.parts) << c.normalized;
  }
}

TEST(BuildDestinationEntry, UrlIsTheValueAsTyped) {
  const std::string value = "  Пример.рф/<a>?q=\"1\"&x\x01 ";
  const json::Object entry =
      buildDestinationEntry({}, object(R"({"host":"xn--e1afmkfd.xn--p1ai"})"), value);
  EXPECT_EQ(*entry.at("url").asString(), value);
}

TEST(GetRuleBody, ReturnsTheDataObjectItself) {
  std::optional<json::Object> answer = object(R"({"data":{"id":7},"success":true})");
  auto body = getRuleBody(answer);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, answer->at("data").asObject());
  (**body)["id"] = 8;
  EXPECT_EQ(json::write(*answer), R"({"data":{"id":8},"success":true})");

  const std::optional<json::Object>& constAnswer = answer;
  auto constBody = getRuleBody(constAnswer);
  ASSERT_TRUE(constBody.ok());
  EXPECT_EQ(*constBody, answer->at("data").asObject());
}

TEST(GetRuleBody, AnyOtherAnswerIsAnError) {
  const std::optional<json::Object> cases[] = {
      std::nullopt,
      object("{}"),
      object(R"({"data":null})"),
      object(R"({"data":[{"id":7}]})"),
      object(R"({"data":"rule"})"),
      object(R"({"data":7})"),
      object(R"({"data":true})"),
      object(R"({"Data":{"id":7}})"),
  };
  for (const auto& c : cases) {
    const auto body = getRuleBody(c);
    ASSERT_FALSE(body.ok()) << json::write(c);
    EXPECT_EQ(body.error().message(), "неожиданный формат ответа get-rule-info: нет .data");
  }
}

}  // namespace
}  // namespace vexa
