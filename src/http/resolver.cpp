/*
 * Picks the resolver at build time: c-ares in the VEXA_PORTABLE build, else the system's.
 */
#include "http/resolver.h"

#ifdef VEXA_PORTABLE
#include "http/resolver_cares.h"
#endif

namespace vexa::http {

Resolver& defaultResolver() {
#ifdef VEXA_PORTABLE
  return caresResolver();
#else
  return systemResolver();
#endif
}

}  // namespace vexa::http
