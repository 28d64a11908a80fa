# Turns the compound-document template (INPUT, 592 bytes) into a C++ source file (OUTPUT) that
# defines kalvex::TemplateBytes, the copy built into the library. Run with cmake -P.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR
    "usage: cmake -DINPUT=kalvex.dat -DOUTPUT=template_bytes.cpp -P embed.cmake")
endif()

file(SIZE "${INPUT}" template_size)
if(NOT template_size EQUAL 592)
  message(FATAL_ERROR "${INPUT} holds ${template_size} bytes; the template has 592")
endif()

file(READ "${INPUT}" hex HEX)
# Sixteen bytes to a line.
set(bytes "")
foreach(line_start RANGE 0 1183 32)
  string(SUBSTRING "${hex}" ${line_start} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
  string(STRIP "${line}" line)
  string(APPEND bytes "    ${line}\n")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from resources/kalvex.dat by resources/embed.cmake; do not edit.
// The compound-document template built into the library.
#include \"kalvex/compound_writer.h\"

namespace kalvex {

const uint8_t TemplateBytes[TemplateSize] = {
${bytes}};

}  // namespace kalvex
")
