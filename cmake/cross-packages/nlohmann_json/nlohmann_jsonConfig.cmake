# nlohmann/json for cross builds: Debian's headers, header-only as always.
include(${CMAKE_CURRENT_LIST_DIR}/../header_only.cmake)
quarlex_header_only_package(nlohmann_json::nlohmann_json nlohmann)
set(nlohmann_json_FOUND TRUE)
