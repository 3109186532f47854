# The Windows program laid out as installed (cmake/windows_deploy.cmake), rebuilt whenever one of
# its parts is: ${CMAKE_BINARY_DIR}/windows/Veltra. When the build also links the test build's
# application library (VELTRA_LOCAL_RUN_TRUST), the same program with that library is laid out
# in ${CMAKE_BINARY_DIR}/windows/Veltra-test for the local run and the Wine tests; the install
# folder never holds it.
function(veltra_windows_layout)
  if(NOT (WIN32 AND TARGET app AND TARGET veltra AND TARGET veltra_helper_service AND TARGET standin_core))
    return()
  endif()
  find_program(VELTRA_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  find_program(VELTRA_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)
  set(runtime_dirs /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
  list(JOIN runtime_dirs "|" runtime_dirs)
  # Qt's own texts of the languages table's languages.
  include("${CMAKE_SOURCE_DIR}/app/generated/intl/languages.cmake")
  veltra_languages("${CMAKE_SOURCE_DIR}/app/generated/intl/languages.json" layout_languages)
  list(JOIN layout_languages_QT_TRANSLATIONS "|" qt_translations)
  set(layout "${CMAKE_BINARY_DIR}/windows/Veltra")
  set(VELTRA_WINDOWS_LAYOUT "${layout}" CACHE INTERNAL "The Windows program's install folder")
  set(layouts veltra_windows_layout "${layout}" app)
  if(TARGET app_local_run_test)
    list(APPEND layouts veltra_windows_test_layout "${CMAKE_BINARY_DIR}/windows/Veltra-test" app_local_run_test)
  endif()
  while(layouts)
    list(POP_FRONT layouts name folder library)
    add_custom_target(${name} ALL
      COMMAND ${CMAKE_COMMAND}
        "-DLAYOUT=${folder}"
        "-DRUNNER=$<TARGET_FILE:veltra>"
        "-DSERVICE=$<TARGET_FILE:veltra_helper_service>"
        "-DCORE=$<TARGET_FILE:standin_core>"
        "-DAPP=$<TARGET_FILE:${library}>"
        "-DDEPS=${VELTRA_WINDOWS_DEPS}"
        "-DASSETS=${CMAKE_SOURCE_DIR}/app/assets"
        "-DICON=${CMAKE_SOURCE_DIR}/runner/win32/resources/veltra.ico"
        "-DOBJDUMP=${VELTRA_MINGW_OBJDUMP}"
        "-DSTRIP=${VELTRA_MINGW_STRIP}"
        "-DRUNTIME_DIRS=${runtime_dirs}"
        "-DTRANSLATIONS=/usr/share/qt6/translations"
        "-DLANGUAGES=${qt_translations}"
        -P "${CMAKE_SOURCE_DIR}/cmake/windows_deploy.cmake"
      DEPENDS veltra veltra_helper_service standin_core ${library}
      COMMENT "Laying out the Windows program in ${folder}"
      VERBATIM)
  endwhile()
endfunction()
