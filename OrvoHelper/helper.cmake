# The helper's own layers above the seam, the backends, and the program.
set(ORVO_HELPER_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(orvo_platform STATIC
  ${ORVO_HELPER_DIR}/platform/log.cpp
  ${ORVO_HELPER_DIR}/platform/stream_error_sink.cpp
  ${ORVO_HELPER_DIR}/platform/executor.cpp
  ${ORVO_HELPER_DIR}/platform/platform_select.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/scene.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_platform.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_capture_stream.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_audio_engine.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_devices.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/test_pattern.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/tone.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_screenshots.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_mic_activity.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/camera_script.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/camera_pattern.cpp
  ${ORVO_HELPER_DIR}/platform/synthetic/synthetic_camera.cpp
  ${ORVO_HELPER_DIR}/platform/media/audio_converter_swr.cpp)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample libavutil)
target_link_libraries(orvo_platform PUBLIC orvo_platform_core PkgConfig::NLOHMANN PkgConfig::SWRESAMPLE)
# The lock annotations (orvo/thread_annotations.h) are a header of their own; nothing else of the
# audio module is used here.
target_include_directories(orvo_platform PUBLIC ${PROJECT_SOURCE_DIR}/OrvoAudio/include)

file(GLOB ORVO_HELPER_SOURCES CONFIGURE_DEPENDS
  ${ORVO_HELPER_DIR}/protocol/*.cpp
  ${ORVO_HELPER_DIR}/control/*.cpp
  ${ORVO_HELPER_DIR}/recorder/*.cpp
  ${ORVO_HELPER_DIR}/audio/*.cpp
  ${ORVO_HELPER_DIR}/camera/*.cpp
  ${ORVO_HELPER_DIR}/streaming/*.cpp
  ${ORVO_HELPER_DIR}/catalog/*.cpp
  ${ORVO_HELPER_DIR}/micmonitor/*.cpp)
list(REMOVE_ITEM ORVO_HELPER_SOURCES ${ORVO_HELPER_DIR}/control/main.cpp)

add_library(orvo_helper STATIC ${ORVO_HELPER_SOURCES})
target_link_libraries(orvo_helper PUBLIC orvo_platform PkgConfig::NLOHMANN)
if(TARGET orvo_media)
  target_link_libraries(orvo_helper PUBLIC orvo_media)
endif()
if(TARGET OrvoAudio)
  target_link_libraries(orvo_helper PUBLIC OrvoAudio)
endif()

add_executable(OrvoHelper ${ORVO_HELPER_DIR}/control/main.cpp)
target_link_libraries(OrvoHelper PRIVATE orvo_helper)
set_target_properties(OrvoHelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_compile_definitions(OrvoHelper PRIVATE ORVO_VERSION="${PROJECT_VERSION}")

if(EXISTS ${ORVO_HELPER_DIR}/platform/linux/CMakeLists.txt)
  add_subdirectory(${ORVO_HELPER_DIR}/platform/linux ${CMAKE_BINARY_DIR}/orvo_linux)
  target_link_libraries(OrvoHelper PRIVATE -Wl,--whole-archive orvo_linux -Wl,--no-whole-archive)
endif()
if(EXISTS ${ORVO_HELPER_DIR}/platform/wayland/CMakeLists.txt AND TARGET orvo_linux)
  add_subdirectory(${ORVO_HELPER_DIR}/platform/wayland ${CMAKE_BINARY_DIR}/orvo_wayland)
  target_link_libraries(OrvoHelper PRIVATE -Wl,--whole-archive orvo_wayland -Wl,--no-whole-archive)
endif()

# The lock contract: every annotated field read or written without its lock fails the build.
if(ORVO_THREAD_SAFETY)
  foreach(target orvo_platform orvo_media orvo_helper OrvoHelper)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -Wthread-safety -Werror)
    endif()
  endforeach()
endif()

# The camera bubble scales and blends with libyuv.
if(TARGET orvo_libyuv)
  target_link_libraries(orvo_helper PRIVATE orvo_libyuv)
endif()

# Live streaming: segment uploads over libcurl, the WebSocket preview over Beast and OpenSSL.
pkg_check_modules(STREAMING_DEPS REQUIRED IMPORTED_TARGET libcurl openssl)
find_package(Boost 1.74 REQUIRED)
target_link_libraries(orvo_helper PUBLIC PkgConfig::STREAMING_DEPS Boost::headers)
