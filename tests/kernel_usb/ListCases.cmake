# Writes OUTPUT: one CTest test per case of BINARY (a GoogleTest program),
# each reading its result from RESULTS with REPORT.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${BINARY} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(text "")
foreach(line ${lines})
  if(line MATCHES "^([A-Za-z0-9_]+)\\.")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([A-Za-z0-9_]+)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    string(APPEND text "add_test(kernel_usb.${name} ${REPORT} ${RESULTS} ${name})\n")
    string(APPEND text "set_tests_properties(kernel_usb.${name} PROPERTIES LABELS kernel-usb "
                       "FIXTURES_REQUIRED kernel_usb SKIP_RETURN_CODE 77 TIMEOUT 30)\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${text}")
