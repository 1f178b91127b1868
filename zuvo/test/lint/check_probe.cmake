# Lints Probe.qml with the screen modules' settings (zuvo/.qmllint.ini) and type descriptions, and
# fails unless qmllint fails the probe with a warning for each of its faults.
#   cmake -DQMLLINT=... -DIMPORTS="dir;dir" -DPROBE=.../Probe.qml -P check_probe.cmake
set(import_args)
foreach(dir ${IMPORTS})
  list(APPEND import_args -I ${dir})
endforeach()
execute_process(COMMAND ${QMLLINT} --bare ${import_args} ${PROBE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "qmllint passed the probe:\n${output}")
endif()
foreach(name rolee labell notAColour)
  if(NOT output MATCHES "Warning: [^\n]*\"${name}\"")
    message(FATAL_ERROR "qmllint did not warn about \"${name}\":\n${output}")
  endif()
endforeach()
