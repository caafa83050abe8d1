# pennark.exe: a GUI-subsystem program with wWinMain, the WebView2 SDK, and
# its icon and version resources.

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Six PNG images of the icon, packed into one .ico.
set(PENNARK_ICON "${CMAKE_BINARY_DIR}/generated/pennark.ico")
set(_icon_pngs)
foreach(size 16 24 32 48 64 256)
  set(_png "${CMAKE_BINARY_DIR}/generated/icon-${size}.png")
  add_custom_command(OUTPUT "${_png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o "${_png}" "${CMAKE_SOURCE_DIR}/ui/public/icon.svg"
    DEPENDS "${CMAKE_SOURCE_DIR}/ui/public/icon.svg"
    VERBATIM)
  list(APPEND _icon_pngs "${_png}")
endforeach()
add_custom_command(OUTPUT "${PENNARK_ICON}"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/windows/make_icon.py" "${PENNARK_ICON}" ${_icon_pngs}
  DEPENDS ${_icon_pngs} "${CMAKE_SOURCE_DIR}/tools/windows/make_icon.py"
  VERBATIM)

set(PENNARK_MANIFEST "${CMAKE_SOURCE_DIR}/src/main/pennark.manifest")
configure_file(src/main/pennark.rc.in "${CMAKE_BINARY_DIR}/generated/pennark.rc" @ONLY)
set_source_files_properties("${CMAKE_BINARY_DIR}/generated/pennark.rc" PROPERTIES
  OBJECT_DEPENDS "${PENNARK_ICON};${PENNARK_MANIFEST}")
enable_language(RC)
target_sources(pennark PRIVATE "${CMAKE_BINARY_DIR}/generated/pennark.rc")

if(NOT EXISTS "${PENNARK_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "No WebView2 SDK in '${PENNARK_WEBVIEW2_SDK}': run ./dev windows")
endif()
set(_wv2 "${PENNARK_WEBVIEW2_SDK}/build/native")
# WebView2.h names <EventToken.h>; mingw's header is lower case.
file(WRITE "${CMAKE_BINARY_DIR}/generated/webview2-shim/EventToken.h" "#include <eventtoken.h>\n")
# The backend is compiled in pennark_app, the object library of the program.
target_include_directories(pennark_app SYSTEM PRIVATE "${CMAKE_BINARY_DIR}/generated/webview2-shim" "${_wv2}/include")
target_link_libraries(pennark PRIVATE "${_wv2}/x64/WebView2Loader.dll.lib"
  ole32 oleaut32 shlwapi shell32 user32 gdi32 comdlg32 uuid)
target_link_options(pennark PRIVATE -mwindows -municode)
# The loader ships beside the program.
add_custom_command(TARGET pennark POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_wv2}/x64/WebView2Loader.dll" "$<TARGET_FILE_DIR:pennark>"
  VERBATIM)

# Pennark-setup.exe from the program, its loader and the icon.
find_program(MAKENSIS makensis REQUIRED)
set(PENNARK_SETUP "${CMAKE_BINARY_DIR}/Pennark-setup.exe")
add_custom_command(OUTPUT "${PENNARK_SETUP}"
  COMMAND ${MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} "-DDIST=$<TARGET_FILE_DIR:pennark>"
    "-DICON=${PENNARK_ICON}" "-DOUTFILE=${PENNARK_SETUP}" "${CMAKE_SOURCE_DIR}/tools/windows/installer.nsi"
  DEPENDS pennark "${CMAKE_SOURCE_DIR}/tools/windows/installer.nsi" "${PENNARK_ICON}"
  COMMENT "Making Pennark-setup.exe"
  VERBATIM)
add_custom_target(installer ALL DEPENDS "${PENNARK_SETUP}")

if(BUILD_TESTING)
  # The installer under Wine, with a stand-in for the running program.
  add_executable(running_mutex tests/windows/running_mutex.cpp)
  target_link_options(running_mutex PRIVATE -municode)
  add_test(NAME installer_test
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/windows/installer_test.sh" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(installer_test PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
  add_dependencies(installer running_mutex)
endif()
