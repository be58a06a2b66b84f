# Stamps the version label (git describe, or a fallback) and the build time
# into a generated source that is rebuilt on every build.
set(POSTWICK_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(postwick_version_stamp
  COMMAND ${CMAKE_COMMAND}
          -DSRC_DIR=${CMAKE_SOURCE_DIR}
          -DOUT=${POSTWICK_VERSION_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${POSTWICK_VERSION_CPP}
  COMMENT "Stamping version")
