/*
 * Hands the command line to run_application and returns its result as the process exit code.
 */
#include "shell/lab_application.h"

int main(int argc, char** argv) { return run_application(argc, argv); }
