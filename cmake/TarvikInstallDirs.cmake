# Install folders that depend on the prefix the files are installed under,
# which is only known when installing: `cmake --install --prefix P` may name
# another prefix than the one configured, and CPack installs under /usr.
#
#   tarvik_install_dir_by_prefix(<var> COMPONENT <component> DEFAULT <dir>
#                                [PREFIX <prefix> DIR <dir>]...)
#
# sets <var> to a DESTINATION for install() of that component: the DIR given
# for the PREFIX installed under, else DEFAULT. Every DIR is relative to the
# prefix. The choice is made by an install(CODE) placed before the caller's
# install() calls, so the variable is set when they run.
function(tarvik_install_dir_by_prefix var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;DEFAULT" "PREFIX;DIR")
  list(LENGTH arg_PREFIX n_prefixes)
  list(LENGTH arg_DIR n_dirs)
  if(NOT arg_COMPONENT OR NOT arg_DEFAULT OR NOT n_prefixes EQUAL n_dirs)
    message(FATAL_ERROR "tarvik_install_dir_by_prefix: COMPONENT, DEFAULT and one DIR per PREFIX")
  endif()
  set(name tarvik_install_dir_${var})
  set(code "get_filename_component(tarvik_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)\n")
  string(APPEND code "set(${name} [[${arg_DEFAULT}]])\n")
  foreach(prefix dir IN ZIP_LISTS arg_PREFIX arg_DIR)
    string(APPEND code "if(tarvik_prefix STREQUAL [[${prefix}]])\n  set(${name} [[${dir}]])\nendif()\n")
  endforeach()
  install(CODE "${code}" COMPONENT ${arg_COMPONENT})
  set(${var} "\${${name}}" PARENT_SCOPE)
endfunction()
