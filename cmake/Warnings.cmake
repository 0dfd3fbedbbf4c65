# Warnings for product and test code, linked privately. They are errors when
# VELLUMARK_WERROR is on (the test build and CI), never for a user's build.
add_library(vellumark_warnings INTERFACE)
target_compile_options(vellumark_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(VELLUMARK_WERROR)
  target_compile_options(vellumark_warnings INTERFACE -Werror)
endif()
