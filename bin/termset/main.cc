/*
 * Passes the arguments to termset_main and returns its result as exit status.
 */
#include "termset.h"

int main(int argc, char** argv) { return termset::termset_main(argc, argv); }
