# One place for the language standard, warnings and defines that every target shares.
add_library(koratel_common INTERFACE)
target_compile_features(koratel_common INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(koratel_common INTERFACE
    -Wall -Wextra -pedantic -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
if(KORATEL_WERROR)
    target_compile_options(koratel_common INTERFACE -Werror)
endif()
target_compile_definitions(koratel_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    QT_DISABLE_DEPRECATED_UP_TO=0x060400)

if(KORATEL_SANITIZE OR KORATEL_FUZZ)
    target_compile_options(koratel_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(koratel_common INTERFACE -fsanitize=address,undefined)
endif()

# Environment for every test: no display needed, a fixed locale.
# Under the sanitizers leaks are reported, less those of the libraries in the suppressions file.
set(KORATEL_TEST_ENV "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")

# koratel_add_test(name SOURCES ... LIBS ...): one executable per test file.
function(koratel_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE koratel_common Qt6::Test ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${KORATEL_TEST_ENV}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# `cmake --build build --target format` / `--target tidy`: run by hand, not part of the build.
find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# The files come from git where the tree is a checkout, from the disk otherwise (a tarball).
set(koratel_list_sources "sh ${PROJECT_SOURCE_DIR}/cmake/list-sources.sh")
if(CLANG_FORMAT)
    add_custom_target(format
        COMMAND sh -c "${koratel_list_sources} 'cpp h' 'src server tests bench' | xargs ${CLANG_FORMAT} -i"
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "clang-format on every source file"
        VERBATIM)
endif()
if(CLANG_TIDY)
    # clang-tidy counts the warnings it suppressed in every file, even with --quiet: those lines
    # go, so that a finding stands out; its exit status is kept.
    add_custom_target(tidy
        COMMAND bash -c "set -o pipefail; ${koratel_list_sources} cpp 'src server' \
            | xargs -P 6 -n 4 ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet 2>&1 \
            | { grep -Ev '^[0-9]+ warnings? generated\\.$' || true; }"
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "clang-tidy on the program's sources"
        VERBATIM)
endif()
