# Writes the text file IN as a C++ source OUT defining `const char* NAME` (a raw string literal).
file(READ ${IN} body)
if(body MATCHES "\\)embedded_text\"")
  message(FATAL_ERROR "${IN} holds the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}.\nnamespace ${NAMESPACE} {\nextern const char* const ${NAME};\nconst char* const ${NAME} = R\"embedded_text(${body})embedded_text\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
