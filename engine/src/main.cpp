#include "engine/src/serve/entry.hpp"

int main(int argc, char** argv) { pellakin::serve::engine_main(argc, argv); }
