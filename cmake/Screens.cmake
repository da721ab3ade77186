# The screens: the UIKit-shaped layer (zui), the screens of every subsystem (zscreens)
# and the program. Screen sources are picked up from their folders.
find_package(Qt6 REQUIRED COMPONENTS Widgets PrintSupport Network NetworkAuth Pdf PdfWidgets
  Multimedia MultimediaWidgets)
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)

file(GLOB ZUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*.cpp ${CMAKE_SOURCE_DIR}/ui/*.h
  ${CMAKE_SOURCE_DIR}/ui/testing/*.cpp ${CMAKE_SOURCE_DIR}/ui/testing/*.h)
if(ZUI_SOURCES)
  add_library(zui STATIC ${ZUI_SOURCES})
else()
  add_library(zui INTERFACE)
endif()
if(ZUI_SOURCES)
  target_link_libraries(zui PUBLIC Qt6::Widgets zplatform)
else()
  target_link_libraries(zui INTERFACE Qt6::Widgets zplatform)
endif()

file(GLOB ZSCREENS_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/app/*.cpp ${CMAKE_SOURCE_DIR}/app/*.h ${CMAKE_SOURCE_DIR}/app/*.ui
  ${CMAKE_SOURCE_DIR}/mailui/*.cpp ${CMAKE_SOURCE_DIR}/mailui/*.h ${CMAKE_SOURCE_DIR}/mailui/*.ui
  ${CMAKE_SOURCE_DIR}/settings/*.cpp ${CMAKE_SOURCE_DIR}/settings/*.h ${CMAKE_SOURCE_DIR}/settings/*.ui
  ${CMAKE_SOURCE_DIR}/social/*.cpp ${CMAKE_SOURCE_DIR}/social/*.h ${CMAKE_SOURCE_DIR}/social/*.ui
  ${CMAKE_SOURCE_DIR}/linkui/*.cpp ${CMAKE_SOURCE_DIR}/linkui/*.h ${CMAKE_SOURCE_DIR}/linkui/*.ui)
list(FILTER ZSCREENS_SOURCES EXCLUDE REGEX ".*/app/main\\.cpp$")

# Dependencies point down: no screen folder (nor the UI layer) includes app/. What a
# screen needs from start-up is handed to it.
foreach(src ${ZSCREENS_SOURCES} ${ZUI_SOURCES})
  if(src MATCHES "/app/")
    continue()
  endif()
  file(STRINGS ${src} app_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]app/")
  if(app_includes)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    message(FATAL_ERROR "${rel} includes app/ (${app_includes}): screens are handed what they need "
                        "from start-up; the placeholder screen is ui/placeholder_screen.h")
  endif()
endforeach()
if(ZSCREENS_SOURCES)
  add_library(zscreens STATIC ${ZSCREENS_SOURCES})
  set(zscreens_scope PUBLIC)
else()
  add_library(zscreens INTERFACE)
  set(zscreens_scope INTERFACE)
endif()
target_link_libraries(zscreens ${zscreens_scope} zui Qt6::Widgets Qt6::PrintSupport Qt6::Network
  Qt6::NetworkAuth Qt6::Pdf Qt6::PdfWidgets Qt6::Multimedia Qt6::MultimediaWidgets zplatform)
foreach(lib zstore ztransfer zlink zweb)
  if(TARGET ${lib})
    target_link_libraries(zscreens ${zscreens_scope} ${lib})
  endif()
endforeach()

add_executable(zintar ${CMAKE_SOURCE_DIR}/app/main.cpp)
target_link_libraries(zintar PRIVATE zscreens)
install(TARGETS zintar RUNTIME DESTINATION bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION share/zintar/resources)
# The desktop entry registers the program for "zintar:" URLs.
install(FILES ${CMAKE_SOURCE_DIR}/resources/zintar.desktop DESTINATION share/applications)
