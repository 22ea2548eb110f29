# skarnwold_node_tests(PREFIX LABEL TIMEOUT ENVIRONMENT): registers every *.test.mjs file of the
# calling folder as one CTest test named PREFIX_<file name>, run by node's test runner from the
# project's root (where package.json and node_modules are) with the given ";"-separated
# NAME=VALUE environment.
#
# Node exits 0 when every test of a file was skipped (a program the file needs is missing). The TAP
# summary then counts no passed, failed or cancelled test and at least one skipped: CTest reports
# that file as skipped rather than passed. A file whose tests partly ran reports as usual.
find_program(NODE_PROGRAM node REQUIRED)

function(skarnwold_node_tests prefix label timeout environment)
  file(GLOB test_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs")
  foreach(test_file IN LISTS test_files)
    get_filename_component(test_name "${test_file}" NAME_WE)
    add_test(NAME ${prefix}_${test_name}
             COMMAND "${NODE_PROGRAM}" --test --test-reporter=tap "${test_file}"
             WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${prefix}_${test_name} PROPERTIES
      LABELS ${label} TIMEOUT ${timeout} ENVIRONMENT "${environment}"
      SKIP_REGULAR_EXPRESSION "# pass 0\n# fail 0\n# cancelled 0\n# skipped [1-9]")
  endforeach()
endfunction()
