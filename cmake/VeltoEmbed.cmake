# velto_embed_files(<target> HEADER <include path> NAMESPACE <namespace> FILES <file>...)
#
# The build's asset-embedding step: a static library <target> that holds the bytes of each file,
# remade whenever one of the files changes. The generated header, included as "<include path>",
# declares in <namespace>:
#   - one `std::span<const unsigned char>` per file, named after the file's name as given, with
#     every character that is not a letter or a digit turned into "_" ("sync-0.png" gives
#     `sync_0_png`);
#   - `files()`: every file in the order given, as `EmbeddedFile{name, bytes}`.
# Relative file names are taken from the calling folder. Each array holds one 0 byte after the
# file's bytes (outside the span), so a text file can also be handed out as a C string.
set(VELTO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(velto_embed_files target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  if(NOT ARG_HEADER OR NOT ARG_NAMESPACE OR NOT ARG_FILES)
    message(FATAL_ERROR "velto_embed_files(${target}): HEADER, NAMESPACE and FILES are required")
  endif()
  set(include_root ${CMAKE_CURRENT_BINARY_DIR}/${target}-include)
  set(header ${include_root}/${ARG_HEADER})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(paths)
  foreach(file IN LISTS ARG_FILES)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  # Lists travel to the script with "|" between their items, which no file name here holds.
  list(JOIN paths "|" joined_paths)
  list(JOIN ARG_FILES "|" joined_names)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DINCLUDE=${ARG_HEADER} -DSOURCE=${source}
            -DNAMESPACE=${ARG_NAMESPACE} -DPATHS=${joined_paths} -DNAMES=${joined_names}
            -P ${VELTO_EMBED_SCRIPT}
    DEPENDS ${paths} ${VELTO_EMBED_SCRIPT}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${include_root})
endfunction()
