# Assembles the application bundle's files from resources/ (run with cmake -P
# by the build's bundle step, on every build):
#   cmake -DSOURCE=<resources> -DBUNDLE=<bundle> -DNODE_LAUNCHER=<runtime-node> -P AssembleBundle.cmake
# Copies Info.plist, the Resources folders and files and the node launcher
# into the bundle, each only when its content differs from the bundle's copy,
# so an unchanged file keeps its time stamp. A file of the bundle that is a
# link is replaced, never written through.
#
# VELMORA_CLOUD_ORIGIN, when set in the environment, is written into the
# bundle's Info.plist as "VelmoraCloudOrigin": the account service that the
# application signs in to (resources/Info.plist names none). It must be an
# https origin: "https://", a host name (letters, digits, dots and hyphens) or
# a bracketed IPv6 address, maybe ":<port>", maybe a final "/", nothing else;
# anything else stops the build. Those characters need no escaping in XML.
cmake_minimum_required(VERSION 3.21)

foreach(required SOURCE BUNDLE NODE_LAUNCHER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "AssembleBundle.cmake: -D${required}=... is required")
  endif()
endforeach()

# Copies `from` to `to` unless `to` already holds the same bytes.
function(copy_if_changed from to)
  if(IS_SYMLINK "${to}")
    file(REMOVE "${to}")
  endif()
  get_filename_component(folder "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${from}" "${to}" ONLY_IF_DIFFERENT)
endfunction()

# Writes `content` to `to` unless `to` already holds it; the new file takes
# the old one's place in one step (a running application may read it).
function(write_if_changed to content)
  if(EXISTS "${to}" AND NOT IS_SYMLINK "${to}")
    file(READ "${to}" existing)
    if(existing STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${to}.new" "${content}")
  file(RENAME "${to}.new" "${to}")
endfunction()

function(copy_folder from to)
  file(GLOB_RECURSE names RELATIVE "${from}" LIST_DIRECTORIES false "${from}/*")
  foreach(name IN LISTS names)
    copy_if_changed("${from}/${name}" "${to}/${name}")
  endforeach()
endfunction()

# Info.plist, with the cloud origin from the environment.
file(READ "${SOURCE}/Info.plist" info)
set(origin "$ENV{VELMORA_CLOUD_ORIGIN}")
if(NOT origin STREQUAL "")
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  set(host "(${label}(\\.${label})*|\\[[0-9A-Fa-f:.]+\\])")
  string(LENGTH "${origin}" length)
  if(NOT origin MATCHES "^https://${host}(:([0-9]+))?/?$" OR length GREATER 300)
    message(FATAL_ERROR
      "VELMORA_CLOUD_ORIGIN is not an https origin. It takes the form https://host or https://host:port "
      "(no path, query or user name), for example https://account.example.com")
  endif()
  if(origin MATCHES ":([0-9]+)/?$")
    set(port "${CMAKE_MATCH_1}")
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port LESS 1 OR port GREATER 65535)
      message(FATAL_ERROR "VELMORA_CLOUD_ORIGIN names the port ${port}: a port is 1 to 65535")
    endif()
  endif()
  set(entry "<key>VelmoraCloudOrigin</key>[ \t\r\n]*(<string>[^<]*</string>|<string/>)")
  string(REGEX MATCHALL "${entry}" entries "${info}")
  list(LENGTH entries count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${SOURCE}/Info.plist must hold VelmoraCloudOrigin once, as a string")
  endif()
  string(REGEX REPLACE "${entry}" "<key>VelmoraCloudOrigin</key>\n  <string>${origin}</string>" info "${info}")
endif()
write_if_changed("${BUNDLE}/Info.plist" "${info}")

foreach(folder web desktop-agent agent-interface app chrome-login-import)
  copy_folder("${SOURCE}/${folder}" "${BUNDLE}/Resources/${folder}")
endforeach()
foreach(script browser-agent.js browser-annotation.js)
  copy_if_changed("${SOURCE}/${script}" "${BUNDLE}/Resources/${script}")
endforeach()
copy_if_changed("${NODE_LAUNCHER}" "${BUNDLE}/Resources/runtime/node")
