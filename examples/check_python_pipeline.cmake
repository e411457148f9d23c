# Runs the Python host of the example pipeline against the built module and
# compares its output with the expected text.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${MODULE_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON} ${SCRIPT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pipeline.py exited with ${rc}:\n${out}${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "pipeline.py printed:\n${out}\nexpected:\n${expected}")
endif()
