#include "command/app.h"

int main(int argc, char** argv) { return qnh::app::Execute(argc, argv); }
