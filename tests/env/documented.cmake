# Users learn the environment variables from the README: a variable the programs read but the README
# does not name cannot be found, and one the README names but nothing reads is set in vain. Both
# lists are taken from their sources, so a renamed or added variable fails here until both agree.
#
# cmake -DVARIABLES=src/env/variables.cpp -DREADME=README.md -P documented.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${VARIABLES} code)
string(REGEX MATCHALL "Read\\(\"VELTO_[A-Z_]+\"\\)" reads "${code}")
string(REGEX MATCHALL "VELTO_[A-Z_]+" read_names "${reads}")
if(NOT read_names)
  message(FATAL_ERROR "${VARIABLES} reads no VELTO_ variable: has the accessor's form changed?")
endif()

file(READ ${README} readme)
string(REGEX MATCH "\nEnvironment variables:\n(.*)\n## " section "${readme}")
if(NOT section)
  message(FATAL_ERROR "${README} has no \"Environment variables:\" section before the next heading")
endif()
string(REGEX MATCHALL "VELTO_[A-Z_]+" documented "${CMAKE_MATCH_1}")

set(faults "")
foreach(name IN LISTS read_names)
  if(NOT name IN_LIST documented)
    string(APPEND faults "\n  ${name} is read by the programs but not documented in the README")
  endif()
endforeach()
foreach(name IN LISTS documented)
  if(NOT name IN_LIST read_names)
    string(APPEND faults "\n  ${name} is documented in the README but no program reads it")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "environment variables and their documentation disagree:${faults}")
endif()
