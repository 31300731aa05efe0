// vudazuruzoravd: the voice terminal as a service, without a window; no window toolkit is
// linked or loaded.

#include "app/Program.h"

int main(int argc, char** argv) { return RunProgram(argc, argv, "vudazuruzoravd", nullptr); }
