// velto-drive: the desktop client.
#include "app/shell/app_main.h"

int main(int argc, char** argv) { return velto::shell::app_main(argc, argv); }
