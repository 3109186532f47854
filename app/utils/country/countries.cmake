# The country table and the flags, made at build time from the system's iso-codes and
# iso-flags-svg packages (nothing of them is kept in the repository).
set(VELTRA_ISO_CODES_DIR "/usr/share/iso-codes/json" CACHE PATH "iso-codes JSON folder")
set(VELTRA_ISO_LOCALE_DIR "/usr/share/locale" CACHE PATH "iso-codes translations")
set(VELTRA_FLAGS_DIR "/usr/share/iso-flags-svg/country-4x3" CACHE PATH "iso-flags-svg flags")

veltra_host_tool(veltra_country_gen "${CMAKE_CURRENT_LIST_DIR}/generator/country_gen.cpp" country_gen_command)

set(country_json "${VELTRA_ISO_CODES_DIR}/iso_3166-1.json")
set(country_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/generated_sources")
include("${CMAKE_CURRENT_LIST_DIR}/country_names.cmake")
# The names in the languages table's languages (app/CMakeLists.txt read it).
veltra_country_names("${country_gen_command}" "${country_json}" "${VELTRA_ISO_LOCALE_DIR}"
                     "${country_gen_dir}/country_table_data.cpp" ${app_languages_COUNTRY_NAMES})
add_custom_command(
  OUTPUT "${country_gen_dir}/flags.qrc"
  COMMAND ${country_gen_command} flags "${country_gen_dir}/flags.qrc" "${VELTRA_FLAGS_DIR}" "${country_json}"
  DEPENDS ${country_gen_command} "${country_json}"
  COMMENT "Listing the iso-flags-svg flags"
  VERBATIM)
add_custom_command(
  OUTPUT "${country_gen_dir}/qrc_flags.cpp"
  COMMAND Qt6::rcc ${VELTRA_RCC_OPTIONS} --name flags --output "${country_gen_dir}/qrc_flags.cpp" "${country_gen_dir}/flags.qrc"
  DEPENDS "${country_gen_dir}/flags.qrc"
  COMMENT "Bundling the flags"
  VERBATIM)
list(APPEND app_sources "${country_gen_dir}/country_table_data.cpp" "${country_gen_dir}/qrc_flags.cpp")
set_source_files_properties("${country_gen_dir}/country_table_data.cpp" "${country_gen_dir}/qrc_flags.cpp"
  PROPERTIES SKIP_AUTOMOC ON SKIP_AUTOUIC ON SKIP_AUTORCC ON)
