option(OVRA_WERROR "Treat warnings as errors (the CI build)" OFF)

# Applied per target so that Boost and GoogleTest headers (system includes) stay quiet.
function(ovra_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
    # g++ 12 pairs Asio's recycling coroutine-frame allocator with the wrong
    # delete in its analysis; the frames are allocated and freed by Asio itself.
    -Wno-mismatched-new-delete -Wno-free-nonheap-object)
  if(OVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
