find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0 gobject-2.0)
pkg_check_modules(GTK4 IMPORTED_TARGET gtk4)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkitgtk-6.0)
pkg_check_modules(SOUP IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(QRENCODE IMPORTED_TARGET libqrencode)
pkg_check_modules(SECCOMP IMPORTED_TARGET libseccomp)

# llhttp is compiled from Debian's node-llhttp sources; nothing is copied here.
set(IVREL_LLHTTP_DIR /usr/share/llhttp CACHE PATH "llhttp C sources")
set(IVREL_LLHTTP_INCLUDE /usr/share/include/llhttp CACHE PATH "llhttp header")
if(EXISTS ${IVREL_LLHTTP_DIR}/llhttp.c)
  add_library(ivrel_llhttp STATIC
    ${IVREL_LLHTTP_DIR}/llhttp.c ${IVREL_LLHTTP_DIR}/api.c ${IVREL_LLHTTP_DIR}/http.c)
  target_include_directories(ivrel_llhttp SYSTEM PUBLIC ${IVREL_LLHTTP_INCLUDE})
  target_compile_options(ivrel_llhttp PRIVATE -w)
else()
  message(WARNING "node-llhttp sources not found in ${IVREL_LLHTTP_DIR}; run scripts/install-deps")
endif()
