# The Windows program laid out as installed (cmake/windows_deploy.cmake), rebuilt whenever one of
# its parts is: ${CMAKE_BINARY_DIR}/windows/Veltra.
function(veltra_windows_layout)
  if(NOT (WIN32 AND TARGET app AND TARGET veltra AND TARGET veltra_helper_service AND TARGET standin_core))
    return()
  endif()
  find_program(VELTRA_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  find_program(VELTRA_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)
  set(runtime_dirs /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
  list(JOIN runtime_dirs "|" runtime_dirs)
  set(layout "${CMAKE_BINARY_DIR}/windows/Veltra")
  set(VELTRA_WINDOWS_LAYOUT "${layout}" CACHE INTERNAL "The Windows program's install folder")
  add_custom_target(veltra_windows_layout ALL
    COMMAND ${CMAKE_COMMAND}
      "-DLAYOUT=${layout}"
      "-DRUNNER=$<TARGET_FILE:veltra>"
      "-DSERVICE=$<TARGET_FILE:veltra_helper_service>"
      "-DCORE=$<TARGET_FILE:standin_core>"
      "-DAPP=$<TARGET_FILE:app>"
      "-DDEPS=${VELTRA_WINDOWS_DEPS}"
      "-DASSETS=${CMAKE_SOURCE_DIR}/app/assets"
      "-DICON=${CMAKE_SOURCE_DIR}/runner/win32/resources/veltra.ico"
      "-DOBJDUMP=${VELTRA_MINGW_OBJDUMP}"
      "-DSTRIP=${VELTRA_MINGW_STRIP}"
      "-DRUNTIME_DIRS=${runtime_dirs}"
      "-DTRANSLATIONS=/usr/share/qt6/translations"
      "-DLANGUAGES=af|ar|de|el|es|fa|fr|hi|id|it|ja|ko|ms|nl|pt|ru"
      -P "${CMAKE_SOURCE_DIR}/cmake/windows_deploy.cmake"
    DEPENDS veltra veltra_helper_service standin_core app
    COMMENT "Laying out the Windows program in ${layout}"
    VERBATIM)
endfunction()
