# Writes the C++ table of the embedded user interface: every listed file of the UI folder,
# brotli-compressed, as a byte array with its path and sizes, sorted by path.
# Run as: cmake -DUI_DIR=... -DLIST_FILE=... -DOUT=... -DBROTLI=... -P embed_assets.cmake
file(STRINGS "${LIST_FILE}" files)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no user-interface files to embed")
endif()
set(arrays "")
set(entries "")
set(index 0)
set(part "${OUT}.part")
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "cannot embed ${rel}: quotes and backslashes are not allowed in UI file names")
  endif()
  execute_process(COMMAND "${BROTLI}" -c -q 11 -- "${UI_DIR}/${rel}"
                  OUTPUT_FILE "${part}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel}")
  endif()
  file(SIZE "${UI_DIR}/${rel}" size)
  file(SIZE "${part}" compressed)
  file(READ "${part}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries "      {\"${rel}\", kFile${index}, ${compressed}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(REMOVE "${part}")
file(WRITE "${OUT}" "// Generated from app/ui by app/shell/embed_assets.cmake; do not edit.
#include \"app/shell/assets.h\"

namespace corvex::shell {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset table[] = {
${entries}  };
  return table;
}

}  // namespace corvex::shell
")
