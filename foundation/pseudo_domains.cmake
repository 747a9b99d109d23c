# Writes the pseudo-domain constants of pseudo_domains.h as a JavaScript
# snippet, so the browser's page script takes its copy from the header:
#   ${IVREL_PSEUDO_DOMAINS_JS}  (one "const NAME = "value";" line per constant)
# A later module can prepend it to its script or check the script against it.
set(_header ${CMAKE_CURRENT_LIST_DIR}/pseudo_domains.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_header})
file(STRINGS ${_header} _defines REGEX "^#define IVREL_[A-Z0-9_]+ \"[^\"]*\"$")
set(_js "// Generated from foundation/pseudo_domains.h by the build; do not edit.\n")
foreach(_line IN LISTS _defines)
  string(REGEX REPLACE "^#define (IVREL_[A-Z0-9_]+) (\"[^\"]*\")$" "const \\1 = \\2;" _decl "${_line}")
  string(APPEND _js "${_decl}\n")
endforeach()
set(IVREL_PSEUDO_DOMAINS_JS ${CMAKE_BINARY_DIR}/generated/foundation/pseudo_domains.js
    CACHE INTERNAL "Pseudo-domain constants as a JavaScript snippet")
file(CONFIGURE OUTPUT ${IVREL_PSEUDO_DOMAINS_JS} CONTENT "${_js}" @ONLY)
