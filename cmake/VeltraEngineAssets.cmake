# The engine's files on disk: the rule sets and the TUN driver asset of app/assets, laid out as
# Paths::assets() expects them beside a program (<program folder>/data/engine_assets/assets).
set(VELTRA_ENGINE_ASSETS_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../app/assets")

# After <target> is built, copies them into <destination>/assets, where <destination> is the
# data/engine_assets folder beside the target's program.
function(veltra_stage_engine_assets target destination)
  foreach(part core wintun)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${VELTRA_ENGINE_ASSETS_SOURCE}/${part}"
              "${destination}/assets/${part}"
      VERBATIM)
  endforeach()
endfunction()
