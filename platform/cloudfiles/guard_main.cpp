// velto-cloudfiles-guard: started by a connection, never by hand (platform/cloudfiles/src/guard.h).
#include "platform/cloudfiles/guard_program.h"

int main(int argc, char** argv) { return velto::cloudfiles::guard_program_main(argc, argv); }
