# Project-wide compiler settings, applied to every target through one function.

# Sanitizers apply to the whole build (libraries, tests and tools alike), never ASan and TSan at once.
if(QUILLMERE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLMERE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not model; GCC warns at every
    # use. The fences only order what Asio's own locks already order, so the warning is noise here.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QUILLMERE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLMERE_SANITIZE must be empty, 'address' or 'thread'")
endif()

function(quillmere_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false mismatched new/delete pairs inside Asio's awaitable frames.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(DEFINED ENV{CI})
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_definitions(${target} PRIVATE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
endfunction()
