# quotarium_package(<target> ALIAS <ns::name> DEPS <targets...> PRIVATE_DEPS <targets...> TEST_DEPS <targets...>)
#
# DEPS are what the package's headers include (passed on to its users);
# PRIVATE_DEPS what only its sources use.
#
# One package = one directory = one library target. Sources are every *.cpp in
# the directory that is not a test; tests beside them become one test program:
#   *_test.cpp    plain tests, need nothing
#   *_pgtest.cpp  need the PostgreSQL server named by QUOTARIUM_TEST_PG
function(quotarium_package target)
  cmake_parse_arguments(ARG "" "ALIAS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|pgtest)\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC quotarium_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE quotarium_flags ${ARG_DEPS})
  endif()
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()

  foreach(kind test pgtest)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_${kind}.cpp)
    if(tests)
      set(exe ${target}_${kind})
      add_executable(${exe} ${tests})
      target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock
                                           GTest::gtest_main)
      add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      if(kind STREQUAL "pgtest")
        target_link_libraries(${exe} PRIVATE PostgreSQL::PostgreSQL)  # platform/sql/pgtest.hpp
        set_tests_properties(${exe} PROPERTIES LABELS postgres)
      endif()
    endif()
  endforeach()
endfunction()

# quotarium_embed(target NAMESPACE ns FUNCTION name BASE dir FILES a b ...):
# adds to target a generated source defining `const platform::http::FileSet&
# ns::name()` over the files (paths relative to BASE), regenerated when they change.
function(quotarium_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_embedded.cpp)
  set(deps "")
  foreach(f IN LISTS ARG_FILES)
    list(APPEND deps ${ARG_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files "${ARG_FILES}")  # a list cannot pass through -D intact
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION}
            -DBASE=${ARG_BASE} "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${ARG_FUNCTION} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
