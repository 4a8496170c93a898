# Every library comes from a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)

# MuPDF ships only static archives (in /usr/lib); link them with the
# libraries its pkg-config file lists for a static link, plus harfbuzz,
# which the third-party archive needs but does not name.
pkg_check_modules(MUPDF_STATIC REQUIRED mupdf)
find_library(MUPDF_LIB NAMES libmupdf.a mupdf PATHS /usr/lib REQUIRED)
find_library(MUPDF_THIRD_LIB NAMES libmupdf-third.a mupdf-third PATHS /usr/lib REQUIRED)
add_library(ravlo_mupdf INTERFACE)
target_include_directories(ravlo_mupdf INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})
set(_mupdf_static_libs ${MUPDF_STATIC_STATIC_LIBRARIES})
list(REMOVE_ITEM _mupdf_static_libs mupdf mupdf-third)
target_link_libraries(ravlo_mupdf INTERFACE ${MUPDF_LIB} ${MUPDF_THIRD_LIB} ${_mupdf_static_libs} PkgConfig::HARFBUZZ)

if(RAVLO_BUILD_TESTS OR RAVLO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(RAVLO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
