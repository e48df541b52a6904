# Two checking build types. Both stop at the first report, so that a test run cannot pass over one.
#   Sanitize: AddressSanitizer and UndefinedBehaviorSanitizer.
#   Tsan:     ThreadSanitizer, for the code that runs on several threads (page server, window
#             workers, extraction, the local service's reader).
set(quarrydon_sanitize_flags "-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all")
set(CMAKE_CXX_FLAGS_SANITIZE "${quarrydon_sanitize_flags}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_SANITIZE "${quarrydon_sanitize_flags}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)

set(quarrydon_tsan_flags "-O1 -g -fsanitize=thread -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_TSAN "${quarrydon_tsan_flags}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "${quarrydon_tsan_flags}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)

mark_as_advanced(CMAKE_CXX_FLAGS_SANITIZE CMAKE_C_FLAGS_SANITIZE CMAKE_EXE_LINKER_FLAGS_SANITIZE
                 CMAKE_SHARED_LINKER_FLAGS_SANITIZE CMAKE_CXX_FLAGS_TSAN CMAKE_C_FLAGS_TSAN
                 CMAKE_EXE_LINKER_FLAGS_TSAN CMAKE_SHARED_LINKER_FLAGS_TSAN)
