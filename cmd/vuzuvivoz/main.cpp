// vuzuvivoz: the node agent, and under "service" its command-line client.
#include "cmd/vuzuvivoz/entry.h"

int main(int argc, char** argv) { return VuzuvivozMain(argc, argv, {}); }
