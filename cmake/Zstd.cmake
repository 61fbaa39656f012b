# zstd, for patches and compressed transfers: the target `updater_zstd`.
#   1. find_package(zstd): a studio's own build (vcpkg, Conan, a prefix on CMAKE_PREFIX_PATH);
#      on Linux the system's libzstd-dev.
#   2. Windows builds without one: a static library compiled here from zstd's source folder,
#      UPDATER_ZSTD_SOURCE (scripts/dev setup unpacks Debian's source package "libzstd" into
#      third_party/zstd). Only the library: no programs, no legacy formats, no threads.
set(UPDATER_ZSTD_SOURCE ${CMAKE_SOURCE_DIR}/third_party/zstd CACHE PATH
    "zstd's source folder (with lib/zstd.h), built when find_package(zstd) finds none")

add_library(updater_zstd INTERFACE)
find_package(zstd 1.4.0 CONFIG QUIET)
# The DLL links it statically (it imports system DLLs only); the Linux publisher may use the
# shared library.
if(zstd_FOUND AND TARGET zstd::libzstd_shared AND NOT WIN32)
  target_link_libraries(updater_zstd INTERFACE zstd::libzstd_shared)
  message(STATUS "zstd: ${zstd_DIR}")
elseif(zstd_FOUND AND TARGET zstd::libzstd_static)
  target_link_libraries(updater_zstd INTERFACE zstd::libzstd_static)
  message(STATUS "zstd: ${zstd_DIR} (static)")
elseif(zstd_FOUND AND TARGET zstd::libzstd)
  target_link_libraries(updater_zstd INTERFACE zstd::libzstd)
  message(STATUS "zstd: ${zstd_DIR}")
elseif(EXISTS ${UPDATER_ZSTD_SOURCE}/lib/zstd.h)
  set(lib ${UPDATER_ZSTD_SOURCE}/lib)
  file(GLOB sources ${lib}/common/*.c ${lib}/compress/*.c ${lib}/decompress/*.c)
  add_library(updater_zstd_static STATIC ${sources})
  target_include_directories(updater_zstd_static SYSTEM PUBLIC ${lib})
  # The assembler Huffman decoder is x86-64 only; legacy frames and threads are not needed.
  target_compile_definitions(updater_zstd_static PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0
                             ZSTD_MULTITHREAD=0 XXH_NAMESPACE=ZSTD_)
  if(NOT MSVC)
    # Optimised even in debug builds: the benchmarks and the tests' large files need it.
    target_compile_options(updater_zstd_static PRIVATE -O2 -w)
  endif()
  target_link_libraries(updater_zstd INTERFACE updater_zstd_static)
  message(STATUS "zstd: built from ${UPDATER_ZSTD_SOURCE}")
else()
  message(FATAL_ERROR
          "zstd not found: give find_package(zstd) a prefix (CMAKE_PREFIX_PATH), install "
          "libzstd-dev (Linux), or set UPDATER_ZSTD_SOURCE to zstd's source folder "
          "(scripts/dev setup fetches Debian's source package into third_party/zstd)")
endif()
