# Writes a C++ source that holds the bytes of a text file as a string literal:
# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<namespace::name> -P EmbedText.cmake
# The array is declared `extern const char name[]` and ends with a NUL.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 32 bytes (128 characters) per line.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))"
       "\\1#" escaped "${escaped}")
string(REGEX REPLACE "(([^#]*#)([^#]*#)([^#]*#)([^#]*#))" "\\1\"\n\"" escaped "${escaped}")
string(REPLACE "#" "" escaped "${escaped}")
string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source_name} at build time. Do not edit.\n"
"namespace ${ns} {\n"
"extern const char ${name}[];\n"
"const char ${name}[] =\n\"${escaped}\";\n"
"}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
