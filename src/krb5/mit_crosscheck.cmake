# Build rules of the DER, encryption-type and message code beyond the layer's glob:
#  - krb5_mit_crosscheck_test, a separate test binary that links MIT's libkrb5 (Debian's
#    libkrb5-dev) to cross-check our encryption types and codecs against it. MIT's library is
#    linked into this test only, never into the tool, so its source is kept out of krb5_test.
#  - the fuzz targets of the DER reader and of the KDC reply and KRB-ERROR decoders.
if(TARGET krb5_test)
  get_target_property(krb5_test_sources krb5_test SOURCES)
  list(FILTER krb5_test_sources EXCLUDE REGEX "mit_crosscheck_test\\.cpp$")
  set_property(TARGET krb5_test PROPERTY SOURCES ${krb5_test_sources})
endif()

if(TARGET vexa_krb5)
  if(VEXA_TESTS)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(MIT_KRB5 IMPORTED_TARGET krb5)
    if(MIT_KRB5_FOUND)
      vexa_test(krb5_mit_crosscheck_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/mit_crosscheck_test.cpp
        DEPS vexa_krb5 PkgConfig::MIT_KRB5)
    else()
      message(WARNING "libkrb5-dev not found: the MIT cross-check test is not built")
    endif()
  endif()

  vexa_fuzz(krb5_der SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/krb5_der.cpp DEPS vexa_krb5)
  vexa_fuzz(krb5_messages SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/krb5_messages.cpp DEPS vexa_krb5)
endif()
