# The "Sanitize" build type: AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first
# report so that a test run cannot pass over one.
set(quarrydon_sanitize_flags "-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all")
set(CMAKE_CXX_FLAGS_SANITIZE "${quarrydon_sanitize_flags}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_SANITIZE "${quarrydon_sanitize_flags}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)
mark_as_advanced(CMAKE_CXX_FLAGS_SANITIZE CMAKE_C_FLAGS_SANITIZE CMAKE_EXE_LINKER_FLAGS_SANITIZE
                 CMAKE_SHARED_LINKER_FLAGS_SANITIZE)
