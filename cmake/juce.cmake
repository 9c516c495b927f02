# SPDX-License-Identifier: GPL-3.0-or-later
# JUCE (Debian's juce-modules-source-data) as one static library, target `juce`, built once and
# linked into both plug-ins, their tests and fuzz targets. Code that links it gets the module
# settings as PUBLIC definitions and the modules as SYSTEM includes (no warnings from JUCE).
set(KV_JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "Folder of the JUCE modules")
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_JUCE_DEPS REQUIRED IMPORTED_TARGET freetype2 libpng libjpeg x11 xext)
find_package(ZLIB REQUIRED)

set(kv_juce_modules juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
set(kv_juce_sources)
foreach(m ${kv_juce_modules})
  list(APPEND kv_juce_sources ${KV_JUCE_MODULES_DIR}/${m}/${m}.cpp)
endforeach()
add_library(juce STATIC ${kv_juce_sources})
set_target_properties(juce PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                      VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(juce SYSTEM PUBLIC ${KV_JUCE_MODULES_DIR})
target_compile_definitions(juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_STANDALONE_APPLICATION=0 JUCE_USE_CURL=0
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=0 JUCE_WEB_BROWSER=0 JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_XRANDR=0 JUCE_USE_XINERAMA=0 JUCE_USE_XCURSOR=0
  $<IF:$<CONFIG:Debug>,DEBUG=1;_DEBUG=1,NDEBUG=1>)
foreach(m ${kv_juce_modules})
  target_compile_definitions(juce PUBLIC JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()
# GCC 12 warns falsely from juce_ListenerList.h at -O2; JUCE's own files get no warnings at all.
target_compile_options(juce PRIVATE -w)
target_compile_options(juce INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
target_link_libraries(juce PUBLIC PkgConfig::KV_JUCE_DEPS ZLIB::ZLIB Threads::Threads
                                  ${CMAKE_DL_LIBS} rt)
