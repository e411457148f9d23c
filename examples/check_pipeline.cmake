# Runs the pipeline host with every symbol bound at load and compares its
# output with the expected text.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_BIND_NOW=1 ${HOST} ${YAML}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pipeline_host exited with ${rc}:\n${out}${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "pipeline_host printed:\n${out}\nexpected:\n${expected}")
endif()
