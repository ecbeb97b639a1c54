# Builds the container image from the package in DEB_DIR with
# scripts/image.sh, the base made with mmdebstrap (no registry is assumed),
# as NAME:VERSION and NAME:latest, and writes its ID to ID_FILE for the
# tests that run it. Checked: both tags name the image built.
file(GLOB debs "${DEB_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "not one package in ${DEB_DIR}: ${debs}")
endif()
file(REMOVE "${ID_FILE}")
execute_process(COMMAND "${SOURCE_DIR}/scripts/image.sh" --deb ${debs} --base mmdebstrap --name "${NAME}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE id ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "scripts/image.sh failed (${rc}):\n${err}\n${id}")
endif()
execute_process(COMMAND dpkg-deb -f ${debs} Version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(tag "${NAME}:${version}" "${NAME}:latest")
  execute_process(COMMAND podman image inspect --format "{{.Id}}" "${tag}" OUTPUT_VARIABLE tagged
                  ERROR_VARIABLE tagged OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT tagged STREQUAL id)
    message(FATAL_ERROR "${tag} is not the image built (${id}): ${tagged}")
  endif()
endforeach()
file(WRITE "${ID_FILE}" "${id}\n")
message(STATUS "image ${id}, tagged ${NAME}:${version} and ${NAME}:latest\n${err}")
