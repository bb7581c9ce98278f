# Checks on the built library file itself.
#   cmake -DLIB=path/to/linear_viscoelastic_model.so -DNM=nm -DOBJDUMP=objdump -P check_binary.cmake

get_filename_component(name "${LIB}" NAME)
get_filename_component(dir "${LIB}" DIRECTORY)
if(NOT name STREQUAL "linear_viscoelastic_model.so")
  message(FATAL_ERROR "library file is ${name}")
endif()
file(GLOB copies "${dir}/*linear_viscoelastic_model.so*")
list(LENGTH copies count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one library file, found: ${copies}")
endif()

# Exactly one exported symbol, by its plain name.
execute_process(COMMAND ${NM} -D --defined-only "${LIB}"
                OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed")
endif()
string(STRIP "${defined}" defined)
if(NOT defined MATCHES "^[0-9a-f]+ T linear_viscoelastic_model$")
  message(FATAL_ERROR "exported symbols are not just linear_viscoelastic_model:\n${defined}")
endif()
message(STATUS "exported: ${defined}")

# The reciprocal is a call to the math library's pow, not a folded division.
execute_process(COMMAND ${NM} -D --undefined-only "${LIB}" OUTPUT_VARIABLE undefined)
if(NOT undefined MATCHES "U pow(@|\n|$)")
  message(FATAL_ERROR "the library does not import pow:\n${undefined}")
endif()

# No fused multiply-add anywhere (FMA3 and FMA4 mnemonics alike).
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn "${LIB}" OUTPUT_VARIABLE disassembly)
string(REGEX MATCHALL "[\t ]v?fn?m(add|sub)[a-z0-9]*[\t ]" fused "${disassembly}")
if(fused)
  message(FATAL_ERROR "fused multiply-add instructions in the library: ${fused}")
endif()
