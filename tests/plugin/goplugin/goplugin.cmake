# ferrow-goplugin, the Go test plugin, built offline from Debian's Go
# packages (GOPATH mode over /usr/share/gocode, no module proxy). The build
# cache lives in the build directory, so a rebuild costs nothing once built.
# A developer's go settings (GOENV) are not read. Without go the tests and
# benchmarks that need it skip with a message.
find_program(FERROW_GO go)
if(FERROW_GO)
  set(FERROW_GOPLUGIN_BIN ${PROJECT_BINARY_DIR}/bin/ferrow-goplugin CACHE INTERNAL "")
  add_custom_command(
    OUTPUT ${FERROW_GOPLUGIN_BIN}
    COMMAND ${CMAKE_COMMAND} -E env GOENV=off GO111MODULE=off GOFLAGS= GOPROXY=off GOTOOLCHAIN=local
            GOPATH=${PROJECT_BINARY_DIR}/gopath:/usr/share/gocode GOCACHE=${PROJECT_BINARY_DIR}/gocache
            ${FERROW_GO} build -o ${FERROW_GOPLUGIN_BIN} ${CMAKE_CURRENT_LIST_DIR}/main.go
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/main.go
    COMMENT "go build ferrow-goplugin (offline, GOPATH mode)")
  add_custom_target(ferrow-goplugin ALL DEPENDS ${FERROW_GOPLUGIN_BIN})
else()
  message(STATUS "go not found: tests and benchmarks with the Go parser plugin will be skipped "
                 "(install golang-go and golang-github-hashicorp-go-plugin-dev, see scripts/install-deps.sh)")
  set(FERROW_GOPLUGIN_BIN "" CACHE INTERNAL "")
  add_custom_target(ferrow-goplugin)
endif()
