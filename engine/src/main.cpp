#include "engine/src/entry/entry.hpp"

int main(int argc, char** argv) { pellakin::entry::engine_main(argc, argv); }
