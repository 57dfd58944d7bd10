# Runs the generator into a scratch directory and compares every file it
# writes with the committed one.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${SCRATCH} ${FLATC} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generate.py failed (${rc})")
endif()
file(GLOB written RELATIVE ${SCRATCH} ${SCRATCH}/*)
if(NOT written)
  message(FATAL_ERROR "generate.py wrote nothing")
endif()
foreach(name IN LISTS written)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SCRATCH}/${name} ${COMMITTED}/${name}
    RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${name} differs from what generate.py writes: run tools/sr-networks/generate.py sr_model_container/tests/known_weights")
  endif()
endforeach()
