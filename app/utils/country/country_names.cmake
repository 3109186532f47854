# veltra_country_names(<generator command> <iso_3166-1.json> <iso-codes locale folder> <out.cpp>
#                      <code>=<locale>...)
# The country table: English names from iso-codes' list, and for each language code the names of
# that iso-codes locale ("af=nl": the "af" texts are Dutch, so are its country names).
function(veltra_country_names command country_json locale_dir out_cpp)
  set(mo_args "")
  set(mo_files "")
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 code)
    list(GET parts 1 locale)
    set(mo "${locale_dir}/${locale}/LC_MESSAGES/iso_3166-1.mo")
    list(APPEND mo_args "${code}=${mo}")
    list(APPEND mo_files "${mo}")
  endforeach()
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND ${command} table "${out_cpp}" "${country_json}" ${mo_args}
    DEPENDS ${command} "${country_json}" ${mo_files}
    COMMENT "Generating the country table from iso-codes"
    VERBATIM)
endfunction()
