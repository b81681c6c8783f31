# Installs tools/talvanne-start.sh as the launcher, with the install's folders for its defaults, at install
# time (so that a prefix given to cmake --install counts). Each default must be found there as written.
# Set by the caller: talvanne_launcher_source, talvanne_launcher_copy, talvanne_bindir, talvanne_libexecdir,
# talvanne_datadir (GNUInstallDirs' folders, relative to the prefix or absolute).
foreach(folder bindir libexecdir datadir)
  if(NOT IS_ABSOLUTE "${talvanne_${folder}}")
    set(talvanne_${folder} "${CMAKE_INSTALL_PREFIX}/${talvanne_${folder}}")
  endif()
endforeach()
file(READ "${talvanne_launcher_source}" launcher)
foreach(default IN ITEMS
        "{TALVANNE_BIN_DIR:-$here}|{TALVANNE_BIN_DIR:-${talvanne_libexecdir}/talvanne}"
        "{TALVANNE_DEMO_SCENARIO:-$bin_dir/../demo/demo.scenario}|{TALVANNE_DEMO_SCENARIO:-${talvanne_datadir}/talvanne/demo.scenario}"
        "{TALVANNE_RUN_DIR:-$bin_dir/../run}|{TALVANNE_RUN_DIR:-\${XDG_STATE_HOME:-$HOME/.local/state}/talvanne}")
  string(REPLACE "|" ";" pair "${default}")
  list(GET pair 0 portable)
  list(GET pair 1 installed)
  string(FIND "${launcher}" "${portable}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${talvanne_launcher_source} has no default \"${portable}\" to set for the install")
  endif()
  string(REPLACE "${portable}" "${installed}" launcher "${launcher}")
endforeach()
file(WRITE "${talvanne_launcher_copy}" "${launcher}")
file(INSTALL "${talvanne_launcher_copy}" DESTINATION "${talvanne_bindir}" TYPE PROGRAM RENAME talvanne)
