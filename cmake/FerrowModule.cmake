# ferrow_module(<name> DEPS <targets...>)
# One static library per top-level folder of src/, made of every .cpp below it.
# Link dependencies are named explicitly so the layering stays visible.
function(ferrow_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Entry points (main.cpp) belong to executables, not to the library.
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(ferrow_${name} STATIC ${_srcs})
    target_include_directories(ferrow_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    # Generated code (protocol buffers) is not ours to keep warning-free.
    target_include_directories(ferrow_${name} SYSTEM PUBLIC ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(ferrow_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(ferrow_${name} INTERFACE)
    target_include_directories(ferrow_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_include_directories(ferrow_${name} SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(ferrow_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(ferrow::${name} ALIAS ferrow_${name})
endfunction()

# ferrow_test(<name> DEPS <targets...>)
# One GoogleTest executable per tests/<folder>, made of every .cpp below it.
function(ferrow_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} ferrow::testing GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT 300)
endfunction()
