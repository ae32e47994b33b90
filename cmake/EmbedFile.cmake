# Writes a C++ source that holds the bytes of INPUT as a char array.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=ns::name -P EmbedFile.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${SYMBOL}")
set(_ns "${CMAKE_MATCH_1}")
set(_name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\n"
  "namespace ${_ns} {\nnamespace {\nconstexpr char kData[] = {${_bytes}};\n}\n"
  "extern const std::string_view ${_name};\n"
  "const std::string_view ${_name}{kData, ${_size}};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
