# The SPNEGO HTTP client of this layer sends through the HTTP layer's client.
if(TARGET vexa_krb5)
  target_link_libraries(vexa_krb5 PUBLIC vexa_http)
endif()
