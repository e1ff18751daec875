// The seam through which a caller sends one whole request and gets its final answer: the
// sender's cookie handling, redirect policy and authentication all happen inside send().
// http::Client implements it over a round-tripper; an authenticating client that wraps an
// http::Client (the SPNEGO client of the Kerberos layer) implements it too, so a caller can hold
// either one as a Sender.
#pragma once

#include "base/result.h"
#include "http/message.h"

namespace vexa::http {

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends req and follows redirects by the sender's policy. An exchange that cannot be completed
  // is an error that reads `Method "URL": cause`; any status is an answer, not an error.
  virtual Result<Response> send(const Request& req) = 0;
};

}  // namespace vexa::http
