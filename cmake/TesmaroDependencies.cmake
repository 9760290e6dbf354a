# Every outside library the program uses, found once here. The two that Debian 12 lacks
# (LibRaw 0.21 and ONNX Runtime) come from the folder the set-up script fills.
if(DEFINED ENV{TESMARO_DEPS})
  set(_tsm_deps_default $ENV{TESMARO_DEPS})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_tsm_deps_default $ENV{XDG_CACHE_HOME}/tesmaro-deps)
else()
  set(_tsm_deps_default $ENV{HOME}/.cache/tesmaro-deps)
endif()
set(TSM_DEPS ${_tsm_deps_default} CACHE PATH "Folder of the dependencies built by scripts/setup.sh")

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Test Concurrent
             WebSockets Multimedia MultimediaWidgets)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(exiv2 REQUIRED CONFIG)
find_package(SQLite3 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(Qt6Keychain REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)

set(TSM_LIBRAW_PREFIX ${TSM_DEPS}/libraw-0.21.4)
find_library(TSM_LIBRAW_LIBRARY NAMES raw_r PATHS ${TSM_LIBRAW_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(LibRaw::LibRaw SHARED IMPORTED)
set_target_properties(LibRaw::LibRaw PROPERTIES
  IMPORTED_LOCATION ${TSM_LIBRAW_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${TSM_LIBRAW_PREFIX}/include)
# Headers only, for thumbgate: it must link against nothing of LibRaw or the program.
add_library(LibRaw::Headers INTERFACE IMPORTED)
set_target_properties(LibRaw::Headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TSM_LIBRAW_PREFIX}/include)

set(TSM_ORT_PREFIX ${TSM_DEPS}/onnxruntime-1.29.0)
find_file(TSM_ORT_LIBRARY libonnxruntime.so.1 PATHS ${TSM_ORT_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
# Headers only: the program opens the runtime itself on first use (ai/onnx_cache.h) and finds it
# on the build's run path below.
add_library(OnnxRuntime::Headers INTERFACE IMPORTED)
set_target_properties(OnnxRuntime::Headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TSM_ORT_PREFIX}/include)

set(TSM_ICON_FONT ${TSM_DEPS}/fonts/fomantic-icons.ttf)
set(CMAKE_BUILD_RPATH ${TSM_LIBRAW_PREFIX}/lib ${TSM_ORT_PREFIX}/lib)
