# Lays out the licence notices beside the program, as an installation has them, with the index
# the notices commands read:
#   notices/<name>.txt      one notice per component compiled in or embedded
#   notices/index.json      {"version":1,"notices":[{"path","title","group","kind"}...]}
# The C++ components and the speech model are Debian packages: their copyright files. The pages
# embed the npm packages named in web/package.json's dependencies: their licence files.
# Run with -DOUT=<program folder> -DWEB=<web folder>.
set(folder ${OUT}/notices)
file(MAKE_DIRECTORY ${folder})
set(entries "")

function(add_notice name title group source)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "licence notice for ${title} not found at ${source}")
  endif()
  file(COPY_FILE ${source} ${folder}/${name}.txt ONLY_IF_DIFFERENT)
  string(REPLACE "\\" "\\\\" title "${title}")
  string(REPLACE "\"" "\\\"" title "${title}")
  list(APPEND entries "{\"path\":\"notices/${name}.txt\",\"title\":\"${title}\",\"group\":\"${group}\",\"kind\":\"text\"}")
  set(entries "${entries}" PARENT_SCOPE)
endfunction()

foreach(package IN ITEMS "libasio-dev|asio|Asio" "nlohmann-json3-dev|nlohmann-json|JSON for Modern C++"
                         "libexpected-dev|tl-expected|tl::expected")
  string(REPLACE "|" ";" parts "${package}")
  list(GET parts 0 deb)
  list(GET parts 1 name)
  list(GET parts 2 title)
  add_notice(${name} "${title}" "Libraries" /usr/share/doc/${deb}/copyright)
endforeach()
add_notice(pocketsphinx-en-us "CMU Sphinx US English model" "Speech model" /usr/share/doc/pocketsphinx-en-us/copyright)

file(READ ${WEB}/package.json manifest)
string(JSON count ERROR_VARIABLE no_dependencies LENGTH "${manifest}" dependencies)
if(no_dependencies)
  set(count 0)
endif()
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON package MEMBER "${manifest}" dependencies ${i})
    file(GLOB licence LIST_DIRECTORIES false ${WEB}/node_modules/${package}/LICENSE* ${WEB}/node_modules/${package}/LICENCE*
         ${WEB}/node_modules/${package}/license*)
    if(NOT licence)
      message(FATAL_ERROR "npm package ${package} has no licence file in ${WEB}/node_modules")
    endif()
    list(GET licence 0 licence)
    string(REPLACE "/" "-" name "${package}")
    string(REPLACE "@" "" name "${name}")
    add_notice(npm-${name} "${package}" "Pages" ${licence})
  endforeach()
endif()

list(JOIN entries "," joined)
file(WRITE ${folder}/index.json.tmp "{\"version\":1,\"notices\":[${joined}]}\n")
file(COPY_FILE ${folder}/index.json.tmp ${folder}/index.json ONLY_IF_DIFFERENT)
file(REMOVE ${folder}/index.json.tmp)
