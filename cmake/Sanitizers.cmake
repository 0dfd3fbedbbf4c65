# VELLUMARK_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; VELLUMARK_SANITIZE=thread with ThreadSanitizer.
if(VELLUMARK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELLUMARK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELLUMARK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELLUMARK_SANITIZE must be empty, 'address' or 'thread'")
endif()
