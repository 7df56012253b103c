# One call per kind of target; every folder's CMakeLists.txt uses these.
find_package(Threads REQUIRED)
# A cross build (the scanner's camera tools) builds no tests.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
endif()

# QUARLIS_TEST_LAUNCHER: a command put before every test's own, given the
# test's name first (scripts/test-cost records each test's processor time).
# Set, it wraps add_test itself, so that tests declared outside these helpers
# are measured too.
set(QUARLIS_TEST_LAUNCHER "" CACHE STRING "Command run before every test, given the test's name")
if(QUARLIS_TEST_LAUNCHER)
  function(add_test)
    cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
    list(POP_FRONT T_COMMAND program)
    if(TARGET ${program})
      set(program $<TARGET_FILE:${program}>)
    endif()
    _add_test(NAME ${T_NAME} COMMAND ${QUARLIS_TEST_LAUNCHER} ${T_NAME} ${program} ${T_COMMAND}
      ${T_UNPARSED_ARGUMENTS})
  endfunction()
endif()

# Test programs' own sources are compiled at -O1 in the optimised builds:
# they are half of the tree's compile time and mostly glue around the
# libraries, which keep the build's full optimisation.
function(quarlis_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()

# The headers nearly every test source parses (GoogleTest, the standard
# library, for Qt tests Qt's) are parsed once into a precompiled header that
# every test program reuses: they were about half of a test source's compile
# time. The compiler cache keeps working across clones because the header
# list names only system headers (CCACHE_SLOPPINESS in scripts/build-env).
# A gtest program linking Qt (whose -fPIC differs from the donor's flags)
# takes none and parses its headers.
option(QUARLIS_TEST_PCH "Precompiled headers for the test programs" ON)
set(QUARLIS_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h> <algorithm> <cmath> <cstdint> <filesystem>
  <fstream> <functional> <map> <memory> <optional> <sstream> <string> <thread> <vector>)
# Qt's classes one by one, not its module headers: those bring OpenGL's
# headers in before a test can ask them for prototypes.
set(QUARLIS_QT_TEST_HEADERS ${QUARLIS_TEST_HEADERS} <QApplication> <QCheckBox> <QComboBox> <QDir> <QFile>
  <QFileInfo> <QImage> <QJsonArray> <QJsonDocument> <QJsonObject> <QLabel> <QLineEdit> <QPainter>
  <QPushButton> <QRegularExpression> <QSignalSpy> <QString> <QTemporaryDir> <QTest> <QTimer>
  <QToolButton> <QWidget>)
function(quarlis_test_headers target kind)
  if(NOT QUARLIS_TEST_PCH)
    return()
  endif()
  set(donor quarlis_${kind}_headers)
  if(NOT TARGET ${donor})
    # A program like the tests, so that its flags (-fPIE above all) are theirs.
    add_executable(${donor} ${PROJECT_SOURCE_DIR}/testing/test_headers.cpp)
    quarlis_test_optimisation(${donor})
    target_include_directories(${donor} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
    if(kind STREQUAL "qt_test")
      target_link_libraries(${donor} PRIVATE quarlis_qt_testing quarlis_build_paths GTest::gtest GTest::gmock Threads::Threads)
      target_precompile_headers(${donor} PRIVATE ${QUARLIS_QT_TEST_HEADERS})
    else()
      target_link_libraries(${donor} PRIVATE quarlis_build_paths GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      target_precompile_headers(${donor} PRIVATE ${QUARLIS_TEST_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# quarlis_library(name [SHARED] [QT] SOURCES ... [DEPS ...])
# A static library (SHARED: a shared one exporting every symbol); the source
# root is on its include path, so headers are included as
# "engine/core/geometry/point_cloud.h". QT runs moc and rcc on its sources.
function(quarlis_library name)
  cmake_parse_arguments(A "SHARED;QT" "" "SOURCES;DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(A_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_compile_definitions(${name} PRIVATE TALVEX_BUILD=1)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# Unity batches: a target's sources compiled a few at a time as one
# translation unit, so that the headers they share (Qt Widgets above all) are
# parsed once per batch. CMake's own UNITY_BUILD names the sources by absolute
# path inside its batch files, so no other clone of the tree would hit the
# compiler cache on them; these batches name them from the source root (on
# every target's include path) and read the same in every clone.
# QUARLIS_UNITY_BATCH sources per batch: a larger batch costs less from cold
# but more to rebuild after editing one source (the application's library:
# 1,270 s of processor from cold one source at a time, 530-590 s in batches
# of 8 and 350 s in batches of 16; one edited plan source 25 s again in a
# batch of 8, 72 s in one of 16; docs/testing.md). scripts/unity-check lists
# the file-local names two sources of one batch both define (the unity_check
# test runs it on every batch).
option(QUARLIS_UNITY "Compile the application's library in unity batches" ON)
set(QUARLIS_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# quarlis_unity(target): the target's own C++ sources, in their order, into
# batches; a source carrying compile definitions of its own stays apart.
function(quarlis_unity target)
  if(NOT QUARLIS_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched)
  foreach(source IN LISTS sources)
    get_source_file_property(defs ${source} COMPILE_DEFINITIONS)
    if(source MATCHES "\\.cpp$" AND NOT IS_ABSOLUTE ${source} AND NOT defs)
      list(APPEND batched ${source})
    endif()
  endforeach()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batches)
  set(content)
  set(count 0)
  list(LENGTH batched total)
  foreach(source IN LISTS batched)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    string(APPEND content "#include \"${path}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR rest "${count} % ${QUARLIS_UNITY_BATCH}")
    if(rest EQUAL 0 OR count EQUAL total)
      list(LENGTH batches index)
      set(batch ${folder}/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      list(APPEND batches ${batch})
      set(content)
    endif()
  endforeach()
  # Batches of a larger size configured before would be compiled by nothing.
  file(GLOB stale ${folder}/batch_*.cpp)
  list(REMOVE_ITEM stale ${batches})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  set_property(TARGET ${target} PROPERTY QUARLIS_UNITY_BATCHES ${batches})
endfunction()

# talvex_module(name SOURCES ... [DEPS ...])
# A static library whose objects all go into libTalvex.so.
function(talvex_module name)
  quarlis_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TALVEX_MODULES ${name})
endfunction()

# TRUE in `out` when one of the libraries after it links Qt, itself or through
# the libraries it links: Qt's -fPIC then differs from the test donor's flags.
function(quarlis_links_qt out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo dep)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(dep MATCHES "^Qt6::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${dep} AND NOT dep IN_LIST seen)
      list(APPEND seen ${dep})
      get_target_property(interface ${dep} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND todo ${interface})
      endif()
      get_target_property(type ${dep} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own ${dep} LINK_LIBRARIES)
        if(own)
          list(APPEND todo ${own})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(quarlis_test_headers_unless_qt name)
  quarlis_links_qt(qt ${ARGN})
  if(NOT qt)
    quarlis_test_headers(${name} test)
  endif()
endfunction()

# quarlis_test(name SOURCES ... [DEPS ...] [LABELS ...] [SHARED_SCANS] [COST seconds])
# A GoogleTest program run by CTest as one test. SHARED_SCANS: it reads scans
# made once per test run (testing/shared_scans.h). COST: its usual seconds,
# so that a fresh clone (no timings of its own yet) starts the long tests first.
function(quarlis_test name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(A "SHARED_SCANS" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  quarlis_test_optimisation(${name})
  # Once every library is defined: a program linking Qt would only be told
  # the donor's header is not for it.
  # (A deferred call reads its variables when it runs: they are put in now.)
  set(args "[[${name}]]")
  foreach(dep ${A_DEPS})
    string(APPEND args " [[${dep}]]")
  endforeach()
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL quarlis_test_headers_unless_qt ${args})")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PRIVATE ${A_DEPS} quarlis_build_paths GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
  if(A_SHARED_SCANS)
    target_link_libraries(${name} PRIVATE quarlis_sharedscans)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED shared_scans)
  endif()
endfunction()

# quarlis_qt_test(name SOURCES ... [DEPS ...] [XVFB WxH ...] [NO_OFFSCREEN])
# A GoogleTest program with a QApplication (testing/qt), run offscreen with
# its own empty preferences and data folders. XVFB adds one more run per
# screen size in a real X server (xvfb-run), for window geometry and focus;
# the program sees the size in QUARLIS_TEST_SCREEN. NO_OFFSCREEN keeps only
# the X server runs (for tests whose offscreen run would repeat them).
# KEYRING runs the offscreen test on a session bus of its own with an
# unlocked Secret Service (dbus-run-session, gnome-keyring-daemon).
# LOOPBACK_ONLY runs each in a network namespace of its own with loopback
# only (testing/loopback_only.sh), for tests that start the program, whose
# receiver listens on every interface. SHARED_SCANS and COST as for quarlis_test.
function(quarlis_qt_test name)
  cmake_parse_arguments(A "NO_OFFSCREEN;KEYRING;SHARED_SCANS;LOOPBACK_ONLY" "COST" "SOURCES;DEPS;XVFB" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  quarlis_test_optimisation(${name})
  quarlis_test_headers(${name} qt_test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PRIVATE ${A_DEPS} quarlis_qt_testing quarlis_build_paths GTest::gtest GTest::gmock Threads::Threads)
  set(launch)
  if(A_LOOPBACK_ONLY)
    set(launch unshare -n -- sh ${PROJECT_SOURCE_DIR}/testing/loopback_only.sh)
  endif()
  if(NOT A_NO_OFFSCREEN AND A_KEYRING)
    add_test(NAME ${name} COMMAND ${launch} dbus-run-session -- ${PROJECT_SOURCE_DIR}/testing/fakecloud/with_keyring.sh
      $<TARGET_FILE:${name}>)
  elseif(NOT A_NO_OFFSCREEN)
    add_test(NAME ${name} COMMAND ${launch} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/qt/lsan.supp"
      LABELS qt)
  endif()
  foreach(size ${A_XVFB})
    add_test(NAME ${name}_xvfb_${size} COMMAND ${launch} xvfb-run -a -s "-screen 0 ${size}x24" $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_xvfb_${size} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "QT_QPA_PLATFORM=xcb;QUARLIS_TEST_SCREEN=${size};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/qt/lsan.supp"
      LABELS "qt;xvfb")
  endforeach()
  set(runs)
  if(NOT A_NO_OFFSCREEN)
    list(APPEND runs ${name})
  endif()
  foreach(size ${A_XVFB})
    list(APPEND runs ${name}_xvfb_${size})
  endforeach()
  if(A_SHARED_SCANS)
    target_link_libraries(${name} PRIVATE quarlis_sharedscans)
    set_tests_properties(${runs} PROPERTIES FIXTURES_REQUIRED shared_scans)
  endif()
  if(A_COST)
    set_tests_properties(${runs} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# quarlis_program(name [QT] SOURCES ... [DEPS ...])
function(quarlis_program name)
  cmake_parse_arguments(A "QT" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()

# quarlis_benchmark(name SOURCES ... [DEPS ...])
# Built with the tree, run by hand: speed targets live here, never in tests.
function(quarlis_benchmark name)
  if(NOT QUARLIS_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PRIVATE ${A_DEPS} quarlis_build_paths benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# quarlis_fuzz_test(name SOURCES ... [DEPS ...] [CORPUS dir] [SECONDS n])
# The sources define LLVMFuzzerTestOneInput. In the sanitizer build
# (QUARLIS_FUZZ, clang) this is a libFuzzer program run for a bounded time
# under AddressSanitizer and UndefinedBehaviorSanitizer, where every report
# ends the run with its stack; in the normal build it replays the seed corpus and
# bounded deterministic mutations of it, so the corpus is checked everywhere.
function(quarlis_fuzz_test name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/include)
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  if(QUARLIS_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
      $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=1024
      -print_final_stats=1 ${work} ${A_CORPUS})
    file(MAKE_DIRECTORY ${work})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY QUARLIS_FUZZ_TARGETS ${name})
endfunction()

# Called once at the end of the top-level list: `fuzz_targets` builds them all.
function(quarlis_finish)
  quarlis_build_paths()
  get_property(fuzz GLOBAL PROPERTY QUARLIS_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  if(fuzz)
    add_dependencies(fuzz_targets ${fuzz})
  endif()
endfunction()

# The engine and the user interface look for their child programs beside the
# running program (varu/gorran, livo/trelk, clipsift, poisson/PoissonRecon and
# SurfaceTrimmer): a host program of the build tree gets links to where the
# tools are built, and building the host builds them.
function(quarlis_runners_beside target)
  add_dependencies(${target} gorran trelk clipsift PoissonRecon SurfaceTrimmer)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/engine/varu $<TARGET_FILE_DIR:${target}>/varu
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/engine/livo $<TARGET_FILE_DIR:${target}>/livo
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/poisson $<TARGET_FILE_DIR:${target}>/poisson
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:clipsift> $<TARGET_FILE_DIR:${target}>/clipsift
    VERBATIM)
endfunction()

# Tests and benchmarks find the checkout and the built programs through
# testing/build_paths.h. The paths live in this one generated source, never on
# a compile command, so clones in other folders share the compiler cache.
function(quarlis_build_paths)
  set(oracle "")
  if(CLANGXX19)
    set(oracle "${PROJECT_BINARY_DIR}/patches/libcxx_oracle")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/testing/build_paths.cpp.in ${PROJECT_BINARY_DIR}/testing/build_paths.cpp.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/testing/build_paths.cpp INPUT ${PROJECT_BINARY_DIR}/testing/build_paths.cpp.in)
  quarlis_library(quarlis_build_paths SOURCES ${PROJECT_BINARY_DIR}/testing/build_paths.cpp)
endfunction()
