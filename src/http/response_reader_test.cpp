// The answer reader without a connection: what it keeps of an answer, when a connection may
// carry another request, and gzip bodies. Framing over a real connection is in
// transport_test.cpp.
#include "http/response_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vexa::http {
namespace {

using namespace std::string_literals;

// Builds a gzip stream in one deflate call: adding 16 to MAX_WBITS asks zlib for a gzip header and
// trailer instead of a zlib wrapper, and the output buffer gets room past deflateBound so that the
// single Z_FINISH call can end the stream.
std::string gzipOf(const std::string& text) {
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // avail_out is what deflate left unwritten at the buffer's end, so the subtraction keeps only
  // the produced bytes; a 300-byte buffer with 260 left unwritten keeps 40.
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// What one reading yields: error holds the failure's message and stays empty on success, and
// consumed counts the bytes the reader took, which stops short of any bytes appended after the
// answer.
struct Read {
  std::string error;
  Response response;
  bool keepAlive = false;
  std::size_t consumed = 0;
};

// Offers every byte in one feed; an answer still open afterwards is ended with finishAtEof, as if
// the peer closed the connection, which is how a body that runs to the close gets finished.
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
  // Only an answer that the bytes did not complete is taken to the end of the connection; calling
  // finishAtEof on every reading would skip the done() check that keepAlive() and take() rely on.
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

// The same, with the bytes offered a few at a time as a connection may deliver them.
Read readInPieces(const std::string& bytes, std::size_t piece, TransportLimits limits = {}) {
  // Always reads a GET-style answer with gzip decoding asked for; only the limits vary between
  // callers.
  ResponseReader reader(limits, false, true);
  Read out;
  // Holds bytes offered but not consumed: feed may answer 0 until more arrive, so the next piece
  // is appended and everything is offered again, as a connection's buffer would be.
  std::string pending;
  std::size_t at = 0;
  while (!reader.done()) {
    // Every byte has been offered and the answer is still open, so the end of the input stands for
    // the peer closing the connection.
    if (at == bytes.size()) {
      if (auto end = reader.finishAtEof(); !end) {
        out.error = end.error().message();
        return out;
      }
      break;
    }
    pending.append(bytes, at, piece);
    // append already stops at the end of bytes; at is clamped the same way, so 10 bytes in pieces
    // of 7 are offered as 0..7 and then 7..10, and at then equals bytes.size().
    at = std::min(bytes.size(), at + piece);
    auto used = reader.feed(pending);
    if (!used) {
      out.error = used.error().message();
      return out;
    }
    out.consumed += *used;
    // Drops only what the reader took; bytes of an unfinished line or past the answer's end stay
    // pending.
    pending.erase(0, *used);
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
  // The trailing status line stands for the next answer on the same connection; consumed must
  // equal answer.size() for the reader to have stopped exactly at the first answer's end.
  const Read r = readAll(answer + "HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.body, "abc");
  EXPECT_EQ(r.consumed, answer.size());
  // Both fields come back in order of arrival, although the second is spelt in lower case.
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
      // RFC 9112 section 6.1: the framing of such a message is faulty.
      {"HTTP/1.0 with keep-alive and Transfer-Encoding",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n",
       false, false},
      {"body to the close", "HTTP/1.1 200 OK\r\n\r\nrest", false, false},
      {"HEAD: the length describes a body not sent",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, true},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", false, true},
      {"101 switches the connection away from HTTP",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", false,
       false},
  };
  // Each case is read whole; with head set, Content-Length 99 must not make the reader wait for a
  // body.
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
  // Two gzip members back to back; the decoded body must join them, so decoding goes on past the
  // end of the first member.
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

  // A gzip-labelled body of zero bytes decodes to an empty body without an error.
  r = readAll(answer(""));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, "");

  // The caller asked for its own encoding: the body stays as it came, headers and all.
  r = readAll(answer(one), false, false);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.response.body, one);
  EXPECT_EQ(r.response.headers.get("Content-Encoding"), "gzip");

  // Dropping the last 6 bytes cuts into the gzip trailer, so decoding ends early.
  EXPECT_EQ(readAll(answer(one.substr(0, one.size() - 6))).error, "gzip: unexpected end of data");
  EXPECT_EQ(readAll(answer("not gzip at all")).error, "gzip: incorrect header check");

  TransportLimits small;
  small.maxBodyBytes = 4999;
  // The 5000 'g' bytes compress to far fewer, so refusing at 4999 shows that the cap is checked on
  // the decoded size, and 5000 shows it is inclusive.
  EXPECT_EQ(readAll(answer(one), false, true, small).error, "answer body exceeds 4999 bytes");
  small.maxBodyBytes = 5000;
  EXPECT_EQ(readAll(answer(one), false, true, small).error, "");
}

TEST(ResponseReader, HeaderLimits) {
  TransportLimits limits;
  limits.maxHeaderCount = 3;
  std::string fields;
  for (int i = 0; i < 4; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  // The message names both header bounds whichever one was hit: here the count of 3, with the byte
  // bound at its default.
  const std::string want = "answer headers exceed 3 lines or 262144 bytes";
  EXPECT_EQ(readAll("HTTP/1.1 200 OK\r\n" + fields + "\r\n", false, true, limits).error, want);
  limits.maxHeaderCount = 4096;
  limits.maxHeaderBytes = 100;
  EXPECT_EQ(
      readAll("HTTP/1.1 200 OK\r\nX: " + std::string(200, 'v') + "\r\n\r\n", false, true, limits)
          .error,
      "answer headers exceed 4096 lines or 100 bytes");

  // The bound holds on the whole header section, status line to empty line, however it
  // arrives: exactly the bound is read, one byte more is refused.
  limits.maxHeaderBytes = 1000;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Adds 87-byte fields while more than 120 bytes remain; for size 1000 that stops at 887 bytes,
    // which leaves room for the padding field and the final lines.
    for (int i = 0; head.size() + 120 < size; ++i) {
      head += "X-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
    }
    const std::string last = "Content-Length: 2\r\n\r\n";
    // The 9 is "X-Pad: " plus its CRLF; for 1000 the padding is 1000 - 887 - 21 - 9 = 83 bytes,
    // and for 1001 it is 84.
    head += "X-Pad: " + std::string(size - head.size() - last.size() - 9, 'p') + "\r\n" + last;
    ASSERT_EQ(head.size(), size);
    // size + 2 offers the whole answer, body included, at once; pieces of 1, 7 and 500 split the
    // section at different places, and the bound must give the same verdict each time.
    for (const std::size_t piece : {size + 2, std::size_t{1}, std::size_t{7}, std::size_t{500}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
      const Read r = readInPieces(head + "hi", piece, limits);
      if (size <= 1000) {
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.response.body, "hi");
      } else {
        EXPECT_EQ(r.error, "answer headers exceed 4096 lines or 1000 bytes");
      }
    }
  }
}

// The cap is on the decoded body, whatever its framing and encoding, and whether or not gzip
// was asked for: at a cap of N, N bytes are read and N+1 refused.
TEST(ResponseReader, BodyCapHoldsWhateverTheEncoding) {
  constexpr std::size_t kCap = 1000;
  TransportLimits limits;
  limits.maxBodyBytes = kCap;
  const auto withLength = [](const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const auto chunked = [](const std::string& body, const std::string& extra = "") {
    std::string out = "HTTP/1.1 200 OK\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
    // Splits the body into 300-byte chunks with hexadecimal sizes, so 1000 bytes go as 12c, 12c,
    // 12c, 64 and 1001 bytes end with 65.
    for (std::size_t at = 0; at < body.size(); at += 300) {
      const std::string piece = body.substr(at, 300);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += size + "\r\n"s + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const auto toClose = [](const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; };
  const std::string gz = "Content-Encoding: gzip\r\n";
  // Each framing is read at exactly the cap and at one byte over it.
  for (const std::size_t size : {kCap, kCap + 1}) {
    const std::string body(size, 'x');
    const bool fits = size <= kCap;
    struct Case {
      const char* name;
      std::string raw;
      bool askGzip;
    };
    // The identity case without gzip asked for shows that the cap does not depend on decoding; the
    // to-the-close case is ended by finishAtEof in readAll.
    const Case cases[] = {
        {"identity with Content-Length", withLength(body), true},
        {"identity with Content-Length, gzip not asked for", withLength(body), false},
        {"identity chunked", chunked(body), true},
        {"identity to the close", toClose(body), true},
        {"gzip with Content-Length", withLength(gzipOf(body), gz), true},
        {"gzip chunked", chunked(gzipOf(body), gz), true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const Read r = readAll(c.raw, false, c.askGzip, limits);
      if (fits) {
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.response.body, body);
      } else {
        EXPECT_EQ(r.error, "answer body exceeds 1000 bytes");
      }
    }
  }
}

// RFC 9110 section 6.5.1: trailer fields are read and dropped, within bounds of their own.
TEST(ResponseReader, TrailerFieldsAreDropped) {
  const auto withTrailer = [](const std::string& trailer) {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\nhi\r\n0\r\n" +
           trailer + "\r\n";
  };
  std::string many;
  // 64 trailer fields, the count the reader allows; the case below adds a 65th.
  for (int i = 0; i < 64; ++i) many += "X-T" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string trailer;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"cookie, location and a folded field",
       "Set-Cookie: VEXA-XSRF-TOKEN=evil; Path=/\r\nLocation: /elsewhere\r\nX-F: a\r\n b\r\n",
       nullptr},
      {"as many fields as allowed", many, nullptr},
      {"one field too many", many + "X-Last: v\r\n",
       "answer trailer fields exceed 64 lines or 16384 bytes"},
      {"a field too long", "X-Long: " + std::string(17000, 'v') + "\r\n",
       "answer trailer fields exceed 64 lines or 16384 bytes"},
      {"a folded field too long",
       "X-Long: " + std::string(3000, 'v') + "\r\n " + std::string(3000, 'v') + "\r\n",
       "answer trailer fields exceed 64 lines or 16384 bytes"},
  };
  for (const auto& c : cases) {
    // 1 << 20 offers the whole answer in one piece, then single bytes and 7-byte pieces split the
    // trailer section at every position.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = readInPieces(withTrailer(c.trailer), piece);
      if (c.error != nullptr) {
        EXPECT_EQ(r.error, c.error);
        continue;
      }
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.response.body, "hi");
      // The header fields must be exactly the two sent before the body; the trailer's Set-Cookie
      // and Location must not join them.
      EXPECT_EQ(r.response.headers.entries(),
                (std::vector<std::pair<std::string, Secret>>{{"Set-Cookie", "a=1"},
                                                             {"Transfer-Encoding", "chunked"}}));
      EXPECT_TRUE(r.keepAlive);
    }
  }
  // A chunk-size line that never ends is bounded by the same figure.
  const Read r =
      readAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(20000, 'e'));
  // A chunk extension with no line end after 20000 bytes is refused at 16384 rather than buffered
  // without end.
  EXPECT_EQ(r.error, "malformed answer: chunk header line exceeds 16384 bytes");
}

