# Run with cmake -P: concatenates the files named in INPUTS (a ;-separated list, each followed by a
# newline when it lacks one) and writes OUTPUT, a C++ source that defines
#   extern const unsigned char SYMBOL[];      (the bytes, then one NUL that is not counted)
#   extern const std::size_t SYMBOL_size;
cmake_minimum_required(VERSION 3.25)
if(NOT INPUTS OR NOT OUTPUT OR NOT SYMBOL)
  message(FATAL_ERROR "embed_file.cmake needs INPUTS, OUTPUT and SYMBOL")
endif()
string(REPLACE "|" ";" input_list "${INPUTS}")
set(hex "")
foreach(input IN LISTS input_list)
  file(READ "${input}" part HEX)
  string(APPEND hex "${part}")
  list(LENGTH input_list count)
  if(count GREATER 1 AND NOT part MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace quarrydon {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace quarrydon\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
