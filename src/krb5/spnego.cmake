# The SPNEGO HTTP client of this layer sends through the HTTP layer's client; the fuzz target
# feeds KDC answers to the TGS exchange and URL authorities to the Negotiate target.
if(TARGET vexa_krb5)
  target_link_libraries(vexa_krb5 PUBLIC vexa_http)
  vexa_fuzz(tgs_reply SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/tgs_reply.cpp DEPS vexa_krb5)
endif()
