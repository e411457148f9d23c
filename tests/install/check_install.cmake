# Installs the build (BUILD_DIR) into a fresh prefix under WORK and uses it as
# another project would: the C host and the C++ kernel of consumer/ are built
# once with the flags pkg-config gives and once through find_package(vorlit),
# and run; the Python module is imported from the installed tree.
function(run)
  cmake_parse_arguments(R "" "WHAT;EXPECT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 300)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${R_WHAT} failed (${rc}):\n${out}${err}")
  endif()
  if(DEFINED R_EXPECT AND NOT out STREQUAL "${R_EXPECT}\n")
    message(FATAL_ERROR "${R_WHAT} printed:\n${out}\nexpected:\n${R_EXPECT}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(WHAT "cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
run(WHAT "pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs vorlit)
separate_arguments(flags UNIX_COMMAND "${run_out}")
run(WHAT "pkg-config libdir" COMMAND ${PKG_CONFIG} --variable=libdir vorlit)
string(STRIP "${run_out}" libdir)
set(sources ${CMAKE_CURRENT_LIST_DIR}/consumer)
run(WHAT "compiling the C host with pkg-config"
    COMMAND ${CC} -std=c11 -pedantic -Werror ${sources}/host.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pc_host)
run(WHAT "the C host (pkg-config)" COMMAND ${WORK}/pc_host EXPECT "host 42")
run(WHAT "compiling the C++ kernel with pkg-config"
    COMMAND ${CXX} -std=c++20 -Werror ${sources}/kernel.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pc_kernel)
run(WHAT "the C++ kernel (pkg-config)" COMMAND ${WORK}/pc_kernel EXPECT "kernel -42")

# find_package
run(WHAT "configuring the consumer project"
    COMMAND ${CMAKE_COMMAND} -S ${sources} -B ${WORK}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(WHAT "building the consumer project" COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer)
run(WHAT "the C host (find_package)" COMMAND ${WORK}/consumer/host EXPECT "host 42")
run(WHAT "the C++ kernel (find_package)" COMMAND ${WORK}/consumer/kernel EXPECT "kernel -42")

# The Python module
if(DEFINED PYTHON)
  run(WHAT "importing the installed module"
      COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1
              ${PYTHON} -c "print(__import__('_vorlit').abi_version())"
      EXPECT "4")
endif()
file(REMOVE_RECURSE ${WORK})
