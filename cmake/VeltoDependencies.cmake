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
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# Only the glib flavour of libdbusmenu: its GTK flavour is never linked.
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# glib's pkg-config flags carry -pthread. When compiling it only defines _REENTRANT, which
# glibc has long ignored; dropped there, so that the targets that link a glib library compile
# like all others and can use the shared precompiled test header (built without it).
get_directory_property(imported_targets IMPORTED_TARGETS)
foreach(target ${imported_targets})
  if(target MATCHES "^PkgConfig::")
    get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
    if(options)
      list(REMOVE_ITEM options -pthread)
      set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${options}")
    endif()
  endif()
endforeach()

# cpp-httplib from Debian ships a compiled library (-lcpp-httplib) next to its header.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(velto_httplib INTERFACE)
target_include_directories(velto_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(velto_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(velto_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
