# The Kerberos client's extra build rules: the system resolver for SRV look-ups, the fuzz
# targets of the keytab reader, the krb5.conf reader and the KDC reply handling, and the
# driver of the AS-exchange benchmark (bench/krb5_bench.py).
if(TARGET vexa_krb5)
  target_link_libraries(vexa_krb5 PUBLIC resolv)

  # Tests that start a KDC find the fixture through VEXA_SOURCE_DIR (set by CTest); this is
  # the fallback for running the test binary by hand.
  if(TARGET krb5_test)
    target_compile_definitions(krb5_test PRIVATE VEXA_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
  endif()

  vexa_fuzz(keytab SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/keytab.cpp DEPS vexa_krb5)
  vexa_fuzz(krb5conf SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/krb5conf.cpp DEPS vexa_krb5)
  vexa_fuzz(kdc_reply SOURCE ${PROJECT_SOURCE_DIR}/tests/fuzz/kdc_reply.cpp DEPS vexa_krb5)

  add_executable(krb5_as_bench ${PROJECT_SOURCE_DIR}/bench/krb5_as_bench.cpp)
  target_link_libraries(krb5_as_bench PRIVATE vexa_krb5 vexa_warnings)
endif()
