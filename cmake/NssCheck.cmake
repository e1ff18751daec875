# Fails when the fully static program holds code of NSS (the Name Service Switch): glibc's NSS
# dlopens the modules that nsswitch.conf names (libnss_sss, libnss_mdns, ...), which would load
# the machine's shared libc into a program that carries its own. The program resolves names
# through c-ares instead (src/http/resolver_cares.h).
#   cmake -DNM=nm -DBINARY=path -P NssCheck.cmake
# Looks for NSS's entry points (the look-ups of hosts, services, users, groups, ...) and its
# internals among the binary's defined symbols. On a finding the binary is removed, so that a
# failed build leaves nothing to ship.
execute_process(COMMAND ${NM} --defined-only ${BINARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${BINARY} failed")
endif()
set(nss_entry getaddrinfo freeaddrinfo getnameinfo gethostby[a-z0-9_]* gethostent[a-z_]*
  getipnodeby[a-z]* getpwnam[a-z_]* getpwuid[a-z_]* getpwent[a-z_]* getgrnam[a-z_]*
  getgrgid[a-z_]* getgrent[a-z_]* getgrouplist initgroups getservby[a-z_]* getservent[a-z_]*
  getprotoby[a-z_]* getprotoent[a-z_]* getnetby[a-z_]* getnetent[a-z_]* getspnam[a-z_]*
  getspent[a-z_]* getrpcby[a-z_]* getrpcent[a-z_]* getaliasby[a-z_]* ether_hostton
  ether_ntohost _nss_[A-Za-z0-9_]* __nss_[A-Za-z0-9_]* __nscd_[A-Za-z0-9_]*)
list(JOIN nss_entry "|" nss_entry)
string(REGEX MATCHALL "[0-9a-f]+ [TtWwiDdBb] (${nss_entry})\n" found "${symbols}")
if(found)
  string(REGEX REPLACE "[0-9a-f]+ [TtWwiDdBb] " "" names "${found}")
  string(REPLACE "\n" "" names "${names}")
  list(JOIN names " " names)
  file(REMOVE ${BINARY})
  message(FATAL_ERROR "${BINARY} holds NSS code, which a static program must not reach: ${names}"
    "\n(resolve through src/http/resolver.h; a library's reference to an NSS look-up goes into "
    "VEXA_NSS_WRAPPED in cmake/Portable.cmake)")
endif()
