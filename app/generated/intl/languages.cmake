# Reads the languages table (generated/intl/languages.json, described in the catalogue generator)
# for what the build itself needs of it. Sets, in the caller's scope:
#   <prefix>_COUNTRY_NAMES    <code>=<iso-codes locale> of the languages with translated country names
#   <prefix>_QT_TRANSLATIONS  the locales of Qt's catalogues the languages use, ascending, once each
# The generator checks the table's form; this reads only these fields.
function(veltra_languages table prefix)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(READ "${table}" json)
  string(JSON count LENGTH "${json}")
  set(country_names "")
  set(qt_translations "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON code GET "${json}" ${i} code)
      string(JSON type TYPE "${json}" ${i} countryNames)
      if(type STREQUAL "STRING")
        string(JSON locale GET "${json}" ${i} countryNames)
        list(APPEND country_names "${code}=${locale}")
      endif()
      string(JSON type TYPE "${json}" ${i} qtTranslations)
      if(type STREQUAL "STRING")
        string(JSON locale GET "${json}" ${i} qtTranslations)
        list(APPEND qt_translations "${locale}")
      endif()
    endforeach()
  endif()
  list(SORT country_names)
  list(SORT qt_translations)
  list(REMOVE_DUPLICATES qt_translations)
  set(${prefix}_COUNTRY_NAMES "${country_names}" PARENT_SCOPE)
  set(${prefix}_QT_TRANSLATIONS "${qt_translations}" PARENT_SCOPE)
endfunction()

# The C++ tables of the languages table and of the catalogues in <data_dir> (every <code>.json
# there), made by the catalogue generator <command> into <out_dir>; <sources_var> names them.
function(veltra_language_tables command table data_dir out_dir sources_var)
  file(GLOB catalogue_files CONFIGURE_DEPENDS "${data_dir}/*.json")
  list(SORT catalogue_files)
  file(MAKE_DIRECTORY "${out_dir}/generated/intl")
  set(outputs "${out_dir}/catalogue_table.cpp" "${out_dir}/generated/intl/english_texts.h"
              "${out_dir}/languages_table.cpp")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${command} catalogues "${table}" ${outputs} ${catalogue_files}
    DEPENDS ${command} "${table}" ${catalogue_files}
    COMMENT "Generating the languages and message catalogue tables"
    VERBATIM)
  set_source_files_properties(${outputs} PROPERTIES SKIP_AUTOMOC ON)
  set(${sources_var} ${outputs} PARENT_SCOPE)
endfunction()
