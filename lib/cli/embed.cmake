# Writes the C++ header OUTPUT that holds each file of INPUTS, byte for byte, as an inline
# constexpr std::string_view in namespace cli::scripts named after the file's stem
# (scripts/bash.sh: cli::scripts::bash), so that the program reads no file when it runs.
# Usage: cmake -DOUTPUT=<header> "-DINPUTS=<file>;<file>..." -P embed.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "embed.cmake: OUTPUT and INPUTS must be given")
endif()

set(out "// Written by lib/cli/embed.cmake from the files its comments name; edit those, not this.\n")
string(APPEND out "#pragma once\n\n#include <string_view>\n\nnamespace cli::scripts {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME_WE)
  get_filename_component(file "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Every byte as a \xNN escape, 16 to a line of adjacent string literals.
  string(REPEAT "[0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1;" chunks "${hex}")
  set(lines "\n    \"\"")
  foreach(chunk IN LISTS chunks)
    if(chunk)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
      string(APPEND lines "\n    \"${chunk}\"")
    endif()
  endforeach()
  string(APPEND out "\n// ${file}\ninline constexpr std::string_view ${name}{${lines},\n    ${size}};\n")
endforeach()
string(APPEND out "\n}  // namespace cli::scripts\n")

# Rewritten only when it changes, so that an unchanged script compiles nothing again.
set(temporary "${OUTPUT}.new")
file(WRITE "${temporary}" "${out}")
file(COPY_FILE "${temporary}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${temporary}")
