// For tests: while a FailingRandom lives, OpenSSL's random generator reports failure in every
// library context, as it would without entropy, so the callers' handling of that failure can be
// driven. Install it only around calls made on the test's own thread.
#pragma once

#include <openssl/rand.h>

namespace vexa::crypto::testing {

namespace detail {
inline int fail(unsigned char*, int) {
  return 0;
}
inline int seeded() {
  return 1;
}
inline constexpr RAND_METHOD kFailing = {nullptr, &fail, nullptr, nullptr, &fail, &seeded};
}  // namespace detail

class FailingRandom {
 public:
  FailingRandom() {
    // A RAND_METHOD of its own (deprecated for other uses) answers every RAND_bytes call,
    // whichever library context the call names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    previous_ = RAND_get_rand_method();
    RAND_set_rand_method(&detail::kFailing);
#pragma GCC diagnostic pop
  }
  ~FailingRandom() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RAND_set_rand_method(previous_);
#pragma GCC diagnostic pop
  }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  const RAND_METHOD* previous_ = nullptr;
};

}  // namespace vexa::crypto::testing
