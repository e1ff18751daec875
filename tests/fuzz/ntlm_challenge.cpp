// Fuzz target: the CHALLENGE_MESSAGE reader, and the AUTHENTICATE_MESSAGE built from whatever
// challenge it accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ntlm/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::ntlm;
  const std::span<const std::uint8_t> in(data, size);
  const auto parsed = parseChallenge(in);
  if (!parsed) return 0;
  // Every accepted payload lies inside the input.
  if (parsed->targetInfoRaw.size() > size) __builtin_trap();

  static const Entropy kEntropy{
      []() -> vexa::Result<ChallengeBytes> { return ChallengeBytes{1, 2, 3, 4, 5, 6, 7, 8}; },
      [] { return std::uint64_t{0x01D0000000000000}; }};
  const auto msg = authenticateMessage(in, "user", "password", true, kEntropy);
  if (msg && msg->size() < 64) __builtin_trap();
  const auto noDomain = authenticateMessage(in, "user@example.org", "password", false, kEntropy);
  (void)noDomain;
  // A written domain is compared with the names the challenge gives for the server's domain.
  const auto written = authenticateMessage(in, "user", "Corp", "password", true, kEntropy);
  if (written && written->size() < 64) __builtin_trap();
  return 0;
}
