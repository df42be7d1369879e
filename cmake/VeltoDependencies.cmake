# Every third-party library of the project, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)

# cpp-httplib from Debian ships a compiled library (-lcpp-httplib) next to its header.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(velto_httplib INTERFACE)
target_include_directories(velto_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(velto_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(velto_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
