# The version of both programs and of their package comes from project(... VERSION) alone.
# The code reads it from the generated header stimora_version.h; the title form writes the
# patch level with two digits (2.9.6 is "2.9.06").
if(PROJECT_VERSION_PATCH LESS 10)
  set(STIMORA_TITLE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0${PROJECT_VERSION_PATCH}")
else()
  set(STIMORA_TITLE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/stimora_version.h.in ${CMAKE_BINARY_DIR}/generated/stimora_version.h @ONLY)
add_library(project_version INTERFACE)
target_include_directories(project_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(platform PUBLIC project_version)