// RFC 9112 section 5.2: each obs-fold is replaced by SP, and every other byte of the value is
// kept as received, control characters included (RFC 9110 section 5.5).
TEST(ResponseReader, ObsoleteLineFoldingKeepsEveryByte) {
  struct Case {
    const char* name;
    std::string field;  // after "X-F:"
    std::string value;  // "": the error below
    const char* error;
  };
  // At the limit the joined value is 2000 + 1 + 2095 = 4096 bytes, counting the SP that replaces
  // the fold; one more 'w' makes 4097 and is refused.
  const Case cases[] = {
      {"two lines", " a\r\n  b", "a b", nullptr},
      {"blanks around the fold", " a \t\r\n \t b", "a b", nullptr},
      {"a kept control character",
       " a\x01"
       "b\r\n c",
       "a\x01"
       "b c",
       nullptr},
      {"control and obs-text on both lines",
       " a\x80\x7f\r\n \x02"
       "b\x81",
       "a\x80\x7f \x02"
       "b\x81",
       nullptr},
      {"an empty first line", "\r\n b", "b", nullptr},
      {"three lines, one empty", " a\r\n \r\n\tc", "a c", nullptr},
      {"joined value at the limit", " " + std::string(2000, 'v') + "\r\n " + std::string(2095, 'w'),
       std::string(2000, 'v') + " " + std::string(2095, 'w'), nullptr},
      {"joined value over the limit",
       " " + std::string(2000, 'v') + "\r\n " + std::string(2096, 'w'), "",
       "answer header \"X-F\" exceeds 4096 bytes once its folded lines are joined"},
  };
  for (const auto& c : cases) {
    // X-A before and X-B, with its control byte, after the folded field check that unfolding
    // leaves the neighbouring fields untouched.
    const std::string raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-F:" + c.field +
                            "\r\nX-B: \x01\r\nContent-Length: 2\r\n\r\nhi";
    // The whole answer, then single bytes and 7-byte pieces, so a fold may be split between CR, LF
    // and the leading blank.
    for (const std::size_t piece : {raw.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = readInPieces(raw, piece);
      if (c.error != nullptr) {
        EXPECT_EQ(r.error, c.error);
        continue;
      }
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.response.headers.get("X-F"), c.value);
      EXPECT_EQ(r.response.headers.get("X-A"), "1");
      EXPECT_EQ(r.response.headers.get("X-B"), "\x01");
      EXPECT_EQ(r.response.body, "hi");
      // The reader must take the whole answer, body included, whatever the piece size.
      EXPECT_EQ(r.consumed, raw.size());
    }
  }
  // A blank right after the status line starts no fold (RFC 9112 section 2.2).
  EXPECT_EQ(readAll("HTTP/1.1 200 OK\r\n X-F: a\r\nContent-Length: 0\r\n\r\n").error,
            "malformed answer: invalid header line");
}

}  // namespace
}  // namespace vexa::http
