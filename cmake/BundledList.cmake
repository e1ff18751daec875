# Writes the list of the components linked into the static program, and the documents made from
# that list, into OUT:
#   components.tsv    name, version, licence, Debian package, its version, its copyright file
#   sbom.cdx.json     the same as a CycloneDX 1.5 SBOM: the program and the components it carries
#   copyright         COPYRIGHT, then the copyright file of every component's Debian package, then
#                     the licence texts of /usr/share/common-licenses that the components name
#   provides.rpmspec  one "Provides: bundled(NAME) = VERSION" line per component, for the RPM
#
#   cmake -DCOMPONENTS=FILE -DOUT=DIR -DPROJECT_NAME=... -DPROJECT_VERSION=...
#         -DCOPYRIGHT=debian/copyright -P BundledList.cmake
# FILE holds one component a line, NAME|FILE|LICENCE|COMMON-LICENCES (see cmake/Bundled.cmake).
# A component's version is that of the Debian package that owns the file the build uses, so the
# list says what was linked; the upstream version (no epoch, no Debian revision, no "dfsg") is
# the component's version, the whole Debian version goes into its package URL. The SBOM's
# timestamp is SOURCE_DATE_EPOCH's when that is set.
cmake_minimum_required(VERSION 3.25)

function(fail)
  message(FATAL_ERROR "BundledList.cmake: ${ARGN}")
endfunction()

find_program(DPKG_QUERY dpkg-query)
if(NOT DPKG_QUERY)
  fail("dpkg-query not found: the components' versions come from the Debian packages that "
       "hold them")
endif()

# package_of(FILE VAR): the Debian package (with its architecture qualifier, if any) that holds
# FILE. dpkg knows a file under the path that its package shipped, which on a merged-/usr system
# may be a symbolic link's, so the path as the build named it is asked for as well.
function(package_of file var)
  get_filename_component(real "${file}" REALPATH)
  foreach(path "${real}" "${file}")
    execute_process(COMMAND ${DPKG_QUERY} -S "${path}"
      OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
      set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  fail("no Debian package holds ${file}")
endfunction()

file(STRINGS "${COMPONENTS}" entries)
set(tsv "name\tversion\tlicence\tdebian-package\tdebian-version\tcopyright\n")
set(provides "")
set(copyright_parts "")
set(common_licences "")
set(summary "")
string(REPEAT "=" 78 rule)
string(TIMESTAMP timestamp "%Y-%m-%dT%H:%M:%SZ" UTC)
set(bom "{}")
string(JSON bom SET "${bom}" bomFormat "\"CycloneDX\"")
string(JSON bom SET "${bom}" specVersion "\"1.5\"")
string(JSON bom SET "${bom}" version 1)
string(JSON bom SET "${bom}" metadata "{}")
string(JSON bom SET "${bom}" metadata timestamp "\"${timestamp}\"")
string(JSON bom SET "${bom}" metadata component
  "{\"type\": \"application\", \"bom-ref\": \"${PROJECT_NAME}\", \"name\": \"${PROJECT_NAME}\",
    \"version\": \"${PROJECT_VERSION}\", \"licenses\": [{\"license\": {\"id\": \"MIT\"}}]}")
string(JSON bom SET "${bom}" components "[]")
set(refs "")
set(index 0)
foreach(entry ${entries})
  string(REPLACE "|" ";" fields "${entry}")
  list(LENGTH fields n)
  if(n LESS 3)
    fail("malformed line in ${COMPONENTS}: ${entry}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 licence)
  set(common "")
  if(n GREATER 3)
    list(GET fields 3 common)
    string(REPLACE "," ";" common "${common}")
  endif()

  package_of("${file}" package)
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${Version}\t\${Architecture}" "${package}"
    OUTPUT_VARIABLE info RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT info MATCHES "^([^\t]+)\t(.+)$")
    fail("dpkg-query -W ${package} failed")
  endif()
  set(debian_version "${CMAKE_MATCH_1}")
  set(arch "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^[0-9]+:" "" version "${debian_version}")
  string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  string(REGEX REPLACE "[.+~]dfsg.*$" "" version "${version}")
  string(REGEX REPLACE ":.*$" "" package_name "${package}")
  set(doc "/usr/share/doc/${package_name}/copyright")
  if(NOT EXISTS "${doc}")
    fail("${package_name} ships no ${doc}")
  endif()

  string(APPEND tsv "${name}\t${version}\t${licence}\t${package_name}\t${debian_version}\t${doc}\n")
  string(APPEND provides "Provides:       bundled(${name}) = ${version}\n")
  string(APPEND summary "  ${name} ${version}: ${licence}\n"
    "    (Debian package ${package_name} ${debian_version})\n")
  list(APPEND common_licences ${common})
  file(READ "${doc}" text)
  string(APPEND copyright_parts "\n${rule}\n${name} ${version}, from the Debian package "
    "${package_name} ${debian_version}: ${doc}\n${rule}\n\n${text}")

  string(REPLACE "~" "%7E" purl_version "${debian_version}")
  string(REPLACE ":" "%3A" purl_version "${purl_version}")
  string(REPLACE "+" "%2B" purl_version "${purl_version}")
  string(JSON bom SET "${bom}" components ${index}
    "{\"type\": \"library\", \"bom-ref\": \"${name}\", \"name\": \"${name}\",
      \"version\": \"${version}\", \"licenses\": [{\"expression\": \"${licence}\"}],
      \"purl\": \"pkg:deb/debian/${package_name}@${purl_version}?arch=${arch}\"}")
  list(APPEND refs "\"${name}\"")
  math(EXPR index "${index} + 1")
endforeach()
list(JOIN refs ", " refs)
string(JSON bom SET "${bom}" dependencies
  "[{\"ref\": \"${PROJECT_NAME}\", \"dependsOn\": [${refs}]}]")

list(REMOVE_DUPLICATES common_licences)
set(licence_texts "")
foreach(licence ${common_licences})
  set(path "/usr/share/common-licenses/${licence}")
  if(NOT EXISTS "${path}")
    fail("${path} not found")
  endif()
  file(READ "${path}" text)
  string(APPEND licence_texts "\n${rule}\n${path}\n${rule}\n\n${text}")
endforeach()

file(READ "${COPYRIGHT}" own)
set(copyright "${own}\n${rule}\nBundled components\n${rule}\n
This build of ${PROJECT_NAME} is one statically linked program. It carries the
following components, linked from the static libraries and headers of the
Debian packages named; the copyright file of each package follows, as the
package ships it, and after them the full texts of the licences that those
files name by their place under /usr/share/common-licenses.

${summary}${copyright_parts}${licence_texts}")

file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/components.tsv" "${tsv}")
file(WRITE "${OUT}/sbom.cdx.json" "${bom}\n")
file(WRITE "${OUT}/copyright" "${copyright}")
file(WRITE "${OUT}/provides.rpmspec" "${provides}")
