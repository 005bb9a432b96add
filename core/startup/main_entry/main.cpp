// encoderd: the network video encoder's one process.
#include "core/startup/main_loop.h"

int main(int argc, char** argv) { encoderd_main(argc, argv); }
