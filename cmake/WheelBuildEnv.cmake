# Stable folders for the Python packages a wheel build compiles against.
#
# pip's build isolation installs pyarrow and nanobind into a new temporary
# folder for every build, with new file times. Compiled against that folder,
# every object of the kept tree (build-wheel) would get a new command line and
# newer headers, and the whole core would compile again on each
# `pip install .`. quarn_stable_package_dir gives a folder with the same
# content that stays where it is for as long as the package's version does:
# - the same version of the package in the checkout's .venv (the files
#   dev/test compiles against), or else
# - a copy made once per version inside the build tree.
#
# quarn_stable_package_dir(<name> <version> <package dir> <out var> [<subdir>...])
# sets <out var> to the stable package folder and <out var>_IN_VENV to whether
# it is the checkout's .venv. A copy holds the named subfolders (all of the
# package when none is named), without compiled modules or libraries.
function(quarn_stable_package_dir name version dir out)
  file(GLOB _dist LIST_DIRECTORIES true
       "${PROJECT_SOURCE_DIR}/.venv/lib/python3*/site-packages/${name}-${version}.dist-info")
  foreach(_d IN LISTS _dist)
    get_filename_component(_site "${_d}" DIRECTORY)
    if(IS_DIRECTORY "${_site}/${name}")
      set(${out} "${_site}/${name}" PARENT_SCOPE)
      set(${out}_IN_VENV TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()

  set(_root "${CMAKE_BINARY_DIR}/deps")
  set(_copy "${_root}/${name}-${version}")
  # The marker is written last: a copy cut short is made again.
  if(NOT EXISTS "${_copy}/.complete")
    file(GLOB _old LIST_DIRECTORIES true "${_root}/${name}-*")
    if(_old)
      file(REMOVE_RECURSE ${_old})
    endif()
    set(_parts "${dir}/")
    if(ARGN)
      list(TRANSFORM ARGN PREPEND "${dir}/" OUTPUT_VARIABLE _parts)
    endif()
    file(COPY ${_parts} DESTINATION "${_copy}"
         PATTERN "__pycache__" EXCLUDE PATTERN "*.so" EXCLUDE PATTERN "*.so.*" EXCLUDE)
    file(TOUCH "${_copy}/.complete")
  endif()
  set(${out} "${_copy}" PARENT_SCOPE)
  set(${out}_IN_VENV FALSE PARENT_SCOPE)
endfunction()
