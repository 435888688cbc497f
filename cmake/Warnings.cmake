# Our warnings, as errors, on our own targets only (never on third-party headers,
# which come in as system includes).
function(cb_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wimplicit-fallthrough -Werror)
  # GCC 12 at -O2 inlines Boost.Asio's coroutine frame allocator (aligned_alloc,
  # released with free through the frame's operator delete) and then reports a
  # "mismatched" delete that is not one; there the warning stays on, only not
  # fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=mismatched-new-delete>)
  endif()
endfunction()
