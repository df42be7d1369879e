# Writes a C++ source that holds the PEM bundle INPUT as one string literal.
#   cmake -DINPUT=bundle.pem -DOUTPUT=trust_anchors_data.cpp -P embed_trust_anchors.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
string(FIND "${pem}" ")velto_pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}.\n"
  "#include \"drive-core/api/trust_anchors.h\"\n\n"
  "namespace velto::api {\n\n"
  "std::string_view compiled_trust_anchors() {\n"
  "  static constexpr char kBundle[] = R\"velto_pem(${pem})velto_pem\";\n"
  "  return {kBundle, sizeof kBundle - 1};\n"
  "}\n\n"
  "}  // namespace velto::api\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
