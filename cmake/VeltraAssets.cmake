# Copies the application's assets (app/assets/) into a runnable layout's engine assets folder,
# as the Windows deliverable carries them beside the program (data/engine_assets/assets/), with the
# program's own icon as the tray icon.
function(veltra_copy_engine_assets target destination)
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${destination}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/app/assets" "${destination}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/runner/win32/resources/veltra.ico"
            "${destination}/images/app_icon.ico"
    COMMENT "Copying the application's assets to ${destination}"
    VERBATIM)
endfunction()
