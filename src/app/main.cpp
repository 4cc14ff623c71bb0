/*
 * Passes the command line on and exits with the resulting status.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { return velto::cmd::Execute(argc, argv); }
