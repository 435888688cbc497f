# Our warnings, as errors, on our own targets only (never on third-party headers,
# which come in as system includes).
function(cb_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wimplicit-fallthrough -Werror)
endfunction()
