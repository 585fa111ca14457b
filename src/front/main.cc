/*
 * Passes the process arguments to kiv_main and exits with its result.
 */
#include "front/kiv.h"

int main(int argc, char* argv[], char** envp) { return kiv_main(argc, argv, envp); }
