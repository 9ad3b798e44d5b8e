# Third-party libraries, all from Debian packages (the do script installs them).
# Each becomes an imported target named dep::<name>.
function(quorvel_pkg name module)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET ${module})
  if(${name}_FOUND)
    add_library(dep::${name} ALIAS PkgConfig::${name})
  endif()
endfunction()

quorvel_pkg(httplib cpp-httplib)
quorvel_pkg(sqlite sqlite3)
quorvel_pkg(pq libpq)
quorvel_pkg(mariadb libmariadb)
quorvel_pkg(openssl openssl)
quorvel_pkg(sodium libsodium)
quorvel_pkg(lzma liblzma)
quorvel_pkg(fmt fmt)
quorvel_pkg(zlib zlib)

# Boost.Beast and Boost.Asio (header-only) carry the HTTP server.
find_package(Boost 1.81 QUIET CONFIG)
if(Boost_FOUND)
  add_library(dep::boost ALIAS Boost::headers)
endif()

find_package(nlohmann_json 3.10 QUIET)
find_package(GTest QUIET)
find_package(benchmark QUIET)
