# Warnings for product and test code, linked privately. They are errors when
# VELLUMARK_WERROR is on (the test build and CI), never for a user's build.
add_library(vellumark_warnings INTERFACE)
target_compile_options(vellumark_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 at -O3 (the Release build) warns about overlapping copies inside
# libstdc++'s own std::string assign and insert, inlined into lines as plain
# as s = "literal" or "." + std::to_string(n) (GCC bug 105329): noise that no
# change at the call sites can silence for good.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vellumark_warnings INTERFACE -Wno-restrict)
endif()
if(VELLUMARK_WERROR)
  target_compile_options(vellumark_warnings INTERFACE -Werror)
endif()
