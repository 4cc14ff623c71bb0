/*
 * Passes the program's arguments to Schtasks by way of StandinMain.
 */
#include "standins/programs.h"

int main(int argc, char** argv) {
  return velto::standins::StandinMain(argc, argv, &velto::standins::Schtasks);
}
