# Install the build into a fresh prefix and use it as downstream projects
# do: find_package, pkg-config and the installed tool; then add the source
# tree as a subproject and check that it installs and tests nothing there.
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DDATA=... -DCXX=... -DCC=...
#         -DFLAGS=... -DLDFLAGS=... -P consumer.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nfailed (${rc}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
set(tools -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
          "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}")

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# find_package(linear_viscoelastic_model CONFIG REQUIRED)
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${WORK}/cmake ${tools}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${WORK}/cmake/consumer)
message(STATUS "${out}")
run(${WORK}/cmake/consumer_c)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs linear_viscoelastic_model)
separate_arguments(pc UNIX_COMMAND "${out}")
separate_arguments(cflags UNIX_COMMAND "${FLAGS} ${LDFLAGS}")
run(${CC} ${cflags} ${SOURCE}/tests/c_caller.c ${pc} -Wl,-rpath,${prefix}/lib
    -o ${WORK}/pkgconfig_consumer)
run(${WORK}/pkgconfig_consumer)

# The installed tool finds the installed library through its run path.
# AddressSanitizer's dlopen interceptor makes the loader search on behalf of
# libasan instead of the program, so there the path is given.
if(FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(ENV{LINEAR_VISCOELASTIC_MODEL_LIBRARY} ${prefix}/lib/linear_viscoelastic_model.so)
endif()
run(${prefix}/bin/stress_history --viscosity 2 --modulus 4 ${DATA})
if(NOT out MATCHES "^time,strain,stress\n")
  message(FATAL_ERROR "installed stress_history printed:\n${out}")
endif()

# The installed Python package, from the prefix's site directory and from
# outside the tree, finds the library beside it with no variable set.
# (Not under AddressSanitizer, whose runtime Python cannot load.)
if(PYTHON AND NOT FLAGS MATCHES "-fsanitize")
  unset(ENV{LINEAR_VISCOELASTIC_MODEL_LIBRARY})
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  execute_process(COMMAND ${PYTHON} -c
    "import linear_viscoelastic_model as lvm; print(lvm.__version__, lvm.load_library().path, lvm.stress([0.0, 0.01], [0.0, 1.0], 2.0, 4.0)[1])"
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${prefix}/${PYTHON_DIR}/linear_viscoelastic_model/linear_viscoelastic_model.so 0.02\n")
    message(FATAL_ERROR "the installed Python package failed:\n${out}")
  endif()
  message(STATUS "installed Python package: ${out}")
endif()

# As a subproject: the alias target works; no install rules, no tests.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${WORK}/sub ${tools} -DLVM_SOURCE_DIR=${SOURCE})
run(${CMAKE_COMMAND} --build ${WORK}/sub)
run(${WORK}/sub/consumer)
run(${WORK}/sub/consumer_c)
run(${CMAKE_COMMAND} --install ${WORK}/sub --prefix ${WORK}/sub-prefix)
file(GLOB_RECURSE installed ${WORK}/sub-prefix/*)
if(installed OR EXISTS ${WORK}/sub/lvm/tests)
  message(FATAL_ERROR "as a subproject it installed or tested: ${installed}")
endif()
