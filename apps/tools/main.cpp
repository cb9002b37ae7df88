/*
 * Hands the command line to tools::run and returns its status.
 */
#include "wendlecrow/tools/entry.hpp"

int main(int argc, char** argv) { return wendlecrow::tools::run(argc, argv); }
