// The answer reader without a connection: what it keeps of an answer, when a connection may
// carry another request, and gzip bodies. Framing over a real connection is in
// transport_test.cpp.
#include "http/response_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vexa::http {
namespace {

using namespace std::string_literals;

std::string gzipOf(const std::string& text) {
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

struct Read {
  std::string error;
  Response response;
  bool keepAlive = false;
  std::size_t consumed = 0;
};

Read readAll(const std::string& bytes, bool head = false, bool gzip = true,
             TransportLimits limits = {}) {
  ResponseReader reader(limits, head, gzip);
  Read out;
  auto used = reader.feed(bytes);
  if (!used) {
    out.error = used.error().message();
    return out;
  }
  out.consumed = *used;
  if (!reader.done()) {
    if (auto end = reader.finishAtEof(); !end) {
      out.error = end.error().message();
      return out;
    }
  }
  out.keepAlive = reader.keepAlive();
  out.response = reader.take();
  return out;
}

TEST(ResponseReader, KeepsHeadersInOrderAndStopsAtTheAnswersEnd) {
  const std::string answer =
      "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nX-Empty:\r\nset-cookie: b=2\r\n"
      "X-Ctl: a\x01"
      "b\x80"
      "c\r\n"
      "Content-Length: 3\r\n\r\nabc";
  const Read r = readAll(answer + "HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.body, "abc");
  EXPECT_EQ(r.consumed, answer.size());
  EXPECT_EQ(r.response.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(r.response.headers.has("X-Empty"));
  EXPECT_EQ(r.response.headers.get("X-Ctl"),
            "a\x01"
            "b\x80"
            "c");  // as received
  EXPECT_TRUE(r.keepAlive);
}

TEST(ResponseReader, WhenTheConnectionMayBeKept) {
  struct Case {
    const char* name;
    std::string raw;
    bool head;
    bool keep;
  };
  const Case cases[] = {
      {"HTTP/1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.1, Connection: close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false, true},
      {"body to the close", "HTTP/1.1 200 OK\r\n\r\nrest", false, false},
      {"HEAD: the length describes a body not sent",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, true},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", false, true},
      {"101 switches the connection away from HTTP",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readAll(c.raw, c.head);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.keepAlive, c.keep);
  }
}

TEST(ResponseReader, GzipBodies) {
  const std::string text(5000, 'g');
  const std::string one = gzipOf(text);
  const std::string two = one + gzipOf("tail");
  const auto answer = [](const std::string& body, const char* encoding = "gzip") {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: "s + encoding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Read r = readAll(answer(one));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, text);
  EXPECT_FALSE(r.response.headers.has("Content-Encoding"));
  EXPECT_FALSE(r.response.headers.has("Content-Length"));

  r = readAll(answer(two, "GZIP"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, text + "tail");

  r = readAll(answer(""));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, "");

  // The caller asked for its own encoding: the body stays as it came, headers and all.
  r = readAll(answer(one), false, false);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, one);
  EXPECT_EQ(r.response.headers.get("Content-Encoding"), "gzip");

  EXPECT_EQ(readAll(answer(one.substr(0, one.size() - 6))).error, "gzip: unexpected end of data");
  EXPECT_EQ(readAll(answer("not gzip at all")).error, "gzip: incorrect header check");

  TransportLimits small;
  small.maxBodyBytes = 4999;
  EXPECT_EQ(readAll(answer(one), false, true, small).error, "answer body exceeds 4999 bytes");
  small.maxBodyBytes = 5000;
  EXPECT_EQ(readAll(answer(one), false, true, small).error, "");
}

TEST(ResponseReader, HeaderLimits) {
  TransportLimits limits;
  limits.maxHeaderCount = 3;
  std::string fields;
  for (int i = 0; i < 4; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  const std::string want = "answer headers exceed 3 lines or 262144 bytes";
  EXPECT_EQ(readAll("HTTP/1.1 200 OK\r\n" + fields + "\r\n", false, true, limits).error, want);
  limits.maxHeaderCount = 4096;
  limits.maxHeaderBytes = 100;
  EXPECT_EQ(
      readAll("HTTP/1.1 200 OK\r\nX: " + std::string(200, 'v') + "\r\n\r\n", false, true, limits)
          .error,
      "answer headers exceed 4096 lines or 100 bytes");
}

}  // namespace
}  // namespace vexa::http
