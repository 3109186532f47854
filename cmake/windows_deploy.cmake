cmake_policy(VERSION 3.25)
# Lays out the Windows program as a user's install folder holds it (run with cmake -P):
#   veltra.exe, veltra_helper_service.exe, clash_ffi.dll (the stand-in core, for tests)
#   the Qt, QCoro and MinGW runtime DLLs the application needs, and the Qt plugins in their folders
#   data\app.dll, data\engine_assets\assets\..., data\translations\qtbase_<code>.qm
# Only what the application's DLLs and plugins import is copied; the DLLs come from the Windows
# dependency folder and the MinGW runtime, never from the system.
foreach(var LAYOUT RUNNER SERVICE CORE APP DEPS ASSETS ICON OBJDUMP STRIP RUNTIME_DIRS TRANSLATIONS LANGUAGES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_deploy: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" RUNTIME_DIRS "${RUNTIME_DIRS}")
string(REPLACE "|" ";" LANGUAGES "${LANGUAGES}")

# Programs and DLLs go in without their symbols and debug information, as a user's install folder
# has them (the builds keep theirs): the loader reads every section of a PE file, and a Debug
# app.dll is ten times its code. A copy is made again only when its source is newer.
function(install_binary source folder)
  get_filename_component(name "${source}" NAME)
  set(target "${folder}/${name}")
  if(EXISTS "${target}" AND NOT "${source}" IS_NEWER_THAN "${target}")
    return()
  endif()
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${STRIP}" --strip-all -o "${target}" "${source}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "windows_deploy: ${STRIP} cannot write ${target}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${LAYOUT}/data/engine_assets")
foreach(binary "${RUNNER}" "${SERVICE}" "${CORE}")
  install_binary("${binary}" "${LAYOUT}")
endforeach()
install_binary("${APP}" "${LAYOUT}/data")
file(COPY "${ASSETS}/" DESTINATION "${LAYOUT}/data/engine_assets/assets")
file(COPY_FILE "${ICON}" "${LAYOUT}/data/engine_assets/assets/images/app_icon.ico" ONLY_IF_DIFFERENT)

# The plugins the application loads: the window system (and the offscreen one for tests), TLS over
# Schannel, SVG pictures and icons, the .ico of the tray, the native widget style.
set(plugins
  platforms/qwindows.dll platforms/qoffscreen.dll tls/qschannelbackend.dll
  imageformats/qsvg.dll imageformats/qico.dll iconengines/qsvgicon.dll styles/qwindowsvistastyle.dll)
set(plugin_files "")
foreach(plugin ${plugins})
  set(source "${DEPS}/plugins/${plugin}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "windows_deploy: the plugin ${source} is missing")
  endif()
  get_filename_component(folder "${plugin}" DIRECTORY)
  install_binary("${source}" "${LAYOUT}/${folder}")
  list(APPEND plugin_files "${source}")
endforeach()

# The DLLs imported by the application and the plugins, and by those in turn, found by name in the
# dependency folder and the MinGW runtime (Windows matches DLL names without regard to case).
set(search_files "")
foreach(dir "${DEPS}/bin" ${RUNTIME_DIRS})
  file(GLOB found "${dir}/*.dll")
  list(APPEND search_files ${found})
endforeach()
set(known_system
  "^(advapi32|bcrypt|comctl32|comdlg32|crypt32|d3d9|d3d11|d3d12|dnsapi|dwmapi|dwrite|dxgi|gdi32|imm32|iphlpapi|kernel32|msvcrt|mpr|ncrypt|netapi32|ntdll|ole32|oleaut32|powrprof|rpcrt4|secur32|setupapi|shcore|shell32|shlwapi|user32|userenv|uxtheme|version|winmm|winspool\\.drv|ws2_32|wtsapi32|authz|cfgmgr32|dbghelp|wintrust|usp10|msimg32|opengl32|winhttp|wininet|normaliz|d2d1|mswsock|iphlpapi)\\.dll$")
set(queue "${APP}" ${plugin_files})
set(seen "")
while(queue)
  list(POP_FRONT queue file)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "windows_deploy: ${OBJDUMP} cannot read ${file}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line ${imports})
    string(REGEX REPLACE "^DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    if(lower IN_LIST seen OR lower MATCHES "^(api|ext)-ms-")
      continue()
    endif()
    list(APPEND seen "${lower}")
    set(match "")
    foreach(candidate ${search_files})
      get_filename_component(candidate_name "${candidate}" NAME)
      string(TOLOWER "${candidate_name}" candidate_lower)
      if(candidate_lower STREQUAL lower)
        set(match "${candidate}")
        break()
      endif()
    endforeach()
    if(match)
      install_binary("${match}" "${LAYOUT}")
      list(APPEND queue "${match}")
    elseif(NOT lower MATCHES "${known_system}")
      # What is found in neither is the system's own (kernel32, user32, ...), which every Windows has.
      message(FATAL_ERROR "windows_deploy: ${name}, which ${file} needs, is neither in ${DEPS}/bin nor in the MinGW runtime")
    endif()
  endforeach()
endwhile()

# Qt's own texts (context menus, standard buttons) in the interface's languages.
file(MAKE_DIRECTORY "${LAYOUT}/data/translations")
foreach(code ${LANGUAGES})
  foreach(catalogue qtbase qt)
    if(EXISTS "${TRANSLATIONS}/${catalogue}_${code}.qm")
      file(COPY "${TRANSLATIONS}/${catalogue}_${code}.qm" DESTINATION "${LAYOUT}/data/translations")
    endif()
  endforeach()
endforeach()
