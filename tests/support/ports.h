// Loopback ports for tests that need one nobody listens on.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace vexa::testing {

// A port of 127.0.0.1 that the system just handed out and that is free again: bound with a
// socket of the given type (SOCK_STREAM or SOCK_DGRAM), then closed. Nothing listens on it
// until something else binds it. 0 when no socket could be bound.
std::uint16_t unusedLoopbackPort(int type = SOCK_STREAM);

}  // namespace vexa::testing
