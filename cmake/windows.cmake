# The Windows side of the build: the cross-built libraries (tools/windows/deps.sh)
# under the target names the Linux side gets from pkg-config and find_package,
# the WebView2 SDK restored from NuGet, and the flags every Windows binary takes.

set(PENNARK_WINDOWS_DEPS "${PENNARK_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries" FORCE)
if(NOT EXISTS "${PENNARK_WINDOWS_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "No cross-built libraries in '${PENNARK_WINDOWS_DEPS}': run ./dev windows")
endif()
set(PENNARK_WEBVIEW2_SDK "" CACHE PATH "The restored Microsoft.Web.WebView2 package (build/native inside it)")

# Windows 10 and later; wide-character Win32 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# One self-contained executable: the C and C++ runtimes and winpthreads are
# linked in, so only system DLLs (and WebView2Loader.dll) are needed.
add_link_options(-static -static-libgcc -static-libstdc++)

set(_deps "${PENNARK_WINDOWS_DEPS}")

add_library(PkgConfig::CURL INTERFACE IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_deps}/lib/libcurl.a;winmm;ws2_32;advapi32;crypt32;bcrypt;secur32")

add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
set_target_properties(PkgConfig::BROTLI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES "${_deps}/lib/libbrotlienc.a;${_deps}/lib/libbrotlidec.a;${_deps}/lib/libbrotlicommon.a")

add_library(OpenSSL::Crypto INTERFACE IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES "${_deps}/lib/libcrypto.a;ws2_32;crypt32;advapi32;user32;bcrypt")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")

set(GTest_DIR "${_deps}/lib/cmake/GTest")
