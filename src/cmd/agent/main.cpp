// merrow: the cluster agent of one host. See cmd/agent/startup.h.
#include "cmd/agent/startup.h"

int main(int argc, char** argv) { merrow::agent::Main(argc, argv); }
