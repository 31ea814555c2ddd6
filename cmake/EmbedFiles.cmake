# Turns every file below a folder into a generated C++ source: one byte array per file and a table
# of ortavine::shell::PackagedFile entries (path from the folder's root, with a leading "/").
# Run as a script:  cmake -DINPUT_DIR=<folder> -DOUTPUT=<file.cpp> -P EmbedFiles.cmake
# The output is rewritten only when its content changes, so unchanged pages don't rebuild.
if(NOT INPUT_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedFiles: INPUT_DIR and OUTPUT are required")
endif()
if(NOT EXISTS "${INPUT_DIR}/index.html")
  message(FATAL_ERROR "EmbedFiles: ${INPUT_DIR} has no index.html")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*")
list(SORT files)

set(source "// Generated from ${INPUT_DIR} by cmake/EmbedFiles.cmake; do not edit.\n")
string(APPEND source "#include \"app/packaged_pages.hpp\"\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(file ${files})
  file(READ "${INPUT_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Empty files still need an array of at least one byte; the table keeps the real size.
  if(size EQUAL 0)
    set(bytes "0x00")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Line breaks keep the generated file friendly to editors and compilers.
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND source "alignas(16) const unsigned char file_${index}[] = {\n${bytes}};\n\n")
  string(REPLACE "\\" "\\\\" escaped "${file}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(APPEND table "    {\"/${escaped}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "const ortavine::shell::PackagedFile files[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND source "namespace ortavine::app {\n\nshell::PackagedFiles packaged_pages() { return files; }\n\n}  // namespace ortavine::app\n")

file(WRITE "${OUTPUT}.new" "${source}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
