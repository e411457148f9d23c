# Runs one program extracted from docs/ (PROGRAM: an executable, or a script
# run by PYTHON with the module found in MODULE_DIR) and, when the page shows
# what it prints (EXPECTED), compares its standard output with that.
# PRELOAD: the sanitizer runtimes to load ahead of the interpreter, with the
# settings of the module's own sanitized tests.
if(DEFINED PRELOAD)
  set(sanitized "LD_PRELOAD=${PRELOAD}" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
endif()
if(DEFINED PYTHON)
  set(command ${CMAKE_COMMAND} -E env ${sanitized} PYTHONPATH=${MODULE_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON}
              ${PROGRAM})
else()
  set(command ${CMAKE_COMMAND} -E env LD_BIND_NOW=1 ${PROGRAM})
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PAGE_BLOCK} exited with ${rc}:\n${out}${err}")
endif()
if(EXISTS ${EXPECTED})
  file(READ ${EXPECTED} expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${PAGE_BLOCK} printed:\n${out}\nexpected (the page's output block):\n${expected}")
  endif()
endif()
