/*
 * Passes the process arguments to trelkMain and returns its exit code.
 */
#include "tools/livo/trelk_program.h"

int main(int argc, char** argv) { return trelk::trelkMain(argc, argv); }
