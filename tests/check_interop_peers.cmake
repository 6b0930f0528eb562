# Fails, saying what is missing, unless node and every npm peer named in
# tests/interop/package.json are installed.
#   cmake -DNODE=<node> -DPEERS=<tests/interop> -P check_interop_peers.cmake
set(fix "run scripts/setup.sh to install the interop peers")
execute_process(COMMAND ${NODE} --version RESULT_VARIABLE rc OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "node (${NODE}) cannot be run: ${fix}")
endif()
file(READ ${PEERS}/package.json manifest)
string(JSON count LENGTH "${manifest}" dependencies)
math(EXPR last "${count} - 1")
set(missing)
foreach(i RANGE ${last})
  string(JSON name MEMBER "${manifest}" dependencies ${i})
  if(NOT EXISTS ${PEERS}/node_modules/${name}/package.json)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "npm peers missing in ${PEERS}/node_modules: ${missing}; ${fix}")
endif()
message(STATUS "node ${version} and ${count} npm peers present")
